// The player as its host meets it: calls that race the end of a file, a stop and each other, a
// player destroyed while its hooks run, a log handler that raises, the drivers chosen at each
// Open, inputs that never send, and seeks that land on the picture asked for. SDL runs on its
// dummy video driver and the paced "disk" sound driver; clips are made by the ffmpeg tool.
#include "src/player/FFPlay.h"

#include "common/TestSupport.h"
#include "common/fifo_feeder.h"
#include "platform/MainThread.h"
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velloran_test::MadeClip;

// Ends the test program when a test hangs, saying which: a hang must fail, not stall the run.
class TWatchdog {
public:
    TWatchdog(std::string what, int seconds) : what_(std::move(what)) {
        thread_ = std::thread([this, seconds] {
            std::unique_lock lock(m_);
            if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
            std::fprintf(stderr, "HANG: %s did not end within %d s\n", what_.c_str(), seconds);
            std::fflush(stderr);
            std::_Exit(3);
        });
    }
    ~TWatchdog() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::string what_;
    std::mutex m_;  // guards done_
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

template <class P> bool PumpUntil(P done, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() >= end) return false;
        CheckSynchronize(5);
    }
    return true;
}

void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}

std::string ThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class PlayerHostTest : public ::testing::Test {
protected:
    static std::string AV() {
        return MadeClip("host_av.mp4",
                        "-f lavfi -i testsrc2=size=160x120:rate=25:d=0.4 -f lavfi -i "
                        "sine=frequency=440:sample_rate=44100:d=0.4 -ac 2 -c:v libx264 -preset "
                        "ultrafast -g 5 -pix_fmt yuv420p -c:a aac -shortest");
    }
    static std::string VideoOnly() {
        return MadeClip("host_v.avi", "-f lavfi -i testsrc2=size=160x120:rate=25:d=0.3 -c:v mpeg4");
    }
    static std::string SoundOnly() {
        return MadeClip("host_a.wav", "-f lavfi -i sine=frequency=500:sample_rate=44100:d=0.3");
    }
    static std::string LongAV() {
        return MadeClip("host_long.mp4",
                        "-f lavfi -i testsrc2=size=160x120:rate=25:d=8 -f lavfi -i "
                        "sine=frequency=440:sample_rate=44100:d=8 -ac 2 -c:v libx264 -preset "
                        "ultrafast -pix_fmt yuv420p -c:a aac -shortest");
    }

    void SetUp() override {
        FFLogger().TriggerEventInMainThread = false;
        FFLogger().OnLog = [this](TObject*, uint32_t, TLogLevel, const std::string& msg) {
            std::lock_guard lock(m_);
            log_.push_back(msg);
        };
        player_ = std::make_unique<TFFPlayer>();
        ASSERT_TRUE(player_->LoadLibraries("", true)) << player_->LastErrorMessage();
        player_->OnState = [this](TObject*, TPlayState s) {
            std::lock_guard lock(m_);
            states_.push_back(s);
        };
    }

    void TearDown() override {
        player_.reset();
        FFLogger().OnLog = nullptr;
        FFLogger().SetLogLevel(llInfo);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    }

    int LogCount(const std::string& text) {
        std::lock_guard lock(m_);
        return int(std::count_if(log_.begin(), log_.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    int StateCount(TPlayState s) {
        std::lock_guard lock(m_);
        return int(std::count(states_.begin(), states_.end(), s));
    }
    void ClearStates() {
        std::lock_guard lock(m_);
        states_.clear();
    }

    std::unique_ptr<TFFPlayer> player_;
    std::mutex m_;  // guards log_ and states_
    std::vector<std::string> log_;
    std::vector<TPlayState> states_;
};

// A few thousand host calls in random order, from the main thread, while short files play, end
// (the handler stops the player on psEnd, as the window does), are stopped and opened again. No
// sanitizer report, no hang, and the player plays normally afterwards.
TEST_F(PlayerHostTest, HostCallsRaceTheEndOfFilesAndStop) {
    TWatchdog dog("the storm of host calls", 400);
    const std::string clips[] = {AV(), VideoOnly(), SoundOnly()};
    for (const auto& c : clips)
        ASSERT_FALSE(c.empty());
    std::mt19937 rng(20261213);
    std::atomic<int> ends{0};
    int burst = 0;  // calls made in a row right after an end, while the file closes
    player_->OnState = [&](TObject*, TPlayState s) {
        if (s != psEnd) return;
        ++ends;
        player_->Stop(false);
        burst = 100;
    };
    player_->OnPosition = [](TObject*, int64_t) {};
    std::atomic<int> hooked{0};
    player_->VideoHook = true;
    player_->OnVideoHook = [&](TObject*, TBitmap*, int64_t, bool& update) {
        update = false;
        ++hooked;
    };
    auto query = [&] {
        (void)player_->IsPaused();
        (void)player_->PlayState();
        (void)player_->Statistics();
        (void)player_->DisplayRect();
        TFileStreamInfo info;
        if (player_->Decoder().VideoStreamCount() > 0) player_->Decoder().GetFileStreamInfo(info);
    };
    ASSERT_TRUE(player_->Open(clips[0]));
    int opens = 0, seeks = 0;
    const auto t0 = Clock::now();
    for (int op = 0; op < 4000; ++op) {
        if (burst > 0) {
            --burst;
            query();
            if (rng() % 2)
                player_->Pause();
            else
                player_->Resume();
            CheckSynchronize(0);
            continue;
        }
        const int r = int(rng() % 1000);
        if (r < 2) {
            opens += player_->Open(clips[rng() % 3], 0, rng() % 4 == 0);
        } else if (r < 4) {
            player_->Stop(false);
        } else if (r < 5) {
            player_->Stop(true);
        } else if (r < 8) {
            player_->Pause();
        } else if (r < 40) {
            player_->Resume();
        } else if (r < 44) {
            ++seeks;
            player_->Seek(int64_t(rng() % 300000), 0, rng() % 4 == 0);
        } else if (r < 54) {
            player_->SetAspectRatio(rng() % 2 ? 0.0f : -1.0f);
        } else {
            query();
        }
        CheckSynchronize(0);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        // A file stopped or ended is opened again soon.
        if (player_->PlayState() == psStop && rng() % 4 == 0)
            opens += player_->Open(clips[rng() % 3], 0, false);
    }
    player_->Stop(true);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("4000 host calls in %.1f s: %d opens, %d seeks, %d ends, %d pictures hooked\n",
                took, opens, seeks, ends.load(), hooked.load());
    EXPECT_EQ(player_->PlayState(), psStop);
    EXPECT_TRUE(player_->IsPaused());
    EXPECT_GT(opens, 10);
    EXPECT_GT(ends.load(), 3) << "files played to their end during the calls";

    // Afterwards it plays as ever.
    const int64_t before = player_->Statistics().Shown;
    ASSERT_TRUE(player_->Open(clips[1]));
    EXPECT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 3; }, 5000)) << before;
    player_->Stop(true);
}

// A log handler that raises on the play thread (here: for every line logged there, such as the
// one the close logs) must not leave the player unable to play the next file.
TEST_F(PlayerHostTest, ALogHandlerRaisingOnThePlayThreadLeavesThePlayerUsable) {
    TWatchdog dog("playing after a raising log handler", 120);
    std::atomic<int> raised{0};
    FFLogger().OnLog = [&](TObject*, uint32_t, TLogLevel, const std::string&) {
        if (ThreadName() != "play") return;
        ++raised;
        throw std::runtime_error("the log handler fails");
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(player_->Open(VideoOnly())) << player_->LastErrorMessage();
        EXPECT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 2; }, 5000));
        if (round == 1)
            player_->Stop(true);
        else
            player_->Stop(false);
        EXPECT_TRUE(PumpUntil([&] { return player_->PlayState() == psStop; }, 5000));
    }
    player_->Stop(true);
    EXPECT_GT(raised.load(), 0) << "lines were logged on the play thread";
    EXPECT_EQ(player_->PlayState(), psStop);
}

// Destroying a player while its hooks and events are running: the destructor returns only when
// no handler runs any more, and none is called afterwards. The handlers' captured state lives on
// the heap, so a handler torn down while it runs is a use after free.
TEST_F(PlayerHostTest, DestroyingAPlayingPlayerWhileItsHooksRun) {
    TWatchdog dog("destroying a playing player", 120);
    player_.reset();  // one player holds SDL at a time
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto player = std::make_unique<TFFPlayer>();
        ASSERT_TRUE(player->LoadLibraries("", true));
        std::atomic<bool> gone{false};
        std::atomic<int> calls{0}, after{0};
        const std::string tag(64, 'x');
        auto touch = [&gone, &calls, &after](const std::string& t) {
            ++calls;
            std::this_thread::sleep_for(3ms);
            if (gone) ++after;
            if (t.size() != 64) ++after;
        };
        player->VideoHook = true;
        player->FrameHook = true;
        player->AudioHook = true;
        player->OnVideoHook = [touch, tag](TObject*, TBitmap*, int64_t, bool&) { touch(tag); };
        player->OnFrameHook = [touch, tag](TObject*, AVFrame*, int, int, int, int64_t) {
            touch(tag);
        };
        player->OnAudioHook = [touch, tag](TObject*, int64_t, uint8_t*, int, int, int) {
            touch(tag);
        };
        player->OnPosition = [touch, tag](TObject*, int64_t) { touch(tag); };
        player->OnState = [touch, tag](TObject*, TPlayState) { touch(tag); };
        ASSERT_TRUE(player->Open(LongAV()));
        ASSERT_TRUE(PumpUntil([&] { return calls > 5 + 10 * round; }, 5000));
        player.reset();
        gone = true;
        PumpFor(50);
        EXPECT_EQ(after.load(), 0);
    }
}

// The end of a file is reported once.
TEST_F(PlayerHostTest, TheEndIsReportedOncePerFile) {
    TWatchdog dog("the end reports", 200);
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        ClearStates();
        ASSERT_TRUE(player_->Open(i % 2 ? AV() : VideoOnly()));
        ASSERT_TRUE(PumpUntil([&] { return StateCount(psEnd) > 0; }, 5000));
        PumpFor(150);
        EXPECT_EQ(StateCount(psEnd), 1);
        player_->Stop(true);
    }
}

// A driver named for one Open is not kept for the next: the defaults take SDL's own choice from
// the environment again (here the dummy video driver and the disk sound driver).
TEST_F(PlayerHostTest, TheDefaultDriversAreTheEnvironmentsAgainAfterNamedOnes) {
    FFLogger().SetLogLevel(llDebug);
    player_->VideoDriver = vdGDI;  // Wayland: there is no compositor here
    EXPECT_FALSE(player_->Open(VideoOnly()));
    EXPECT_NE(player_->LastErrorMessage().find("Could not initialize SDL"), std::string::npos)
        << player_->LastErrorMessage();
    player_->VideoDriver = vdDefault;
    ASSERT_TRUE(player_->Open(VideoOnly())) << player_->LastErrorMessage();
    EXPECT_EQ(LogCount("using video driver: dummy"), 1);
    player_->Stop(true);

    const int disk = LogCount("using audio driver: disk");
    player_->AudioDriver = adWaveOut;  // ALSA: no sound card here, or one: either way not "disk"
    ASSERT_TRUE(player_->Open(AV())) << player_->LastErrorMessage();
    player_->Stop(true);
    EXPECT_EQ(LogCount("using audio driver: disk"), disk);
    player_->AudioDriver = adDefault;
    ASSERT_TRUE(player_->Open(AV())) << player_->LastErrorMessage();
    player_->Stop(true);
    EXPECT_EQ(LogCount("using audio driver: disk"), disk + 1);
}

// Seeks land on the picture asked for, not on the key picture near it: the clip has key
// pictures 5 s apart; each paused seek shows the picture whose time is at most one frame
// before the target, and so does a seek while playing.
TEST_F(PlayerHostTest, SeeksShowThePictureAtTheTarget) {
    TWatchdog dog("seeking", 200);
    const std::string clip =
        MadeClip("keys5.mp4",
                 "-f lavfi -i testsrc2=size=320x240:rate=25:d=12 -f lavfi -i "
                 "sine=frequency=440:sample_rate=48000:d=12 -ac 2 -c:v libx264 -preset veryfast "
                 "-g 125 -keyint_min 125 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -shortest");
    ASSERT_FALSE(clip.empty());
    std::mutex m;
    std::vector<int64_t> hooked;
    std::atomic<int64_t> position{NoTimeValue};
    player_->FrameHook = true;
    player_->OnFrameHook = [&](TObject*, AVFrame*, int, int, int, int64_t pts) {
        std::lock_guard lock(m);
        hooked.push_back(pts);
    };
    player_->OnPosition = [&](TObject*, int64_t pts) { position = pts; };
    auto last_hooked = [&] {
        std::lock_guard lock(m);
        return hooked.empty() ? NoTimeValue : hooked.back();
    };
    constexpr int64_t Frame = 40000;
    ASSERT_TRUE(player_->Open(clip, 0, true));
    ASSERT_TRUE(PumpUntil([&] { return StateCount(psPause) > 0; }, 5000));
    for (const int64_t target :
         {int64_t(1000000), int64_t(2000000), int64_t(4960000), int64_t(5000000), int64_t(7300000),
          int64_t(9000000), int64_t(11500000), int64_t(300000), int64_t(0)}) {
        SCOPED_TRACE(target);
        player_->Seek(target, 0, true);
        const int64_t pts = last_hooked();
        EXPECT_LE(pts, target) << "the picture queued when Seek returned";
        EXPECT_GT(pts, target - Frame);
        // The picture shown while paused is that one: the position follows it.
        EXPECT_TRUE(PumpUntil([&] { return std::llabs(position - pts) < 1000; }, 3000))
            << "shown " << position << ", sought " << pts;
        EXPECT_TRUE(player_->IsPaused());
    }
    player_->Resume();
    ASSERT_TRUE(PumpUntil([&] { return position > 300000; }, 3000));
    for (const int64_t target : {int64_t(2000000), int64_t(8200000)}) {
        SCOPED_TRACE(target);
        size_t from;
        {
            std::lock_guard lock(m);
            from = hooked.size();
        }
        std::vector<int64_t> after;
        player_->OnPosition = [&](TObject*, int64_t pts) {
            position = pts;
            after.push_back(pts);
        };
        player_->Seek(target, 0, true);
        after.clear();
        {
            // Pictures decoded before the seek may still pass the hook; the one at the
            // target is among those after it.
            std::lock_guard lock(m);
            EXPECT_TRUE(std::any_of(hooked.begin() + long(from), hooked.end(), [&](int64_t pts) {
                return pts <= target && pts > target - Frame;
            }));
        }
        PumpFor(300);
        ASSERT_FALSE(after.empty());
        EXPECT_GE(*std::min_element(after.begin(), after.end()), target - Frame)
            << "no picture before the target is shown";
        EXPECT_LT(after.front(), target + 200000);
    }
    player_->Stop(true);
}

// The sound of a file with pictures starts with its first picture (the decoder takes longer
// for the first pictures than the sound device for its first buffer: started at once, the
// sound would leave them behind, and they would be dropped), also after a seek.
TEST_F(PlayerHostTest, TheSoundStartsWithTheFirstPicture) {
    TWatchdog dog("the sound's start", 60);
    std::atomic<int64_t> shown_at_first_sound{-1};
    std::atomic<Clock::rep> first_sound{0};
    player_->AudioHook = true;
    player_->OnAudioHook = [&](TObject*, int64_t, uint8_t*, int, int, int) {
        if (shown_at_first_sound >= 0) return;
        // The counters are atomics: reading them here is safe.
        shown_at_first_sound = player_->Statistics().Shown;
        first_sound = Clock::now().time_since_epoch().count();
    };
    for (int round = 0; round < 3; ++round) {
        shown_at_first_sound = -1;
        const auto t0 = Clock::now();
        ASSERT_TRUE(player_->Open(LongAV()));
        ASSERT_TRUE(PumpUntil([&] { return shown_at_first_sound >= 0; }, 5000));
        // Unless the first picture took longer than the second the sound waits at most.
        const auto waited = Clock::time_point(Clock::duration(first_sound.load())) - t0;
        EXPECT_TRUE(shown_at_first_sound >= 1 || waited >= 900ms)
            << round << ": the sound started " << waited.count() << " ns after Open";
        player_->Stop(true);
    }
}

// The path of the built velloran-play.
std::string PlayTool() {
    const char* build = std::getenv("VELLORAN_BUILD_DIR");
    return build ? std::string(build) + "/tools/velloran-play/velloran-play" : std::string();
}

// Runs velloran-play with `args`, sends SIGTERM after `term_after_ms` (when >= 0) and waits for
// it at most `limit_ms`: its exit code, or -1 when it had to be killed.
int RunPlayTool(const std::vector<std::string>& args, int term_after_ms, int limit_ms,
                double& took) {
    const std::string exe = PlayTool();
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    bool termed = false;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (r == pid) break;
        if (!termed && term_after_ms >= 0 && ms >= term_after_ms) {
            kill(pid, SIGTERM);
            termed = true;
        }
        if (ms >= limit_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            took = double(ms) / 1000;
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    took = std::chrono::duration<double>(Clock::now() - t0).count();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A FIFO that nobody writes: opening it waits for data, and a stop, the read time-out, the
// driver's time limit and SIGTERM all end that wait. A FIFO that is written plays, and a stop
// ends a reader waiting on it when its writer stalls.
TEST_F(PlayerHostTest, StopAndTheTimeOutReachAnOpenWaitingOnAFifo) {
    TWatchdog dog("an open waiting on a FIFO", 120);
    const std::string fifo = velloran_test::TempPath("nowriter.fifo");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            Queue([&] { player_->Stop(false); });  // from a handler while Open waits
        });
        const auto t0 = Clock::now();
        EXPECT_FALSE(player_->Open(fifo));
        EXPECT_LT(Clock::now() - t0, 3s);
        stopper.join();
        EXPECT_GE(LogCount("connecting/reading canceled"), 1);
        EXPECT_NE(player_->LastErrorMessage(), "");
    }
    {
        player_->ReadTimeout = 500;
        const auto t0 = Clock::now();
        EXPECT_FALSE(player_->Open(fifo));
        EXPECT_LT(Clock::now() - t0, 3s);
        EXPECT_GE(LogCount("connecting/reading timeout"), 1);
        player_->ReadTimeout = 30000;
    }
    if (!PlayTool().empty()) {
        double took = 0;
        EXPECT_EQ(RunPlayTool({fifo, "--seconds", "1"}, -1, 20000, took), 1);
        EXPECT_LT(took, 8.0) << "--seconds 1";
        EXPECT_EQ(RunPlayTool({fifo}, 500, 20000, took), 1);
        EXPECT_LT(took, 8.0) << "SIGTERM";
    }
    ::unlink(fifo.c_str());

    const std::string ts =
        MadeClip("fifo.ts", "-f lavfi -i testsrc2=size=160x120:rate=25:d=2 -c:v mpeg2video "
                            "-f mpegts");
    ASSERT_FALSE(ts.empty());
    std::ifstream in(ts, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    test_common::TFifoFeeder feeder(velloran_test::TempPath("fed.fifo"), data);
    ASSERT_TRUE(feeder.Made());
    player_->OnBeforeFindStreamInfo = [](TObject*, AVFormatContext* ic) {
        ic->max_analyze_duration = 300000;
    };
    ASSERT_TRUE(player_->Open(velloran_test::TempPath("fed.fifo"))) << player_->LastErrorMessage();
    EXPECT_TRUE(PumpUntil([&] { return player_->Statistics().Shown > 5; }, 5000));
    PumpFor(2500);  // everything written is played; the writer keeps its end open
    const auto t0 = Clock::now();
    player_->Stop(true);
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ(player_->PlayState(), psStop);
}

}  // namespace
