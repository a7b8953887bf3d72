// Media fixtures and checks through the ffmpeg and ffprobe command-line tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace media {

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Standard output of a shell command; empty when it fails.
inline std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    return pclose(p) == 0 ? out : std::string();
}

// Runs ffmpeg quietly with `args`; true when it succeeded.
inline bool Ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y " + args).c_str()) == 0;
}

// Every picture of the first video stream, as packed RGB rows (3 bytes per pixel).
struct TFrames {
    int Width = 0, Height = 0;
    std::vector<std::string> Pictures;
    const uint8_t* Pixel(size_t frame, int x, int y) const {
        return reinterpret_cast<const uint8_t*>(Pictures[frame].data()) +
               (size_t(y) * size_t(Width) + size_t(x)) * 3;
    }
};

inline TFrames DecodeFrames(const std::string& file, int width, int height) {
    TFrames f;
    f.Width = width;
    f.Height = height;
    const std::string raw = Output("ffmpeg -nostdin -hide_banner -loglevel error -i " +
                                   Quote(file) + " -map 0:v:0 -f rawvideo -pix_fmt rgb24 -");
    const size_t size = size_t(width) * size_t(height) * 3;
    for (size_t at = 0; at + size <= raw.size(); at += size)
        f.Pictures.push_back(raw.substr(at, size));
    return f;
}

}  // namespace media
