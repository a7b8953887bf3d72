// The files the batch tests convert, and the check that a good file's output carries the set's
// items where the job places them (decoded pixels).
#pragma once

#include "MediaFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace batch_files {

using media::Ffmpeg;
using media::Quote;

struct TInput {
    std::string Path;
    int Width = 0, Height = 0;  // 0: not a good file
    int Frames = 0;
};

// A flat dark blue picture, so the red logo and the green box stand out in any codec.
inline std::string Picture(int w, int h, double seconds, int rate = 25) {
    return "-f lavfi -i " +
           Quote("color=c=0x202080:s=" + std::to_string(w) + "x" + std::to_string(h) +
                 ":r=" + std::to_string(rate) + ":d=" + std::to_string(seconds));
}

// In `folder`: three good files of different sizes, aspects, codecs and containers (with and
// without sound), one cut short before its index (damaged) and one without video. In name
// order: the good ones first.
inline std::vector<TInput> MakeInputs(const std::string& folder) {
    std::vector<TInput> in = {
        {folder + "/a_wide.mp4", 320, 180, 25},
        {folder + "/b_portrait.mkv", 180, 320, 25},
        {folder + "/c_square.avi", 240, 240, 25},
        {folder + "/d_damaged.mp4"},
        {folder + "/e_no_video.mp4"},
    };
    EXPECT_TRUE(Ffmpeg(Picture(320, 180, 1) +
                       " -f lavfi -i sine=d=1 -c:v libx264 -pix_fmt "
                       "yuv420p -c:a aac " +
                       Quote(in[0].Path)));
    EXPECT_TRUE(Ffmpeg(Picture(180, 320, 1) + " -c:v mpeg4 -q:v 3 " + Quote(in[1].Path)));
    EXPECT_TRUE(Ffmpeg(Picture(240, 240, 1) +
                       " -f lavfi -i sine=d=1 -c:v mpeg4 -q:v 3 -c:a "
                       "libmp3lame " +
                       Quote(in[2].Path)));
    // Its index is at the end, which the cut (half the file) removes: it cannot be opened.
    const std::string whole = folder + "/whole.tmp";
    EXPECT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:d=3 -c:v libx264 -f mp4 " +
                       Quote(whole)));
    {
        std::ifstream src(whole, std::ios::binary | std::ios::ate);
        std::string bytes(size_t(src.tellg()) / 2, '\0');
        src.seekg(0);
        src.read(bytes.data(), std::streamsize(bytes.size()));
        std::ofstream(in[3].Path, std::ios::binary).write(bytes.data(), src.gcount());
    }
    std::remove(whole.c_str());
    EXPECT_TRUE(Ffmpeg("-f lavfi -i sine=d=1 -c:a aac " + Quote(in[4].Path)));
    return in;
}

// A 40 x 40 opaque red PNG.
inline std::string MakeLogo(const std::string& folder) {
    const std::string path = folder + "/logo.png";
    EXPECT_TRUE(Ffmpeg("-f lavfi -i color=c=red:s=40x40,format=rgba -frames:v 1 " + Quote(path)));
    return path;
}

// The set: the logo at the top left (5 % margins, 20 % of the width), a text on a green box at
// the bottom right (3 % margins, 15 % of the height high).
inline std::string JobText(const std::string& logo) {
    return "{\"velloran\": 1, \"items\": [\n"
           " {\"type\": \"image\", \"file\": \"" +
           logo +
           "\", \"anchor\": \"top-left\", \"margin\": [5, 5], \"width\": 20},\n"
           " {\"type\": \"text\", \"text\": \"WM\", \"anchor\": \"bottom-right\", \"margin\": [3, "
           "3], \"size\": 15, \"color\": \"#FFFFFF\", \"background\": \"#00FF00\"}],\n"
           " \"output\": {\"format\": \"MP4\"}}\n";
}

// The output of a good file holds every picture, and in the middle one the logo and the box
// where the anchors and margins put them on that file's picture, the video elsewhere.
inline void CheckMarks(const std::string& output, const TInput& in) {
    SCOPED_TRACE(output);
    const media::TFrames f = media::DecodeFrames(output, in.Width, in.Height);
    // Every picture (an AVI's stamps may give one more at the end).
    ASSERT_NEAR(int(f.Pictures.size()), in.Frames, 1);
    const size_t mid = f.Pictures.size() / 2;
    const int w = in.Width, h = in.Height;
    // The logo: from 5 % of each side, 20 % of the width wide, square.
    const int logo_x = int(std::lround(0.05 * w)), logo_y = int(std::lround(0.05 * h));
    const int logo = int(std::lround(0.2 * w));
    const uint8_t* p = f.Pixel(mid, logo_x + logo / 2, logo_y + logo / 2);
    EXPECT_GT(p[0], 180);
    EXPECT_LT(p[1], 80);
    EXPECT_LT(p[2], 80);
    // Just inside the logo's corner, and just outside it: the video.
    p = f.Pixel(mid, logo_x + 3, logo_y + 3);
    EXPECT_GT(p[0], 150) << "logo corner";
    p = f.Pixel(mid, logo_x - 4, logo_y - 4);
    EXPECT_LT(p[0], 80) << "outside the logo";
    EXPECT_GT(p[2], 90) << "outside the logo";
    // The box's bottom-right corner: 3 % from the right and bottom edges.
    const int box_r = w - int(std::lround(0.03 * w)), box_b = h - int(std::lround(0.03 * h));
    p = f.Pixel(mid, box_r - 4, box_b - 4);
    EXPECT_LT(p[0], 80) << "box";
    EXPECT_GT(p[1], 180) << "box";
    p = f.Pixel(mid, std::min(w - 1, box_r + 3), std::min(h - 1, box_b + 3));
    EXPECT_LT(p[1], 80) << "outside the box";
    // The middle of the picture: the video as it was.
    p = f.Pixel(mid, w / 2, h / 2);
    EXPECT_LT(p[0], 70);
    EXPECT_LT(p[1], 70);
    EXPECT_GT(p[2], 90);
}

}  // namespace batch_files
