// Pictures, sound output and hooks: the display surface (an SDL window with a renderer), the
// picture queue and its textures, aspect fitting, subtitle blending, the waveform, the SDL
// audio callback with volume and mute, and the host's hooks.
#include "src/player/PlayerInternal.h"

#include "src/core/FFLog.h"
#include "platform/MainThread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

// ---- arithmetic ----

int DeviceChannelCount(int channels) {
    while (channels > 0 && (channels == 3 || channels == 5 || channels > 6))
        --channels;
    return channels;
}

float DisplayAspect(float aspect_ratio, int surface_w, int surface_h, int width, int height,
                    AVRational sar) {
    if (aspect_ratio > 0) return aspect_ratio;
    if (aspect_ratio < 0 && surface_w != 0 && surface_h != 0)
        return float(surface_w) / float(surface_h);
    float s = (sar.num > 0 && sar.den > 0) ? float(sar.num) / float(sar.den) : 1.0f;
    if (s <= 0) s = 1.0f;
    if (height <= 0) return 1.0f;
    return float(width) * s / float(height);
}

TFitRect FitPicture(int surface_w, int surface_h, float aspect, int left_offset, int top_offset) {
    // The aspect is a single-precision value: a product a hair below a whole number (1278 x
    // 718 pictures give 1277.99998) counts as that number, so a picture that fits exactly fills.
    constexpr double Slack = 1e-3;
    TFitRect r;
    r.h = surface_h;
    r.w = int(std::floor(double(r.h) * aspect + Slack)) & ~1;
    if (r.w > surface_w) {
        r.w = surface_w;
        r.h = int(std::floor(double(r.w) / aspect + Slack)) & ~1;
    }
    r.x = (surface_w - r.w) / 2 + left_offset;
    r.y = (surface_h - r.h) / 2 + top_offset;
    r.w = std::max(r.w, 1);
    r.h = std::max(r.h, 1);
    return r;
}

int BarsAround(int surface_w, int surface_h, const SDL_Rect& r, SDL_Rect bars[4]) {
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

constexpr int Scale = 10;
constexpr int Fix(double x) {
    return int(x * (1 << Scale) + 0.5);
}

}  // namespace

uint32_t RgbaToYuva(uint32_t argb) {
    const int a = int(argb >> 24), r = int((argb >> 16) & 0xFF), g = int((argb >> 8) & 0xFF),
              b = int(argb & 0xFF);
    const int y = (Fix(0.29900 * 219.0 / 255.0) * r + Fix(0.58700 * 219.0 / 255.0) * g +
                   Fix(0.11400 * 219.0 / 255.0) * b + (1 << (Scale - 1)) + (16 << Scale)) >>
                  Scale;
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

void BlendSubtitleRect(AVFrame* dst, const AVSubtitleRect* rect, int width, int height) {
    const int x0 = std::clamp(rect->x, 0, width), y0 = std::clamp(rect->y, 0, height);
    const int x1 = std::clamp(rect->x + rect->w, 0, width);
    const int y1 = std::clamp(rect->y + rect->h, 0, height);
    if (x0 >= x1 || y0 >= y1 || !rect->data[0] || !rect->data[1]) return;
    const auto* pal = reinterpret_cast<const uint32_t*>(rect->data[1]);
    auto color = [&](int x, int y) {
        return pal[rect->data[0][(y - rect->y) * rect->linesize[0] + (x - rect->x)]];
    };
    for (int y = y0; y < y1; ++y) {
        uint8_t* row = dst->data[0] + y * dst->linesize[0];
        for (int x = x0; x < x1; ++x) {
            const uint32_t c = color(x, y);
            row[x] = uint8_t(SubtitleBlend(int(c >> 24), row[x], int((c >> 16) & 0xFF), 0));
        }
    }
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
            const int s = n == 4 ? 2 : n == 2 ? 1 : 0;
            const int a = sa >> s;
            uint8_t* pu = dst->data[1] + cy * dst->linesize[1] + cx;
            uint8_t* pv = dst->data[2] + cy * dst->linesize[2] + cx;
            *pu = uint8_t(SubtitleBlend(a, *pu, su, s));
            *pv = uint8_t(SubtitleBlend(a, *pv, sv, s));
        }
    }
}

// ---- display surface and pictures (play thread) ----

int TPlayerPrivate::OpenDisplay(TVideoState* is, bool force) {
    const auto& s = sdl();
    int w, h;
    if (owner->ScreenWidth > 0) {
        w = owner->ScreenWidth;
        h = owner->ScreenHeight;
    } else if (is->out_w > 0) {
        w = is->out_w & ~1;
        h = is->out_h & ~1;
    } else {
        w = 640;
        h = 480;
    }
    if ((renderer || draw_on_surface) && is->width == w && is->height == h && !force) return 0;
    if (!window) {
        window = s.SDL_CreateWindow("FFPlayer", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w,
                                    h, SDL_WINDOW_RESIZABLE);
    } else if (!window_from_host) {
        s.SDL_SetWindowSize(window, w, h);
    }
    if (window && !renderer && !draw_on_surface) {
        renderer = s.SDL_CreateRenderer(window, -1, 0);
        SDL_RendererInfo info{};
        const char* chosen = s.SDL_GetHint(SDL_HINT_RENDER_DRIVER);
        if (renderer && s.SDL_GetRendererInfo(renderer, &info) == 0 &&
            (info.flags & SDL_RENDERER_SOFTWARE) != 0 && !(chosen && *chosen)) {
            // SDL's software renderer would convert every picture from YUV and then copy it
            // into the window's surface: pictures are converted straight into that surface
            // instead, when its format is one the scaler writes (and the user did not name a
            // renderer).
            s.SDL_DestroyRenderer(renderer);
            renderer = nullptr;
            const SDL_Surface* surface = s.SDL_GetWindowSurface(window);
            rgb_pix_fmt = surface ? PackedRgbFormat(surface->format->format) : -1;
            if (rgb_pix_fmt >= 0)
                draw_on_surface = true;
            else
                renderer = s.SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
        }
    }
    if (!window || (!renderer && !draw_on_surface)) {
        Log(llError, "SDL: could not set video mode.");
        return -1;
    }
    if (!window_from_host) s.SDL_SetWindowTitle(window, "FFPlayer");
    if (window_from_host) s.SDL_GetWindowSize(window, &w, &h);
    is->width = w;
    is->height = h;
    surface_w = w;
    surface_h = h;
    return 0;
}

void TPlayerPrivate::AllocPicture(TVideoState* is) {
    const auto& s = sdl();
    const int index = is->pictq_windex;
    TPicture& vp = is->pictq[index];
    TTextureSlot& slot = textures[index];
    if (slot.tex) s.SDL_DestroyTexture(slot.tex);
    slot = {};
    if (last_shown == index) last_shown = -1;
    vp.frame.reset();
    vp.pix_fmt = AV_PIX_FMT_YUV420P;
    if (OpenDisplay(is, false) < 0) return;
    if (!draw_on_surface) {
        slot.tex = s.SDL_CreateTexture(renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                                       vp.width, vp.height);
        // An opaque picture: copying it needs no blending.
        if (slot.tex) s.SDL_SetTextureBlendMode(slot.tex, SDL_BLENDMODE_NONE);
    }
    if (!slot.tex && !draw_on_surface) {
        Log(llFatal, Format("Error: the video system does not support an image size of %dx%d "
                            "pixels. Try using -lowres or -vf \"scale=w:h\" to reduce the image "
                            "size.",
                            vp.width, vp.height));
        CloseFile();
        return;
    }
    slot.w = vp.width;
    slot.h = vp.height;
    {
        std::lock_guard lock(is->pictq_mutex);
        vp.allocated = 1;
    }
    is->pictq_cond.notify_all();
}

void TPlayerPrivate::Display(TVideoState* is) {
    if (!renderer && !draw_on_surface && OpenDisplay(is, false) < 0) return;
    if (is->audio_st && is->show_mode != 1)
        DisplayAudio(is);
    else if (is->video_st)
        DisplayPicture(is);
}

void TPlayerPrivate::DisplayPicture(TVideoState* is) {
    const auto& s = sdl();
    // With pictures queued the one at the read index is shown; with none, the last shown one
    // is drawn again (from its texture, or from the reference kept when drawing on the
    // surface: the video thread may be refilling its entry).
    const bool queued = is->pictq_size > 0;
    const int index = queued ? is->pictq_rindex : last_shown;
    if (index < 0 && !(draw_on_surface && shown_frame)) return;
    TTextureSlot* slot = index >= 0 ? &textures[index] : nullptr;
    if (!draw_on_surface && (!slot || !slot->tex)) return;
    if (queued && is->pictq[index].frame) {
        TPicture& vp = is->pictq[index];
        if (is->subtitle_st) {
            std::unique_lock lock(is->subpq_mutex);
            if (is->subpq_size > 0) {
                TSubtitleEntry& sp = is->subpq[is->subpq_rindex];
                const AVSubtitle* sub = sp.sub->get();
                if (vp.pts >= sp.pts + double(sub->start_display_time) / 1000 &&
                    ff::av_frame_make_writable(vp.frame.get()) >= 0) {
                    for (unsigned i = 0; i < sub->num_rects; ++i)
                        BlendSubtitleRect(vp.frame.get(), sub->rects[i], vp.width, vp.height);
                    vp.uploaded = false;
                }
            }
        }
        if (draw_on_surface) {
            if (!shown_frame) shown_frame.reset(ff::av_frame_alloc());
            if (!shown_frame) return;
            ff::av_frame_unref(shown_frame.get());
            if (ff::av_frame_ref(shown_frame.get(), vp.frame.get()) < 0) return;
            shown_w = vp.width;
            shown_h = vp.height;
        } else if (!vp.uploaded) {
            const int64_t t0 = ThreadCpuNs();
            s.SDL_UpdateYUVTexture(slot->tex, nullptr, vp.frame->data[0], vp.frame->linesize[0],
                                   vp.frame->data[1], vp.frame->linesize[1], vp.frame->data[2],
                                   vp.frame->linesize[2]);
            vp.uploaded = true;
            slot->sar = vp.sar;
            is->upload_cpu_ns += ThreadCpuNs() - t0;
        }
    }
    if (draw_on_surface) {
        DrawOnSurface(is);
        return;
    }
    const float aspect =
        DisplayAspect(owner->AspectRatio(), is->width, is->height, slot->w, slot->h, slot->sar);
    const TFitRect r = FitPicture(is->width, is->height, aspect, is->xleft, is->ytop);
    {
        std::lock_guard lock(rect_mutex);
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
    s.SDL_RenderCopy(renderer, slot->tex, nullptr, &dst);
    s.SDL_RenderPresent(renderer);
    is->render_cpu_ns += ThreadCpuNs() - t0;
}

void TPlayerPrivate::DrawOnSurface(TVideoState* is) {
    const auto& s = sdl();
    SDL_Surface* surface = s.SDL_GetWindowSurface(window);
    if (!surface || !shown_frame || !shown_frame->data[0]) return;
    // The surface follows the window; until a size change reaches this thread the two may
    // differ, and the picture is fitted into what both hold.
    const int sw = std::min(is->width, surface->w), sh = std::min(is->height, surface->h);
    const float aspect = DisplayAspect(owner->AspectRatio(), sw, sh, shown_w, shown_h,
                                       shown_frame->sample_aspect_ratio);
    const TFitRect r = FitPicture(sw, sh, aspect, is->xleft, is->ytop);
    {
        std::lock_guard lock(rect_mutex);
        display_rect = {r.x, r.y, r.x + r.w, r.y + r.h};
    }
    const SDL_Rect dst{r.x, r.y, r.w, r.h};
    const bool inside = r.x >= 0 && r.y >= 0 && r.x + r.w <= surface->w && r.y + r.h <= surface->h;
    int64_t t0 = ThreadCpuNs();
    if (inside) {
        // Converted and scaled to the rectangle in one pass, with the picture's own matrix
        // and range; without them, as SDL would: BT.601 up to 576 lines, BT.709 above, limited
        // range.
        const AVFrame* f = shown_frame.get();
        rgb_scaler.reset(ff::sws_getCachedContext(
            rgb_scaler.release(), shown_w, shown_h, AV_PIX_FMT_YUV420P, r.w, r.h,
            AVPixelFormat(rgb_pix_fmt), SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (rgb_scaler) {
            int space = f->colorspace;
            if (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RGB)
                space = shown_h > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
            const int full_range = f->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
            if (rgb_configured != rgb_scaler.get() || rgb_space != space ||
                rgb_full_range != full_range) {
                ff::sws_setColorspaceDetails(rgb_scaler.get(), ff::sws_getCoefficients(space),
                                             full_range, ff::sws_getCoefficients(AVCOL_SPC_BT709),
                                             1, 0, 1 << 16, 1 << 16);
                rgb_configured = rgb_scaler.get();
                rgb_space = space;
                rgb_full_range = full_range;
            }
            uint8_t* dst_data[4] = {static_cast<uint8_t*>(surface->pixels) +
                                        ptrdiff_t(r.y) * surface->pitch +
                                        ptrdiff_t(r.x) * surface->format->BytesPerPixel,
                                    nullptr, nullptr, nullptr};
            const int dst_stride[4] = {surface->pitch, 0, 0, 0};
            ff::sws_scale(rgb_scaler.get(), f->data, f->linesize, 0, shown_h, dst_data, dst_stride);
        }
    }
    is->upload_cpu_ns += ThreadCpuNs() - t0;
    t0 = ThreadCpuNs();
    SDL_Rect bars[4];
    const int bar_count =
        BarsAround(surface->w, surface->h, inside ? dst : SDL_Rect{0, 0, 0, 0}, bars);
    const uint32_t black = s.SDL_MapRGB(surface->format, 0, 0, 0);
    for (int i = 0; i < bar_count; ++i)
        s.SDL_FillRect(surface, &bars[i], black);
    s.SDL_UpdateWindowSurface(window);
    is->render_cpu_ns += ThreadCpuNs() - t0;
}

void TPlayerPrivate::DisplayAudio(TVideoState* is) {
    const auto& s = sdl();
    const int channels = std::max(1, is->audio_tgt_channels);
    const int width = is->width, height = is->height;
    if (width <= 0 || height <= 0) return;
    int i_start;
    if (is->paused) {
        i_start = is->last_i_start;
    } else {
        const int data_used = width;
        int delay = is->audio_write_buf_size / (2 * channels);
        if (const int64_t cb = audio_callback_time_us.load(); cb != 0) {
            delay -= int((ff::av_gettime_relative() - cb) * is->audio_tgt_freq / 1000000);
        }
        delay += 2 * data_used;
        if (delay < data_used) delay = data_used;
        const int index = is->sample_array_index.load();
        i_start =
            ((index - delay * channels) % SampleArraySize + SampleArraySize) % SampleArraySize;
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
    const int band = height / channels;
    const int scale = band * 9 / 20;
    colour(255, 255, 255);
    for (int ch = 0; ch < channels; ++ch) {
        int i = (i_start + ch) % SampleArraySize;
        const int y1 = is->ytop + ch * band + band / 2;
        for (int x = 0; x < width; ++x) {
            const int y = (is->sample_array[i] * scale) >> 15;
            SDL_Rect bar{is->xleft + x, y < 0 ? y1 : y1 - y, 1, y < 0 ? -y : y};
            if (bar.h > 0) fill(&bar);
            i = (i + channels) % SampleArraySize;
        }
    }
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
        std::lock_guard lock(rect_mutex);
        display_rect = {is->xleft, is->ytop, is->xleft + width, is->ytop + height};
    }
}

void TPlayerPrivate::ShutDownDisplay() {
    const auto& s = sdl();
    for (TTextureSlot& slot : textures) {
        if (slot.tex) s.SDL_DestroyTexture(slot.tex);
        slot = {};
    }
    if (renderer) s.SDL_DestroyRenderer(renderer);
    renderer = nullptr;
    rgb_scaler.reset();
    rgb_configured = nullptr;
    rgb_pix_fmt = -1;
    draw_on_surface = false;
    shown_frame.reset();
    if (window) s.SDL_DestroyWindow(window);
    window = nullptr;
    window_from_host = false;
    surface_w = surface_h = 0;
    last_shown = -1;
    std::lock_guard lock(SDLCriticalSection());
    if (sdl_started) s.SDL_Quit();
    sdl_started = false;
    audio_started = false;
}

// ---- queueing a picture (video decoding thread) ----

namespace {

int64_t HostTime(TVideoState* is, double pts) {
    return std::llround(pts * 1000000.0) - is->start_time;
}

}  // namespace

int64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void TPlayerPrivate::RunHooks(TVideoState* is, TPicture& vp) {
    const int64_t t0 = ThreadCpuNs();
    const int64_t pts_us = HostTime(is, vp.pts);
    if (owner->VideoHook && owner->OnVideoHook) {
        // A picture the decoder still holds is read through a reference of its own and copied
        // (made writable) only when the handler changed some of its pixels; one held by nobody
        // else is changed in place.
        const bool exclusive = ff::av_frame_is_writable(vp.frame.get()) > 0;
        TFramePtr shared(exclusive ? nullptr : ff::av_frame_clone(vp.frame.get()));
        const AVFrame* source = exclusive ? vp.frame.get() : shared.get();
        if (!source) {
            Log(llError, "Error occurs OnVideoHook: out of memory");
        } else if (!converter.BeginHook(source, AV_PIX_FMT_YUV420P, vp.width, vp.height)) {
            Log(llError, converter.ConversionError());
        } else {
            TBitmap& bitmap = converter.Bitmap();
            bool update = true;
            bool failed = false;
            bitmap.Canvas().Lock();
            try {
                owner->OnVideoHook(owner, &bitmap, pts_us, update);
            } catch (const std::exception& e) {
                failed = true;
                if (!video_hook_error_logged.exchange(true))
                    Log(llError, std::string("Error occurs OnVideoHook: ") + e.what());
            } catch (...) {
                failed = true;
                if (!video_hook_error_logged.exchange(true))
                    Log(llError, "Error occurs OnVideoHook: unknown exception");
            }
            bitmap.Canvas().Unlock();
            const bool changed = converter.FindChanges();
            if (!failed && update && changed) {
                if (!exclusive && ff::av_frame_make_writable(vp.frame.get()) < 0)
                    Log(llError, "Error occurs OnVideoHook: out of memory");
                else if (!converter.WriteChanges(vp.frame.get(), AV_PIX_FMT_YUV420P, vp.width,
                                                 vp.height))
                    Log(llError, converter.ConversionError());
            }
            converter.EndHook();
        }
    }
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
    is->hook_cpu_ns += ThreadCpuNs() - t0;
}

int TPlayerPrivate::QueuePicture(TVideoState* is, AVFrame* frame, double pts, int64_t pos) {
    // Without a time (NaN) the picture follows the one before.
    if (!std::isnan(pts))
        is->video_clock = pts;
    else
        pts = is->video_clock;
    const double frame_delay = is->frame_duration + frame->repeat_pict * (is->frame_duration * 0.5);
    is->video_clock += frame_delay;

    {
        std::unique_lock lock(is->pictq_mutex);
        is->pictq_cond.wait(
            lock, [is] { return is->pictq_size < PictureQueueSize || is->videoq.Aborted(); });
    }
    if (is->videoq.Aborted()) return -1;

    TPicture& vp = is->pictq[is->pictq_windex];
    vp.duration = frame_delay;
    const int w = frame->width & ~1, h = frame->height & ~1;
    is->out_w = w;
    is->out_h = h;
    if (!vp.allocated || vp.reallocate || vp.width != w || vp.height != h) {
        {
            std::lock_guard lock(is->pictq_mutex);
            vp.allocated = 0;
            vp.reallocate = 0;
            vp.width = w;
            vp.height = h;
        }
        PushEvent(evAlloc, is);
        std::unique_lock lock(is->pictq_mutex);
        auto deadline = std::chrono::steady_clock::time_point::max();
        while (!vp.allocated) {
            if (is->videoq.Aborted()) {
                // Take the request back; when the play thread already has it, give it a
                // moment to finish (it may itself be waiting for this thread to end).
                SDL_Event ev;
                const uint32_t type = event_base + evAlloc;
                if (sdl().SDL_PeepEvents(&ev, 1, SDL_GETEVENT, type, type) == 1) break;
                if (deadline == std::chrono::steady_clock::time_point::max())
                    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                if (std::chrono::steady_clock::now() >= deadline) break;
            }
            is->pictq_cond.wait_for(lock, std::chrono::milliseconds(10));
        }
        if (is->videoq.Aborted()) return -1;
    }

    if (!vp.frame) vp.frame.reset(ff::av_frame_alloc());
    if (!vp.frame) return -1;
    ff::av_frame_unref(vp.frame.get());
    ff::av_frame_move_ref(vp.frame.get(), frame);
    vp.sar = vp.frame->sample_aspect_ratio;
    vp.pts = pts;
    if ((owner->VideoHook && owner->OnVideoHook) || (owner->FrameHook && owner->OnFrameHook))
        RunHooks(is, vp);
    vp.pos = pos;
    vp.skip = 0;
    vp.uploaded = false;
    is->pictq_windex = (is->pictq_windex + 1) % PictureQueueSize;
    {
        std::lock_guard lock(is->pictq_mutex);
        is->pictq_size = is->pictq_size + 1;
    }
    return 0;
}

// ---- sound (SDL's audio thread) ----

void TPlayerPrivate::AudioCallback(TVideoState* is, uint8_t* stream, int len) {
    const auto& s = sdl();
    const int frame_bytes = std::max(1, is->audio_tgt_channels) * 2;
    const int64_t callback_time = ff::av_gettime_relative();
    audio_callback_time_us = callback_time;
    bool stopped = false;
    while (len > 0) {
        if (is->audio_buf_index >= is->audio_buf_size) {
            double pts = 0;
            const int size = AudioDecodeFrame(is, &pts);
            if (is->audioq.Aborted()) {
                stopped = true;
                break;
            }
            if (size < 0) {
                is->audio_buf = is->silence_buf;
                is->audio_buf_size = int(sizeof(is->silence_buf)) / frame_bytes * frame_bytes;
            } else {
                if (owner->AudioHook && owner->OnAudioHook) {
                    try {
                        owner->OnAudioHook(owner, HostTime(is, pts), is->audio_buf, size,
                                           is->audio_tgt_freq, is->audio_tgt_channels);
                    } catch (const std::exception& e) {
                        Log(llError, std::string("Error occurs OnAudioHook: ") + e.what());
                    }
                }
                if (is->show_mode != 1) {
                    const auto* samples = reinterpret_cast<const int16_t*>(is->audio_buf);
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
        const int n = std::min(len, is->audio_buf_size - is->audio_buf_index);
        const int volume = owner->AudioVolume;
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
    is->audio_write_buf_size = is->audio_buf_size - is->audio_buf_index;
    const double bytes_per_sec = double(is->audio_tgt_freq) * frame_bytes;
    if (bytes_per_sec > 0) {
        const double t = is->audio_clock -
                         (2.0 * is->audio_hw_buf_size + is->audio_write_buf_size) / bytes_per_sec;
        is->audio_current_time = t;
        is->audio_drift = t - callback_time / 1000000.0;
    }
}
