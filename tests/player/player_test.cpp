// The player on real clips: SDL on its dummy video driver and the paced "disk" audio driver
// (writing to /dev/null unless a test points it at a file). Clips are made by the ffmpeg tool.
#include "src/player/FFPlay.h"

#include "src/core/FFLoad.h"
#include "src/core/FFOwners.h"
#include "src/core/FFLog.h"
#include "platform/MainThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string g_dir;

// Joins a clip name to the suite's temporary folder. It does not check whether the file exists, so
// missing clips can be named too.
std::string Clip(const std::string& name) {
    return g_dir + "/" + name;
}

// Runs the ffmpeg tool through the shell; -y lets a clip be made again over an old one. A failed
// ASSERT here only leaves this helper: the calling test goes on and fails later, when it opens the
// clip.
void Make(const std::string& args) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Counts names not starting with '.', so "." and ".." are skipped. Gives 0 when the folder cannot
// be opened. On /proc/self/task this counts threads and on /proc/self/fd open descriptors. Every
// count includes the descriptor opendir holds at that moment, so counts stay comparable with each
// other.
int CountEntries(const char* folder) {
    int n = 0;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Runs main-thread calls until `done` or the time is up; true when done.
template <class P> bool PumpUntil(P done, int timeout_ms) {
    // The deadline is fixed once. `done` is tested before the clock, so a condition that already
    // holds returns true even with a timeout of 0.
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() >= end) return false;
        // Each round hands control to CheckSynchronize, so calls the player queued for the main
        // thread run here on the test's thread. `done` is only re-tested between rounds.
        CheckSynchronize(10);
    }
    return true;
}

void PumpFor(int ms) {
    // A condition that never holds keeps the pump running for the whole time; the false result is
    // dropped.
    PumpUntil([] { return false; }, ms);
}

// A fresh player with libav and SDL loaded for each test. Log messages and play states are
// recorded from any thread under one mutex. Clips are made once for the whole suite.
class PlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the X's in place, so the array then holds the folder's name.
        char tmpl[] = "/tmp/velloran-player-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        // av.mp4 is 2 s of 320 x 240 H.264 at 25 fps with a key frame every 10 pictures (0.4 s)
        // and stereo AAC; -shortest cuts both streams to the shorter input. The paused-seek test
        // relies on that key frame spacing.
        Make("-f lavfi -i testsrc2=size=320x240:rate=25:d=2 -f lavfi -i "
             "sine=frequency=440:sample_rate=44100:d=2 -ac 2 -c:v libx264 -preset ultrafast -g 10 "
             "-pix_fmt yuv420p -c:a aac -shortest " +
             Clip("av.mp4"));
        // video.avi: 2 s of 160 x 120 MPEG-4 at 25 fps (50 pictures) with no sound.
        Make("-f lavfi -i testsrc2=size=160x120:rate=25:d=2 -c:v mpeg4 " + Clip("video.avi"));
        // start.ts is an MPEG-TS of 3 s; the network read test serves the first third of it.
        Make("-f lavfi -i testsrc2=size=160x120:rate=25:d=3 -f lavfi -i sine=d=3 -c:v mpeg2video "
             "-c:a mp2 -f mpegts " +
             Clip("start.ts"));
        // -output_ts_offset 1.4 makes the file start at about 1.4 s (the seek test checks above
        // 1.3 s), with a key frame every 12 pictures.
        Make("-f lavfi -i testsrc2=size=160x120:rate=25:d=3 -f lavfi -i sine=d=3 -c:v mpeg4 "
             "-g 12 -c:a aac -output_ts_offset 1.4 " +
             Clip("start.mkv"));
        // An odd size in 4:4:4; the sizes test expects the pictures cut to the even 1278 x 718.
        Make("-f lavfi -i color=c=black:s=1280x720:r=25:d=0.4 -vf "
             "scale=1279:719,setsar=1,format=yuv444p "
             "-c:v ffv1 " +
             Clip("odd.mkv"));
        // 2:1 pictures, letterboxed by the fitting test into 1000 x 600.
        Make("-f lavfi -i testsrc2=size=320x160:rate=25:d=1 -c:v mpeg4 " + Clip("wide.avi"));
        // A picture one pixel wide and three high.
        Make("-f lavfi -i color=c=white:s=16x16:r=25:d=0.4 -vf scale=1:3,format=yuv444p "
             "-c:v ffv1 " +
             Clip("thin.mkv"));
        // A single colour, so the window test can check single pixels against 0x3366CC.
        Make("-f lavfi -i color=c=0x3366CC:s=320x160:r=25:d=1 -pix_fmt yuv420p -c:v ffv1 " +
             Clip("blue.mkv"));
        // Two black clips: MPEG-4 decodes to 4:2:0, while FFV1 keeps 4:4:4 and needs a conversion.
        // This gives the video hook test both kinds of picture.
        Make("-f lavfi -i color=c=black:s=160x120:r=25:d=1 -c:v mpeg4 -q:v 2 " + Clip("black.avi"));
        Make("-f lavfi -i color=c=black:s=160x120:r=25:d=1 -pix_fmt yuv444p -c:v ffv1 " +
             Clip("black444.mkv"));
        // 1.5 s of 1 kHz 16-bit PCM, used for volume, mute and the waveform.
        Make("-f lavfi -i sine=frequency=1000:sample_rate=44100:d=1.5 -c:a pcm_s16le " +
             Clip("sine.wav"));
        // The video lasts 2 s but the sound only 1 s, so the container is longer than its sound.
        Make("-f lavfi -i testsrc2=size=160x120:rate=25:d=2 -f lavfi -i sine=d=1 -c:v mpeg4 "
             "-c:a aac " +
             Clip("shortaudio.mp4"));
        // Holds only a text subtitle: it opens, but there is no audio or video codec to play.
        std::ofstream(Clip("subs.srt")) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
        // 4096 bytes of a fixed pattern that the libraries must reject as invalid data.
        std::ofstream garbage(Clip("garbage.mp4"), std::ios::binary);
        for (int i = 0; i < 4096; ++i)
            garbage.put(char((i * 7919) >> 3));
    }

    static void TearDownTestSuite() {
        // With an error_code, a folder that cannot be removed gives no exception at the end of the
        // suite.
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }

    void SetUp() override {
        // Log messages are delivered on the thread that logs, so they are recorded even while
        // nothing pumps. That is why log_ needs the mutex.
        FFLogger().TriggerEventInMainThread = false;
        FFLogger().OnLog = [this](TObject*, uint32_t, TLogLevel, const std::string& msg) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(msg);
        };
        player_ = std::make_unique<TFFPlayer>();
        // The second argument also loads SDL: the first test loads with false and then gets "sdl
        // not loaded.".
        ASSERT_TRUE(player_->LoadLibraries("", true)) << player_->LastErrorMessage();
        // States may come from the player's threads, so they are recorded under the same mutex as
        // the log.
        player_->OnState = [this](TObject*, TPlayState s) {
            std::lock_guard lock(log_mutex_);
            states_.push_back(s);
        };
    }

    void TearDown() override {
        // The player is destroyed first, so none of its threads can call into this fixture after
        // OnLog is cleared. The environment variables any test changes are then put back for the
        // next test.
        player_.reset();
        FFLogger().OnLog = nullptr;
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        unsetenv("SDL_AUDIO_CHANNELS");
        unsetenv("SDL_RENDER_DRIVER");
    }

    // Counts messages that contain `text` anywhere, not only exact matches.
    int LogCount(const std::string& text) {
        std::lock_guard lock(log_mutex_);
        return int(std::count_if(log_.begin(), log_.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    // Returns a copy, so callers can search it without holding the lock.
    std::vector<TPlayState> States() {
        std::lock_guard lock(log_mutex_);
        return states_;
    }
    bool SawState(TPlayState s) {
        auto v = States();
        return std::find(v.begin(), v.end(), s) != v.end();
    }

    std::unique_ptr<TFFPlayer> player_;
    std::mutex log_mutex_;  // guards log_ and states_
    std::vector<std::string> log_;
    std::vector<TPlayState> states_;
};

TEST_F(PlayerTest, OpenRefusesWithoutLibrariesAndUnplayableFiles) {
    // The fixture's player and every loaded library go away, so the player made below starts with
    // none.
    player_.reset();
    FFLoader().Unload(LibSetAll);
    {
        TFFPlayer p;
        EXPECT_FALSE(p.Open(Clip("av.mp4")));
        EXPECT_EQ(p.LastErrorMessage(), "libav not loaded.");
        // With libav loaded but SDL not, Open fails at the next check.
        ASSERT_TRUE(p.LoadLibraries("", false));
        EXPECT_FALSE(p.Open(Clip("av.mp4")));
        EXPECT_EQ(p.LastErrorMessage(), "sdl not loaded.");
    }
    // Exactly one "libav not loaded." message: each failed Open logs its own error.
    EXPECT_EQ(LogCount("libav not loaded."), 1);
    player_ = std::make_unique<TFFPlayer>();
    ASSERT_TRUE(player_->LoadLibraries("", true));

    // Counted after a first open: ThreadSanitizer starts a thread of its own once the program
    // has made its first.
    EXPECT_FALSE(player_->Open(Clip("missing.mp4")));
    // The thread count after a first failed Open is the reference for every row below.
    const int threads = CountEntries("/proc/self/task");
    // The long name is '/' plus 2047 bytes, 2048 in all: one byte over the limit. The embedded
    // zero must be rejected, not taken as the end of the name, which would open av.mp4.
    const struct {
        std::string file, error;
    } rows[] = {
        {Clip("missing.mp4"), Clip("missing.mp4") + ": No such file or directory"},
        {Clip("garbage.mp4"), Clip("garbage.mp4") + ": Invalid data found when processing input"},
        {Clip("subs.srt"), Clip("subs.srt") + ": could not open codecs, no stream to play."},
        {"/" + std::string(2047, 'n'),
         "File name too long: 2048 bytes in UTF-8, at most 2047 are accepted"},
        {Clip("av.mp4") + std::string(1, '\0') + ".srt", "File name contains a zero byte"},
    };
    // Every failed Open must leave the player stopped and paused, with no thread left running.
    for (const auto& r : rows) {
        EXPECT_FALSE(player_->Open(r.file)) << r.file;
        EXPECT_EQ(player_->LastErrorMessage(), r.error);
        EXPECT_EQ(player_->PlayState(), psStop);
        EXPECT_TRUE(player_->IsPaused());
        EXPECT_EQ(CountEntries("/proc/self/task"), threads) << "no thread left by " << r.file;
    }
    // No failed Open reports a state.
    EXPECT_TRUE(States().empty());
}

TEST_F(PlayerTest, PlaysToTheEndWithPositionsAndStates) {
    std::vector<int64_t> positions;
    int64_t opened_duration = 0;
    int fw = 0, fh = 0;
    // The duration is in microseconds and the frame size in pixels; the last two references are
    // the screen size, left alone here.
    player_->OnFileOpen = [&](TObject*, int64_t d, int w, int h, int&, int&) {
        opened_duration = d;
        fw = w;
        fh = h;
        EXPECT_TRUE(IsMainThread());
    };
    player_->OnPosition = [&](TObject*, int64_t pts) {
        EXPECT_TRUE(IsMainThread());
        positions.push_back(pts);
    };
    ASSERT_TRUE(player_->Open(Clip("av.mp4")));
    EXPECT_EQ(fw, 320);
    EXPECT_EQ(fh, 240);
    // 2 s within 50 ms.
    EXPECT_NEAR(double(opened_duration), 2000000.0, 50000.0);
    EXPECT_EQ(player_->Decoder().VideoStreamCount(), 1);
    EXPECT_EQ(player_->Decoder().AudioStreamCount(), 1);
    // Up to 10 s for the 2 s clip to reach its end.
    ASSERT_TRUE(PumpUntil([&] { return SawState(psEnd); }, 10000));
    PumpFor(300);  // the end is reported once for a file with video
    auto states = States();
    // The first state reported is always psPlay.
    EXPECT_EQ(states.front(), psPlay);
    EXPECT_EQ(std::count(states.begin(), states.end(), psEnd), 1);
    ASSERT_GT(positions.size(), 20u);
    // Positions start within 100 ms of 0 and end beyond 1.8 s.
    EXPECT_LT(positions.front(), 100000);
    EXPECT_GT(positions.back(), 1800000);
    // Reported when they moved by more than 20 ms; the video clock runs on from the last picture
    // shown, so a picture shown late on a loaded machine may set it back a little.
    for (size_t i = 1; i + 1 < positions.size(); ++i) {
        // The loop leaves out the last entry, which is the duration reported at the end. Each step
        // moves by more than 20 ms (20000 us) in either direction, and no step goes back by 80 ms
        // or more.
        EXPECT_GT(std::llabs(positions[i] - positions[i - 1]), 20000) << "entry " << i;
        EXPECT_GT(positions[i] - positions[i - 1], -80000) << "entry " << i;
    }
    EXPECT_EQ(positions.back(), player_->Duration()) << "the end reports the duration";
    const auto stats = player_->Statistics();
    // At least 40 of the clip's 50 pictures (2 s at 25 fps) were shown.
    EXPECT_GE(stats.Shown, 40);

    // Stop(false) must return at once; its psStop comes later, through the pump. After Stop(true)
    // the other tests read psStop straight away.
    const auto t0 = Clock::now();
    player_->Stop(false);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
    ASSERT_TRUE(PumpUntil([&] { return SawState(psStop); }, 5000));
    EXPECT_EQ(player_->PlayState(), psStop);
    EXPECT_TRUE(player_->IsPaused());
}

TEST_F(PlayerTest, SecondOpenStopsTheFirstAndKeepsTheScreenSize) {
    // Only the first Open sets the screen size. A second Open hands over the kept 400 x 300, so
    // this handler leaves it alone.
    player_->OnFileOpen = [&](TObject*, int64_t, int, int, int& sw, int& sh) {
        if (sw == 0) {
            sw = 400;
            sh = 300;
        }
    };
    ASSERT_TRUE(player_->Open(Clip("av.mp4")));
    ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 2; }, 5000));
    // 320 x 240 and 400 x 300 are both 4:3, so the picture fills the screen exactly.
    EXPECT_EQ(player_->DisplayRect().Right, 400);
    {
        // With the old states cleared, SawState(psPlay) below can only see the second file's play.
        std::lock_guard lock(log_mutex_);
        states_.clear();
    }
    // Opening while av.mp4 plays must stop it.
    ASSERT_TRUE(player_->Open(Clip("video.avi")));
    EXPECT_EQ(player_->ScreenWidth, 400);
    EXPECT_EQ(player_->ScreenHeight, 300);
    EXPECT_EQ(player_->FrameWidth(), 160);
    ASSERT_TRUE(PumpUntil([&] { return SawState(psPlay); }, 5000));
    ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 2; }, 5000));
    // 160 x 120 fitted into 400 x 300.
    const auto r = player_->DisplayRect();
    EXPECT_EQ(r.Left, 0);
    EXPECT_EQ(r.Top, 0);
    EXPECT_EQ(r.Right, 400);
    EXPECT_EQ(r.Bottom, 300);
    player_->Stop(true);
    EXPECT_EQ(player_->PlayState(), psStop);
}

TEST_F(PlayerTest, OpenStopCyclesLeaveNoThreadOrDescriptor) {
    player_->OnState = nullptr;  // the event thread must end on its own
    // This is the thread count before any Open; at the end, the threads must be back to it.
    const int threads_before = CountEntries("/proc/self/task");
    int threads = 0, fds = 0;
    for (int i = 0; i < 20; ++i) {
        // The clips alternate. Every fourth cycle plays 200 ms and the others 20 ms, so some stops
        // come while the play is still starting.
        ASSERT_TRUE(player_->Open(Clip(i % 2 ? "av.mp4" : "video.avi"))) << i;
        PumpFor(i % 4 == 0 ? 200 : 20);
        player_->Stop(true);
        EXPECT_EQ(player_->PlayState(), psStop);
        // Threads get up to 2 s to finish; the result is ignored, and the counts below decide.
        PumpUntil([&] { return CountEntries("/proc/self/task") <= threads_before; }, 2000);
        // The counts after the first cycle are the reference that all later cycles must match.
        if (i == 0) {
            threads = CountEntries("/proc/self/task");
            fds = CountEntries("/proc/self/fd");
        }
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(threads, threads_before) << "the event and play threads ended";
}

TEST_F(PlayerTest, StartPausedShowsTheFirstPictureAndSeeksWhilePaused) {
    std::mutex m;
    std::vector<int64_t> hook_pts;
    player_->FrameHook = true;
    player_->OnFrameHook = [&](TObject*, AVFrame*, int fmt, int, int, int64_t pts) {
        // 0 is AV_PIX_FMT_YUV420P in libavutil's pixel formats.
        EXPECT_EQ(fmt, 0);
        std::lock_guard lock(m);
        hook_pts.push_back(pts);
    };
    // The third argument opens paused; the player still reports psPlay first and then psPause.
    ASSERT_TRUE(player_->Open(Clip("av.mp4"), 0, true));
    ASSERT_TRUE(PumpUntil([&] { return SawState(psPause); }, 5000));
    EXPECT_EQ(States().front(), psPlay);
    EXPECT_TRUE(player_->IsPaused());
    ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown >= 1; }, 2000));
    PumpFor(300);
    const int64_t shown = player_->Statistics().Shown;
    EXPECT_LE(shown, 2) << "paused: at most the two queued pictures";
    player_->Pause();  // already paused: nothing
    PumpFor(50);
    const auto states = States();
    EXPECT_EQ(std::count(states.begin(), states.end(), psPause), 1);

    // Target 1 s; key frames fall at 0.4 s intervals, so the first at or after the target is at
    // 1.2 s. The upper bound of 1.24 s allows one more picture of 40 ms. The hook has already run
    // when Seek returns, so the value can be read at once.
    player_->Seek(1000000, 0, true);
    {
        std::lock_guard lock(m);
        ASSERT_FALSE(hook_pts.empty());
        // From the first key frame at or after the target (every 0.4 s).
        EXPECT_GE(hook_pts.back(), 1000000) << "queued before Seek returned";
        EXPECT_LE(hook_pts.back(), 1240000);
    }
    // The seek's picture is shown although the player stays paused.
    ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > shown; }, 2000))
        << "the new picture is shown while paused";
    EXPECT_TRUE(player_->IsPaused());

    player_->Resume();
    ASSERT_TRUE(PumpUntil([&] { return SawState(psResume); }, 1000));
    // More than 10 new pictures show that playing really went on.
    ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > shown + 10; }, 5000));
    player_->Resume();  // running: nothing
    player_->Stop(true);
}

// The first picture of a file that starts at 0 has the time 0, also after a seek back to it
// (not the time the pictures before it reached).
TEST_F(PlayerTest, APausedSeekToTheStartGivesTheFirstPictureTimeZero) {
    std::mutex m;
    std::vector<int64_t> hook_pts;
    player_->FrameHook = true;
    player_->OnFrameHook = [&](TObject*, AVFrame*, int, int, int, int64_t pts) {
        std::lock_guard lock(m);
        hook_pts.push_back(pts);
    };
    ASSERT_TRUE(player_->Open(Clip("video.avi")));
    ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 20; }, 5000));
    player_->Pause();
    // The second seek to 0 comes after the one to 1 s. The picture time must start again from 0,
    // not carry on from the later pictures.
    for (const int64_t at : {int64_t(0), int64_t(1000000), int64_t(0)}) {
        player_->Seek(at, 0, true);
        // The lock is held for the checks only; the hook has run before Seek returns.
        std::lock_guard lock(m);
        // To the key frame nearest the target (every 0.48 s).
        EXPECT_GE(hook_pts.back(), at);
        EXPECT_LT(hook_pts.back(), at + 500000) << "after a seek to " << at;
        if (at == 0) {
            // Under 100 ms, which is the first pictures of the clip.
            EXPECT_LT(hook_pts.back(), 100000) << "the first pictures";
        }
    }
    player_->Stop(true);
}

TEST_F(PlayerTest, SeekOnAFileWithAStartTime) {
    std::mutex m;
    std::vector<int64_t> hook_pts;
    player_->FrameHook = true;
    player_->OnFrameHook = [&](TObject*, AVFrame*, int, int, int, int64_t pts) {
        std::lock_guard lock(m);
        hook_pts.push_back(pts);
    };
    ASSERT_TRUE(player_->Open(Clip("start.mkv")));
    ASSERT_NE(player_->Decoder().FormatContext(), nullptr);
    // start_time is in microseconds: the file starts after 1.3 s.
    EXPECT_GT(player_->Decoder().FormatContext()->start_time, 1300000);
    ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 30; }, 5000));
    player_->Pause();
    player_->Seek(0, 0, true);
    {
        std::lock_guard lock(m);
        // Times are given relative to the file's start: a seek to 0 gives a picture within 40 ms
        // (one frame) of 0.
        EXPECT_LT(std::llabs(hook_pts.back()), 40000) << "back at the first picture";
    }
    // Beyond the duration: to the duration, which is the end.
    player_->Resume();
    // 60 s is far beyond the 3 s clip.
    player_->Seek(60000000, 0, true);
    EXPECT_TRUE(PumpUntil([&] { return SawState(psEnd); }, 3000));
    // Seeking past the end must not be logged as an error.
    EXPECT_EQ(LogCount("error while seeking"), 0);
    player_->Stop(true);
}

TEST_F(PlayerTest, VolumeAndMuteAtTheOutput) {
    // The disk driver writes what the device plays; the source is a 1 kHz sine.
    auto play = [&](int volume, bool mute) {
        // Each run writes to a fresh file. The old one is removed so that no earlier run's samples
        // are read.
        const std::string out = Clip("out.raw");
        std::filesystem::remove(out);
        setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
        // Volume and mute are set before Open, so they hold from the first sample.
        player_->AudioVolume = volume;
        player_->Mute = mute;
        EXPECT_TRUE(player_->Open(Clip("sine.wav")));
        // 700 ms of the 1.5 s clip.
        PumpFor(700);
        player_->Stop(true);
        std::ifstream f(out, std::ios::binary);
        std::vector<int16_t> samples;
        int16_t s;
        // The file is read as 16-bit samples, the format the player gives the device.
        while (f.read(reinterpret_cast<char*>(&s), 2))
            samples.push_back(s);
        return samples;
    };
    // The largest absolute sample value in a run.
    auto peak = [](const std::vector<int16_t>& v) {
        int p = 0;
        for (int16_t s : v)
            p = std::max(p, std::abs(int(s)));
        return p;
    };
    const auto full = play(128, false);
    const auto half = play(64, false);
    const auto zero = play(0, false);
    const auto muted = play(128, true);
    ASSERT_GT(full.size(), 10000u);
    ASSERT_GT(half.size(), 10000u);
    ASSERT_GT(peak(full), 3000);
    // Volume 64 of 128 halves the peak, within 2.
    EXPECT_NEAR(peak(half), peak(full) / 2, 2);
    // Silent runs still write samples: the device is fed zeros rather than stopped.
    ASSERT_GT(zero.size(), 10000u);
    ASSERT_GT(muted.size(), 10000u);
    EXPECT_EQ(peak(zero), 0);
    EXPECT_EQ(peak(muted), 0);
}

TEST_F(PlayerTest, NoSoundDevicePlaysWithoutSound) {
    // A driver name SDL does not know, so opening the sound device fails.
    setenv("SDL_AUDIODRIVER", "velloran-no-such-driver", 1);
    // Open still succeeds without sound, and the failure is logged exactly once.
    ASSERT_TRUE(player_->Open(Clip("av.mp4"))) << player_->LastErrorMessage();
    EXPECT_EQ(LogCount("SDL could not start sound: "), 1);
    ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 10; }, 5000));
    player_->Stop(true);
    const auto stats = player_->Statistics();
    // No early or late drops: without a sound clock, the pictures keep their own times.
    EXPECT_EQ(stats.EarlyDrops + stats.LateDrops, 0) << "video follows its own timing";
}

TEST_F(PlayerTest, AudioChannelsFromTheEnvironment) {
    // Asks SDL for one output channel, whatever the file has.
    setenv("SDL_AUDIO_CHANNELS", "1", 1);
    std::atomic<int> channels{0};
    std::atomic<int> calls{0};
    player_->AudioHook = true;
    player_->OnAudioHook = [&](TObject*, int64_t, uint8_t*, int size, int rate, int ch) {
        // The size is in bytes. Each sample frame holds `ch` 16-bit samples, so the size is always
        // a multiple of 2 * ch. The rate is the clip's 44100 Hz.
        EXPECT_EQ(size % (2 * ch), 0);
        EXPECT_EQ(rate, 44100);
        channels = ch;
        ++calls;
    };
    ASSERT_TRUE(player_->Open(Clip("av.mp4")));
    ASSERT_TRUE(PumpUntil([&] { return calls > 5; }, 5000));
    player_->Stop(true);
    EXPECT_EQ(channels, 1);
}

TEST_F(PlayerTest, VideoHookDrawsIntoTheShownPicture) {
    std::atomic<int> hooks{0}, white{0}, frames{0};
    std::atomic<int64_t> last_pts{-1};
    player_->VideoHook = true;
    player_->FrameHook = true;
    player_->OnVideoHook = [&](TObject*, TBitmap* b, int64_t pts, bool& update) {
        // The video hook runs off the main thread. It gets strictly rising times, and `update` is
        // true on entry.
        EXPECT_FALSE(IsMainThread());
        EXPECT_TRUE(update);
        EXPECT_GT(pts, last_pts.load());
        last_pts = pts;
        // Rows are addressed from this pointer with RowBytes as the stride. 32 * BitsPerPixel / 8
        // bytes make 32 pixels, so the square is 32 x 32.
        uint8_t* rows = b->ScanLines(0, 32);
        for (int y = 0; y < 32; ++y)
            std::fill_n(rows + y * b->RowBytes(), 32 * b->BitsPerPixel() / 8, uint8_t(0xFF));
        ++hooks;
    };
    // The frame hook sees the same picture after the video hook. A bright luma at (10, 10) inside
    // the square and a dark one at (80, 60) outside it mean the drawing reached that picture, and
    // only the square.
    player_->OnFrameHook = [&](TObject*, AVFrame* f, int, int w, int h, int64_t) {
        EXPECT_EQ(w, 160);
        EXPECT_EQ(h, 120);
        ++frames;
        if (f->data[0][10 * f->linesize[0] + 10] > 230 && f->data[0][60 * f->linesize[0] + 80] < 30)
            ++white;
    };
    // The decoder's own pictures (still held by it: changed on a copy) and pictures the graph
    // converted from 4:4:4 (held by nobody else: changed in place).
    for (const char* clip : {"black.avi", "black444.mkv"}) {
        hooks = white = frames = 0;
        last_pts = -1;
        ASSERT_TRUE(player_->Open(Clip(clip)));
        ASSERT_TRUE(PumpUntil([&] { return frames > 10; }, 5000)) << clip;
        player_->Stop(true);
        // Every picture that reached the frame hook had the square and went through the video
        // hook.
        EXPECT_EQ(white.load(), frames.load())
            << clip << ": every picture has the white square, only there";
        EXPECT_EQ(hooks.load(), frames.load()) << clip;
    }
}

TEST_F(PlayerTest, ARaisingVideoHookIsLoggedOnceAndLeavesThePicture) {
    std::atomic<int> frames{0}, unchanged{0};
    player_->VideoHook = true;
    player_->FrameHook = true;
    player_->OnVideoHook = [&](TObject*, TBitmap* b, int64_t, bool&) {
        // Row 0 is changed before the throw. The frame hook must still see it dark, so the picture
        // is left as it was before the hook.
        std::fill_n(b->ScanLines(0, 1), b->RowBytes(), uint8_t(0xFF));
        throw std::runtime_error("boom");
    };
    player_->OnFrameHook = [&](TObject*, AVFrame* f, int, int, int, int64_t) {
        ++frames;
        if (f->data[0][0] < 30) ++unchanged;
    };
    ASSERT_TRUE(player_->Open(Clip("black.avi")));
    ASSERT_TRUE(PumpUntil([&] { return frames > 10; }, 5000));
    player_->Stop(true);
    // Over more than 10 pictures, the error is logged once.
    EXPECT_EQ(LogCount("Error occurs OnVideoHook: boom"), 1);
    EXPECT_EQ(unchanged.load(), frames.load());
}

TEST_F(PlayerTest, PictureSizesAndAspectFitting) {
    std::atomic<int> w{0}, h{0};
    player_->FrameHook = true;
    player_->OnFrameHook = [&](TObject*, AVFrame*, int, int fw, int fh, int64_t) {
        w = fw;
        h = fh;
    };
    ASSERT_TRUE(player_->Open(Clip("odd.mkv")));
    // The file's width is reported as stored, while the pictures handed on are cut to even sizes.
    EXPECT_EQ(player_->FrameWidth(), 1279);
    ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 0; }, 5000));
    EXPECT_EQ(w.load(), 1278);
    EXPECT_EQ(h.load(), 718);
    auto r = player_->DisplayRect();
    // Without an OnFileOpen handler that sets a screen size, the display takes the picture's size.
    EXPECT_EQ(r.Right - r.Left, 1278) << "own window as large as the picture";
    EXPECT_EQ(r.Bottom - r.Top, 718);
    player_->Stop(true);

    // One pixel wide: shown twice as large rather than rounded down to nothing.
    ASSERT_TRUE(player_->Open(Clip("thin.mkv")));
    // 1 x 3 becomes 2 x 6.
    EXPECT_TRUE(
        PumpUntil([&] { return w == 2 && h == 6 && player_->Statistics().Shown > 0; }, 5000))
        << w << "x" << h;
    player_->Stop(true);
    EXPECT_EQ(LogCount("does not support an image size"), 0);

    // 320 x 160 on 1000 x 600: the scale is 1000 / 320 = 3.125, so the picture is 500 high and
    // sits at (600 - 500) / 2 = 50.
    player_->OnFileOpen = [](TObject*, int64_t, int, int, int& sw, int& sh) {
        sw = 1000;
        sh = 600;
    };
    ASSERT_TRUE(player_->Open(Clip("wide.avi"), 0, true));
    ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 0; }, 5000));
    r = player_->DisplayRect();
    EXPECT_EQ(r.Left, 0);
    EXPECT_EQ(r.Top, 50);
    EXPECT_EQ(r.Right, 1000);
    EXPECT_EQ(r.Bottom, 550);
    // -1 stretches the picture over the whole window, so the rectangle becomes 0..600 high.
    player_->SetAspectRatio(-1.0f);  // redrawn at once, though paused
    ASSERT_TRUE(PumpUntil([&] { return player_->DisplayRect().Top == 0; }, 2000));
    EXPECT_EQ(player_->DisplayRect().Bottom, 600);
    player_->Stop(true);
}

// The pixels of the newest window picture SDL's dummy driver saved in `folder` (it saves one
// BMP per presented picture with SDL_VIDEO_DUMMY_SAVE_FRAMES), as 0xRRGGBB, row by row.
struct TSavedPicture {
    int w = 0, h = 0;
    std::vector<uint32_t> rgb;
    // Index y * w + x with no bounds check; callers stay inside w x h.
    uint32_t At(int x, int y) const { return rgb[size_t(y * w + x)]; }
};

bool ReadSavedPicture(const std::string& file, TSavedPicture& out) {
    std::ifstream in(file, std::ios::binary);
    // The whole file is read into memory; an unreadable file leaves `d` empty, and the size check
    // below rejects it.
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads a little-endian 32-bit value at a byte offset; callers check the size first.
    auto u32 = [&](size_t at) {
        return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
               uint32_t(d[at + 3]) << 24;
    };
    // 54 bytes is the smallest header read below: file header plus info header.
    if (d.size() < 54 || d[0] != 'B' || d[1] != 'M') return false;
    // Header fields: pixel data offset at 10, width at 18, height at 22 (negative when rows run
    // top-down) and bits per pixel at 28.
    const uint32_t offset = u32(10);
    const int w = int(u32(18)), h = int(u32(22));
    const int bpp = d[28] | d[29] << 8;
    // Only 24- and 32-bit pictures are read; other depths, zero sizes and negative widths give
    // false.
    if ((bpp != 24 && bpp != 32) || w <= 0 || h == 0) return false;
    const bool bottom_up = h > 0;
    out.w = w;
    out.h = std::abs(h);
    // Rows are padded to a multiple of 4 bytes. For example, 401 pixels at 24 bits take 1203
    // bytes, padded to 1204.
    const size_t stride = (size_t(w) * size_t(bpp / 8) + 3) & ~size_t(3);
    // Checked before any pixel is read, so a short file gives false instead of reading past the
    // end.
    if (d.size() < offset + stride * size_t(out.h)) return false;
    out.rgb.assign(size_t(out.w * out.h), 0);
    for (int y = 0; y < out.h; ++y) {
        // Bottom-up rows are read in reverse, so y = 0 is always the top row.
        const uint8_t* row = d.data() + offset + stride * size_t(bottom_up ? out.h - 1 - y : y);
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = row + size_t(x * (bpp / 8));
            // Pixels are stored blue, green, red, so bytes 2, 1 and 0 make 0xRRGGBB.
            out.rgb[size_t(y * w + x)] = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
    }
    return true;
}

// Only .bmp names count. The last name in sorted order is taken as the newest, and false comes
// back when there is none.
bool NewestSavedPicture(const std::string& folder, TSavedPicture& out) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".bmp") names.push_back(e.path().string());
    if (names.empty()) return false;
    std::sort(names.begin(), names.end());
    return ReadSavedPicture(names.back(), out);
}

// Has SDL's dummy driver save the window's pictures into `folder` while it lives: the driver
// saves into the working folder. Both are put back however the test ends.
struct TSavingPictures {
    // Kept by a member initializer before the constructor body changes the working folder.
    std::filesystem::path cwd = std::filesystem::current_path();
    explicit TSavingPictures(const std::string& folder) {
        // The folder is emptied first, so no picture of an earlier run can be taken as new.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        std::filesystem::current_path(folder);
        setenv("SDL_VIDEO_DUMMY_SAVE_FRAMES", "1", 1);
    }
    ~TSavingPictures() {
        // Runs however the test ends, through assertion returns too.
        unsetenv("SDL_VIDEO_DUMMY_SAVE_FRAMES");
        std::filesystem::current_path(cwd);
    }
};

// Compares blue, green and red one by one; false as soon as one differs by more than `tolerance`.
bool Near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
    return true;
}

TEST_F(PlayerTest, TheWindowShowsThePictureBetweenBlackBars) {
    player_->OnFileOpen = [](TObject*, int64_t, int, int, int& sw, int& sh) {
        sw = 400;
        sh = 300;
    };
    // Drawn straight on the window's surface (the player's choice with SDL's software
    // renderer), and through the renderer with YUV textures when the user names one.
    for (const char* renderer : {"", "software"}) {
        // Each failure message names the renderer in use.
        SCOPED_TRACE(std::string("renderer named: ") + renderer);
        // An empty name leaves the choice to the player.
        setenv("SDL_RENDER_DRIVER", renderer, 1);
        const std::string folder = Clip("frames");
        // Made inside the loop, so each renderer gets an empty folder and the working folder is
        // put back after each round.
        TSavingPictures saving(folder);
        // First filling the surface, then fitted: the bars must be painted over what was there.
        player_->SetAspectRatio(-1.0f);
        ASSERT_TRUE(player_->Open(Clip("blue.mkv"), 0, true));
        ASSERT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 0; }, 5000));
        TSavedPicture pic;
        ASSERT_TRUE(NewestSavedPicture(folder, pic));
        ASSERT_EQ(pic.w, 400);
        ASSERT_EQ(pic.h, 300);
        // With -1 the picture fills all of 400 x 300, so the corners and the centre are blue.
        const uint32_t blue = 0x3366CC;
        for (const auto& [x, y] : {std::pair{0, 0}, {200, 150}, {399, 299}})
            EXPECT_TRUE(Near(pic.At(x, y), blue, 6))
                << x << "," << y << ": " << std::hex << pic.At(x, y);

        // 320 x 160 square pixels on 400 x 300: the picture at (0, 50) 400 x 200, bars above
        // and below.
        player_->SetAspectRatio(0.0f);
        // 320 x 160 scaled by 400 / 320 = 1.25 gives 400 x 200, so the top is (300 - 200) / 2 =
        // 50.
        ASSERT_TRUE(PumpUntil([&] { return player_->DisplayRect().Top == 50; }, 2000));
        // The rectangle is set before the picture is drawn: wait for the drawn one.
        EXPECT_TRUE(PumpUntil(
            [&] { return NewestSavedPicture(folder, pic) && !Near(pic.At(200, 20), blue, 6); },
            2000));
        // Rows 50 to 249 hold the picture.
        for (const auto& [x, y] : {std::pair{0, 50}, {200, 150}, {399, 249}})
            EXPECT_TRUE(Near(pic.At(x, y), blue, 6))
                << x << "," << y << ": " << std::hex << pic.At(x, y);
        // The bars are exactly black, above the picture and below it.
        for (const auto& [x, y] : {std::pair{0, 0}, {200, 49}, {399, 250}, {200, 299}})
            EXPECT_EQ(pic.At(x, y), 0u) << x << "," << y;
        player_->Stop(true);
    }
}

// A Matroska file at `path` with one DVD subtitle from 0 to `end_ms`: a rectangle at (x, y) of
// w x h in yellow at about half opacity. Made through the libraries' own DVD subtitle encoder
// (the ffmpeg tool makes no picture subtitles from text).
bool MakeDvdSubtitle(const std::string& path, int frame_w, int frame_h, int x, int y, int w, int h,
                     int end_ms) {
    // The encoder is given the frame size and a time base of milliseconds, the unit of the times
    // below.
    const AVCodec* codec = ff::avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
    if (!codec) return false;
    TCodecContextPtr enc(ff::avcodec_alloc_context3(codec));
    if (!enc) return false;
    enc->width = frame_w;
    enc->height = frame_h;
    enc->time_base = AVRational{1, 1000};
    if (ff::avcodec_open2(enc.get(), codec, nullptr) < 0) return false;
    AVFormatContext* oc = nullptr;
    if (ff::avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()) < 0)
        return false;
    // Owns the output context from here on, so every early return frees it.
    TOutputFormatContext owner(oc);
    AVStream* st = ff::avformat_new_stream(oc, nullptr);
    if (!st || ff::avcodec_parameters_from_context(st->codecpar, enc.get()) < 0) return false;
    st->time_base = AVRational{1, 1000};
    if (ff::avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    // Owns the opened I/O context. It is declared after `owner`, so on every return it is
    // destroyed before the format context is.
    TIOContextPtr io(oc->pb);
    if (ff::avformat_write_header(oc, nullptr) < 0) return false;
    // Every pixel is palette index 1, the half-transparent colour.
    std::vector<uint8_t> pixels(size_t(w * h), 1);
    uint32_t palette[4] = {0x00000000, 0x80FFFF00, 0xFF000000, 0xFFFFFFFF};
    AVSubtitleRect rect{};
    rect.type = SUBTITLE_BITMAP;
    rect.x = x;
    rect.y = y;
    rect.w = w;
    rect.h = h;
    rect.nb_colors = 4;
    rect.data[0] = pixels.data();
    rect.linesize[0] = w;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    // Four palette entries of 4 bytes each.
    rect.linesize[1] = 4 * 4;
    AVSubtitleRect* rects[1] = {&rect};
    AVSubtitle sub{};
    sub.format = 0;
    sub.start_display_time = 0;
    sub.end_display_time = uint32_t(end_ms);
    sub.num_rects = 1;
    sub.rects = rects;
    sub.pts = 0;
    // The encoded subtitle must fit in 1 MiB; n <= 0 means it failed or produced nothing.
    std::vector<uint8_t> buf(1 << 20);
    const int n = ff::avcodec_encode_subtitle(enc.get(), buf.data(), int(buf.size()), &sub);
    if (n <= 0) return false;
    TPacketPtr pkt(ff::av_packet_alloc());
    if (!pkt || ff::av_new_packet(pkt.get(), n) < 0) return false;
    std::memcpy(pkt->data, buf.data(), size_t(n));
    // The packet's times are in the stream's milliseconds: from 0 for end_ms.
    pkt->pts = pkt->dts = 0;
    pkt->duration = end_ms;
    pkt->stream_index = st->index;
    if (ff::av_interleaved_write_frame(oc, pkt.get()) < 0) return false;
    if (ff::av_write_trailer(oc) < 0) return false;
    // Detaches the I/O context, which `io` holds, from the format context before the owners are
    // destroyed.
    oc->pb = nullptr;
    return true;
}

// A semi-transparent subtitle is blended once into each picture shown, however often the
// picture is drawn again (here: redrawn by aspect changes while playing and while paused).
TEST_F(PlayerTest, ASemiTransparentSubtitleIsBlendedOnceHoweverOftenThePictureIsDrawn) {
    const std::string sub = Clip("dvdsub.mkv"), video = Clip("blue5.mkv");
    // 5 s of blue at 320 x 160, as long as the subtitle.
    Make("-f lavfi -i color=c=0x3366CC:s=320x160:r=25:d=5 -pix_fmt yuv420p -c:v mpeg4 -q:v 2 " +
         video);
    // A 120 x 40 rectangle at (40, 40), so the point (100, 60) checked below lies inside it.
    ASSERT_TRUE(MakeDvdSubtitle(sub, 320, 160, 40, 40, 120, 40, 5000));
    const std::string clip = Clip("subbed.mkv");
    // Video and subtitle are muxed by stream copy, with no new encoding.
    Make("-i " + video + " -i " + sub + " -map 0:v -map 1:s -c copy " + clip);

    const std::string folder = Clip("subframes");
    TSavingPictures saving(folder);
    ASSERT_TRUE(player_->Open(clip));
    const uint32_t blue = 0x3366CC;
    TSavedPicture pic;
    // The first saved picture where (100, 60) is no longer blue is the first one with the
    // subtitle.
    ASSERT_TRUE(PumpUntil(
        [&] { return NewestSavedPicture(folder, pic) && !Near(pic.At(100, 60), blue, 12); }, 5000))
        << "the subtitle is shown";
    const uint32_t once = pic.At(100, 60);
    // Not within 40 of full yellow: the subtitle is blended, not painted over.
    EXPECT_FALSE(Near(once, 0xFFFF00, 40)) << std::hex << once << ": half, not all, yellow";
    // 60 aspect changes while playing, with short pumps only every fourth time, so redraws and new
    // pictures mix.
    for (int i = 0; i < 60; ++i) {
        player_->SetAspectRatio(i % 2 ? -1.0f : 0.0f);
        PumpFor(i % 4 == 0 ? 5 : 0);
    }
    player_->Pause();
    // 30 more while paused, each redrawing the same picture.
    for (int i = 0; i < 30; ++i) {
        player_->SetAspectRatio(i % 2 ? -1.0f : 0.0f);
        PumpFor(10);
    }
    PumpFor(100);
    player_->Stop(true);
    int pictures = 0, different = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        TSavedPicture p;
        // Only pictures 320 wide, the window's size for this clip, are compared.
        if (!ReadSavedPicture(e.path().string(), p) || p.w != 320) continue;
        const uint32_t c = p.At(100, 60);
        if (Near(c, blue, 12)) continue;  // before the subtitle came
        ++pictures;
        // A picture blended twice would be further from `once` than 3. Only the first five
        // differences are reported one by one.
        if (!Near(c, once, 3)) {
            if (different++ < 5)
                ADD_FAILURE() << e.path() << ": " << std::hex << c << " not " << once;
        }
    }
    EXPECT_GT(pictures, 40);
    EXPECT_EQ(different, 0) << "of " << pictures << " pictures";
}

TEST_F(PlayerTest, AudioOnlyFileShowsTheWaveformAndReachesTheDuration) {
    std::vector<int64_t> positions;
    player_->OnPosition = [&](TObject*, int64_t pts) { positions.push_back(pts); };
    // Without video, sound alone decides where the file ends.
    player_->DisableVideo = true;  // the container is longer than its sound
    ASSERT_TRUE(player_->Open(Clip("shortaudio.mp4")));
    const int64_t duration = player_->Duration();
    ASSERT_GT(duration, 1900000);
    // The last position is exactly the container's duration, though the sound stops after 1 s.
    ASSERT_TRUE(
        PumpUntil([&] { return !positions.empty() && positions.back() == duration; }, 5000));
    EXPECT_TRUE(PumpUntil([&] { return SawState(psEnd); }, 2000));
    player_->Stop(true);

    player_->DisableVideo = false;
    const std::string folder = Clip("waveform");
    TSavingPictures saving(folder);
    ASSERT_TRUE(player_->Open(Clip("sine.wav")));
    // Waits for the waveform's first drawing to set the display rectangle.
    ASSERT_TRUE(PumpUntil([&] { return player_->DisplayRect().Right > 0; }, 3000));
    const auto r = player_->DisplayRect();
    EXPECT_EQ(r.Right - r.Left, 640) << "the waveform fills the default surface";
    EXPECT_EQ(r.Bottom - r.Top, 480);
    // One channel of a sine at 1/8 of full scale: white bars up to 480 * 9 / 20 / 8 = 27
    // pixels from the middle line, black everywhere else (once the sound has started).
    TSavedPicture pic;
    int white = 0, misplaced = 0;
    auto count = [&] {
        white = misplaced = 0;
        for (int y = 0; y < pic.h; ++y)
            for (int x = 0; x < pic.w; ++x) {
                const uint32_t c = pic.At(x, y);
                // Row 240 is the middle line. A bar may reach 27 rows from it, plus one of
                // rounding; any other pixel that is not black counts as misplaced.
                if (c == 0xFFFFFF && std::abs(y - 240) <= 28)
                    ++white;
                else if (c != 0)
                    ++misplaced;
            }
        // More than 640 * 10 white pixels, about ten per column: the sound has started.
        return white > 640 * 10;
    };
    EXPECT_TRUE(PumpUntil([&] { return NewestSavedPicture(folder, pic) && count(); }, 3000))
        << "the bars of the waveform: " << white << " white pixels";
    player_->Stop(true);
    EXPECT_EQ(pic.w, 640);
    EXPECT_EQ(pic.h, 480);
    // Checked on the picture that first met the count.
    EXPECT_EQ(misplaced, 0);
}

// A local server that accepts and then never answers (or answers part of a file and stalls).
class StallingServer {
public:
    // The listening socket binds the loopback address with port 0, so the system picks a free
    // port, which getsockname then reads.
    explicit StallingServer(std::string prefix = {}) : prefix_(std::move(prefix)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        // Accepts one connection only. It reads a single piece of the request without parsing it,
        // sends the prefix if there is one, then holds the connection open without a word until
        // the destructor.
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c >= 0) {
                char buf[2048];
                (void)!recv(c, buf, sizeof buf, 0);
                if (!prefix_.empty()) (void)!send(c, prefix_.data(), prefix_.size(), 0);
                while (!stop_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                close(c);
            }
        });
    }
    ~StallingServer() {
        // Shutting down and closing the listening socket ends an accept still waiting, so join can
        // return.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/clip"; }

private:
    std::string prefix_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(PlayerTest, StopCancelsABlockingOpenAndATimeoutEndsIt) {
    {
        StallingServer server;
        // After 300 ms, Stop(false) is queued for the main thread. It runs there from the pump
        // inside the blocked Open, which is what must cancel it.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Queue([&] { player_->Stop(false); });  // from a handler while Open probes
        });
        const auto t0 = Clock::now();
        EXPECT_FALSE(player_->Open(server.Url()));
        // Open must come back within 5 s with a cancel message and an error text.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        stopper.join();
        EXPECT_GE(LogCount("connecting/reading canceled"), 1);
        EXPECT_NE(player_->LastErrorMessage(), "");
    }
    {
        StallingServer server;
        // A read timeout alone must end the second Open, with no Stop.
        player_->ReadTimeout = 500;
        const auto t0 = Clock::now();
        EXPECT_FALSE(player_->Open(server.Url()));
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        EXPECT_GE(LogCount("connecting/reading timeout"), 1);
    }
}

TEST_F(PlayerTest, StopEndsAReaderBlockedInANetworkRead) {
    std::ifstream f(Clip("start.ts"), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), {});
    // Only the first third of the file is sent, and then the connection stalls.
    data.resize(data.size() / 3);
    StallingServer server("HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + data);
    // Probing stops early, before it would wait for data that never comes.
    player_->OnBeforeFindStreamInfo = [](TObject*, AVFormatContext* ic) {
        EXPECT_TRUE(IsMainThread());
        // Limits probing to 0.3 s of data (the field is in microseconds), so Open finishes with
        // what was sent.
        ic->max_analyze_duration = 300000;
    };
    ASSERT_TRUE(player_->Open(server.Url())) << player_->LastErrorMessage();
    PumpFor(1500);  // the reader waits for data that never comes
    const auto t0 = Clock::now();
    // Stop(true) must end the reader blocked in its read within 4 s.
    player_->Stop(true);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(player_->PlayState(), psStop);
}

// A white flash and a beep at every whole second; the pictures' and sounds' times must agree.
void CheckSync(PlayerTest* t, TFFPlayer& player, const std::string& file, double fps) {
    std::mutex m;
    std::vector<int64_t> flashes, beeps;
    std::vector<std::pair<double, int64_t>> positions;
    // Each entry is a position minus the start time of the newest sound given to the audio hook.
    std::vector<int64_t> lead;  // position - start of the newest sound handed to the device
    std::atomic<int64_t> newest_sound{0};
    bool in_flash = false, in_beep = false;
    int sample_rate = 0;
    player.VideoHook = true;
    player.AudioHook = true;
    player.OnVideoHook = [&](TObject*, TBitmap* b, int64_t pts, bool& update) {
        // Set to false: this hook only reads the picture.
        update = false;
        // The centre pixel's first byte counts as white above 200. The offset 3 * (Width / 2)
        // takes three bytes per pixel.
        const bool white = b->ScanLine(b->Height() / 2)[3 * (b->Width() / 2)] > 200;
        std::lock_guard lock(m);
        // A flash is recorded at its first white picture only.
        if (white && !in_flash) flashes.push_back(pts);
        in_flash = white;
    };
    player.OnAudioHook = [&](TObject*, int64_t pts, uint8_t* data, int size, int rate, int ch) {
        // Interleaved 16-bit samples; `size` is in bytes, so size / 2 samples.
        const auto* s = reinterpret_cast<const int16_t*>(data);
        newest_sound = pts;
        std::lock_guard lock(m);
        // Only the first channel of each sample frame is read: i steps by ch.
        sample_rate = rate;
        for (int i = 0; i < size / 2; i += ch) {
            // A beep's time is its chunk's time plus its sample frame's offset. For example, frame
            // 441 at 44100 Hz adds 10000 us.
            const bool loud = std::abs(int(s[i])) > 2000;
            if (loud && !in_beep) beeps.push_back(pts + int64_t(i / ch) * 1000000 / rate);
            // A beep ends after 20 ms of quiet.
            if (loud) in_beep = true;
            // Thread-local and static, so the quiet run carries over from one call of the hook to
            // the next.
            static thread_local int quiet = 0;
            quiet = loud ? 0 : quiet + 1;
            // rate / 50 sample frames are 20 ms, 882 at 44100 Hz.
            if (quiet > rate / 50) in_beep = false;
        }
    };
    const auto start = Clock::now();
    // Positions straight from the event thread: no wait for the main thread in the figures.
    player.TriggerEventInMainThread = false;
    player.OnPosition = [&](TObject*, int64_t pts) {
        std::lock_guard lock(m);
        positions.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), pts);
        // Only positions from 1 s to 9 s count, away from the start and the end.
        if (pts >= 1000000 && pts <= 9000000) lead.push_back(pts - newest_sound);
    };
    ASSERT_TRUE(player.Open(file));
    // Up to 15 s for the 10 s clip to reach its end.
    PumpUntil([&] { return player.PlayState() == psEnd; }, 15000);
    player.Stop(true);
    // One frame is the allowed error: 40000 us at 25 fps, about 33367 us at 29.97.
    const double frame_us = 1000000.0 / fps;
    std::lock_guard lock(m);
    // Every flash seen has its beep within a frame. (A loaded machine may drop the one
    // picture of a flash: the pictures follow the sound, not the other way round.)
    ASSERT_GE(beeps.size(), 9u) << file;
    ASSERT_GE(flashes.size(), 7u) << file;
    for (size_t i = 0; i < flashes.size(); ++i) {
        // Searches all beeps for the one nearest in time to each flash.
        int64_t nearest = beeps.front();
        for (int64_t b : beeps)
            if (std::llabs(b - flashes[i]) < std::llabs(nearest - flashes[i])) nearest = b;
        EXPECT_LE(std::fabs(double(flashes[i] - nearest)), frame_us)
            << file << " flash " << i << " at " << flashes[i] << ", beep at " << nearest;
    }
    // Positions follow the sound: their distance to the sound being handed to the device does
    // not drift by a frame between the first and the second half of 1 s .. 9 s (medians, so
    // that a moment of a loaded machine does not count as drift).
    ASSERT_GT(lead.size(), 50u) << file;
    // Takes a copy of its vector, so nth_element does not reorder `lead`.
    auto median = [](std::vector<int64_t> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    // The lead values are split into their first and second halves, whose medians must not differ
    // by more than a frame.
    const size_t half = lead.size() / 2;
    const int64_t early = median({lead.begin(), lead.begin() + half});
    const int64_t late = median({lead.begin() + half, lead.end()});
    EXPECT_LE(double(std::llabs(late - early)), frame_us)
        << file << " lead " << early << " then " << late;
    // And the wall clock, as far as the test's sound device keeps it: the disk driver sleeps a
    // fixed time after writing each buffer, so on a loaded machine it plays slow.
    std::vector<std::pair<double, int64_t>> middle;
    for (const auto& p : positions)
        if (p.second >= 1000000 && p.second <= 9000000) middle.push_back(p);
    ASSERT_GT(middle.size(), 50u) << file;
    // Wall time and media time between the first and last middle position must agree within 15 %
    // of the wall time.
    const double wall = middle.back().first - middle.front().first;
    const double media = (middle.back().second - middle.front().second) / 1e6;
    EXPECT_LE(std::fabs(media - wall), 0.15 * wall)
        << file << " media " << media << " wall " << wall;
    (void)t;
}

TEST_F(PlayerTest, PicturesAndSoundStayInSync) {
    const struct {
        const char* name;
        const char* rate;
        double fps;
        int sample_rate;
    } rows[] = {{"sync25.mkv", "25", 25.0, 44100}, {"sync2997.mkv", "30000/1001", 29.97, 48000}};
    for (const auto& r : rows) {
        // The white box fills the first 30 ms of each second, which is one picture at both rates.
        // The tone is the first 20 ms of each second at half scale.
        Make(Format("-f lavfi -i color=c=black:s=160x120:r=%s:d=10,drawbox=c=white:t=fill:"
                    "enable='lt(mod(t\\,1)\\,0.03)' -f lavfi -i "
                    "aevalsrc='if(lt(mod(t\\,1)\\,0.02)\\,0.5*sin(2*PI*1000*t)\\,0)':s=%d:d=10 "
                    "-c:v mpeg4 -q:v 2 -c:a pcm_s16le %s",
                    r.rate, r.sample_rate, Clip(r.name)));
        // The fixture's player is released, so each row's player is the only one; the one before
        // ends with the loop pass.
        auto player = std::make_unique<TFFPlayer>();
        player_.reset();
        ASSERT_TRUE(player->LoadLibraries("", true));
        CheckSync(this, *player, Clip(r.name), r.fps);
    }
}

TEST_F(PlayerTest, AFileWithoutSoundDropsNoPicture) {
    ASSERT_TRUE(player_->Open(Clip("video.avi")));
    ASSERT_TRUE(PumpUntil([&] { return SawState(psEnd); }, 10000));
    player_->Stop(true);
    const auto s = player_->Statistics();
    // At least 48 of the clip's 50 pictures were shown, and none were dropped.
    EXPECT_GE(s.Shown, 48);
    EXPECT_EQ(s.EarlyDrops + s.LateDrops, 0);
}

}  // namespace
