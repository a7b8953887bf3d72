// Inputs that stall: pipes and FIFOs whose writer stops sending. A stop ends such a task at
// once and the read time-out ends it on its own; either way the output is finished.
#include "transcode/run_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace run_test;
using Clock = std::chrono::steady_clock;

// 10 s of small video with sound, as a transport stream (readable without seeking).
std::string StreamClip() {
    return Clip("stream10s.ts", "-f lavfi -i testsrc=size=64x48:rate=25:d=10 -f lavfi -i "
                                "sine=d=10:sample_rate=22050 -c:v mpeg4 -c:a mp2 -f mpegts");
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The writer sends the whole clip and then stalls with its end open. Once the task has
// converted what came and waits for more, a stop from another thread ends it within half a
// second, and the file is finished with what was read.
TEST_F(TranscodeRun, StopEndsAStalledFifoAtOnce) {
    const std::string clip = StreamClip();
    ASSERT_FALSE(clip.empty());
    TFifoFeeder fifo(TempPath("stalled.fifo"), ReadAll(clip));
    ASSERT_TRUE(fifo.Made());
    const std::string out = TempPath("from-fifo.mkv");
    ASSERT_TRUE(Open("", TempPath("stalled.fifo"), {{" -c:v mpeg4 -c:a mp2", out}}));
    std::atomic<int64_t> reached_us{0};
    e->ReportInterval = 0;
    e->OnProgress = [&](TCustomFFmpeg*, int, int, int, float, float, int64_t, int64_t current,
                        int64_t) { reached_us = current; };
    Clock::time_point stop_at;
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
        // Most of the clip converted and nothing new for a while: the read waits.
        int64_t last = -1;
        auto still_since = Clock::now();
        while (!ended) {
            const int64_t now_us = reached_us;
            if (now_us != last) {
                last = now_us;
                still_since = Clock::now();
            } else if (now_us > 9000000 &&
                       Clock::now() - still_since > std::chrono::milliseconds(300)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop_at = Clock::now();
        e->stop(false);
    });
    const std::string error = Run();
    const auto end = Clock::now();
    ended = true;
    stopper.join();
    EXPECT_TRUE(fifo.Fed());
    EXPECT_EQ(error, "");
    EXPECT_FALSE(e->Finished);
    EXPECT_LT(Seconds(end - stop_at), 0.5);
    EXPECT_EQ(Capture("ffmpeg -nostdin -v error -i \"" + out + "\" -f null - 2>&1"), "");
    EXPECT_GT(Duration(out, ""), 9.0);
}

// Nothing more comes for longer than ReadTimeout: the task ends by itself with the time-out in
// the log, and the file is finished with what was read.
TEST_F(TranscodeRun, ReadTimeOutEndsAStalledFifo) {
    const std::string clip = StreamClip();
    ASSERT_FALSE(clip.empty());
    TFifoFeeder fifo(TempPath("timeout.fifo"), ReadAll(clip));
    ASSERT_TRUE(fifo.Made());
    TLogCapture log;
    const std::string out = TempPath("timed-out.mkv");
    e->ReadTimeout = 1000;
    ASSERT_TRUE(Open("", TempPath("timeout.fifo"), {{" -c:v mpeg4 -c:a mp2", out}}));
    const auto start = Clock::now();
    const std::string error = Run();
    EXPECT_LT(Seconds(Clock::now() - start), 20.0);
    EXPECT_TRUE(fifo.Fed());
    EXPECT_EQ(error, "");
    EXPECT_TRUE(log.ContainsText("connecting/reading timeout")) << log.All();
    EXPECT_TRUE(e->InputTimedOut);
    EXPECT_EQ(Capture("ffmpeg -nostdin -v error -i \"" + out + "\" -f null - 2>&1"), "");
    EXPECT_GT(Duration(out, ""), 9.0);
}

// A FIFO is one file whatever it is called: the output may not be the FIFO being read.
TEST_F(TranscodeRun, OutputIntoTheInputFifoIsRefused) {
    const std::string clip = StreamClip();
    ASSERT_FALSE(clip.empty());
    TFifoFeeder fifo(TempPath("self.fifo"), ReadAll(clip));
    ASSERT_TRUE(fifo.Made());
    ASSERT_TRUE(Open("", TempPath("self.fifo"), {}));
    e->ParseOptions(" -f mpegts -c copy");
    EXPECT_EQ(e->open_output_file(e->OptionsContext, "file:" + TempPath("self.fifo"), false), -1);
    EXPECT_EQ(e->LastError, "The output file is the input file: file:" + TempPath("self.fifo"));
}

}  // namespace
