// Pictures, sound output and hooks: the display surface (an SDL window with a renderer and a
// texture, or the window's own surface), aspect fitting, subtitle blending, the waveform, the
// picture queue's filling with the host's hooks, and the SDL audio callback with volume and
// mute.
#include "src/player/PlayerInternal.h"

#include "src/core/FFLog.h"
#include "platform/MainThread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>

// ---- arithmetic ----

int DeviceChannelCount(int channels) {
    // Steps the count down until it is 1, 2, 4 or 6 channels: 8 becomes 6 (via 7), 5 becomes 4 and
    // 3 becomes 2. Zero or a negative count is returned unchanged.
    while (channels > 0 && (channels == 3 || channels == 5 || channels > 6))
        --channels;
    return channels;
}

// A positive aspect_ratio wins as given. A negative one stretches the picture to the surface's
// proportions when both sides are known. Otherwise the picture's width times its sample aspect,
// over its height, is used. Example: 720x576 with a sample aspect of 16/15 gives 768 / 576 =
// 1.333.
float DisplayAspect(float aspect_ratio, int surface_w, int surface_h, int width, int height,
                    AVRational sar) {
    if (aspect_ratio > 0) return aspect_ratio;
    if (aspect_ratio < 0 && surface_w != 0 && surface_h != 0)
        return float(surface_w) / float(surface_h);
    float s = (sar.num > 0 && sar.den > 0) ? float(sar.num) / float(sar.den) : 1.0f;
    if (s <= 0) s = 1.0f;
    // Guards the division below; a picture without a height counts as square.
    if (height <= 0) return 1.0f;
    return float(width) * s / float(height);
}

// Fills the surface's height first and derives the width from the aspect. Only when that is too
// wide does it fill the width and derive the height. Both are rounded down to even values, then
// centred and moved by the offsets. Example: an 800x600 surface with aspect 16/9 gives a width of
// 1066, which is over 800, so the result is 800x450 at y = 75.
TFitRect FitPicture(int surface_w, int surface_h, float aspect, int left_offset, int top_offset) {
    // The aspect is a single-precision value: a product a hair below a whole number (1278 x
    // 718 pictures give 1277.99998) counts as that number, so a picture that fits exactly fills.
    constexpr double Slack = 1e-3;
    TFitRect r;
    r.h = surface_h;
    // Clearing the low bit rounds down to an even count of pixels, which 4:2:0 chroma needs.
    r.w = int(std::floor(double(r.h) * aspect + Slack)) & ~1;
    if (r.w > surface_w) {
        r.w = surface_w;
        r.h = int(std::floor(double(r.w) / aspect + Slack)) & ~1;
    }
    // The offsets are added after centring, so the rectangle can reach past the surface; callers
    // clip or check for this.
    r.x = (surface_w - r.w) / 2 + left_offset;
    r.y = (surface_h - r.h) / 2 + top_offset;
    // A zero or negative size is raised to one pixel so no caller gets an empty rectangle.
    r.w = std::max(r.w, 1);
    r.h = std::max(r.h, 1);
    return r;
}

// Writes up to four rectangles covering what r leaves uncovered and returns their count. The top
// and bottom strips span the full width, and the side strips only the picture's rows, so no two
// overlap. Example: a 1280x720 surface and r = {160, 0, 960, 720} give two strips, {0, 0, 160,
// 720} and {1120, 0, 160, 720}.
int BarsAround(int surface_w, int surface_h, const SDL_Rect& r, SDL_Rect bars[4]) {
    // The picture is clipped to the surface first, so a picture moved partly off the surface still
    // leaves correct bars.
    const int x0 = std::clamp(r.x, 0, surface_w), x1 = std::clamp(r.x + r.w, 0, surface_w);
    const int y0 = std::clamp(r.y, 0, surface_h), y1 = std::clamp(r.y + r.h, 0, surface_h);
    int n = 0;
    auto add = [&](int x, int y, int w, int h) {
        if (w > 0 && h > 0) bars[n++] = SDL_Rect{x, y, w, h};
    };
    if (x0 >= x1 || y0 >= y1) {  // the picture is off the surface: all of it is bar
        add(0, 0, surface_w, surface_h);
        return n;
    }
    add(0, 0, surface_w, y0);
    add(0, y1, surface_w, surface_h - y1);
    add(0, y0, x0, y1 - y0);
    add(x1, y0, surface_w - x1, y1 - y0);
    return n;
}

// Returns an FFmpeg packed format for the SDL surface format, or -1 for any other format.
// ChooseDisplayPath treats -1 as a surface it cannot draw into.
int PackedRgbFormat(uint32_t sdl_format) {
    // SDL names packed formats by the bits of a native-endian word, FFmpeg its 32-bit ones by
    // the bytes in memory (the *32 aliases follow the word); 24-bit formats are bytes in both.
    switch (sdl_format) {
    case SDL_PIXELFORMAT_RGB888:
        return AV_PIX_FMT_0RGB32;
    case SDL_PIXELFORMAT_BGR888:
        return AV_PIX_FMT_0BGR32;
    case SDL_PIXELFORMAT_ARGB8888:
        return AV_PIX_FMT_RGB32;
    case SDL_PIXELFORMAT_ABGR8888:
        return AV_PIX_FMT_BGR32;
    case SDL_PIXELFORMAT_RGB24:
        return AV_PIX_FMT_RGB24;
    case SDL_PIXELFORMAT_BGR24:
        return AV_PIX_FMT_BGR24;
    default:
        return -1;
    }
}

namespace {

// Fixed point with 10 fractional bits: Fix rounds x times 1024 to the nearest integer, so Fix(0.5)
// is 512.
constexpr int Scale = 10;
constexpr int Fix(double x) {
    return int(x * (1 << Scale) + 0.5);
}

}  // namespace

uint32_t RgbaToYuva(uint32_t argb) {
    const int a = int(argb >> 24), r = int((argb >> 16) & 0xFF), g = int((argb >> 8) & 0xFF),
              b = int(argb & 0xFF);
    // Adding 512 rounds to nearest before the shift, and 16 << Scale adds the luma offset in the
    // same fixed point.
    const int y = (Fix(0.29900 * 219.0 / 255.0) * r + Fix(0.58700 * 219.0 / 255.0) * g +
                   Fix(0.11400 * 219.0 / 255.0) * b + (1 << (Scale - 1)) + (16 << Scale)) >>
                  Scale;
    // U and V sums can be negative; the shift floors them before 128 is added. For grey input the
    // weights cancel (-152 - 298 + 450 = 0), giving 128.
    const int u = ((-Fix(0.16874 * 224.0 / 255.0) * r - Fix(0.33126 * 224.0 / 255.0) * g +
                    Fix(0.50000 * 224.0 / 255.0) * b + (1 << (Scale - 1)) - 1) >>
                   Scale) +
                  128;
    const int v = ((Fix(0.50000 * 224.0 / 255.0) * r - Fix(0.41869 * 224.0 / 255.0) * g -
                    Fix(0.08131 * 224.0 / 255.0) * b + (1 << (Scale - 1)) - 1) >>
                   Scale) +
                  128;
    return uint32_t(a) << 24 | uint32_t(y & 0xFF) << 16 | uint32_t(u & 0xFF) << 8 |
           uint32_t(v & 0xFF);
}

// Draws a palettised subtitle rectangle into a planar 4:2:0 picture, clipped to width x height.
// Palette entries are read as alpha, Y, U, V from the top byte down. Luma is blended per pixel.
// Chroma is blended per 2x2 block from the covered pixels only; because the clip is a rectangle, a
// block holds 1, 2 or 4 of them.
void BlendSubtitleRect(AVFrame* dst, const AVSubtitleRect* rect, int width, int height) {
    const int x0 = std::clamp(rect->x, 0, width), y0 = std::clamp(rect->y, 0, height);
    const int x1 = std::clamp(rect->x + rect->w, 0, width);
    const int y1 = std::clamp(rect->y + rect->h, 0, height);
    // Nothing is drawn when the clipped area is empty or the bitmap or its palette is absent.
    if (x0 >= x1 || y0 >= y1 || !rect->data[0] || !rect->data[1]) return;
    const auto* pal = reinterpret_cast<const uint32_t*>(rect->data[1]);
    auto color = [&](int x, int y) {
        // x and y are picture coordinates inside the clip, so the offsets into the subtitle's
        // bitmap are never negative.
        return pal[rect->data[0][(y - rect->y) * rect->linesize[0] + (x - rect->x)]];
    };
    for (int y = y0; y < y1; ++y) {
        uint8_t* row = dst->data[0] + y * dst->linesize[0];
        for (int x = x0; x < x1; ++x) {
            const uint32_t c = color(x, y);
            row[x] = uint8_t(SubtitleBlend(int(c >> 24), row[x], int((c >> 16) & 0xFF), 0));
        }
    }
    // The range covers every chroma row and column the clip touches. Example: rows 3 to 5 (y0 = 3,
    // y1 = 6) give chroma rows 1 and 2, the first partly covered.
    for (int cy = y0 >> 1; cy <= (y1 - 1) >> 1; ++cy) {
        for (int cx = x0 >> 1; cx <= (x1 - 1) >> 1; ++cx) {
            int n = 0, sa = 0, su = 0, sv = 0;
            for (int y = 2 * cy; y < 2 * cy + 2; ++y)
                for (int x = 2 * cx; x < 2 * cx + 2; ++x) {
                    if (x < x0 || x >= x1 || y < y0 || y >= y1) continue;
                    const uint32_t c = color(x, y);
                    ++n;
                    sa += int(c >> 24);
                    su += int((c >> 8) & 0xFF);
                    sv += int(c & 0xFF);
                }
            // The shift tells SubtitleBlend how many pixels su and sv sum: 4 pixels give 2, 2 give
            // 1, and 1 gives 0. Alpha is averaged here with the same shift.
            const int s = n == 4 ? 2 : n == 2 ? 1 : 0;
            const int a = sa >> s;
            uint8_t* pu = dst->data[1] + cy * dst->linesize[1] + cx;
            uint8_t* pv = dst->data[2] + cy * dst->linesize[2] + cx;
            *pu = uint8_t(SubtitleBlend(a, *pu, su, s));
            *pv = uint8_t(SubtitleBlend(a, *pv, sv, s));
        }
    }
}

// Lowercases the renderer string, then looks for any of the names as a substring, so "LLVMPIPE"
// also matches. Null gives false.
bool IsSoftwareRasteriser(const char* gl_renderer) {
    if (!gl_renderer) return false;
    std::string name(gl_renderer);
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* cpu : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swr"})
        if (name.find(cpu) != std::string::npos) return true;
    return false;
}

// ---- converting pictures into a packed-RGB surface ----

namespace {

// Rounds a width up to whole scaler blocks; for a block of 8 pixels, 100 becomes 104.
int WholeBlocks(int w) {
    return (w + ScalerBlockPixels - 1) / ScalerBlockPixels * ScalerBlockPixels;
}

}  // namespace

// Sizes a buffer for h rows of w pixels. Each row holds whole scaler blocks, rounded up to 64
// bytes, and a tail of ScalerBlockPixels * 4 bytes follows the last row. The line size is updated
// on every call. The allocation is only replaced when it is too small, so it never shrinks. On
// failure the size becomes 0 and false is returned.
bool TScalerBuffer::Reserve(int w, int h, int bytes_per_pixel) {
    if (w <= 0 || h <= 0) return false;
    const int line = (WholeBlocks(w) * bytes_per_pixel + 63) & ~63;
    const size_t size = size_t(line) * size_t(h) + size_t(ScalerBlockPixels * 4);
    line_ = line;
    if (data_ && size <= size_) return true;
    // std::aligned_alloc needs a size that is a multiple of the alignment, hence the rounding to
    // 64.
    data_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, (size + 63) & ~size_t(63))));
    size_ = data_ ? size : 0;
    return data_ != nullptr;
}

// In place only when the picture starts at a non-negative column and its block-rounded rows end
// within the pitch. Example: a pitch of 5120 bytes, bpp 4, x = 160 and width 960 with blocks of 8
// need (160 + 960) * 4 = 4480 bytes, so this is true. The 64-bit product keeps wide surfaces from
// overflowing.
bool ScalerFitsInPlace(int pitch, int bytes_per_pixel, const TFitRect& r) {
    return r.x >= 0 && int64_t(r.x + WholeBlocks(r.w)) * bytes_per_pixel <= pitch;
}

// Scales a planar 4:2:0 picture of w x h into the rectangle r of a packed-RGB surface, directly or
// through the scratch buffer. The caller must pass a picture in that layout. Returns false when no
// scaler context is available or the scratch buffer cannot be allocated.
bool ScaleIntoSurface(TSurfaceScaler& scaler, const AVFrame* frame, int w, int h, uint8_t* pixels,
                      int pitch, int bytes_per_pixel, int pix_fmt, const TFitRect& r) {
    // The old context is handed over and sws_getCachedContext either returns it for the same
    // parameters or frees it and makes a new one, whose ownership returns to scaler.context.
    scaler.context.reset(
        ff::sws_getCachedContext(scaler.context.release(), w, h, AV_PIX_FMT_YUV420P, r.w, r.h,
                                 AVPixelFormat(pix_fmt), SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler.context) return false;
    int space = frame->colorspace;
    // An unspecified or RGB matrix is chosen by height: pictures taller than 576 rows use BT.709,
    // others SMPTE 170M. Example: 720 rows gives BT.709.
    if (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RGB)
        space = h > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    // Only JPEG range counts as full; unspecified range is taken as limited.
    const int full_range = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    // The colour details are set again only when the context or the source matrix or range
    // changed. The output always uses BT.709 coefficients in full range with neutral brightness,
    // contrast and saturation.
    if (scaler.configured != scaler.context.get() || scaler.space != space ||
        scaler.full_range != full_range) {
        ff::sws_setColorspaceDetails(scaler.context.get(), ff::sws_getCoefficients(space),
                                     full_range, ff::sws_getCoefficients(AVCOL_SPC_BT709), 1, 0,
                                     1 << 16, 1 << 16);
        scaler.configured = scaler.context.get();
        scaler.space = space;
        scaler.full_range = full_range;
    }
    // Address of the rectangle's top-left pixel in the surface; r.y and r.x must not be negative
    // here.
    uint8_t* target = pixels + ptrdiff_t(r.y) * pitch + ptrdiff_t(r.x) * bytes_per_pixel;
    if (ScalerFitsInPlace(pitch, bytes_per_pixel, r)) {
        uint8_t* dst[4] = {target, nullptr, nullptr, nullptr};
        const int stride[4] = {pitch, 0, 0, 0};
        ff::sws_scale(scaler.context.get(), frame->data, frame->linesize, 0, h, dst, stride);
        return true;
    }
    // The rows' blocks would reach past the surface: the scaler writes into a buffer of ours,
    // and the rows are copied.
    if (!scaler.scratch.Reserve(r.w, r.h, bytes_per_pixel)) return false;
    uint8_t* dst[4] = {scaler.scratch.Data(), nullptr, nullptr, nullptr};
    const int stride[4] = {scaler.scratch.LineSize(), 0, 0, 0};
    ff::sws_scale(scaler.context.get(), frame->data, frame->linesize, 0, h, dst, stride);
    // Only r.w pixels of each row are copied, so the block padding the scaler wrote into the
    // scratch buffer never reaches the surface.
    const size_t row = size_t(r.w) * size_t(bytes_per_pixel);
    for (int y = 0; y < r.h; ++y)
        std::memcpy(target + ptrdiff_t(y) * pitch,
                    scaler.scratch.Data() + ptrdiff_t(y) * scaler.scratch.LineSize(), row);
    return true;
}

// ---- display surface and pictures (play thread) ----

int TPlayerPrivate::OpenDisplay(TVideoState* is, bool force) {
    // The size comes from the host's ScreenWidth/ScreenHeight, else the last shown picture, else
    // 640x480.
    if (!video_started) return -1;
    const auto& s = sdl();
    int w, h;
    if (owner->ScreenWidth > 0) {
        w = owner->ScreenWidth;
        h = owner->ScreenHeight;
    } else if (shown_w > 0) {
        w = shown_w;
        h = shown_h;
    } else {
        w = 640;
        h = 480;
    }
    // Nothing changes while a drawing path exists, the size is unchanged and the caller does not
    // force it.
    if ((renderer || draw_on_surface) && is->width == w && is->height == h && !force) return 0;
    // A window of our own is created resizable and resized later; a window given by the host is
    // never resized here.
    if (!window) {
        window = s.SDL_CreateWindow("FFPlayer", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w,
                                    h, SDL_WINDOW_RESIZABLE);
    } else if (!window_from_host) {
        s.SDL_SetWindowSize(window, w, h);
    }
    // The drawing path is chosen once, on the first open after startup or shutdown.
    if (window && !renderer && !draw_on_surface) ChooseDisplayPath();
    if (!window || (!renderer && !draw_on_surface)) {
        Log(llError, "SDL: could not set video mode.");
        return -1;
    }
    if (!window_from_host) s.SDL_SetWindowTitle(window, "FFPlayer");
    // For a host window its real size replaces the requested one.
    if (window_from_host) s.SDL_GetWindowSize(window, &w, &h);
    // The size is kept both in the video state, where fitting and the waveform read it, and in
    // surface_w/surface_h.
    is->width = w;
    is->height = h;
    surface_w = w;
    surface_h = h;
    return 0;
}

void TPlayerPrivate::ChooseDisplayPath() {
    const auto& s = sdl();
    // Pictures go into textures where a graphics processor draws them. Where the processor
    // would do that work anyway (SDL's software renderer, or OpenGL on a software rasteriser
    // such as Mesa's llvmpipe), they are converted and scaled straight into the window's
    // surface instead: one pass, no texture upload, no 3D pipeline. A renderer the user names
    // (SDL_RENDER_DRIVER) is kept.
    const char* chosen = s.SDL_GetHint(SDL_HINT_RENDER_DRIVER);
    const bool named = chosen && *chosen;
    // Index -1 lets SDL take the first driver that works, or the one named by the hint.
    renderer = s.SDL_CreateRenderer(window, -1, 0);
    SDL_RendererInfo info{};
    std::string name = "none";
    bool on_processor = false;
    if (renderer && s.SDL_GetRendererInfo(renderer, &info) == 0) {
        name = info.name ? info.name : "?";
        if (info.flags & SDL_RENDERER_SOFTWARE) {
            on_processor = true;
        } else if (name.rfind("opengl", 0) == 0) {
            // The renderer's context is current on this thread.
            using TGetString = const unsigned char* (*)(unsigned);
            auto get_string = reinterpret_cast<TGetString>(s.SDL_GL_GetProcAddress("glGetString"));
            const auto* gl = get_string ? get_string(0x1F01 /* GL_RENDERER */) : nullptr;
            if (gl) name += std::string(", ") + reinterpret_cast<const char*>(gl);
            on_processor = IsSoftwareRasteriser(reinterpret_cast<const char*>(gl));
        }
    }
    std::string path = "textures (" + name + ")";
    // A renderer the user named is kept even when it runs on the processor.
    if (on_processor && !named) {
        s.SDL_DestroyRenderer(renderer);
        renderer = nullptr;
        // The window's own surface (on X11 a shared-memory image), not one SDL would stream
        // through a 3D renderer again.
        s.SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        const SDL_Surface* surface = s.SDL_GetWindowSurface(window);
        // The surface path needs a format FFmpeg can write; otherwise the destroyed renderer is
        // created again and textures are used.
        rgb_pix_fmt = surface ? PackedRgbFormat(surface->format->format) : -1;
        if (rgb_pix_fmt >= 0) {
            draw_on_surface = true;
            path = "window surface (instead of " + name + ")";
        } else {
            renderer = s.SDL_CreateRenderer(window, -1, 0);
        }
    }
    {
        // display_path is written under rect_mutex, the lock display_rect is also written under.
        TLockGuard lock(rect_mutex);
        display_path = path;
    }
    Log(llDebug, "pictures drawn into " + path);
}

void TPlayerPrivate::TakeShownPicture(const TPicture& vp) {
    // Keeps a reference to the queued picture's buffers so it can be drawn again after the queue
    // entry is reused.
    if (!vp.frame) return;
    if (!shown_frame) shown_frame.reset(ff::av_frame_alloc());
    if (!shown_frame) return;
    // After the unref a failed av_frame_ref leaves shown_frame without buffers, and DisplayPicture
    // then draws nothing.
    ff::av_frame_unref(shown_frame.get());
    if (ff::av_frame_ref(shown_frame.get(), vp.frame.get()) < 0) return;
    shown_w = vp.width;
    shown_h = vp.height;
    shown_pts = vp.pts;
    shown_sar = vp.frame->sample_aspect_ratio;
    // The number changes with each picture taken; the blended copy and the texture compare against
    // it to tell a new picture from a redraw.
    ++shown_number;
}

const AVFrame* TPlayerPrivate::ShownWithSubtitle(TVideoState* is, uint64_t& subtitle) {
    // subtitle receives the number of the subtitle drawn, or 0 when there is none.
    subtitle = 0;
    const AVSubtitle* sub = nullptr;
    if (is->subtitle_st) {
        TLockGuard lock(is->subpq_mutex);
        if (is->subpq_size > 0) {
            // The entry at the read index stays until this thread frees it.
            const TSubtitleEntry& sp = is->subpq[is->subpq_rindex];
            // The subtitle shows once the picture's time reaches its time plus start_display_time,
            // in milliseconds. Example: pts 10.0 and 500 ms show it from 10.5 s.
            if (shown_pts >= sp.pts + double(sp.sub->get()->start_display_time) / 1000) {
                sub = sp.sub->get();
                subtitle = sp.number;
            }
        }
    }
    if (!sub) return shown_frame.get();
    // The same picture with the same subtitle reuses the copy blended before.
    if (blended && blended_number == shown_number && blended_subtitle == subtitle)
        return blended.get();
    // Blended into a copy: the shown picture stays as decoded, so drawing it again blends the
    // subtitle once, not once more.
    const AVFrame* src = shown_frame.get();
    if (!blended) blended.reset(ff::av_frame_alloc());
    if (!blended) return src;
    // The copy's buffer is allocated again only when size or format changed, or when it has none
    // yet.
    if (blended->width != src->width || blended->height != src->height ||
        blended->format != src->format || !blended->buf[0]) {
        ff::av_frame_unref(blended.get());
        blended->width = src->width;
        blended->height = src->height;
        blended->format = src->format;
        if (ff::av_frame_get_buffer(blended.get(), 0) < 0) return src;
    }
    // On any allocation or copy failure the picture is shown without its subtitle.
    if (ff::av_frame_copy(blended.get(), src) < 0 ||
        ff::av_frame_copy_props(blended.get(), src) < 0)
        return src;
    for (unsigned i = 0; i < sub->num_rects; ++i)
        BlendSubtitleRect(blended.get(), sub->rects[i], shown_w, shown_h);
    blended_number = shown_number;
    blended_subtitle = subtitle;
    return blended.get();
}

void TPlayerPrivate::Display(TVideoState* is) {
    if (!video_started) return;
    // The display is opened on the first call that needs it; when opening fails nothing is drawn.
    if (!renderer && !draw_on_surface && OpenDisplay(is, false) < 0) return;
    // With sound, any show_mode other than 1 draws the waveform instead of pictures.
    if (is->audio_st && is->show_mode != 1)
        DisplayAudio(is);
    else if (is->video_st)
        DisplayPicture(is);
}

void TPlayerPrivate::DisplayPicture(TVideoState* is) {
    const auto& s = sdl();
    if (!shown_frame || !shown_frame->buf[0]) return;
    // A window sized by the picture follows a new picture size.
    if (owner->ScreenWidth <= 0 && !window_from_host &&
        (is->width != shown_w || is->height != shown_h) && OpenDisplay(is, false) < 0)
        return;
    uint64_t subtitle = 0;
    const AVFrame* source = ShownWithSubtitle(is, subtitle);
    if (draw_on_surface) {
        DrawOnSurface(is, source);
        return;
    }
    // The texture follows the picture's size. IYUV holds three planes with 2x2 chroma, the layout
    // of a 4:2:0 picture. Resetting texture_number to 0 forces the upload below.
    if (!texture || texture_w != shown_w || texture_h != shown_h) {
        if (texture) s.SDL_DestroyTexture(texture);
        texture = s.SDL_CreateTexture(renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                                      shown_w, shown_h);
        texture_w = texture ? shown_w : 0;
        texture_h = texture ? shown_h : 0;
        texture_number = 0;
        if (!texture) {
            Log(llFatal, Format("Error: the video system does not support an image size of %dx%d "
                                "pixels. Try using -lowres or -vf \"scale=w:h\" to reduce the "
                                "image size.",
                                shown_w, shown_h));
            is->quit_requested = true;
            return;
        }
        // An opaque picture: copying it needs no blending.
        s.SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    }
    // Uploads only a new picture or a changed subtitle; a redraw of the same picture reuses the
    // texture.
    if (texture_number != shown_number || texture_subtitle != subtitle) {
        const int64_t t0 = ThreadCpuNs();
        s.SDL_UpdateYUVTexture(texture, nullptr, source->data[0], source->linesize[0],
                               source->data[1], source->linesize[1], source->data[2],
                               source->linesize[2]);
        texture_number = shown_number;
        texture_subtitle = subtitle;
        upload_cpu_ns += ThreadCpuNs() - t0;
    }
    const float aspect =
        DisplayAspect(owner->AspectRatio(), is->width, is->height, shown_w, shown_h, shown_sar);
    const TFitRect r = FitPicture(is->width, is->height, aspect, is->xleft, is->ytop);
    {
        TLockGuard lock(rect_mutex);
        // Stored as left, top, right, bottom with the right and bottom exclusive. Example: {160,
        // 0, 960, 720} is stored as {160, 0, 1120, 720}.
        display_rect = {r.x, r.y, r.x + r.w, r.y + r.h};
    }
    const SDL_Rect dst{r.x, r.y, r.w, r.h};
    const int64_t t0 = ThreadCpuNs();
    // Only the bars are painted black: the picture covers the rest, so clearing the whole
    // surface first would write every pixel twice.
    SDL_Rect bars[4];
    const int bar_count = BarsAround(is->width, is->height, dst, bars);
    if (bar_count > 0) {
        s.SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        s.SDL_RenderFillRects(renderer, bars, bar_count);
    }
    // The renderer stretches the texture, at the picture's own size, into the fitted rectangle.
    s.SDL_RenderCopy(renderer, texture, nullptr, &dst);
    s.SDL_RenderPresent(renderer);
    render_cpu_ns += ThreadCpuNs() - t0;
}

void TPlayerPrivate::DrawOnSurface(TVideoState* is, const AVFrame* source) {
    const auto& s = sdl();
    SDL_Surface* surface = s.SDL_GetWindowSurface(window);
    if (!surface || !source) return;
    // The surface follows the window; until a size change reaches this thread the two may
    // differ, and the picture is fitted into what both hold.
    const int sw = std::min(is->width, surface->w), sh = std::min(is->height, surface->h);
    const float aspect = DisplayAspect(owner->AspectRatio(), sw, sh, shown_w, shown_h, shown_sar);
    const TFitRect r = FitPicture(sw, sh, aspect, is->xleft, is->ytop);
    {
        TLockGuard lock(rect_mutex);
        display_rect = {r.x, r.y, r.x + r.w, r.y + r.h};
    }
    const SDL_Rect dst{r.x, r.y, r.w, r.h};
    // The picture is scaled only when it lies wholly on the surface. Otherwise the empty rectangle
    // given to BarsAround makes the whole surface black.
    const bool inside = r.x >= 0 && r.y >= 0 && r.x + r.w <= surface->w && r.y + r.h <= surface->h;
    int64_t t0 = ThreadCpuNs();
    if (inside)
        ScaleIntoSurface(surface_scaler, source, shown_w, shown_h,
                         static_cast<uint8_t*>(surface->pixels), surface->pitch,
                         surface->format->BytesPerPixel, rgb_pix_fmt, r);
    // The conversion into the surface counts as upload time and the bars and presenting as render
    // time, as with textures.
    upload_cpu_ns += ThreadCpuNs() - t0;
    t0 = ThreadCpuNs();
    SDL_Rect bars[4];
    const int bar_count =
        BarsAround(surface->w, surface->h, inside ? dst : SDL_Rect{0, 0, 0, 0}, bars);
    const uint32_t black = s.SDL_MapRGB(surface->format, 0, 0, 0);
    for (int i = 0; i < bar_count; ++i)
        s.SDL_FillRect(surface, &bars[i], black);
    s.SDL_UpdateWindowSurface(window);
    render_cpu_ns += ThreadCpuNs() - t0;
}

void TPlayerPrivate::DisplayAudio(TVideoState* is) {
    const auto& s = sdl();
    // At least one channel, so the division and the indexing below never see zero.
    const int channels = std::max(1, is->audio_tgt_channels);
    const int width = is->width, height = is->height;
    if (width <= 0 || height <= 0) return;
    // The samples drawn, copied out under the lock the sound thread writes them under.
    std::vector<int16_t> samples(size_t(width) * size_t(channels));
    {
        TLockGuard lock(is->sample_mutex);
        int i_start;
        // While paused the same start is kept, so the drawn wave stays still.
        if (is->paused) {
            i_start = is->last_i_start;
        } else {
            // width frames are drawn, one per column.
            const int data_used = width;
            // Frames written to SDL's buffer but not yet played, at 2 bytes per sample.
            int delay = is->audio_write_buf_size / (2 * channels);
            if (const int64_t cb = audio_callback_time_us.load(); cb != 0) {
                // Subtracts the frames played since the last callback. Example: 10 ms at 48000 Hz
                // subtracts 480.
                delay -= int((ff::av_gettime_relative() - cb) * is->audio_tgt_freq / 1000000);
            }
            // The window starts delay frames behind the newest sample written, and at least width
            // frames behind it, so width frames are there to draw.
            delay += 2 * data_used;
            if (delay < data_used) delay = data_used;
            const int index = is->sample_array_index;
            i_start =
                ((index - delay * channels) % SampleArraySize + SampleArraySize) % SampleArraySize;
            // Looks back up to 1000 interleaved samples for a zero crossing: b and c, 4 and 5
            // frames ahead, have opposite signs when their XOR is negative. The crossing with the
            // largest drop a - d wins, so a periodic wave starts at the same phase on each draw.
            int h = INT32_MIN;
            for (int i = 0; i < 1000; i += channels) {
                const int idx = (SampleArraySize + i_start - i) % SampleArraySize;
                const int a = is->sample_array[idx];
                const int b = is->sample_array[(idx + 4 * channels) % SampleArraySize];
                const int c = is->sample_array[(idx + 5 * channels) % SampleArraySize];
                const int d = is->sample_array[(idx + 9 * channels) % SampleArraySize];
                const int score = a - d;
                if (h < score && (b ^ c) < 0) {
                    h = score;
                    i_start = idx;
                }
            }
            is->last_i_start = i_start;
        }
        // Copied while holding the lock, so the sound thread cannot overwrite samples in the
        // middle of a draw; the modulo wraps around the ring.
        for (size_t k = 0; k < samples.size(); ++k)
            samples[k] = is->sample_array[(size_t(i_start) + k) % SampleArraySize];
    }

    // On the renderer, or straight on the window's surface (SDL clips both).
    SDL_Surface* surface = draw_on_surface ? s.SDL_GetWindowSurface(window) : nullptr;
    if (draw_on_surface && !surface) return;
    uint32_t pen = 0;
    auto colour = [&](uint8_t r, uint8_t g, uint8_t b) {
        if (surface)
            pen = s.SDL_MapRGB(surface->format, r, g, b);
        else
            s.SDL_SetRenderDrawColor(renderer, r, g, b, 255);
    };
    auto fill = [&](const SDL_Rect* rect) {  // null: all of it
        if (surface)
            s.SDL_FillRect(surface, rect, pen);
        else
            s.SDL_RenderFillRect(renderer, rect);
    };
    colour(0, 0, 0);
    fill(nullptr);
    // Each channel gets an equal band, and a full-scale sample reaches about 45% of it from the
    // band's centre. Example: 480 rows and 2 channels give bands of 240 and a scale of 108.
    const int band = height / channels;
    const int scale = band * 9 / 20;
    colour(255, 255, 255);
    for (int ch = 0; ch < channels; ++ch) {
        const int y1 = is->ytop + ch * band + band / 2;
        for (int x = 0; x < width; ++x) {
            const int y = (samples[size_t(x) * size_t(channels) + size_t(ch)] * scale) >> 15;
            // A positive sample draws a bar up from the centre line, a negative one down; zero
            // draws nothing.
            SDL_Rect bar{is->xleft + x, y < 0 ? y1 : y1 - y, 1, y < 0 ? -y : y};
            if (bar.h > 0) fill(&bar);
        }
    }
    // Blue lines separate the channel bands.
    colour(0, 0, 255);
    for (int ch = 1; ch < channels; ++ch) {
        SDL_Rect line{is->xleft, is->ytop + ch * band, width, 1};
        fill(&line);
    }
    if (surface)
        s.SDL_UpdateWindowSurface(window);
    else
        s.SDL_RenderPresent(renderer);
    {
        TLockGuard lock(rect_mutex);
        // The waveform covers the whole display area.
        display_rect = {is->xleft, is->ytop, is->xleft + width, is->ytop + height};
    }
}

// Frees the texture and renderer and resets the caches and counters, so the next open chooses a
// drawing path again. The window itself is not destroyed here.
void TPlayerPrivate::ShutDownDisplay() {
    const auto& s = sdl();
    if (texture) s.SDL_DestroyTexture(texture);
    texture = nullptr;
    texture_w = texture_h = 0;
    texture_number = texture_subtitle = 0;
    if (renderer) s.SDL_DestroyRenderer(renderer);
    renderer = nullptr;
    surface_scaler = TSurfaceScaler{};
    rgb_pix_fmt = -1;
    draw_on_surface = false;
    shown_frame.reset();
    blended.reset();
    shown_w = shown_h = 0;
    shown_number = blended_number = blended_subtitle = 0;
    surface_w = surface_h = 0;
}

// ---- queueing a picture (video decoding thread) ----

namespace {

// Converts a time in seconds to microseconds and subtracts start_time in the same units. Example:
// pts 12.5 and a start_time of 2000000 give 10500000.
int64_t HostTime(TVideoState* is, double pts) {
    return std::llround(pts * 1000000.0) - is->start_time;
}

}  // namespace

// CPU time used by the calling thread, in nanoseconds. The upload, render and hook costs are
// measured with it.
int64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void TPlayerPrivate::RunHooks(TVideoState* is, TPicture& vp) {
    // Quiet mode skips both picture hooks.
    if (quiet) return;
    const int64_t t0 = ThreadCpuNs();
    const int64_t pts_us = HostTime(is, vp.pts);
    if (owner->VideoHook && owner->OnVideoHook) {
        // A picture the decoder still holds is read through a reference of its own and copied
        // (made writable) only when the handler changed some of its pixels; one held by nobody
        // else is changed in place.
        const bool exclusive = ff::av_frame_is_writable(vp.frame.get()) > 0;
        // The clone references the same buffers without copying the pixels.
        TFramePtr shared(exclusive ? nullptr : ff::av_frame_clone(vp.frame.get()));
        const AVFrame* source = exclusive ? vp.frame.get() : shared.get();
        if (!source) {
            Log(llError, "Error occurs OnVideoHook: out of memory");
        } else if (!converter.BeginHook(source, AV_PIX_FMT_YUV420P, vp.width, vp.height)) {
            Log(llError, converter.ConversionError());
        } else {
            TBitmap& bitmap = converter.Bitmap();
            // The handler gets update by reference; its changes are written back only when it did
            // not throw, left update true and FindChanges found any.
            bool update = true;
            bool failed = false;
            {
                std::lock_guard canvas(bitmap.Canvas());
                try {
                    owner->OnVideoHook(owner, &bitmap, pts_us, update);
                } catch (const std::exception& e) {
                    failed = true;
                    // Only the first video hook failure is logged; later ones pass silently.
                    if (!video_hook_error_logged.exchange(true))
                        Log(llError, std::string("Error occurs OnVideoHook: ") + e.what());
                } catch (...) {
                    failed = true;
                    if (!video_hook_error_logged.exchange(true))
                        Log(llError, "Error occurs OnVideoHook: unknown exception");
                }
            }
            const bool changed = converter.FindChanges();
            if (!failed && update && changed) {
                // A shared picture is made writable, copied if another reference holds it, before
                // the changes go into it.
                if (!exclusive && ff::av_frame_make_writable(vp.frame.get()) < 0)
                    Log(llError, "Error occurs OnVideoHook: out of memory");
                else if (!converter.WriteChanges(vp.frame.get(), AV_PIX_FMT_YUV420P, vp.width,
                                                 vp.height))
                    Log(llError, converter.ConversionError());
            }
            // EndHook runs on every path after a successful BeginHook, whether the handler failed
            // or not.
            converter.EndHook();
        }
    }
    // The frame hook runs only when the picture can be made writable, and each of its failures is
    // logged.
    if (owner->FrameHook && owner->OnFrameHook && ff::av_frame_make_writable(vp.frame.get()) >= 0) {
        try {
            owner->OnFrameHook(owner, vp.frame.get(), AV_PIX_FMT_YUV420P, vp.width, vp.height,
                               pts_us);
        } catch (const std::exception& e) {
            Log(llError, std::string("Error occurs OnFrameHook: ") + e.what());
        } catch (...) {
            Log(llError, "Error occurs OnFrameHook: unknown exception");
        }
    }
    hook_cpu_ns += ThreadCpuNs() - t0;
}

int TPlayerPrivate::QueuePicture(TVideoState* is, AVFrame* frame, double pts, int64_t pos,
                                 uint64_t serial) {
    // Without a time (NaN) the picture follows the one before.
    if (!std::isnan(pts))
        is->video_clock = pts;
    else
        pts = is->video_clock;
    // One duration plus half a duration per repeated field. Example: 0.04 s with repeat_pict 1
    // gives 0.06 s.
    const double frame_delay = is->frame_duration + frame->repeat_pict * (is->frame_duration * 0.5);
    is->video_clock += frame_delay;

    {
        TUniqueLock lock(is->pictq_mutex);
        // Waits, without holding the lock afterwards, until the queue has room or the video queue
        // is aborted.
        is->pictq_cond.wait(lock.native(), [is] {
            return is->pictq_size < PictureQueueSize || is->videoq.Aborted();
        });
    }
    // On abort the caller's frame is left untouched, and -1 is returned.
    if (is->videoq.Aborted()) return -1;

    // The entry at the write index is this thread's until the size counts it.
    TPicture& vp = is->pictq[is->pictq_windex];
    if (!vp.frame) vp.frame.reset(ff::av_frame_alloc());
    if (!vp.frame) return -1;
    ff::av_frame_unref(vp.frame.get());
    // The decoded buffers move into the entry, leaving the caller's frame empty for reuse.
    ff::av_frame_move_ref(vp.frame.get(), frame);
    // Rounded down to even sizes for the 4:2:0 chroma planes.
    vp.width = vp.frame->width & ~1;
    vp.height = vp.frame->height & ~1;
    vp.duration = frame_delay;
    vp.pts = pts;
    vp.pos = pos;
    vp.serial = serial;
    if ((owner->VideoHook && owner->OnVideoHook) || (owner->FrameHook && owner->OnFrameHook))
        RunHooks(is, vp);
    is->pictq_windex = (is->pictq_windex + 1) % PictureQueueSize;
    {
        TLockGuard lock(is->pictq_mutex);
        // Counting the entry under the lock publishes it to the reading side.
        is->pictq_size = is->pictq_size + 1;
    }
    Wake();
    return 0;
}

// ---- sound (SDL's audio thread) ----

void TPlayerPrivate::AudioCallback(TVideoState* is, uint8_t* stream, int len) {
    const auto& s = sdl();
    // Bytes per frame of 16-bit samples; at least 2, so the divisions below never see zero.
    const int frame_bytes = std::max(1, is->audio_tgt_channels) * 2;
    const int64_t callback_time = ff::av_gettime_relative();
    // DisplayAudio uses this time to estimate how much of the buffer has played since.
    audio_callback_time_us = callback_time;
    bool stopped = false;
    while (len > 0) {
        if (is->audio_buf_index >= is->audio_buf_size) {
            double pts = 0;
            const int size = AudioDecodeFrame(is, &pts);
            // On abort the loop stops and the rest of the stream is zeroed after it.
            if (is->audioq.Aborted()) {
                stopped = true;
                break;
            }
            // A failed decode plays silence, rounded down to whole frames. Example: 1024 bytes at
            // 6 channels (12 bytes a frame) give 1020.
            if (size < 0) {
                is->audio_buf = is->silence_buf;
                is->audio_buf_size = int(sizeof(is->silence_buf)) / frame_bytes * frame_bytes;
            } else {
                if (owner->AudioHook && owner->OnAudioHook && !quiet) {
                    try {
                        owner->OnAudioHook(owner, HostTime(is, pts), is->audio_buf, size,
                                           is->audio_tgt_freq, is->audio_tgt_channels);
                    } catch (const std::exception& e) {
                        Log(llError, std::string("Error occurs OnAudioHook: ") + e.what());
                    } catch (...) {
                        Log(llError, "Error occurs OnAudioHook: unknown exception");
                    }
                }
                // Decoded samples go into the waveform ring unless show_mode is 1; size / 2 is the
                // count of 16-bit samples.
                if (is->show_mode != 1) {
                    const auto* samples = reinterpret_cast<const int16_t*>(is->audio_buf);
                    TLockGuard lock(is->sample_mutex);
                    int index = is->sample_array_index;
                    for (int i = 0; i < size / 2; ++i) {
                        is->sample_array[index] = samples[i];
                        if (++index >= SampleArraySize) index = 0;
                    }
                    is->sample_array_index = index;
                }
                is->audio_buf_size = size;
            }
            is->audio_buf_index = 0;
        }
        // Copies what is asked for or what remains of the buffer, whichever is less.
        const int n = std::min(len, is->audio_buf_size - is->audio_buf_index);
        const int volume = owner->AudioVolume;
        // Mute or a volume of zero or less gives silence, full volume a plain copy, and anything
        // between is mixed by SDL into a zeroed stream at that volume.
        if (owner->Mute || volume <= 0) {
            std::memset(stream, 0, size_t(n));
        } else if (volume >= SDL_MIX_MAXVOLUME) {
            std::memcpy(stream, is->audio_buf + is->audio_buf_index, size_t(n));
        } else {
            std::memset(stream, 0, size_t(n));
            s.SDL_MixAudioFormat(stream, is->audio_buf + is->audio_buf_index, AUDIO_S16SYS,
                                 uint32_t(n), volume);
        }
        len -= n;
        stream += n;
        is->audio_buf_index += n;
    }
    if (stopped && len > 0) std::memset(stream, 0, size_t(len));
    // Bytes decoded but not yet handed to SDL; DisplayAudio reads this under its delay estimate.
    is->audio_write_buf_size = is->audio_buf_size - is->audio_buf_index;
    const double bytes_per_sec = double(is->audio_tgt_freq) * frame_bytes;
    if (bytes_per_sec > 0) {
        // audio_clock less the playing time of what is still queued: two hardware buffers plus the
        // unwritten rest. Example: 48000 Hz stereo is 192000 bytes a second, and a hardware buffer
        // of 8192 with 4096 unwritten gives 20480 / 192000 = about 0.107 s.
        const double t = is->audio_clock -
                         (2.0 * is->audio_hw_buf_size + is->audio_write_buf_size) / bytes_per_sec;
        is->audio_current_time = t;
        // The drift is that time less the callback's time in seconds.
        is->audio_drift = t - callback_time / 1000000.0;
    }
}
