// Shared pieces of the encoder tests: loaded libraries, tiny clips, main-thread waits and
// decoding outputs to raw RGB with the ffmpeg tool.
#pragma once

#include "engine/engine_fixture.h"
#include "platform/MainThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace encoder_test {

using engine_test::RunFFmpeg;
using engine_test::TempDir;

using engine_test::TempPath;

// A 160x120 mpeg4 clip of testsrc, 25 fps, `seconds` long; made once per name.
inline std::string Clip(const std::string& name = "clip.mkv", double seconds = 1.0) {
    static std::map<std::string, std::string> made;
    if (auto it = made.find(name); it != made.end()) return it->second;
    const std::string path = TempPath(name);
    const bool ok =
        RunFFmpeg("-f lavfi -i testsrc=size=160x120:rate=25:d=" + std::to_string(seconds) +
                  " -c:v mpeg4 -q:v 2 \"" + path + "\"");
    return made[name] = ok ? path : std::string();
}

// Keeps running main-thread calls until `done` or the (generous) time limit.
template <class P> bool WaitMainThread(P done, int timeout_ms = 120000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        CheckSynchronize(10);
    }
    return true;
}

// Ends the test program when the scope it guards does not end in time: a deadlock would
// otherwise hang the whole run. Prints what hung and aborts.
class THangGuard {
public:
    explicit THangGuard(std::string what, int timeout_s = 120)
        : what_(std::move(what)), thread_([this, timeout_s] {
              std::unique_lock lock(m_);
              if (cv_.wait_for(lock, std::chrono::seconds(timeout_s), [this] { return done_; }))
                  return;
              std::fprintf(stderr, "%s did not end within %d s (deadlock)\n", what_.c_str(),
                           timeout_s);
              std::abort();
          }) {}
    ~THangGuard() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    THangGuard(const THangGuard&) = delete;
    THangGuard& operator=(const THangGuard&) = delete;

private:
    std::string what_;
    std::mutex m_;  // guards done_
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// The first `frames` video frames of `path` (every frame with -1) as rgb24, one after the
// other (width * height * 3 bytes each); empty on failure.
inline std::vector<uint8_t> FramesRGB(const std::string& path, int width, int height, int frames) {
    const std::string raw = path + ".rgb";
    const std::string limit = frames < 0 ? "" : " -frames:v " + std::to_string(frames);
    if (!RunFFmpeg("-i \"" + path + "\"" + limit + " -s " + std::to_string(width) + "x" +
                   std::to_string(height) + " -f rawvideo -pix_fmt rgb24 \"" + raw + "\""))
        return {};
    std::ifstream f(raw, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    std::remove(raw.c_str());
    const size_t frame_size = size_t(width) * size_t(height) * 3;
    if (data.empty() || data.size() % frame_size != 0) return {};
    if (frames >= 0 && data.size() != frame_size * size_t(frames)) return {};
    return data;
}

// The first video frame of `path` as rgb24 (width * height * 3 bytes); empty on failure.
inline std::vector<uint8_t> FirstFrameRGB(const std::string& path, int width, int height) {
    return FramesRGB(path, width, height, 1);
}

// Mean absolute difference of a rectangle's pixels from an RGB colour.
inline double MeanDistance(const std::vector<uint8_t>& rgb, int width, int x0, int y0, int x1,
                           int y1, int r, int g, int b) {
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            sum += std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b);
            ++n;
        }
    return n ? sum / (3.0 * n) : 1e9;
}

}  // namespace encoder_test
