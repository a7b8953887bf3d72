// Whole conversions through the main loop on clips made at test time; every output is checked
// with ffprobe (an independent reader), not with the engine's own state.
#include "transcode/run_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <random>
#include <thread>

namespace {

using namespace run_test;

// Seconds from the first packet's pts of `stream` to the end of its last packet; a packet
// without a duration lasts `default_s`. -1 when the stream has no packets.
double PacketSpan(const std::string& path, const std::string& stream, double default_s) {
    std::istringstream lines(Capture("ffprobe -v error -select_streams " + stream +
                                     " -show_entries packet=pts_time,duration_time -of csv=p=0 \"" +
                                     path + "\""));
    std::string line;
    double first = 1e100, end = -1e100;
    while (std::getline(lines, line)) {
        double pts = 0, duration = 0;
        const int n = std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration);
        if (n < 1) continue;
        first = std::min(first, pts);
        end = std::max(end, pts + (n == 2 ? duration : default_s));
    }
    return end < first ? -1 : end - first;
}

// Matroska's DefaultDuration element (0x23E383) holding 40000000 ns in 4 bytes: 25 fps.
bool HasDefaultDuration25(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return bytes.find(std::string("\x23\xE3\x83\x84\x02\x62\x5A\x00", 8)) != std::string::npos;
}

std::string FileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Hidden temporary files left in the test folder.
std::vector<std::string> TemporaryFilesLeft() {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
        if (entry.path().extension() == ".part") left.push_back(entry.path().string());
    return left;
}

TEST_F(TranscodeRun, ConvertsToEachContainerWithExpectedCodecsDurationAndFrames) {
    struct Row {
        const char* file;
        const char* options;
        const char* vcodec;
        const char* acodec;
        bool matroska;
    };
    const Row rows[] = {
        {"out.mp4", " -c:v mpeg4 -c:a aac", "mpeg4", "aac", false},
        {"out.avi", " -c:v mpeg4 -c:a libmp3lame", "mpeg4", "mp3", false},
        {"out.mkv", " -c:v libx264 -preset ultrafast -c:a aac", "h264", "aac", true},
        {"out.webm", " -c:v libvpx -deadline realtime -cpu-used 8 -c:a libvorbis", "vp8", "vorbis",
         true},
    };
    constexpr double frame_s = 0.04 + 1e-6;  // one picture at 25 fps, inclusive
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath(row.file);
        ASSERT_TRUE(Open("", AVClip(), {{row.options, out}}));
        EXPECT_EQ(Run(), "");
        EXPECT_TRUE(e->Finished);
        EXPECT_EQ(Probe(out, "v:0", "codec_name"), row.vcodec);
        EXPECT_EQ(Probe(out, "a:0", "codec_name"), row.acodec);
        EXPECT_EQ(Probe(out, "v:0", "width"), "320");
        EXPECT_EQ(DecodedFrames(out), 50);
        EXPECT_NEAR(Duration(out, ""), 2.0, frame_s);
        EXPECT_NEAR(PacketSpan(out, "v:0", 0.04), 2.0, frame_s);
        // Sound: all of it, plus at most the encoder's priming and last-frame padding.
        const double audio_s = PacketSpan(out, "a:0", 0);
        EXPECT_GE(audio_s, 2.0 - 1e-3);
        EXPECT_LE(audio_s, 2.0 + 2 * 1152 / 44100.0);
        // Matroska and WebM tracks carry the frame rate as their default duration.
        EXPECT_EQ(HasDefaultDuration25(out), row.matroska);
    }
}

TEST_F(TranscodeRun, StreamCopyMakesRepeatedDtsStrictlyIncreasing) {
    // Matroska keeps a repeated time stamp the way it was written.
    const std::string in =
        Clip("repeat.mkv",
             "-f lavfi -i testsrc=size=64x48:rate=10:d=1 -c:v mpeg4 -bf 0 -bsf:v "
             "\"setts=dts=if(eq(N\\,3)\\,PREV_INDTS\\,DTS):pts=if(eq(N\\,3)\\,PREV_INPTS\\,"
             "PTS)\"");
    const std::string dts_in =
        Capture("ffprobe -v error -show_entries packet=dts -of csv=p=0 \"" + in + "\"");
    ASSERT_NE(dts_in.find("200\n200\n"), std::string::npos) << "fixture has no repeat: " << dts_in;

    const std::string out = TempPath("repeat-copy.nut");
    ASSERT_TRUE(Open("", in, {{" -c copy", out}}));
    EXPECT_EQ(Run(), "");
    std::istringstream lines(
        Capture("ffprobe -v error -show_entries packet=pts,dts -of csv=p=0 \"" + out + "\""));
    std::string line;
    long long last = LLONG_MIN;
    int packets = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        long long pts = 0, dts = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts), 2) << line;
        EXPECT_GT(dts, last) << "packet " << packets;
        EXPECT_GE(pts, dts) << "packet " << packets;
        last = dts;
        ++packets;
    }
    EXPECT_EQ(packets, 10);
}

TEST_F(TranscodeRun, StopInTheMiddleStillWritesTheTrailer) {
    const std::string out = TempPath("stopped.mp4");
    ASSERT_TRUE(Open("", LongClip(), {{" -c:v mpeg4 -c:a aac", out}}));
    e->OnFrameInputHook = [](TCustomFFmpeg* self, AVFrame*, int, int frame, int, int, int64_t) {
        if (frame == 40) self->StopRequested = true;
    };
    EXPECT_EQ(Run(), "");
    EXPECT_FALSE(e->Finished);
    const int frames = DecodedFrames(out);  // the file opens: moov was written
    EXPECT_GE(frames, 30);
    EXPECT_LT(frames, 200);
}

// A stop raised by another thread (as the window's Stop button does) at a moment the worker
// does not choose, often between its stop check and a write. Flushing every packet makes each
// write reach the file, and so the output watchdog. Each stopped file still gets its trailer and
// decodes, and the task reports no error.
TEST_F(TranscodeRun, StopFromAnotherThreadAtAnyMomentKeepsTheFileWhole) {
    std::mt19937 random(6);
    for (const int after_frame : {5, 20, 45, 70, 95, 120, 150}) {
        const int delay_us = std::uniform_int_distribution<int>(0, 3000)(random);
        SCOPED_TRACE(::testing::Message() << "frame " << after_frame << " +" << delay_us << " us");
        TLogCapture log;
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath("stopped-any.mp4");
        std::filesystem::remove(out);  // the part of a stopped run goes to a free name only
        ASSERT_TRUE(Open("", LongClip(), {{" -c:v mpeg4 -c:a aac -flush_packets 1", out}}));
        std::atomic<int> seen{0};
        std::atomic<bool> ended{false}, stopped{false};
        e->OnFrameInputHook = [&](TCustomFFmpeg*, AVFrame*, int, int frame, int, int, int64_t) {
            seen = frame;
            // However slow the stopper is, the stop comes before the input ends.
            if (frame >= after_frame + 25)
                while (!stopped)
                    std::this_thread::yield();
        };
        std::thread stopper([&] {
            while (seen < after_frame && !ended)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            e->stop(false);
            stopped = true;
        });
        const std::string error = Run();
        ended = true;
        stopper.join();
        EXPECT_EQ(error, "");
        EXPECT_FALSE(log.ContainsText("av_interleaved_write_frame")) << log.All();
        EXPECT_FALSE(e->Finished);
        EXPECT_EQ(e->PartialOutput, out);
        EXPECT_EQ(Capture("ffmpeg -nostdin -v error -i \"" + out + "\" -f null - 2>&1"), "");
        EXPECT_GE(DecodedFrames(out), after_frame - 1);
        EXPECT_EQ(Probe(out, "a:0", "codec_name"), "aac");
    }
}

// A bitstream filter that stamps packets itself: pcm_rechunk regroups the sound into packets
// of 1024 samples and stamps them in the time base it was opened with. The Matroska header
// moves the stream's time base to 1/1000 after the filters were opened.
TEST_F(TranscodeRun, BitstreamFilterStampsFollowTheStreamTimeBase) {
    const std::string out = TempPath("rechunked.mkv");
    ASSERT_TRUE(Open("", AVClip(), {{" -vn -c:a pcm_s16le -bsf:a pcm_rechunk", out}}));
    EXPECT_EQ(Run(), "");
    const std::string pts = Capture("ffprobe -v error -show_entries packet=pts_time -of "
                                    "csv=p=0 -read_intervals %+#3 \"" +
                                    out + "\"");
    EXPECT_EQ(pts, "0.000000\n0.023000\n0.046000\n");
    EXPECT_NEAR(Duration(out, ""), 2.0, 0.03);
}

// The limit as the media tool's "t" and as the program's own "TimeLength" (seconds).
TEST_F(TranscodeRun, TimeLengthEndsEveryOutputAtItsLimit) {
    for (const char* limit : {" -t 5", " -TimeLength 5"}) {
        SCOPED_TRACE(limit);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string limited = TempPath("limited.mkv");
        const std::string full = TempPath("full.mkv");
        ASSERT_TRUE(Open("", LongClip(),
                         {{std::string(limit) + " -c:v mpeg4 -c:a pcm_s16le", limited},
                          {" -c:v mpeg4 -c:a pcm_s16le", full}}));
        EXPECT_EQ(Run(), "");
        EXPECT_TRUE(e->Finished);
        EXPECT_NEAR(Duration(limited, ""), 5.0, 0.05);
        EXPECT_EQ(DecodedFrames(limited), 125);
        EXPECT_NEAR(Duration(full, ""), 8.0, 0.05);
        EXPECT_EQ(DecodedFrames(full), 200);
    }
}

TEST_F(TranscodeRun, FailedSetUpEndsWithInitTextAndLeavesNoFile) {
    TLogCapture log;
    const std::string out = TempPath("never.mp4");
    // H.263 takes only its standard picture sizes; 320x240 is not one of them.
    ASSERT_TRUE(Open("", AVClip(), {{" -c:v h263 -an", out}}));
    EXPECT_EQ(Run().rfind("Error while opening encoder h263 for output stream #0:0 (Video): The "
                          "specified picture size of 320x240 is not valid",
                          0),
              0u);
    // The mapping first, then the failure.
    const int mapping = log.IndexOf("Stream mapping:");
    EXPECT_GE(mapping, 0);
    EXPECT_GT(log.IndexOf("Error while opening encoder h263 for output stream #0:0"), mapping);
    EXPECT_FALSE(e->Finished);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(TemporaryFilesLeft().empty());
}

// Writes that fail (a full disk) end the task with the error, after its final report; they
// are not reported as a finished conversion. Small writes stay in the I/O buffer until the
// trailer flushes them, large ones fail while the loop runs.
TEST_F(TranscodeRun, FailedWritesEndTheTaskWithTheirError) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    struct Row {
        const char* name;
        const char* options;
        const char* error;
    };
    const Row rows[] = {
        {"small: at the trailer", " -f matroska -c:v mpeg4 -an -frames:v 2",
         "Could not write trailer of output file #0: No space left on device"},
        {"large: while writing", " -f matroska -c:v rawvideo -an",
         "av_interleaved_write_frame(): No space left on device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TLogCapture log;
        e = std::make_unique<TCustomFFmpeg>();
        ASSERT_TRUE(Open("", AVClip(), {{row.options, "/dev/full"}}));
        EXPECT_EQ(Run(), row.error);
        EXPECT_FALSE(e->Finished);
        EXPECT_TRUE(std::filesystem::exists("/dev/full"));
    }
}

// A local output is written under a hidden name beside its target and takes the target's
// place only once its trailer is written: a failed run leaves the earlier file as it was; a
// finished run replaces it (with its permission bits), and a link at the target keeps pointing
// at the file it names, which is replaced. A stopped run never replaces an earlier file: its
// part goes beside it under a name that says so, or to the target when nothing was there.
TEST_F(TranscodeRun, OutputsTakeTheirPlaceOnlyOnceWritten) {
    namespace fs = std::filesystem;
    const std::string earlier = "an earlier file";
    const std::string out = TempPath("replaced.mkv");
    const std::string real = TempPath("real.mkv");
    const std::string link = TempPath("link.mkv");
    const std::string fresh = TempPath("fresh.mkv");
    fs::remove(link);
    fs::create_symlink(real, link);
    // A link whose file does not exist yet: the output makes that file.
    const std::string unborn = TempPath("unborn.mkv");
    const std::string unborn_link = TempPath("unborn-link.mkv");
    fs::remove(unborn);
    fs::remove(unborn_link);
    fs::create_symlink("unborn.mkv", unborn_link);
    struct Row {
        const char* name;
        std::string target;  // the name given
        std::string file;    // the file that gets the result
        const char* options;
        bool stop;
        bool fails;
        bool existed;      // the file holds an earlier file's bytes (with permission bits 0640)
        std::string kept;  // a stopped run: where its part goes
    };
    const Row rows[] = {
        {"fails in set-up", out, out, " -c:v h263 -an", false, true, true, ""},
        {"finishes", out, out, " -c:v mpeg4 -an", false, false, true, ""},
        {"stopped", out, out, " -c:v mpeg4 -an", true, false, true,
         TempPath("replaced.partial.mkv")},
        {"stopped again", out, out, " -c:v mpeg4 -an", true, false, true,
         TempPath("replaced.partial-2.mkv")},
        {"stopped, nothing there", fresh, fresh, " -c:v mpeg4 -an", true, false, false, fresh},
        {"through a link", link, real, " -c:v mpeg4 -an", false, false, true, ""},
        {"through a link to nothing yet", unborn_link, unborn, " -c:v mpeg4 -an", false, false,
         false, ""},
    };
    for (const std::string& name :
         {fresh, TempPath("replaced.partial.mkv"), TempPath("replaced.partial-2.mkv")})
        fs::remove(name);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.existed) {
            std::ofstream(row.file, std::ios::binary | std::ios::trunc) << earlier;
            fs::permissions(row.file, fs::perms(0640));
        }
        e = std::make_unique<TCustomFFmpeg>();
        ASSERT_TRUE(Open("", AVClip(), {{row.options, row.target}}));
        std::string during;
        bool temporary_seen = false;
        e->ReportInterval = 0;  // a report after every packet
        e->OnProgress = [&](TCustomFFmpeg* self, int file_index, int frames, int, float, float,
                            int64_t, int64_t, int64_t) {
            if (file_index < 0) return;
            during = FileText(row.file);
            temporary_seen = fs::exists(self->context().OutputFiles[0]->TempPath);
            if (row.stop && frames >= 10) self->stop(false);
        };
        const std::string error = Run();
        EXPECT_TRUE(TemporaryFilesLeft().empty());
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::is_symlink(unborn_link));
        EXPECT_EQ(e->PartialOutput, row.kept);
        if (row.fails) {
            EXPECT_NE(error, "");
            EXPECT_EQ(FileText(row.file), earlier);
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(e->Finished, !row.stop);
        EXPECT_EQ(during, row.existed ? earlier : "") << "the target changed before the run ended";
        EXPECT_TRUE(temporary_seen);
        if (row.existed && row.kept.empty()) {
            EXPECT_EQ(fs::status(row.file).permissions() & fs::perms::all, fs::perms(0640));
        }
        if (row.stop) {
            if (row.existed) {
                EXPECT_TRUE(FileText(row.file) == earlier) << "replaced by a part";
            }
            const int frames = DecodedFrames(row.kept);
            EXPECT_GE(frames, 10);
            EXPECT_LT(frames, 50);
        } else {
            EXPECT_EQ(DecodedFrames(row.file), 50);
        }
    }
}

// Two transport-stream pieces joined byte by byte: the second starts `jump` seconds late.
std::string JumpClip(int jump) {
    const std::string name = "jump" + std::to_string(jump);
    const std::string a =
        Clip(name + "a.ts", "-f lavfi -i testsrc=size=64x48:rate=25:d=1 -c:v mpeg4");
    const std::string b =
        Clip(name + "b.ts", "-f lavfi -i testsrc=size=64x48:rate=25:d=1 -c:v mpeg4 "
                            "-output_ts_offset " +
                                std::to_string(jump + 1));
    const std::string joined = TempPath(name + ".ts");
    if (a.empty() || b.empty() ||
        std::system(("cat \"" + a + "\" \"" + b + "\" > \"" + joined + "\"").c_str()) != 0)
        return "";
    return joined;
}

// Packets of one output stream: how many, and whether their dts rise strictly with pts never
// below dts.
struct TStampCheck {
    int packets = 0;
    std::string fault;
};
TStampCheck CheckStamps(const std::string& path, const std::string& stream) {
    TStampCheck c;
    std::istringstream lines(Capture("ffprobe -v error -select_streams " + stream +
                                     " -show_entries packet=pts,dts -of csv=p=0 \"" + path + "\""));
    std::string line;
    long long last = LLONG_MIN;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        long long pts = 0, dts = 0;
        if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts) != 2 || dts <= last || pts < dts) {
            if (c.fault.empty()) c.fault = "packet " + std::to_string(c.packets) + ": " + line;
        }
        last = dts;
        ++c.packets;
    }
    return c;
}

// The same piece twice, byte by byte, read with copyts: the input clock goes back by a whole
// piece. Every sample is still encoded, on increasing stamps, and the file is written.
TEST_F(TranscodeRun, InputClockGoingBackKeepsOutputStampsIncreasing) {
    const std::string piece = Clip("again.ts", "-f lavfi -i testsrc=size=64x48:rate=25:d=1 "
                                               "-f lavfi -i sine=d=1:sample_rate=44100 "
                                               "-c:v mpeg2video -c:a mp2");
    ASSERT_FALSE(piece.empty());
    const std::string joined = TempPath("again-twice.ts");
    ASSERT_EQ(std::system(("cat \"" + piece + "\" \"" + piece + "\" > \"" + joined + "\"").c_str()),
              0);
    const std::string out = TempPath("again.mkv");
    ASSERT_TRUE(Open(" -copyts", joined, {{" -c:v mpeg4 -c:a mp2", out}}));
    EXPECT_EQ(Run(), "");
    EXPECT_TRUE(e->Finished);
    const TStampCheck audio = CheckStamps(out, "a:0");
    EXPECT_EQ(audio.fault, "");
    // Both pieces' sound, frame for frame (same encoder frame size as the source).
    EXPECT_EQ(audio.packets, 2 * CheckStamps(piece, "a:0").packets);
    EXPECT_EQ(CheckStamps(out, "v:0").fault, "");
}

TEST_F(TranscodeRun, TransportStreamJumpIsCorrectedBeyondTheThreshold) {
    struct Row {
        int jump;
        const char* options;
        bool corrected;
    };
    const Row rows[] = {{20, "", true}, {20, " -copyts", false}, {5, "", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.jump) + row.options);
        TLogCapture log;
        TLogLevelScope level(llDebug);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath("jump.nut");
        // The seam of the two pieces is a damaged packet: the run is incomplete and would not
        // replace the last row's file.
        std::filesystem::remove(out);
        ASSERT_TRUE(Open(row.options, JumpClip(row.jump), {{" -c copy", out}}));
        EXPECT_EQ(Run(), "");
        EXPECT_EQ(log.ContainsText("timestamp discontinuity"), row.corrected);
        // Corrected, the pieces follow each other; otherwise the gap stays in the output.
        const double d = Duration(out, "");
        if (row.corrected)
            EXPECT_LT(d, 3.0);
        else
            EXPECT_GT(d, row.jump);
    }
}

}  // namespace

namespace {

using namespace run_test;

TEST_F(TranscodeRun, SubtitlesAreDecodedAndEncodedAgain) {
    const std::string srt = TempPath("two.srt");
    {
        std::ofstream f(srt);
        f << "1\n00:00:00,200 --> 00:00:00,800\nfirst\n\n2\n00:00:01,000 --> 00:00:01,500\n"
             "second\n";
    }
    const std::string in = Clip("subs.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:d=2 -i \"" +
                                                srt + "\" -c:v mpeg4 -c:s srt");
    struct Row {
        const char* file;
        const char* options;
        const char* codec;
    };
    const Row rows[] = {{"subs-out.mkv", " -c:v copy -c:s ass", "ass"},
                        {"subs-out.srt", " -vn -c:s srt", "subrip"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        e = std::make_unique<TCustomFFmpeg>();
        const std::string out = TempPath(row.file);
        TLogCapture log;
        ASSERT_TRUE(Open("", in, {{row.options, out}}));
        EXPECT_EQ(Run(), "") << log.All();
        EXPECT_EQ(Probe(out, "s:0", "codec_name"), row.codec);
        const std::string times = Capture("ffprobe -v error -select_streams s:0 -show_entries "
                                          "packet=pts_time,duration_time -of csv=p=0 \"" +
                                          out + "\"");
        EXPECT_EQ(times, "0.200000,0.600000\n1.000000,0.500000\n");
        // The cues as a reader turns them back into text: each keeps its end.
        const std::string cues =
            Capture("ffmpeg -nostdin -v error -i \"" + out + "\" -map 0:s -f srt -");
        EXPECT_NE(cues.find("00:00:00,200 --> 00:00:00,800"), std::string::npos) << cues;
        EXPECT_NE(cues.find("00:00:01,000 --> 00:00:01,500"), std::string::npos) << cues;
    }
}

}  // namespace
