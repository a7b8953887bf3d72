// velloran-play: plays a file through the preview player, headless or in a window.
//
//   velloran-play FILE [--seconds N] [--video-hook] [--mute] [--stats] [--window ID]
//
// SDL takes its drivers from the environment (SDL_VIDEODRIVER=dummy and SDL_AUDIODRIVER=disk
// play without a screen or sound card). Standard output gets one line per position and state
// and, at the end, the pictures shown and dropped. Playback ends at the end of the file or
// after N seconds (counted from the start, so also while the file is still being opened, as
// a FIFO nobody writes to is). SIGINT and SIGTERM end it likewise. --video-hook turns the picture
// hook on and draws a white 64 x 64 square into the top-left corner of every picture. --window
// draws into an existing X11 window (its id in decimal or 0x hex; SDL_VIDEODRIVER=x11) instead of
// an own window. Exit status: 0 played; 1 the file could not be played (the reason on stderr); 2
// bad arguments. --stats adds, before stopping, "cpu" lines: the CPU seconds of each of the
// player's threads and of its hook, upload and render stages, and "display" how the pictures were
// drawn.
#include "platform/MainThread.h"
#include "src/core/FFLog.h"
#include "src/core/FFUtils.h"
#include "src/player/FFPlay.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* Usage =
    "usage: velloran-play FILE [--seconds N] [--video-hook] [--mute] [--stats] [--window ID]\n";

const char* StateName(TPlayState s) {
    static const char* names[] = {"play", "pause", "resume", "step", "stop", "end"};
    return names[s];
}

std::atomic<bool> g_interrupted{false};

std::string ExecutableFolder() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : p.parent_path().string();
}

// "cpu THREAD SECONDS" for every thread of the process with its name.
void PrintThreadTimes() {
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm"), stat(e.path() / "stat");
        std::string name, line;
        std::getline(comm, name);
        std::getline(stat, line);
        // A thread that ended since the folder was read has nothing left to tell.
        const size_t end_of_name = line.rfind(')');
        if (end_of_name == std::string::npos || end_of_name + 2 > line.size()) continue;
        // Fields after the ")" that ends the name: state is field 3, utime 14, stime 15.
        std::istringstream rest(line.substr(end_of_name + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atoll(field.c_str());
            if (i == 15) stime = std::atoll(field.c_str());
        }
        std::printf("cpu thread %-16s %.2f\n", name.c_str(), double(utime + stime) / ticks);
    }
}

}  // namespace

int main(int argc, char** argv) {
    InitMainThread();
    std::string file;
    double seconds = -1;
    bool video_hook = false, mute = false, stats = false;
    uintptr_t window = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (arg == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            seconds = std::strtod(argv[++i], &end);
            if (!end || *end || seconds < 0) {
                std::fprintf(stderr, "velloran-play: bad --seconds value\n%s", Usage);
                return 2;
            }
        } else if (arg == "--video-hook") {
            video_hook = true;
        } else if (arg == "--mute") {
            mute = true;
        } else if (arg == "--stats") {
            stats = true;
        } else if (arg == "--window" && i + 1 < argc) {
            char* end = nullptr;
            window = uintptr_t(std::strtoull(argv[++i], &end, 0));
            if (!end || *end || window == 0) {
                std::fprintf(stderr, "velloran-play: bad --window value\n%s", Usage);
                return 2;
            }
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            file = arg;
        } else {
            std::fprintf(stderr, "velloran-play: unexpected argument %s\n%s", arg.c_str(), Usage);
            return 2;
        }
    }
    if (file.empty()) {
        std::fprintf(stderr, "velloran-play: no file given\n%s", Usage);
        return 2;
    }
    std::signal(SIGINT, [](int) { g_interrupted = true; });
    std::signal(SIGTERM, [](int) { g_interrupted = true; });

    std::mutex out_mutex;
    FFLogger().TriggerEventInMainThread = false;
    FFLogger().OnLog = [&](TObject*, uint32_t, TLogLevel level, const std::string& msg) {
        if (level > llWarning || msg.empty()) return;
        std::lock_guard lock(out_mutex);
        std::fprintf(stderr, "%s\n", msg.c_str());
    };

    TFFPlayer player;
    if (!player.LoadLibraries(ExecutableFolder() + "/LibAV", true)) {
        std::fprintf(stderr, "velloran-play: %s\n", player.LastErrorMessage().c_str());
        return 1;
    }
    std::atomic<bool> ended{false};
    player.Mute = mute;
    player.OnFileOpen = [&](TObject*, int64_t duration, int w, int h, int&, int&) {
        std::printf("open duration %s size %dx%d\n", duration_text(duration).c_str(), w, h);
    };
    player.OnPosition = [&](TObject*, int64_t pts) {
        std::printf("position %s\n", duration_text(pts).c_str());
    };
    player.OnState = [&](TObject*, TPlayState s) {
        std::printf("state %s\n", StateName(s));
        if (s == psEnd || s == psStop) ended = true;
    };
    if (video_hook) {
        player.VideoHook = true;
        player.OnVideoHook = [](TObject*, TBitmap* bitmap, int64_t, bool&) {
            const int bytes = bitmap->BitsPerPixel() / 8;
            const int w = std::min(64, bitmap->Width()), h = std::min(64, bitmap->Height());
            if (h <= 0) return;
            uint8_t* rows = bitmap->ScanLines(0, h);
            for (int y = 0; y < h; ++y)
                std::memset(rows + y * bitmap->RowBytes(), 0xFF, size_t(w * bytes));
        };
    }
    // While Open waits for the file (a FIFO nobody writes, a server that does not answer), the
    // time limit and the signals reach it through a stop handed to the main thread, which
    // Open keeps serving.
    const auto start = std::chrono::steady_clock::now();
    auto time_is_up = [&] {
        return seconds >= 0 &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                   seconds;
    };
    std::atomic<bool> opened{false};
    std::thread watcher([&] {
        while (!opened) {
            if (g_interrupted || time_is_up()) {
                Queue([&player] { player.Stop(false); });
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool ok = player.Open(file, window, false);
    opened = true;
    watcher.join();
    if (!ok) {
        std::fprintf(stderr, "velloran-play: %s\n", player.LastErrorMessage().c_str());
        return 1;
    }
    while (!ended && !g_interrupted && !time_is_up()) {
        CheckSynchronize(10);
        std::fflush(stdout);
    }
    if (stats) PrintThreadTimes();
    player.Stop(true);
    CheckSynchronize(0);
    const auto s = player.Statistics();
    if (stats) {
        std::printf("cpu stage hook %.2f upload %.2f render %.2f\n", s.HookCpuUs / 1e6,
                    s.UploadCpuUs / 1e6, s.RenderCpuUs / 1e6);
        std::printf("display %s\n", player.DisplayPath().c_str());
    }
    std::printf("pictures shown %lld dropped %lld (early %lld, late %lld)\n", (long long)s.Shown,
                (long long)(s.EarlyDrops + s.LateDrops), (long long)s.EarlyDrops,
                (long long)s.LateDrops);
    return 0;
}
