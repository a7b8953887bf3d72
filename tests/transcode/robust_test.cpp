// Damaged and stalled inputs: time stamps that jump, files cut short or with damaged packets,
// and pipes and FIFOs whose writer stops sending. None of them runs away, none is reported as
// done when it is not, and a stalled one ends at a stop or at the read time-out.
#include "transcode/run_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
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

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// 6 s of 160x120 Flash video with MP3 sound.
std::string FlvClip() {
    return Clip("six.flv", "-f lavfi -i testsrc=size=160x120:rate=25:d=6 -f lavfi -i "
                           "sine=d=6:sample_rate=44100 -c:v flv -c:a libmp3lame");
}

// 6 s of MPEG-2 video with MP2 sound in a transport stream.
std::string TsClip() {
    return Clip("six.ts", "-f lavfi -i testsrc=size=160x120:rate=25:d=6 -f lavfi -i "
                          "sine=d=6:sample_rate=44100 -c:v mpeg2video -c:a mp2");
}

// 6 s of MPEG-4 video with MP2 sound in Matroska.
std::string MkvClip() {
    return Clip("six.mkv", "-f lavfi -i testsrc=size=160x120:rate=25:d=6 -f lavfi -i "
                           "sine=d=6:sample_rate=44100 -c:v mpeg4 -c:a mp2");
}

// A copy of an FLV file in which tag number `nth` of `type` (8 sound, 9 video) is stamped
// `add_ms` later: its 32-bit time stamp field (24 bits and an extension byte) is changed.
std::string FlvWithJump(const std::string& src, const std::string& name, int type, int nth,
                        uint32_t add_ms) {
    std::string d = ReadAll(src);
    size_t pos = 9 + 4;  // header and the first previous-tag size
    int count = 0;
    while (pos + 11 <= d.size()) {
        const auto at = [&](size_t i) { return uint32_t(uint8_t(d[pos + i])); };
        const uint32_t size = at(1) << 16 | at(2) << 8 | at(3);
        if ((at(0) & 0x1f) == uint32_t(type) && count++ == nth) {
            const uint32_t ts = (at(4) << 16 | at(5) << 8 | at(6) | at(7) << 24) + add_ms;
            d[pos + 4] = char(ts >> 16);
            d[pos + 5] = char(ts >> 8);
            d[pos + 6] = char(ts);
            d[pos + 7] = char(ts >> 24);
            const std::string out = TempPath(name);
            WriteAll(out, d);
            return out;
        }
        pos += 11 + size + 4;
    }
    return "";
}

// The PES header of the `nth` packet of elementary stream `sid_prefix` (0xE0 video, 0xC0
// sound) in a transport stream: its offset in `d`, or npos.
size_t FindPes(const std::string& d, int sid_prefix, int nth) {
    int count = 0;
    for (size_t p = 0; p + 188 <= d.size(); p += 188) {
        const auto b = [&](size_t i) { return uint8_t(d[p + i]); };
        if (b(0) != 0x47 || !(b(1) & 0x40)) continue;
        const int afc = (b(3) >> 4) & 3;
        size_t q = 4;
        if (afc & 2) q += 1 + b(4);
        if (!(afc & 1) || q + 19 > 188) continue;
        if (b(q) != 0 || b(q + 1) != 0 || b(q + 2) != 1 || (b(q + 3) & 0xf0) != sid_prefix)
            continue;
        if (count++ == nth) return p + q;
    }
    return std::string::npos;
}

// Adds `ticks` (90 kHz, modulo 2^33) to one 5-byte PES time stamp field.
void AddToStamp(std::string& d, size_t at, int64_t ticks) {
    const auto b = [&](size_t i) { return uint64_t(uint8_t(d[at + i])); };
    uint64_t v = ((b(0) >> 1) & 7) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | b(4) >> 1;
    v = (v + uint64_t(ticks)) & ((uint64_t(1) << 33) - 1);
    d[at] = char((b(0) & 0xf1) | ((v >> 30) & 7) << 1);
    d[at + 1] = char(v >> 22);
    d[at + 2] = char(((v >> 15) & 0x7f) << 1 | 1);
    d[at + 3] = char(v >> 7);
    d[at + 4] = char((v & 0x7f) << 1 | 1);
}

// A copy of a transport stream whose `nth` packet of `sid_prefix` is stamped `add_ms` later:
// its presentation stamp, and its decoding stamp too unless `pts_only`.
std::string TsWithJump(const std::string& src, const std::string& name, int sid_prefix, int nth,
                       int64_t add_ms, bool pts_only) {
    std::string d = ReadAll(src);
    const size_t pes = FindPes(d, sid_prefix, nth);
    if (pes == std::string::npos) return "";
    const uint8_t flags = uint8_t(d[pes + 7]);
    if (flags & 0x80) AddToStamp(d, pes + 9, add_ms * 90);
    if ((flags & 0x40) && !pts_only) AddToStamp(d, pes + 14, add_ms * 90);
    const std::string out = TempPath(name);
    WriteAll(out, d);
    return out;
}

// One packet whose time stamp jumps far ahead (or back) is a damaged packet, not a gap to fill:
// the jump is closed, logged, and the file converts in seconds to about its real length, into
// AVI (whose muxer refuses sound stamped past the end of its index when it writes the trailer).
TEST_F(TranscodeRun, TimestampJumpsAreClosedNotFilled) {
    constexpr int64_t Ms31 = int64_t(1) << 31;
    struct Row {
        const char* name;
        std::string input;
    };
    const Row rows[] = {
        {"FLV, one picture 2^31 ms late", FlvWithJump(FlvClip(), "v31.flv", 9, 75, uint32_t(Ms31))},
        {"FLV, one sound packet 2^31 ms late",
         FlvWithJump(FlvClip(), "a31.flv", 8, 100, uint32_t(Ms31))},
        {"TS, one picture 2^31 ms late", TsWithJump(TsClip(), "v31.ts", 0xE0, 75, Ms31, false)},
        {"TS, one picture's pts 20 min late",
         TsWithJump(TsClip(), "p20m.ts", 0xE0, 75, 1200000, true)},
        {"TS, one sound packet 2^31 ms late",
         TsWithJump(TsClip(), "a31.ts", 0xC0, 100, Ms31, false)},
        {"TS, one picture 9 s late", TsWithJump(TsClip(), "v9s.ts", 0xE0, 75, 9000, false)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.input.empty()) << "fixture";
        TLogCapture log;
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath("jumped.avi");
        std::filesystem::remove(out);
        ASSERT_TRUE(Open("", row.input, {{" -c:v mpeg4 -c:a libmp3lame", out}}));
        // A run that fills the jump would go on for hours: it is cut off, and fails below.
        e->OnProgress = [](TCustomFFmpeg* self, int, int frames, int, float, float, int64_t,
                           int64_t, int64_t) {
            if (frames > 500) self->stop(false);
        };
        EXPECT_EQ(Run(), "");
        EXPECT_TRUE(e->Finished);
        EXPECT_EQ(e->WarningMsg.find("ended at"), std::string::npos) << e->WarningMsg;
        EXPECT_NEAR(Duration(out, ""), 6.0, 0.6);
        EXPECT_LE(DecodedFrames(out), 160);
        EXPECT_TRUE(log.ContainsText("Timestamp discontinuity")) << log.All();
    }
}

// A file cut short converts what it holds and ends finished but incomplete, saying where the
// input ended; the progress never claims more than was read. Limited to a part the input
// holds, the same file is complete.
TEST_F(TranscodeRun, TruncatedInputEndsIncompleteSayingWhere) {
    const std::string whole = MkvClip();
    ASSERT_FALSE(whole.empty());
    const std::string bytes = ReadAll(whole);
    const std::string half = TempPath("half.mkv");
    WriteAll(half, bytes.substr(0, bytes.size() / 2));
    struct Row {
        const char* name;
        std::string input;
        const char* options;
        const char* warning;  // a pattern; "" for none
    };
    // A VBR MP3 without a header: the demuxer guesses its duration from the first frames' bit
    // rate (30 s for these 20 s), too rough to call the whole file incomplete.
    const std::string vbr =
        Clip("vbr.mp3", "-f lavfi -i sine=d=10:sample_rate=44100 -f lavfi -i "
                        "anoisesrc=d=10:sample_rate=44100 -filter_complex [0][1]concat=n=2:v=0:a=1 "
                        "-c:a libmp3lame -q:a 4 -write_xing 0");
    ASSERT_FALSE(vbr.empty());
    const Row rows[] = {
        {"whole", whole, "", ""},
        {"VBR MP3 without a header", vbr, "", ""},
        {"half", half, "",
         "The input ended at 0:00:0[23]\\.\\d\\d of 0:00:06\\.\\d\\d(; the media libraries "
         "reported 1 "
         "error while reading or decoding)?\\."},
        {"half, the first 2 s", half, " -t 2", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath("cut.mkv");
        std::filesystem::remove(out);  // an incomplete run would not replace the last row's
        ASSERT_TRUE(
            Open("", row.input, {{std::string(row.options) + " -c:v mpeg4 -c:a mp2", out}}));
        e->ReportInterval = 0;
        double most = 0;  // the largest share of the input the progress claimed
        e->OnProgress = [&](TCustomFFmpeg*, int, int, int, float, float, int64_t, int64_t current,
                            int64_t total) {
            if (total > 0) most = std::max(most, double(current) / double(total));
        };
        EXPECT_EQ(Run(), "");
        EXPECT_TRUE(e->Finished);
        if (!*row.warning) {
            EXPECT_EQ(e->WarningMsg, "");
            continue;
        }
        EXPECT_TRUE(std::regex_match(e->WarningMsg, std::regex(row.warning))) << e->WarningMsg;
        EXPECT_EQ(e->PartialOutput, out);
        const double read_s = double(e->context().InputReachedUs) / 1e6;
        const double out_s = Duration(out, "");
        EXPECT_NEAR(out_s, read_s, 0.2);
        EXPECT_LE(most, read_s / 6.0 + 0.01) << "progress passed what was read";
    }
}

// Packets the decoder refuses in the middle of a stream are skipped, and counted in the
// outcome: the first few bytes of three sound packets are overwritten.
TEST_F(TranscodeRun, DamagedPacketsAreCountedInTheWarning) {
    std::string d = ReadAll(TsClip());
    ASSERT_FALSE(d.empty());
    for (const int nth : {30, 60, 90}) {
        const size_t pes = FindPes(d, 0xC0, nth);
        ASSERT_NE(pes, std::string::npos);
        const size_t payload = pes + 9 + uint8_t(d[pes + 8]);
        std::memset(&d[payload], 0, 16);
    }
    const std::string damaged = TempPath("damaged.ts");
    WriteAll(damaged, d);
    TLogCapture log;
    const std::string out = TempPath("damaged.mkv");
    ASSERT_TRUE(Open("", damaged, {{" -c:v mpeg4 -c:a mp2", out}}));
    EXPECT_EQ(Run(), "");
    EXPECT_TRUE(e->Finished);
    EXPECT_TRUE(std::regex_match(e->WarningMsg, std::regex("\\d+ damaged packets were skipped\\.")))
        << e->WarningMsg << "\n"
        << log.All();
    EXPECT_NEAR(Duration(out, ""), 6.0, 0.3);
}

// A source whose writer sends the whole clip and then stalls with its end open: a FIFO or a
// TCP connection (a stalled network source).
struct TStalledSource {
    std::unique_ptr<TFifoFeeder> Fifo;
    std::unique_ptr<TTcpFeeder> Tcp;
    std::string Name;  // what the task opens
    TStalledSource(bool tcp, const std::string& fifo_name, const std::string& data) {
        if (tcp) {
            Tcp = std::make_unique<TTcpFeeder>(data);
            Name = Tcp->Url();
        } else {
            Name = TempPath(fifo_name);
            Fifo = std::make_unique<TFifoFeeder>(Name, data);
        }
    }
    bool Made() const { return Tcp ? Tcp->Made() : Fifo->Made(); }
    bool Fed() const { return Tcp ? Tcp->Fed() : Fifo->Fed(); }
};

// Once the task has converted what came and waits for more, a stop from another thread ends
// it within half a second, and the file is finished with what was read.
TEST_F(TranscodeRun, StopEndsAStalledSourceAtOnce) {
    const std::string clip = StreamClip();
    ASSERT_FALSE(clip.empty());
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "FIFO");
        e = std::make_unique<TCustomFFmpeg>();
        TStalledSource source(tcp, "stalled.fifo", ReadAll(clip));
        ASSERT_TRUE(source.Made());
        const std::string out = TempPath(tcp ? "from-tcp.mkv" : "from-fifo.mkv");
        ASSERT_TRUE(Open("", source.Name, {{" -c:v mpeg4 -c:a mp2", out}}));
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
        EXPECT_TRUE(source.Fed());
        EXPECT_EQ(error, "");
        EXPECT_FALSE(e->Finished);
        EXPECT_EQ(e->WarningMsg, "");
        EXPECT_LT(Seconds(end - stop_at), 0.5);
        EXPECT_EQ(Capture("ffmpeg -nostdin -v error -i \"" + out + "\" -f null - 2>&1"), "");
        EXPECT_GT(Duration(out, ""), 9.0);
    }
}

// Nothing more comes for longer than ReadTimeout: the task ends by itself with the time-out in
// the log, and the file is finished with what was read.
TEST_F(TranscodeRun, ReadTimeOutEndsAStalledSource) {
    const std::string clip = StreamClip();
    ASSERT_FALSE(clip.empty());
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "FIFO");
        e = std::make_unique<TCustomFFmpeg>();
        TStalledSource source(tcp, "timeout.fifo", ReadAll(clip));
        ASSERT_TRUE(source.Made());
        TLogCapture log;
        const std::string out = TempPath(tcp ? "timed-out-tcp.mkv" : "timed-out.mkv");
        e->ReadTimeout = 1000;
        ASSERT_TRUE(Open("", source.Name, {{" -c:v mpeg4 -c:a mp2", out}}));
        const auto start = Clock::now();
        const std::string error = Run();
        EXPECT_LT(Seconds(Clock::now() - start), 20.0);
        EXPECT_TRUE(source.Fed());
        EXPECT_EQ(error, "");
        EXPECT_TRUE(log.ContainsText("connecting/reading timeout")) << log.All();
        EXPECT_TRUE(e->InputTimedOut);
        // Finished, but not with the whole input: the outcome says why it ended.
        EXPECT_TRUE(e->Finished);
        EXPECT_TRUE(std::regex_search(
            e->WarningMsg,
            std::regex("[Rr]eading it failed at 0:00:\\d\\d\\.\\d\\d: no data came for 1 s "
                       "\\(connecting/reading timeout\\)\\.$")))
            << e->WarningMsg;
        EXPECT_EQ(Capture("ffmpeg -nostdin -v error -i \"" + out + "\" -f null - 2>&1"), "");
        EXPECT_GT(Duration(out, ""), 9.0);
    }
}

// A FIFO is one file whatever it is called: the output may not be the FIFO being read.
TEST_F(TranscodeRun, OutputIntoTheInputFifoIsRefused) {
    const std::string clip = StreamClip();
    ASSERT_FALSE(clip.empty());
    TFifoFeeder fifo(TempPath("self.fifo"), ReadAll(clip));
    ASSERT_TRUE(fifo.Made());
    ASSERT_TRUE(Open("", TempPath("self.fifo"), {}));
    e->ParseOptions(" -f mpegts -c copy");
    EXPECT_EQ(e->context().open_output_file(e->context().OptionsContext,
                                            "file:" + TempPath("self.fifo"), false),
              -1);
    EXPECT_EQ(e->LastError, "The output file is the input file: file:" + TempPath("self.fifo"));
}

}  // namespace
