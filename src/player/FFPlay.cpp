#include "src/player/FFPlay.h"

#include "src/player/PlayerInternal.h"
#include "src/core/FFLog.h"
#include "src/core/FFUtils.h"
#include "platform/MainThread.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Delivers the ring's entries to OnPosition and OnState.
class TEventThread : public TThread {
public:
    explicit TEventThread(TPlayerPrivate* p) : TThread(true, "player-events"), p_(p) { Start(); }
    ~TEventThread() override {
        Terminate();
        p_->ring.Wake();
        WaitFor();
    }

protected:
    void Execute() override {
        TCustomPlayer* owner = p_->owner;
        while (!Terminated()) {
            TPlayerEvent e;
            while (!Terminated() && p_->ring.Take(e)) {
                if (e.kind == ekQuit) return;
                bool end = e.kind == ekState && e.state == psStop;
                Deliver(owner, e);
                if (end) return;
            }
            while (!Terminated() && p_->ring.WaitNotEmpty(100) != wrSignaled) {
            }
        }
    }

private:
    void Deliver(TCustomPlayer* owner, const TPlayerEvent& e) {
        // The delivery slot: a copy that stays valid while the handler runs.
        const TPlayerEvent slot = e;
        auto call = [owner, slot] {
            if (slot.kind == ekPosition && owner->OnPosition)
                owner->OnPosition(owner, slot.time);
            else if (slot.kind == ekState && owner->OnState)
                owner->OnState(owner, slot.state);
        };
        try {
            if (owner->TriggerEventInMainThread)
                Synchronize(call);
            else
                call();
        } catch (const std::exception& ex) {
            p_->Log(llError, Format("Error occurs %s: %s",
                                    slot.kind == ekPosition ? "OnPosition" : "OnState", ex.what()));
        }
    }

    TPlayerPrivate* p_;
};

// Runs the SDL event loop of the player.
class TPlayThread : public TThread {
public:
    explicit TPlayThread(TPlayerPrivate* p) : TThread(true, "play"), p_(p) { Start(); }
    ~TPlayThread() override {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override {
        p_->SetState(psPlay);
        try {
            p_->EventLoop();
        } catch (const std::exception& e) {
            p_->Log(llFatal, std::string("PlayThread Exception: ") + e.what());
            p_->event_loop_lock.Acquire();
            p_->CloseFile();
            p_->event_loop_lock.Release();
        }
        p_->SetState(psStop);
        p_->play_ended.SetEvent();
    }

private:
    TPlayerPrivate* p_;
};

// Waits until `done` holds, servicing the main-thread queue when on the main thread.
template <class Pred> void WaitServicing(Pred done, int slice_ms = 10) {
    const bool main = IsMainThread();
    while (!done()) {
        if (main) ServiceMainThread();
        SleepMs(slice_ms);
    }
}

}  // namespace

// ---- pure arithmetic ----

int64_t SeekTarget(int64_t position, int flags, int64_t duration, int64_t start_time,
                   double frame_duration) {
    if (flags & AVSEEK_FLAG_BYTE) return position;
    int64_t target = position;
    if (duration > 0 && duration < position) target = duration;
    if (start_time != 0) {
        target += start_time;
        if (position == 0) target -= std::llround(frame_duration * 1000000.0 / 2);
    }
    return target;
}

// ---- event ring ----

void TEventRing::Post(const TPlayerEvent& e) {
    std::lock_guard lock(m_);
    const bool empty = read_ == write_;
    const int newest = (write_ + Slots - 1) % Slots;
    if (!empty && slots_[newest].kind == e.kind) {
        slots_[newest] = e;
    } else {
        write_ = (write_ + 1) % Slots;
        if (write_ == read_) read_ = (read_ + 1) % Slots;
        slots_[(write_ + Slots - 1) % Slots] = e;
    }
    not_empty_.SetEvent();
}

bool TEventRing::Take(TPlayerEvent& e) {
    std::lock_guard lock(m_);
    if (read_ == write_) return false;
    e = slots_[read_];
    slots_[read_] = TPlayerEvent{};
    read_ = (read_ + 1) % Slots;
    if (read_ == write_) not_empty_.ResetEvent();
    return true;
}

void TEventRing::Clear() {
    std::lock_guard lock(m_);
    for (auto& s : slots_)
        s = TPlayerEvent{};
    read_ = write_ = 0;
    not_empty_.ResetEvent();
}

// ---- private state ----

void TPlayerPrivate::SetError(const std::string& msg) {
    std::lock_guard lock(error_mutex);
    last_error = msg;
}

void TPlayerPrivate::ReportError(const std::string& msg) {
    Log(llError, msg);
    SetError(msg);
}

void TPlayerPrivate::Log(TLogLevel level, const std::string& msg) {
    FFLogger().Log(owner, level, msg);
}

void TPlayerPrivate::CreateOptionSets() {
    FreeOptionSets();
    make_scaler_options(scaler_opts, SWS_BICUBIC);
}

void TPlayerPrivate::FreeOptionSets() {
    scaler_opts.reset();
    format_opts.reset();
    codec_opts.reset();
}

void TPlayerPrivate::SetState(TPlayState state) {
    owner->FPlayState = state;
    if (owner->OnState)
        ring.Post({ekState, state, 0});
    else if (state == psStop)
        ring.Post({ekQuit, state, 0});
}

void TPlayerPrivate::PostPosition(int64_t pts) {
    ring.Post({ekPosition, psPlay, pts});
}

void TPlayerPrivate::ResetAfterClose() {
    owner->FPlayState = psStop;
    last_position = NoTimeValue;
    seek_done.SetEvent();
    if (!reopen && FFLoader().Loaded(LibSetAll)) CreateOptionSets();
}

void TPlayerPrivate::StartEventThread() {
    event_thread = std::make_unique<TEventThread>(this);
}

void TPlayerPrivate::EndEventThread() {
    event_thread.reset();
}

void TPlayerPrivate::WaitPlayThreadEnd() {
    if (!play_thread) return;
    WaitServicing([this] { return play_thread->Finished(); });
    play_thread.reset();
}

bool TPlayerPrivate::StartSDL(uintptr_t handle, bool disable_audio) {
    const auto& s = sdl();
    // SDL must not take over the host's signals.
    s.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (owner->AudioDriver == adDirectSound) setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    if (owner->AudioDriver == adWaveOut) setenv("SDL_AUDIODRIVER", "alsa", 1);
    if (owner->VideoDriver == vdDirectDraw) setenv("SDL_VIDEODRIVER", "x11", 1);
    if (owner->VideoDriver == vdGDI) setenv("SDL_VIDEODRIVER", "wayland", 1);

    if (s.SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) return false;
    sdl_started = true;
    audio_started = false;
    if (!disable_audio) {
        if (s.SDL_InitSubSystem(SDL_INIT_AUDIO) == 0)
            audio_started = true;
        else
            Log(llWarning,
                Format("SDL could not start sound: %s; playing without sound.", s.SDL_GetError()));
    }
    if (handle) {
        window = s.SDL_CreateWindowFrom(reinterpret_cast<const void*>(handle));
        if (!window) {
            // A second try: SDL may refuse while the window is being mapped.
            SleepMs(10);
            window = s.SDL_CreateWindowFrom(reinterpret_cast<const void*>(handle));
        }
        if (!window) return false;
        window_from_host = true;
    }
    if (audio_started) {
        if (const char* d = s.SDL_GetCurrentAudioDriver())
            Log(llDebug, Format("using audio driver: %s", d));
    }
    if (const char* d = s.SDL_GetCurrentVideoDriver())
        Log(llDebug, Format("using video driver: %s", d));
    return true;
}

// ---- the component ----

TCustomPlayer::TCustomPlayer(TObject* AOwner)
    : TFFBaseComponent(AOwner), FDecoder(std::make_unique<TFFDecoder>(this)),
      d_(std::make_unique<TPlayerPrivate>(this)) {}

TCustomPlayer::~TCustomPlayer() {
    OnAudioHook = nullptr;
    OnVideoHook = nullptr;
    OnFrameHook = nullptr;
    OnPosition = nullptr;
    OnState = nullptr;
    Stop(true);
    d_->WaitPlayThreadEnd();
    d_->ring.Clear();
    d_->EndEventThread();
    if (FFLoader().Loaded(LibSetAll)) d_->FreeOptionSets();
    FDecoder.reset();
}

bool TCustomPlayer::LoadLibraries(const std::string& folder, bool UseSDL) {
    FFLoader().SetBaseFolder(folder);
    if (!FFLoader().Load(LibSetAll)) {
        d_->SetError(FFLoader().LastErrorMessage());
        return false;
    }
    d_->CreateOptionSets();
    d_->use_sdl = UseSDL;
    if (!UseSDL) return true;
    if (d_->sdl_loader.Load(folder)) return true;
    d_->SetError(d_->sdl_loader.LastErrorMessage());
    return false;
}

bool TCustomPlayer::LibrariesLoaded() const {
    return FFLoader().Loaded(LibSetAll) && (!d_->use_sdl || SDLLoaded());
}

bool TCustomPlayer::SDLLoaded() const {
    return d_->sdl_loader.Loaded();
}

std::string TCustomPlayer::LastErrorMessage() const {
    std::lock_guard lock(d_->error_mutex);
    return d_->last_error;
}

TFormatConverter& TCustomPlayer::FormatConverter() {
    return d_->converter;
}

TCustomPlayer::TDisplayRect TCustomPlayer::DisplayRect() const {
    std::lock_guard lock(d_->rect_mutex);
    return d_->display_rect;
}

TCustomPlayer::TStatistics TCustomPlayer::Statistics() const {
    TVideoState* is = d_->cur.load();
    if (!is) return d_->last_stats;
    return is->Statistics();
}

void TCustomPlayer::SetAspectRatio(float value) {
    if (FAspectRatio.load() == value) return;
    FAspectRatio = value;
    if (TVideoState* is = d_->cur.load()) d_->PushEvent(evRedisplay, is);
}

bool TCustomPlayer::Open(const std::string& FileName, uintptr_t ScreenHandle, bool StartPaused) {
    TPlayerPrivate& p = *d_;
    if (!FFLoader().Loaded(LibSetAll)) {
        p.ReportError("libav not loaded.");
        return false;
    }
    if (!SDLLoaded()) {
        p.ReportError("sdl not loaded.");
        return false;
    }
    if (p.scaler_opts) {
        int64_t flags = SWS_BICUBIC;
        if (ff::av_opt_get_int(p.scaler_opts.get(), "sws_flags", 0, &flags) >= 0)
            p.scaler_flags = int(flags);
    }

    p.reopen = true;
    Stop(true);
    p.reopen = false;
    // A play thread asked to stop without waiting may still be shutting SDL down.
    p.WaitPlayThreadEnd();

    {
        std::lock_guard lock(p.rect_mutex);
        p.display_rect = {};
    }
    p.EndEventThread();
    p.ring.Clear();
    p.last_position = NoTimeValue;
    p.video_hook_error_logged = false;
    p.SetError("");
    if (IsMainThread()) {
        SleepMs(10);
        ServiceMainThread();
        SleepMs(10);
    }

    bool started;
    {
        std::lock_guard lock(SDLCriticalSection());
        started = p.StartSDL(ScreenHandle, DisableAudio);
        if (!started) {
            p.ReportError(Format("Could not initialize SDL with ScreenHandle(%u): %s",
                                 unsigned(ScreenHandle), p.sdl().SDL_GetError()));
            if (p.window) p.sdl().SDL_DestroyWindow(p.window);
            p.window = nullptr;
            p.window_from_host = false;
            if (p.sdl_started) p.sdl().SDL_Quit();
            p.sdl_started = false;
        }
    }
    if (!started) {
        p.CreateOptionSets();
        return false;
    }
    if (DisableDisplay) DisableVideo = true;
    if (p.event_base == 0) {
        p.event_base = p.sdl().SDL_RegisterEvents(4);
        if (p.event_base == uint32_t(-1)) p.event_base = 0;
    }
    p.sdl().SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
    p.sdl().SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);

    bool result = p.OpenFile(FileName, StartPaused);
    if (result) {
        TVideoState* is = p.cur.load();
        p.screen_handle = ScreenHandle;
        FDecoder->AttachFormatContext(is->ic);
        int64_t duration = is->duration;
        if (is->image_sequence) duration = 0;
        int fw = -1, fh = -1;
        if (is->video_dec && is->video_dec->width > 0) {
            fw = is->video_dec->width;
            fh = is->video_dec->height;
        }
        FFrameWidth = fw;
        FFrameHeight = fh;
        FDuration = duration;
        if (OnFileOpen) {
            int sw = ScreenWidth, sh = ScreenHeight;
            auto call = [&] { OnFileOpen(this, duration, fw, fh, sw, sh); };
            try {
                if (TriggerEventInMainThread && !IsMainThread())
                    Synchronize(call);
                else
                    call();
            } catch (const std::exception& e) {
                p.Log(llError, std::string("Error occurs OnFileOpen: ") + e.what());
            }
            ScreenWidth = sw;
            ScreenHeight = sh;
        }
        if (ScreenHandle && p.window && (ScreenWidth == 0 || ScreenHeight == 0)) {
            int w = 0, h = 0;
            p.sdl().SDL_GetWindowSize(p.window, &w, &h);
            ScreenWidth = w;
            ScreenHeight = h;
        }
        p.StartEventThread();
        p.loop_entered = false;
        p.play_ended.ResetEvent();
        p.play_thread = std::make_unique<TPlayThread>(&p);
        WaitServicing([&p] { return p.loop_entered.load(); });
    } else {
        p.CloseFile();
        if (p.window) p.sdl().SDL_DestroyWindow(p.window);
        p.window = nullptr;
        p.window_from_host = false;
        std::lock_guard lock(SDLCriticalSection());
        p.sdl().SDL_Quit();
        p.sdl_started = false;
    }
    p.CreateOptionSets();
    return result;
}

void TCustomPlayer::Stop(bool WaitForStop) {
    TPlayerPrivate& p = *d_;
    if (!p.sdl_loader.Loaded()) return;
    TVideoState* is = p.cur.load();
    if (is) {
        if (is->paused) p.TogglePause(is);
        p.PushEvent(evQuit, is);
        if (WaitForStop) {
            int counter = 1;
            const bool main = IsMainThread();
            while (p.play_ended.WaitFor(100) != wrSignaled) {
                if (main) ServiceMainThread();
                if (!p.cur.load()) break;
                if (p.event_loop_lock.WaitFor(100) != wrSignaled) continue;
                ++counter;
                TVideoState* cur = p.cur.load();
                if (!cur) {
                    p.event_loop_lock.Release();
                    break;
                }
                if ((counter <= 10 || !cur->in_blocking_read) && counter <= 20) {
                    p.PushEvent(evQuit, cur);
                    p.event_loop_lock.Release();
                    continue;
                }
                p.CloseFile();
                p.event_loop_lock.Release();
                break;
            }
            WaitServicing([&p] { return p.play_ended.WaitFor(0) == wrSignaled; });
        }
    } else {
        p.io_start_time = 0;
        p.cancel_io = true;
        if (TVideoState* r = p.reader.load()) r->abort_request = 1;
    }
}

void TCustomPlayer::Pause() {
    TVideoState* is = d_->cur.load();
    if (is && !is->paused) {
        d_->TogglePause(is);
        d_->SetState(psPause);
    }
}

void TCustomPlayer::Resume() {
    TVideoState* is = d_->cur.load();
    if (is && is->paused) {
        d_->TogglePause(is);
        d_->SetState(psResume);
    }
}

bool TCustomPlayer::IsPaused() const {
    TVideoState* is = d_->cur.load();
    return !is || is->paused;
}

void TCustomPlayer::Seek(int64_t APosition, int SeekFlags, bool WaitForSeek) {
    TPlayerPrivate& p = *d_;
    TVideoState* is = p.cur.load();
    if (!is || APosition == NoTimeValue) return;
    const int64_t target =
        SeekTarget(APosition, SeekFlags, is->duration, is->start_time, is->frame_duration);
    p.RequestSeek(is, target, 0, SeekFlags & 15);
    if (!WaitForSeek) return;
    const bool main = IsMainThread();
    auto wait = [&](TEvent& e) {
        while (e.WaitFor(100) != wrSignaled) {
            if (main) ServiceMainThread();
            if (p.cur.load() != is) return false;
        }
        return true;
    };
    if (wait(p.seek_done) && p.cur.load() == is && is->video_stream >= 0) wait(p.picture_queued);
}
