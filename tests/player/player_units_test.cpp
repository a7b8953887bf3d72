// The player's arithmetic and bookkeeping on their own: channel rules, target delay, picture
// fitting and the bars around it, seek targets, the event ring, subtitle colours and blending,
// software rasterisers, and converting pictures into a window's surface.
#include "src/player/PlayerInternal.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

TEST(PlayerUnits, DeviceChannelCount) {
    const struct {
        int in, out;
    } rows[] = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 6}, {7, 6}, {8, 6}, {0, 0}};
    for (const auto& r : rows)
        EXPECT_EQ(DeviceChannelCount(r.in), r.out) << "channels " << r.in;
}

TEST(PlayerUnits, TargetDelayFollowsTheMasterClock) {
    // diff = video clock - master clock, last frame duration 40 ms.
    const struct {
        bool audio;
        double diff, delay;
    } rows[] = {
        {true, -0.050, 0.0},    // 50 ms behind: next picture at once
        {true, -0.020, 0.040},  // 20 ms behind: inside the threshold, normal delay
        {true, 0.050, 0.080},   // 50 ms ahead: twice the delay
        {true, 0.040, 0.080},   // at the threshold
        {true, -0.040, 0.0},   {true, 11.0, 0.040},  // beyond the no-sync threshold: untouched
        {false, -0.5, 0.040},  // without audio the picture keeps its own duration
    };
    for (const auto& r : rows)
        EXPECT_DOUBLE_EQ(TargetDelay(0.040, r.audio, r.diff), r.delay)
            << "audio " << r.audio << " diff " << r.diff;
    // A short frame duration uses the 10 ms sync threshold.
    EXPECT_DOUBLE_EQ(TargetDelay(0.005, true, -0.011), 0.0);
    EXPECT_DOUBLE_EQ(TargetDelay(0.005, true, -0.009), 0.005);
}

TEST(PlayerUnits, PictureFitting) {
    const struct {
        float aspect_ratio;
        int sw, sh, w, h;
        AVRational sar;
        TFitRect r;
    } rows[] = {
        {0.0f, 1000, 600, 320, 160, {1, 1}, {0, 50, 1000, 500}},
        {0.0f, 1000, 600, 320, 160, {0, 1}, {0, 50, 1000, 500}},  // no sample aspect: square
        {2.0f, 800, 600, 640, 480, {1, 1}, {0, 100, 800, 400}},
        {-1.0f, 800, 600, 320, 160, {1, 1}, {0, 0, 800, 600}},
        {0.0f, 1278, 718, 1278, 718, {1, 1}, {0, 0, 1278, 718}},
        {0.0f, 640, 480, 320, 240, {4, 3}, {0, 60, 640, 360}},   // 4:3 pixels
        {0.0f, 600, 600, 200, 400, {1, 1}, {150, 0, 300, 600}},  // tall: pillar box
    };
    for (const auto& r : rows) {
        const float a = DisplayAspect(r.aspect_ratio, r.sw, r.sh, r.w, r.h, r.sar);
        const TFitRect got = FitPicture(r.sw, r.sh, a);
        EXPECT_EQ(got.x, r.r.x) << r.aspect_ratio << " " << r.sw << "x" << r.sh;
        EXPECT_EQ(got.y, r.r.y) << r.aspect_ratio << " " << r.sw << "x" << r.sh;
        EXPECT_EQ(got.w, r.r.w) << r.aspect_ratio << " " << r.sw << "x" << r.sh;
        EXPECT_EQ(got.h, r.r.h) << r.aspect_ratio << " " << r.sw << "x" << r.sh;
    }
}

TEST(PlayerUnits, BarsAroundThePicture) {
    // Bars and picture together cover the surface exactly once.
    const struct {
        int sw, sh;
        SDL_Rect pic;
        int bars;
    } rows[] = {
        {1000, 600, {0, 50, 1000, 500}, 2},   // letter box
        {600, 600, {150, 0, 300, 600}, 2},    // pillar box
        {800, 600, {0, 0, 800, 600}, 0},      // fills the surface
        {800, 600, {10, 20, 100, 100}, 4},    // moved by the offsets
        {800, 600, {-50, -40, 900, 700}, 0},  // larger than the surface
        {800, 600, {700, 500, 200, 200}, 2},  // partly off at the right and bottom
        {800, 600, {900, 0, 100, 100}, 1},    // off the surface: all bar
    };
    for (const auto& r : rows) {
        SDL_Rect bars[4];
        const int n = BarsAround(r.sw, r.sh, r.pic, bars);
        EXPECT_EQ(n, r.bars) << r.pic.x << "," << r.pic.y;
        std::vector<int> covered(size_t(r.sw * r.sh), 0);
        auto paint = [&](const SDL_Rect& b) {
            for (int y = std::max(b.y, 0); y < std::min(b.y + b.h, r.sh); ++y)
                for (int x = std::max(b.x, 0); x < std::min(b.x + b.w, r.sw); ++x)
                    ++covered[size_t(y * r.sw + x)];
        };
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(bars[i].x >= 0 && bars[i].y >= 0 && bars[i].x + bars[i].w <= r.sw &&
                        bars[i].y + bars[i].h <= r.sh);
            paint(bars[i]);
        }
        paint(r.pic);
        EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), r.sw * r.sh)
            << r.pic.x << "," << r.pic.y;
    }
}

TEST(PlayerUnits, SeekTarget) {
    const struct {
        int64_t pos;
        int flags;
        int64_t duration, start;
        double frame;
        int64_t target;
    } rows[] = {
        {0, 0, 10000000, 1400000, 0.040, 1380000},            // half a frame before the start
        {0, 0, 10000000, 0, 0.040, 0},                        // start 0: exactly 0
        {2000000, 0, 10000000, 1400000, 0.040, 3400000},      // other positions: start added
        {20000000, 0, 10000000, 0, 0.040, 10000000},          // beyond the duration: the duration
        {20000000, 0, -1, 0, 0.040, 20000000},                // unknown duration: as asked
        {5000, AVSEEK_FLAG_BYTE, 100, 1400000, 0.040, 5000},  // byte positions untouched
    };
    for (const auto& r : rows)
        EXPECT_EQ(SeekTarget(r.pos, r.flags, r.duration, r.start, r.frame), r.target)
            << "pos " << r.pos << " start " << r.start;
}

TEST(PlayerUnits, SecondSeekRequestIsDropped) {
    TPlayerPrivate p(nullptr);
    TVideoState is;
    is.player = &p;
    is.paused = 1;
    p.RequestSeek(&is, 1000000, 0, 1);
    p.RequestSeek(&is, 5000000, AVSEEK_FLAG_BACKWARD, 2);
    EXPECT_TRUE(is.seek_req);
    EXPECT_EQ(is.seek_pos, 1000000);
    EXPECT_EQ(is.seek_flags, 0);
    EXPECT_EQ(is.seek_serial, 1u);
    // The first is outstanding: the decoders go on while paused until its picture is there.
    EXPECT_TRUE(is.SeekOutstanding());
    // The dropped one is finished at once: a Seek waiting for it returns.
    EXPECT_EQ(p.seek_serial_finished, 2u);
    TPlayerPrivate::RaiseFinished(is.seek_serial_settled, 1);
    EXPECT_FALSE(is.SeekOutstanding());
}

namespace {

std::vector<TPlayerEvent> Drain(TEventRing& ring) {
    std::vector<TPlayerEvent> out;
    TPlayerEvent e;
    while (ring.Take(e))
        out.push_back(e);
    return out;
}

}  // namespace

TEST(PlayerUnits, EventRingCollapsesAndDrops) {
    TEventRing ring;
    EXPECT_EQ(ring.WaitNotEmpty(0), wrTimeout);
    // Positions collapse into the latest; a state between them keeps its place.
    ring.Post({ekPosition, psPlay, 1});
    ring.Post({ekPosition, psPlay, 2});
    ring.Post({ekState, psPause, 0});
    ring.Post({ekPosition, psPlay, 3});
    ring.Post({ekPosition, psPlay, 4});
    EXPECT_EQ(ring.WaitNotEmpty(0), wrSignaled);
    auto got = Drain(ring);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, ekPosition);
    EXPECT_EQ(got[0].time, 2);
    EXPECT_EQ(got[1].kind, ekState);
    EXPECT_EQ(got[1].state, psPause);
    EXPECT_EQ(got[2].time, 4);
    EXPECT_EQ(ring.WaitNotEmpty(0), wrTimeout);

    // Twelve alternating entries: nine stay, the three oldest are dropped.
    for (int i = 0; i < 12; ++i)
        ring.Post(i % 2 ? TPlayerEvent{ekState, psResume, i} : TPlayerEvent{ekPosition, psPlay, i});
    got = Drain(ring);
    ASSERT_EQ(got.size(), 9u);
    for (size_t k = 0; k < got.size(); ++k)
        EXPECT_EQ(got[k].time, int64_t(k + 3)) << "entry " << k;

    // Consecutive states collapse too; Clear empties.
    ring.Post({ekState, psPause, 0});
    ring.Post({ekState, psStop, 0});
    got = Drain(ring);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state, psStop);
    ring.Post({ekQuit, psStop, 0});
    ring.Clear();
    EXPECT_TRUE(Drain(ring).empty());
}

TEST(PlayerUnits, SubtitleColoursAndBlending) {
    // Studio range: white 235/128/128, black 16/128/128, alpha kept.
    EXPECT_EQ(RgbaToYuva(0xFFFFFFFFu), 0xFFEB8080u);
    EXPECT_EQ(RgbaToYuva(0x80000000u), 0x80108080u);
    const uint32_t red = RgbaToYuva(0xFFFF0000u);
    EXPECT_EQ((red >> 16) & 0xFF, 81u);
    EXPECT_EQ((red >> 8) & 0xFF, 90u);
    EXPECT_EQ(red & 0xFF, 240u);

    EXPECT_EQ(SubtitleBlend(255, 10, 200, 0), 200);
    EXPECT_EQ(SubtitleBlend(0, 10, 200, 0), 10);
    EXPECT_EQ(SubtitleBlend(255, 10, 4 * 200, 2), 200);

    // A 3 x 3 opaque white rectangle at (1, 1) on a 4 x 4 black picture.
    AVFrame frame{};
    uint8_t y[16], u[4], v[4];
    std::fill(std::begin(y), std::end(y), 16);
    std::fill(std::begin(u), std::end(u), 128);
    std::fill(std::begin(v), std::end(v), 128);
    frame.data[0] = y;
    frame.data[1] = u;
    frame.data[2] = v;
    frame.linesize[0] = 4;
    frame.linesize[1] = frame.linesize[2] = 2;
    uint8_t indices[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint32_t palette[2] = {0, RgbaToYuva(0xFF0000FFu)};  // opaque blue
    AVSubtitleRect rect{};
    rect.x = rect.y = 1;
    rect.w = rect.h = 3;
    rect.data[0] = indices;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    rect.linesize[0] = 3;
    rect.nb_colors = 2;
    BlendSubtitleRect(&frame, &rect, 4, 4);
    const int by = int((palette[1] >> 16) & 0xFF), bu = int((palette[1] >> 8) & 0xFF);
    EXPECT_EQ(y[0], 16);
    EXPECT_EQ(y[5], by);
    EXPECT_EQ(y[15], by);
    // Chroma (1,1) is covered by a full 2 x 2 block; (0,0) by one pixel; (1,0) by two.
    EXPECT_EQ(u[3], bu);
    EXPECT_EQ(u[0], bu);
    EXPECT_EQ(u[1], bu);
}

TEST(PlayerUnits, SoftwareRasterisersAreKnownByTheirNames) {
    for (const char* cpu : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Mesa X11 swrast",
                            "Software Rasterizer", "SWR (LLVM 12.0.0, 256 bits)"})
        EXPECT_TRUE(IsSoftwareRasteriser(cpu)) << cpu;
    for (const char* gpu : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)",
                            "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)",
                            "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", ""})
        EXPECT_FALSE(IsSoftwareRasteriser(gpu)) << gpu;
    EXPECT_FALSE(IsSoftwareRasteriser(nullptr));
}

namespace {

// `size` bytes whose end touches a page that cannot be touched: a write past them ends the
// test program.
class TGuardedBuffer {
public:
    explicit TGuardedBuffer(size_t size) : size_(size) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        total_ = (size + page - 1) / page * page + page;
        void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        base_ = static_cast<uint8_t*>(m);
        mprotect(base_ + total_ - page, page, PROT_NONE);
        data_ = base_ + total_ - page - size;
    }
    ~TGuardedBuffer() {
        if (base_) munmap(base_, total_);
    }
    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    size_t size_, total_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

}  // namespace

// The scaler's vector code writes whole blocks of pixels: a picture whose rows are not made of
// whole blocks, drawn where the surface ends (its last row is the surface's last bytes), must
// not be written past the surface. Every pixel of the rectangle gets the picture's colour.
TEST(PlayerUnits, PicturesGoIntoAWindowSurfaceWithoutWritingPastIt) {
    ASSERT_TRUE(FFLoader().Load(LibSetAll)) << FFLoader().LastErrorMessage();
    const struct {
        int w, h;  // the picture (even sizes, as the player's pictures are)
        int sw, sh;
        TFitRect r;
    } rows[] = {
        {2, 2, 2, 2, {0, 0, 2, 2}},  // a 1 x 1 video is shown at 2 x 2
        {2, 6, 2, 6, {0, 0, 2, 6}},
        {6, 4, 6, 4, {0, 0, 6, 4}},
        {18, 10, 18, 10, {0, 0, 18, 10}},
        {24, 10, 24, 10, {0, 0, 24, 10}},
        {34, 20, 34, 20, {0, 0, 34, 20}},
        {202, 98, 202, 98, {0, 0, 202, 98}},
        {300, 90, 300, 90, {0, 0, 300, 90}},
        {1278, 718, 1278, 718, {0, 0, 1278, 718}},
        {320, 240, 320, 240, {0, 0, 320, 240}},   // whole blocks: straight into the surface
        {160, 120, 400, 300, {0, 0, 400, 300}},   // scaled up, whole blocks
        {200, 100, 203, 151, {0, 25, 202, 101}},  // scaled, not whole blocks, at the end
        {320, 160, 330, 200, {5, 0, 325, 200}},   // at the right edge
        {2, 2, 64, 64, {31, 62, 2, 2}},           // a tiny picture in the last rows
    };
    const struct {
        int fmt, bpp;
    } formats[] = {{AV_PIX_FMT_0RGB32, 4}, {AV_PIX_FMT_0BGR32, 4}, {AV_PIX_FMT_RGB24, 3}};
    for (const auto& f : formats) {
        for (const auto& r : rows) {
            SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " into " << r.sw << "x" << r.sh
                                            << " at " << r.r.x << "," << r.r.y << " (" << r.r.w
                                            << "x" << r.r.h << "), " << f.bpp * 8 << " bits");
            TFramePtr frame(ff::av_frame_alloc());
            ASSERT_TRUE(frame);
            frame->width = r.w;
            frame->height = r.h;
            frame->format = AV_PIX_FMT_YUV420P;
            ASSERT_GE(ff::av_frame_get_buffer(frame.get(), 0), 0);
            // Full-range grey: 200 in every colour channel.
            frame->color_range = AVCOL_RANGE_JPEG;
            std::memset(frame->data[0], 200, size_t(frame->linesize[0]) * size_t(r.h));
            std::memset(frame->data[1], 128, size_t(frame->linesize[1]) * size_t(r.h / 2));
            std::memset(frame->data[2], 128, size_t(frame->linesize[2]) * size_t(r.h / 2));
            // SDL's surfaces have rows of whole 4-byte words.
            const int pitch = (r.sw * f.bpp + 3) & ~3;
            TGuardedBuffer surface(size_t(pitch) * size_t(r.sh));
            ASSERT_NE(surface.Data(), nullptr);
            std::memset(surface.Data(), 7, surface.Size());
            TSurfaceScaler scaler;
            ASSERT_TRUE(ScaleIntoSurface(scaler, frame.get(), r.w, r.h, surface.Data(), pitch,
                                         f.bpp, f.fmt, r.r));
            int wrong = 0;
            for (int y = r.r.y; y < r.r.y + r.r.h; ++y)
                for (int x = r.r.x; x < r.r.x + r.r.w; ++x) {
                    const uint8_t* px =
                        surface.Data() + size_t(y) * size_t(pitch) + size_t(x) * size_t(f.bpp);
                    // The colour is in the first three bytes of each (little-endian) pixel.
                    for (int c = 0; c < 3; ++c)
                        if (std::abs(int(px[c]) - 200) > 2) ++wrong;
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}
