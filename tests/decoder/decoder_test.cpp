/*
 * Checks the decoder's file and stream information, its failure reports and log lines, its
 * load-time hooks and its interruption check, using clips that ffmpeg makes once per suite. Each
 * test loads the libraries in SetUp and routes the process-wide logger into a per-test list that
 * keeps only the messages sent by the fixture's decoder. TakeLog empties that list, so a test
 * calls it to drop earlier lines before checking the ones it expects. The worker-thread cases keep
 * calling CheckSynchronize on this thread, so an event meant for the main thread can run there
 * while the worker's load waits.
 */
#include "platform/MainThread.h"
#include "src/probe/FFDecode.h"
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFUtils.h"

#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One captured message: the level and text the logger passed to OnLog.
struct TLogLine {
    TLogLevel level;
    std::string text;
};

// Clips made once per run in a temporary folder.
class DecoderTest : public ::testing::Test {
protected:
    // Runs once for all DecoderTest tests; an ASSERT failure here returns at once and leaves the
    // later clips unmade.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<velloran_test::TTempFolder>();
        // An empty path means the folder could not be made; without this check Path() would build
        // names under the root folder.
        ASSERT_FALSE(folder_->Path().empty());
        dir_ = folder_->Path();
        // -nostdin stops ffmpeg from reading the terminal, and -y overwrites without asking.
        const std::string ff = "ffmpeg -nostdin -v error -y ";
        // 477 frames at 5/s: the container states 95.4 s exactly.
        ASSERT_TRUE(Run(ff +
                        "-f lavfi -i color=s=16x16:r=5:d=95.4 -c:v mpeg4 -metadata year=2011 "
                        "-metadata track=7 -metadata title=Long " +
                        Path("long.mkv")));
        // One second of video and a mono 8 kHz PCM track; year=abc is not a number, so FileInfo
        // expects Year 0 here, and StreamInfo reads the language fra back.
        ASSERT_TRUE(Run(ff +
                        "-f lavfi -i color=s=16x16:r=5:d=1 -f lavfi -i "
                        "sine=r=8000:d=1 -c:v mpeg4 -c:a pcm_s16le -metadata year=abc "
                        "-metadata:s:a:0 language=fra " +
                        Path("av.mkv")));
        // Elementary streams carry no start times.
        ASSERT_TRUE(
            Run(ff + "-f lavfi -i color=s=16x16:r=5:d=1 -f mjpeg " + Path("nostart.mjpeg")));
        // Headerless samples: StreamWithoutStartTime names s16le to read them, and the 8000 Hz
        // rate is not stored, so the demuxer's default rate is seen.
        ASSERT_TRUE(
            Run(ff + "-f lavfi -i sine=r=8000:d=1 -c:a pcm_s16le -f s16le " + Path("nostart.raw")));
    }
    // Removes the folder and every clip in it after the suite's last test.
    static void TearDownTestSuite() { folder_.reset(); }
    // std::system returns zero only when the command ran and ffmpeg exited with status 0.
    static bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
    // Built from dir_, so it is valid only after SetUpTestSuite has succeeded.
    static std::string Path(const std::string& name) { return dir_ + "/" + name; }

    // Loads the libraries before each test, since LibrariesNotLoaded shows that LoadFile raises
    // without them. Log events are delivered on the calling thread rather than posted to the main
    // thread, so a line is in log_ before the call that logged it returns.
    void SetUp() override {
        ASSERT_TRUE(FFLoader().Load(LibSetNoDeviceFilter)) << FFLoader().LastErrorMessage();
        FFLogger().TriggerEventInMainThread = false;
        FFLogger().OnLog = [this](TObject* sender, uint32_t, TLogLevel level,
                                  const std::string& msg) {
            // The logger is shared by the whole process; lines from any other sender are dropped,
            // so each test sees only what dec_ reported.
            if (sender != &dec_) return;
            // The handler may run on a worker thread that is loading a file, hence the lock.
            std::lock_guard<std::mutex> g(log_lock_);
            log_.push_back({level, msg});
        };
    }
    // Cleared so that the handler, which captures this, is never called after the fixture is gone.
    void TearDown() override { FFLogger().OnLog = nullptr; }

    // Returns the captured lines and leaves log_ empty, so two calls in a row see only what was
    // logged between them.
    std::vector<TLogLine> TakeLog() {
        std::lock_guard<std::mutex> g(log_lock_);
        return std::exchange(log_, {});
    }

    // Static, so the clips are made once and shared by every test of the suite.
    static inline std::unique_ptr<velloran_test::TTempFolder> folder_;
    static inline std::string dir_;
    // gtest builds a new fixture for each test, so every test gets a fresh decoder; its address is
    // what OnLog filters on.
    TFFDecoder dec_;
    std::mutex log_lock_;  // guards log_
    std::vector<TLogLine> log_;
};

// Both clips report a start of 0 and load without logging anything.
TEST_F(DecoderTest, FileInfo) {
    struct TRow {
        const char* file;
        // In microseconds: 95.4 s reads as 95400000.
        int64_t duration_us;
        int year, track;
        const char* title;
        int streams, video, audio;
    } rows[] = {
        {"long.mkv", 95400000, 2011, 7, "Long", 1, 1, 0},
        {"av.mkv", 1000000, 0, 0, "", 2, 1, 1},  // "year" is not a number
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.file);
        ASSERT_TRUE(dec_.LoadFile(Path(r.file))) << dec_.LastErrorMessage();
        TFileStreamInfo info;
        dec_.GetFileStreamInfo(info);
        EXPECT_EQ(info.Duration, r.duration_us);
        EXPECT_EQ(info.StartTime, 0);
        EXPECT_EQ(info.Year, r.year);
        EXPECT_EQ(info.Track, r.track);
        EXPECT_EQ(info.Title, r.title);
        EXPECT_EQ(info.Genre, "");
        EXPECT_GT(info.BitRate, 0);
        // FileSize must equal the byte count that the filesystem reports for the clip.
        EXPECT_EQ(dec_.FileSize(), int64_t(fs::file_size(Path(r.file))));
        EXPECT_EQ(dec_.StreamCount(), r.streams);
        EXPECT_EQ(dec_.VideoStreamCount(), r.video);
        EXPECT_EQ(dec_.AudioStreamCount(), r.audio);
        EXPECT_EQ(dec_.SubtitleStreamCount(), 0);
        // In both clips ffmpeg wrote the video from the first input, so its index is 0; av.mkv's
        // audio comes from the second input, at index 1.
        EXPECT_EQ(dec_.FirstVideoStreamIndex(), 0);
        EXPECT_EQ(dec_.FirstAudioStreamIndex(), r.audio ? 1 : -1);
        EXPECT_TRUE(TakeLog().empty());
    }
}

// Reads both streams of av.mkv, first with no index and then with the audio stream's number.
TEST_F(DecoderTest, StreamInfo) {
    ASSERT_TRUE(dec_.LoadFile(Path("av.mkv"))) << dec_.LastErrorMessage();
    TVideoStreamInfo v;
    dec_.GetVideoStreamInfo(v);
    EXPECT_EQ(v.Width, 16);
    EXPECT_EQ(v.Height, 16);
    EXPECT_EQ(v.PixelFormat, AV_PIX_FMT_YUV420P);
    // Compares the rate as a fraction without dividing: 5/1 and 10/2 both pass.
    EXPECT_EQ(v.FrameRateNum * 1, 5 * v.FrameRateDen);
    EXPECT_FLOAT_EQ(v.DisplayAspect, 1.0f);
    // rfind at position 0 is a prefix test, so a longer name that starts with mpeg4 still passes.
    EXPECT_EQ(v.CodecName.rfind("mpeg4", 0), 0u) << v.CodecName;
    EXPECT_EQ(v.StartTime, 0);
    EXPECT_EQ(v.StartTimeUS, 0);

    TAudioStreamInfo a;
    dec_.GetAudioStreamInfo(a);
    EXPECT_EQ(a.Channels, 1);
    EXPECT_EQ(a.SampleRate, 8000);
    EXPECT_EQ(a.SampleFormat, AV_SAMPLE_FMT_S16);
    // 8000 samples a second × 16 bits × 1 channel = 128000 bits a second.
    EXPECT_EQ(a.BitRate, 128000);
    EXPECT_EQ(a.Language, "fra");
    EXPECT_EQ(a.CodecName.rfind("pcm_s16le", 0), 0u) << a.CodecName;
    // Matroska states no stream durations.
    EXPECT_EQ(a.Duration, NoTimeValue);
    // The microsecond field uses -1 for the missing value, not NoTimeValue.
    EXPECT_EQ(a.DurationUS, -1);

    TAudioStreamInfo by_index;
    // Index 1 is av.mkv's audio stream, chosen here by number.
    dec_.GetAudioStreamInfo(1, by_index);
    EXPECT_EQ(by_index.SampleRate, 8000);
    EXPECT_TRUE(TakeLog().empty());
}

// Streams whose container states no start time report NoTimeValue, and -1 in microseconds, rather
// than 0.
TEST_F(DecoderTest, StreamWithoutStartTime) {
    struct TRow {
        const char* file;
        const char* format;
        bool video;
    } rows[] = {
        {"nostart.mjpeg", "", true},
        {"nostart.raw", "s16le", false},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.file);
        // The mjpeg file is loaded with no format given; the raw file needs s16le, because
        // headerless samples do not tell the reader their layout. FormatName is expected to echo
        // the name passed, and to be empty when none was.
        ASSERT_TRUE(dec_.LoadFile(Path(r.file), r.format)) << dec_.LastErrorMessage();
        EXPECT_EQ(dec_.FormatName(), r.format);
        int64_t start = 0, start_us = 0;
        if (r.video) {
            TVideoStreamInfo v;
            dec_.GetVideoStreamInfo(v);
            EXPECT_EQ(v.Width, 16);
            start = v.StartTime;
            start_us = v.StartTimeUS;
        } else {
            TAudioStreamInfo a;
            dec_.GetAudioStreamInfo(a);
            EXPECT_EQ(a.SampleRate, 44100);  // the raw demuxer's default
            start = a.StartTime;
            start_us = a.StartTimeUS;
        }
        EXPECT_EQ(start, NoTimeValue);
        EXPECT_EQ(start_us, -1);
    }
}

// Every failure of the information operations: the text, its level and the empty record.
TEST_F(DecoderTest, InformationFailures) {
    // An index of -1 asks for the first stream of the kind, as the "no audio stream." row shows;
    // any other value names a stream by number.
    struct TRow {
        const char* file;  // null: no file loaded
        bool video;
        int index;
        const char* text;
        // Without a loaded file the report is a warning; every other failure is an error.
        TLogLevel level;
    } rows[] = {
        {nullptr, true, -1, "file not loaded.", llWarning},
        {nullptr, false, -1, "file not loaded.", llWarning},
        {"long.mkv", false, -1, "no audio stream.", llError},
        {"long.mkv", true, 1, "stream index #1 is invalid.", llError},
        {"long.mkv", false, 1, "stream index #1 is invalid.", llError},
        {"long.mkv", false, 0, "stream #0 is not audio stream.", llError},
        {"av.mkv", true, 1, "stream #1 is not video stream.", llError},
    };
    for (const TRow& r : rows) {
        // The trace names both the text and the file, so a failure points at its row.
        SCOPED_TRACE(r.text + std::string(" / ") + (r.file ? r.file : "none"));
        if (r.file) {
            ASSERT_TRUE(dec_.LoadFile(Path(r.file))) << dec_.LastErrorMessage();
        } else {
            // Closing makes sure that no earlier row's file is still loaded.
            dec_.CloseFile();
        }
        // Drops the lines from the load or close, so only the information call's line is checked.
        TakeLog();
        if (r.video) {
            TVideoStreamInfo v;
            // A value other than the default is planted, so the test can see that a failed call
            // resets the record rather than leaving it untouched.
            v.Width = 99;
            dec_.GetVideoStreamInfo(r.index, v);
            EXPECT_EQ(v.Width, -1);
            EXPECT_EQ(v.BitRate, -1);
            EXPECT_EQ(v.DisplayAspect, -1.0f);
            EXPECT_EQ(v.CodecName, "");
        } else {
            TAudioStreamInfo a;
            a.BitRate = 99;
            dec_.GetAudioStreamInfo(r.index, a);
            EXPECT_EQ(a.BitRate, -1);
            EXPECT_EQ(a.SampleRate, -1);
            EXPECT_EQ(a.CodecName, "");
        }
        // The message that the call logs is also kept as the last error.
        EXPECT_EQ(dec_.LastErrorMessage(), r.text);
        auto log = TakeLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, r.text);
        EXPECT_EQ(log[0].level, r.level);
    }

    // With no file loaded, the planted title x must come back empty, and the times must come back
    // as no value.
    dec_.CloseFile();
    TFileStreamInfo f;
    f.Title = "x";
    dec_.GetFileStreamInfo(f);
    EXPECT_EQ(f.StartTime, NoTimeValue);
    EXPECT_EQ(f.Duration, -1);
    EXPECT_EQ(f.Year, -1);
    EXPECT_EQ(f.Title, "");
    EXPECT_EQ(dec_.LastErrorMessage(), "file not loaded.");
}

TEST_F(DecoderTest, LoadFailures) {
    const std::string missing = Path("missing.mkv");
    EXPECT_FALSE(dec_.LoadFile(missing));
    EXPECT_EQ(dec_.LastErrorMessage(), error_text(missing, AVERROR(ENOENT)));
    EXPECT_TRUE(TakeLog().empty());  // a failed open is not logged
    EXPECT_EQ(dec_.FormatContext(), nullptr);
    EXPECT_EQ(dec_.StreamCount(), -1);

    ASSERT_TRUE(dec_.LoadFile(Path("long.mkv")));
    // An unknown forced format fails and, unlike the missing file, is logged as an error.
    EXPECT_FALSE(dec_.LoadFile(Path("long.mkv"), "velloran_no_format"));
    EXPECT_EQ(dec_.LastErrorMessage(), "Unknown input format: velloran_no_format");
    EXPECT_EQ(dec_.FormatContext(), nullptr);  // the previous file is closed
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, llError);

    // Names the libraries must not get: too long, or ended early by a zero byte.
    for (const auto& [name, text] :
         {std::pair{"/" + std::string(2047, 'n'),
                    "File name too long: 2048 bytes in UTF-8, at most 2047 are accepted"},
          {Path("long.mkv") + std::string(1, '\0') + "x", "File name contains a zero byte"}}) {
        // A file is loaded before each bad name, so the test also sees the refusal close that
        // file.
        ASSERT_TRUE(dec_.LoadFile(Path("long.mkv")));
        // The first name is 2048 bytes (a slash plus 2047 n's), one past the limit the message
        // states; the second, cut at its zero byte, would be long.mkv, which does load.
        EXPECT_FALSE(dec_.LoadFile(name));
        EXPECT_EQ(dec_.LastErrorMessage(), text);
        EXPECT_EQ(dec_.FormatContext(), nullptr);
    }
    // Neither refusal is logged.
    EXPECT_TRUE(TakeLog().empty());

    // A folder opens but holds no media.
    EXPECT_FALSE(dec_.LoadFile(dir_));
    // Opening a folder fails; only the presence of some error text is checked, not its wording.
    EXPECT_EQ(dec_.FormatContext(), nullptr);
    EXPECT_FALSE(dec_.LastErrorMessage().empty());
}

// The UTF-8 name must reach the libraries byte for byte, as the context's url shows.
TEST_F(DecoderTest, NamesBeyondAsciiOpenAsTheyAre) {
    const std::string name = Path("vid\u00e9o \u65e5\u672c.mkv");
    std::filesystem::copy_file(Path("long.mkv"), name,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(dec_.LoadFile(name)) << dec_.LastErrorMessage();
    EXPECT_STREQ(dec_.FormatContext()->url, name.c_str());
}

// An option that no opener takes is reported once as an error and then dropped. After the load the
// option sets are made anew: the format set is empty and the scaler set exists.
TEST_F(DecoderTest, UnusedFormatOptionIsLoggedAndDropped) {
    ASSERT_EQ(ff::av_dict_set(&dec_.FormatOptions(), "velloran_bogus", "1", 0), 0);
    ASSERT_TRUE(dec_.LoadFile(Path("long.mkv"))) << dec_.LastErrorMessage();
    auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Option velloran_bogus not found, ignored.");
    EXPECT_EQ(log[0].level, llError);
    EXPECT_EQ(ff::av_dict_count(dec_.FormatOptions()), 0);  // the sets are fresh again
    EXPECT_NE(dec_.ScalerOptions(), nullptr);
}

TEST_F(DecoderTest, AttachFormatContext) {
    ASSERT_TRUE(dec_.LoadFile(Path("av.mkv"), "matroska"));
    AVFormatContext* loaded = dec_.FormatContext();
    dec_.AttachFormatContext(loaded);  // the same one: nothing changes
    EXPECT_EQ(dec_.FormatContext(), loaded);
    EXPECT_EQ(dec_.StreamCount(), 2);
    EXPECT_EQ(dec_.FormatName(), "matroska");
    dec_.AttachFormatContext(nullptr);  // closes the loaded file
    EXPECT_EQ(dec_.FormatContext(), nullptr);
    EXPECT_EQ(dec_.StreamCount(), -1);
    // Every derived value is back to its no-file state: counts of -1 and an empty format name.
    EXPECT_EQ(dec_.FirstAudioStreamIndex(), -1);
    EXPECT_EQ(dec_.FormatName(), "");

    // A context opened elsewhere stays its owner's: still readable after CloseFile.
    AVFormatContext* own = nullptr;
    ASSERT_EQ(ff::avformat_open_input(&own, Path("av.mkv").c_str(), nullptr, nullptr), 0);
    // owner keeps the context for the rest of the test; the decoder only attaches to it.
    const TInputFormatContext owner(own);
    // Probed here because this context never passes through LoadFile.
    ASSERT_GE(ff::avformat_find_stream_info(own, nullptr), 0);
    dec_.AttachFormatContext(own);
    EXPECT_EQ(dec_.AudioStreamCount(), 1);
    TFileStreamInfo info;
    dec_.GetFileStreamInfo(info);
    EXPECT_EQ(info.Duration, 1000000);
    dec_.CloseFile();
    EXPECT_EQ(dec_.FormatContext(), nullptr);
    const TPacketPtr pkt(ff::av_packet_alloc());
    ASSERT_NE(pkt, nullptr);
    // Reading a packet succeeds only if CloseFile left the attached context open.
    EXPECT_GE(ff::av_read_frame(own, pkt.get()), 0);
}

// CheckInterrupt returns 1 for stop and 0 for go on. The rows cover an idle decoder, a read still
// inside ReadTimeout, one 60 s past a 30 s limit, a start of 0 that counts as cancelled while a
// time-out is set, and time-outs of 0 or below that turn the limit off.
TEST_F(DecoderTest, InterruptionCheck) {
    // av_gettime counts microseconds, so now - 60000000 is a minute ago, twice the 30000 ms limit.
    const int64_t now = ff::av_gettime();
    struct TRow {
        const char* what;
        int64_t start;
        int timeout_ms;
        int result;
        const char* text;  // logged at llInfo, or null
    } rows[] = {
        {"idle", TCustomDecoder::IoIdle, 30000, 0, nullptr},
        {"within the time-out", now, 30000, 0, nullptr},
        {"time-out passed", now - 60000000, 30000, 1, "connecting/reading timeout"},
        {"cancelled", 0, 30000, 1, "connecting/reading canceled"},
        {"time-out disabled", 0, 0, 0, nullptr},
        {"negative time-out", now - 60000000, -1, 0, nullptr},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row sets both fields, so no row's values carry over to the next.
        dec_.IoStartTime = r.start;
        dec_.ReadTimeout = r.timeout_ms;
        EXPECT_EQ(dec_.CheckInterrupt(), r.result);
        auto log = TakeLog();
        if (r.text) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].text, r.text);
            EXPECT_EQ(log[0].level, llInfo);
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

// The event sees the opened context with the interruption check installed, runs on the main
// thread when asked for, and a change it makes is kept.
TEST_F(DecoderTest, BeforeFindStreamInfoEvent) {
    // The rows are: main thread asked for from a worker (runs on main), not asked for from a
    // worker (stays on the worker), and asked for from the main thread itself (already there).
    struct TRow {
        bool in_main;
        bool from_worker;
        bool expect_main;
    } rows[] = {{true, true, true}, {false, true, false}, {true, false, true}};
    for (const TRow& r : rows) {
        SCOPED_TRACE(testing::Message() << r.in_main << r.from_worker);
        dec_.TriggerEventInMainThread = r.in_main;
        int calls = 0;
        bool on_main = false;
        int probe_size_seen = 0;
        dec_.OnBeforeFindStreamInfo = [&](TObject* sender, AVFormatContext* ctx) {
            ++calls;
            on_main = IsMainThread();
            EXPECT_EQ(sender, &dec_);
            // The interruption check is already in place: its opaque is the decoder.
            EXPECT_EQ(ctx->interrupt_callback.opaque, &dec_);
            probe_size_seen = int(ctx->probesize);
            // Changed here and checked after the load, to see the handler's edit survive.
            ctx->probesize = 4096;
        };
        std::atomic<bool> done{false};
        bool ok = false;
        if (r.from_worker) {
            std::thread worker([&] {
                ok = dec_.LoadFile(Path("long.mkv"));
                done = true;
            });
            // The test runs on the main thread, so it must keep calling CheckSynchronize, or a
            // handler queued for the main thread would not run while the worker waits for it.
            while (!done)
                CheckSynchronize(100);
            worker.join();
        } else {
            ok = dec_.LoadFile(Path("long.mkv"));
        }
        ASSERT_TRUE(ok) << dec_.LastErrorMessage();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(on_main, r.expect_main);
        // The probesize the handler sees is positive, so setting 4096 is a real change.
        EXPECT_GT(probe_size_seen, 0);
        EXPECT_EQ(dec_.FormatContext()->probesize, 4096);
    }
}

// An error raised by the handler, on this thread or on the main thread, fails the load: the
// file is closed, the option sets are fresh and the reason is reported.
TEST_F(DecoderTest, BeforeFindStreamInfoHandlerErrorFailsTheLoad) {
    // The expected text is the path, the event's name and the exception's text.
    const std::string path = Path("long.mkv");
    const std::string reason = path + ": OnBeforeFindStreamInfo failed: no probing today";
    for (const bool from_worker : {false, true}) {
        SCOPED_TRACE(from_worker ? "through the main thread" : "on this thread");
        dec_.TriggerEventInMainThread = true;
        dec_.OnBeforeFindStreamInfo = [](TObject*, AVFormatContext*) {
            throw Exception("no probing today");
        };
        // An option the opener does not take stays in the set until the sets are made anew.
        ASSERT_EQ(ff::av_dict_set(&dec_.FormatOptions(), "velloran_bogus", "1", 0), 0);
        bool ok = true;
        if (from_worker) {
            std::atomic<bool> done{false};
            std::thread worker([&] {
                try {
                    // An exception escaping a std::thread would end the process, so it is caught
                    // and reported as a test failure.
                    ok = dec_.LoadFile(path);
                } catch (...) {
                    ADD_FAILURE() << "LoadFile raised";
                }
                done = true;
            });
            while (!done)
                CheckSynchronize(100);
            worker.join();
        } else {
            EXPECT_NO_THROW(ok = dec_.LoadFile(path));
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(dec_.LastErrorMessage(), reason);
        EXPECT_EQ(dec_.FormatContext(), nullptr);
        EXPECT_EQ(dec_.StreamCount(), -1);
        // A failed load also makes the option sets anew, so the bogus option is gone.
        EXPECT_EQ(ff::av_dict_count(dec_.FormatOptions()), 0);
        EXPECT_NE(dec_.ScalerOptions(), nullptr);
        const auto log = TakeLog();
        ASSERT_FALSE(log.empty());
        // Other lines may come first; the failure report is the last one.
        EXPECT_EQ(log.back().text, reason);
        EXPECT_EQ(log.back().level, llError);
    }
    dec_.OnBeforeFindStreamInfo = nullptr;
    // With the handler removed, the same file loads, so nothing from the failures lingers.
    EXPECT_TRUE(dec_.LoadFile(path)) << dec_.LastErrorMessage();
}

TEST_F(DecoderTest, ScalerFlagsReachTheConverter) {
    struct TRow {
        int flags;
    } rows[] = {{SWS_BICUBIC}, {SWS_BILINEAR}, {SWS_POINT}};
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.flags);
        TFFDecoder dec;
        // -5 is a value that none of the rows uses, so reading back r.flags shows that the load
        // copied ScalerFlags into the converter.
        dec.FormatConverter().ScaleFlags = -5;
        dec.ScalerFlags = r.flags;
        ASSERT_TRUE(dec.LoadFile(Path("long.mkv"))) << dec.LastErrorMessage();
        EXPECT_EQ(dec.FormatConverter().ScaleFlags, r.flags);
    }
    // A decoder that is left alone defaults to bicubic.
    EXPECT_EQ(TFFDecoder().ScalerFlags, SWS_BICUBIC);
}

// Unloads one library of the set, then loads it back (every test loads in SetUp).
TEST_F(DecoderTest, LibrariesNotLoaded) {
    // Only avcodec is unloaded; the load is expected to raise at once rather than return false.
    FFLoader().Unload({liAVCodec});
    TFFDecoder dec;
    try {
        dec.LoadFile(Path("long.mkv"));
        ADD_FAILURE() << "LoadFile did not raise";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Library avcodec not loaded.");
    }
    // The pointer is not a real context; the test expects the call to raise and to leave no
    // context attached.
    AVFormatContext* some = reinterpret_cast<AVFormatContext*>(&dec);
    EXPECT_THROW(dec.AttachFormatContext(some), Exception);
    EXPECT_EQ(dec.FormatContext(), nullptr);
    // Reloaded here as well as in SetUp, so the libraries are whole again when this test ends.
    ASSERT_TRUE(FFLoader().Load(LibSetNoDeviceFilter)) << FFLoader().LastErrorMessage();
}

}  // namespace
