/*
 * Plays one file at a time on behalf of the player component. Open starts SDL, opens the file
 * while the reader waits on read_go, then starts the event thread and hands the file to a play
 * thread that runs EventLoop until it quits. After the loop ends, the play thread closes the file,
 * shuts SDL down and posts psStop. The host's calls reach the loop only as commands queued by Post
 * under loop_mutex, and Pause, Resume and Seek wait for them while still servicing the main
 * thread. State and position changes pass through a coalescing ring to the event thread, which
 * calls OnState and OnPosition.
 */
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

// Delivers the ring's entries to OnPosition and OnState.
class TEventThread : public TThread {
public:
    // The thread starts from the constructor, so p_ is set in the initialiser list before Start
    // runs.
    explicit TEventThread(TPlayerPrivate* p) : TThread(true, "player-events"), p_(p) { Start(); }
    ~TEventThread() override {
        Terminate();
        // Terminate comes first so that the woken loop sees it at once and does not begin another
        // 100 ms wait.
        p_->ring.Wake();
        WaitFor();
    }

protected:
    void Execute() override {
        TCustomPlayer* owner = p_->owner;
        while (!Terminated()) {
            TPlayerEvent e;
            while (!Terminated() && p_->ring.Take(e)) {
                // ekQuit is posted only when there is no OnState handler, so the thread ends at
                // stop without calling anything.
                if (e.kind == ekQuit) return;
                // The psStop state is still delivered, and then the thread ends; anything posted
                // after it stays in the ring until Clear.
                bool end = e.kind == ekState && e.state == psStop;
                Deliver(owner, e);
                if (end) return;
            }
            // The wait times out every 100 ms, so Terminate is noticed even when nothing is ever
            // posted.
            while (!Terminated() && p_->ring.WaitNotEmpty(100) != wrSignaled) {
            }
        }
    }

private:
    void Deliver(TCustomPlayer* owner, const TPlayerEvent& e) {
        // The delivery slot: a copy that stays valid while the handler runs.
        const TPlayerEvent slot = e;
        TPlayerPrivate* p = p_;
        auto call = [owner, slot, p] {
            // quiet is read when the call runs, not when it is queued, so a call already waiting
            // for the main thread is skipped once the destructor has set quiet.
            if (p->quiet) return;
            if (slot.kind == ekPosition && owner->OnPosition)
                owner->OnPosition(owner, slot.time);
            else if (slot.kind == ekState && owner->OnState)
                owner->OnState(owner, slot.state);
        };
        // A handler's exception is logged and delivery continues with the next entry.
        try {
            if (owner->TriggerEventInMainThread)
                Synchronize(call);
            else
                call();
        } catch (const std::exception& ex) {
            p_->Log(llError, Format("Error occurs %s: %s",
                                    slot.kind == ekPosition ? "OnPosition" : "OnState", ex.what()));
        } catch (...) {
            p_->Log(llError, Format("Error occurs %s: unknown exception",
                                    slot.kind == ekPosition ? "OnPosition" : "OnState"));
        }
    }

    TPlayerPrivate* p_;
};

// The play thread: owns the file it plays from its start to its end.
class TPlayThread : public TThread {
public:
    TPlayThread(TPlayerPrivate* p, std::unique_ptr<TVideoState> file)
        : TThread(true, "play"), p_(p), file_(std::move(file)) {
        Start();
    }
    ~TPlayThread() override {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override {
        p_->RunPlayThread(file_.get());
        // The file is freed on this thread, before the host is told the thread has ended.
        file_.reset();
        // Last: the host may join and free this thread as soon as it sees the signal.
        p_->play_ended.SetEvent();
    }

private:
    TPlayerPrivate* p_;
    std::unique_ptr<TVideoState> file_;
};

}  // namespace

// ---- pure arithmetic ----

int64_t SeekTarget(int64_t position, int flags, int64_t duration, int64_t start_time,
                   double frame_duration) {
    // Byte seeks pass through unchanged. For example, position 5000000 with duration 3000000 is
    // clamped to 3000000, and then start_time 1000000 gives 4000000.
    if (flags & AVSEEK_FLAG_BYTE) return position;
    int64_t target = position;
    if (duration > 0 && duration < position) target = duration;
    if (start_time != 0) {
        target += start_time;
        // A seek to zero lands half a frame early: start_time 1000000 and frame_duration 0.04 give
        // 1000000 - 20000 = 980000.
        if (position == 0) target -= std::llround(frame_duration * 1000000.0 / 2);
    }
    return target;
}

// ---- event ring ----

void TEventRing::Post(const TPlayerEvent& e) {
    // A new entry replaces the newest one when both are of the same kind, so queued positions
    // collapse to the latest position. Two state changes in a row, such as psPause then psPlay,
    // also collapse to the last one.
    TLockGuard lock(m_);
    const bool empty = read_ == write_;
    const int newest = (write_ + Slots - 1) % Slots;
    if (!empty && slots_[newest].kind == e.kind) {
        slots_[newest] = e;
    } else {
        write_ = (write_ + 1) % Slots;
        // read_ == write_ means empty, so the ring holds at most Slots - 1 entries, and a full
        // ring drops its oldest entry.
        if (write_ == read_) read_ = (read_ + 1) % Slots;
        // The entry goes into the slot write_ pointed to before it was advanced.
        slots_[(write_ + Slots - 1) % Slots] = e;
    }
    not_empty_.SetEvent();
}

bool TEventRing::Take(TPlayerEvent& e) {
    TLockGuard lock(m_);
    if (read_ == write_) return false;
    e = slots_[read_];
    slots_[read_] = TPlayerEvent{};
    read_ = (read_ + 1) % Slots;
    // Post and Take reset and set the event under the same lock, so a post cannot be lost between
    // the check and the reset.
    if (read_ == write_) not_empty_.ResetEvent();
    return true;
}

void TEventRing::Clear() {
    TLockGuard lock(m_);
    for (auto& s : slots_)
        s = TPlayerEvent{};
    read_ = write_ = 0;
    not_empty_.ResetEvent();
}

// ---- private state ----

TPlayerPrivate::TPlayerPrivate(TCustomPlayer* owner) : owner(owner) {}

TPlayerPrivate::~TPlayerPrivate() = default;

void TPlayerPrivate::SetError(const std::string& msg) {
    // LastErrorMessage reads this from other threads.
    TLockGuard lock(error_mutex);
    last_error = msg;
}

void TPlayerPrivate::ReportError(const std::string& msg) {
    Log(llError, msg);
    SetError(msg);
}

void TPlayerPrivate::Log(TLogLevel level, const std::string& msg) noexcept {
    try {
        FFLogger().Log(owner, level, msg);
    } catch (...) {
        // The host's log handler failed; the line is lost, playback goes on.
    }
}

// Only the scaler options are made again, with bicubic scaling. Open calls this after each attempt
// that gets past its checks, so options set between two Opens apply to the next Open only.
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
    // When OnState is set, the psStop entry itself ends the event thread; when it is not set,
    // ekQuit ends it.
    if (owner->OnState)
        ring.Post({ekState, state, 0});
    else if (state == psStop)
        ring.Post({ekQuit, state, 0});
}

void TPlayerPrivate::PostPosition(int64_t pts) {
    // Deliver reads only the time of a position entry; its state field is not used.
    ring.Post({ekPosition, psPlay, pts});
}

void TPlayerPrivate::RaiseFinished(std::atomic<uint64_t>& serial, uint64_t value) {
    uint64_t seen = serial.load();
    // This raises the value and never lowers it. On failure compare_exchange_weak reloads seen, so
    // the loop stops once any thread has stored value or more. Serial 3 with value 5 becomes 5;
    // serial 7 stays 7.
    while (seen < value && !serial.compare_exchange_weak(seen, value)) {
    }
}

void TPlayerPrivate::StartEventThread() {
    event_thread = std::make_unique<TEventThread>(this);
}

void TPlayerPrivate::EndEventThread() {
    // Destroying the thread object terminates it, wakes the ring and joins it.
    event_thread.reset();
}

void TPlayerPrivate::RetireInput(TVideoState* is) {
    // Nothing of the file may be reached through its input any more.
    if (AVFormatContext* ic = is->input.ic.get()) ic->interrupt_callback = AVIOInterruptCB{};
    // The input leaves the file here and is kept alive in retired until ReapInputs runs on the
    // host's side.
    auto input = std::make_unique<TOpenInput>(std::move(is->input));
    TLockGuard lock(retired_mutex);
    retired.push_back(std::move(input));
}

void TPlayerPrivate::ReapInputs() {
    std::vector<std::unique_ptr<TOpenInput>> gone;
    {
        TLockGuard lock(retired_mutex);
        gone.swap(retired);
    }
    // The decoder is detached from any retired context before gone is destroyed at the end of
    // scope, so it never points at a freed context.
    for (const auto& input : gone)
        if (input->ic && owner->FDecoder->FormatContext() == input->ic.get())
            owner->FDecoder->AttachFormatContext(nullptr);
}

bool TPlayerPrivate::Post(TCommand cmd) {
    {
        TLockGuard lock(loop_mutex);
        // Once accepting is false, the command is not queued, and its done event is set here so a
        // waiter does not hang.
        if (accepting) {
            commands.push_back(std::move(cmd));
            wake_pending = true;
            loop_cv.notify_one();
            return true;
        }
    }
    if (cmd.done) cmd.done->SetEvent();
    return false;
}

void TPlayerPrivate::Wake() {
    {
        TLockGuard lock(loop_mutex);
        wake_pending = true;
    }
    loop_cv.notify_one();
}

bool TPlayerPrivate::StartSDL(uintptr_t handle, bool disable_audio, bool draw) {
    const auto& s = sdl();
    // SDL must not take over the host's signals.
    s.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A named driver is a hint for this start only; the defaults leave SDL's own choice,
    // including the drivers the environment names.
    auto driver = [&](const char* hint, const char* name) {
        if (name)
            s.SDL_SetHintWithPriority(hint, name, SDL_HINT_OVERRIDE);
        else
            s.SDL_ResetHint(hint);
    };
    const TAudioDriver ad = owner->AudioDriver;
    const TVideoDriver vd = owner->VideoDriver;
    // Each start either sets or resets both hints, so a driver named for one Open does not carry
    // over to the next.
    driver(SDL_HINT_AUDIODRIVER, ad == adDirectSound ? "pulseaudio"
                                 : ad == adWaveOut   ? "alsa"
                                                     : nullptr);
    driver(SDL_HINT_VIDEODRIVER, vd == vdDirectDraw ? "x11" : vd == vdGDI ? "wayland" : nullptr);

    // Without pictures to draw no video subsystem is needed, only the timer.
    if (s.SDL_Init(draw ? SDL_INIT_VIDEO | SDL_INIT_TIMER : SDL_INIT_TIMER) != 0) return false;
    sdl_started = true;
    video_started = draw;
    audio_started = false;
    // When sound cannot start, this is only a warning; playback goes on silently.
    if (!disable_audio) {
        if (s.SDL_InitSubSystem(SDL_INIT_AUDIO) == 0)
            audio_started = true;
        else
            Log(llWarning,
                Format("SDL could not start sound: %s; playing without sound.", s.SDL_GetError()));
    }
    if (handle && draw) {
        window = s.SDL_CreateWindowFrom(reinterpret_cast<const void*>(handle));
        if (!window) {
            // A second try: SDL may refuse while the window is being mapped.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            window = s.SDL_CreateWindowFrom(reinterpret_cast<const void*>(handle));
        }
        // SDL stays started on this failure; Open calls ShutDownSDL when StartSDL returns false.
        if (!window) return false;
        window_from_host = true;
    }
    if (audio_started) {
        if (const char* d = s.SDL_GetCurrentAudioDriver())
            Log(llDebug, Format("using audio driver: %s", d));
    }
    if (video_started) {
        if (const char* d = s.SDL_GetCurrentVideoDriver())
            Log(llDebug, Format("using video driver: %s", d));
    }
    return true;
}

void TPlayerPrivate::ShutDownSDL() {
    const auto& s = sdl();
    // The window is destroyed outside the SDL lock and SDL_Quit runs under it. Both are guarded,
    // so repeated calls do nothing more.
    if (window) s.SDL_DestroyWindow(window);
    window = nullptr;
    window_from_host = false;
    TLockGuard lock(SDLCriticalSection());
    if (sdl_started) s.SDL_Quit();
    sdl_started = false;
    audio_started = false;
    video_started = false;
}

void TPlayerPrivate::StopPlayThread(bool wait) {
    TThread* thread = play_thread.get();
    if (!thread) return;
    Post(TCommand{cmQuit, 0, 0, 0, nullptr});
    // Without waiting, play_thread keeps the thread and a later Stop(true) or Open joins it.
    if (!wait) return;
    // A handler run inside this wait may itself stop the player or open another file: the
    // wait ends when this play thread has ended or is no longer the component's.
    WaitServicing([this, thread] {
        return play_thread.get() != thread || play_ended.WaitFor(0) == wrSignaled;
    });
    // Resetting the object joins the thread through its destructor, but only if a handler has not
    // replaced it meanwhile.
    if (play_thread.get() == thread) play_thread.reset();
    ReapInputs();
}

void TPlayerPrivate::RunPlayThread(TVideoState* is) noexcept {
    // psPlay is posted before the loop starts, so OnState sees Play before any position.
    SetState(psPlay);
    pub_paused = is->paused != 0;
    playing = true;
    // Open waits for this flag before it returns.
    loop_entered = true;
    try {
        EventLoop(is);
    } catch (const std::exception& e) {
        Log(llFatal, std::string("PlayThread Exception: ") + e.what());
    } catch (...) {
        Log(llFatal, "PlayThread Exception: unknown exception");
    }
    // Whatever ended the loop: no command is taken any more, and the ones waiting are done.
    std::deque<TCommand> left;
    {
        TLockGuard lock(loop_mutex);
        // After this, Post sets the done event itself, and the commands already queued are
        // released so Pause and Resume return.
        accepting = false;
        left.swap(commands);
    }
    for (TCommand& cmd : left)
        if (cmd.done) cmd.done->SetEvent();
    CloseFile(is);
    try {
        ShutDownDisplay();
    } catch (...) {
    }
    ShutDownSDL();
    // Every seek posted so far counts as finished, so Seek waiters return.
    RaiseFinished(seek_serial_finished, seek_serial_posted.load());
    pub_paused = false;
    playing = false;
    // Last, so the event thread delivers the stop after the file and SDL are gone.
    SetState(psStop);
}

// ---- the component ----

TCustomPlayer::TCustomPlayer(TObject* AOwner)
    : TFFBaseComponent(AOwner), FDecoder(std::make_unique<TFFDecoder>(this)),
      d_(std::make_unique<TPlayerPrivate>(this)) {}

TCustomPlayer::~TCustomPlayer() {
    // No handler is called from here on; they are cleared once every thread that calls them
    // has ended.
    d_->quiet = true;
    // The play thread is joined before the ring is cleared and the event thread ended, so nothing
    // is posted after the clear.
    Stop(true);
    d_->ring.Clear();
    d_->EndEventThread();
    d_->ReapInputs();
    OnAudioHook = nullptr;
    OnVideoHook = nullptr;
    OnFrameHook = nullptr;
    OnPosition = nullptr;
    OnState = nullptr;
    if (FFLoader().Loaded(LibSetAll)) d_->FreeOptionSets();
    FDecoder.reset();
}

// SDL is loaded only when UseSDL is true, but Open and Stop both need SDL loaded and do nothing
// without it.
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
    TLockGuard lock(d_->error_mutex);
    return d_->last_error;
}

TFFDecoder& TCustomPlayer::Decoder() {
    // Inputs retired by the play thread are detached first, so the decoder handed out never holds
    // a closed file's context.
    d_->ReapInputs();
    return *FDecoder;
}

TFormatConverter& TCustomPlayer::FormatConverter() {
    return d_->converter;
}

TCustomPlayer::TDisplayRect TCustomPlayer::DisplayRect() const {
    TLockGuard lock(d_->rect_mutex);
    return d_->display_rect;
}

TCustomPlayer::TStatistics TCustomPlayer::Statistics() const {
    const TPlayerPrivate& p = *d_;
    // The _ns counters are divided by 1000 in whole numbers, so 1999 becomes 1.
    return {p.shown.load(),       p.early_drops.load(),   p.late_drops.load(),
            p.hook_cpu_ns / 1000, p.upload_cpu_ns / 1000, p.render_cpu_ns / 1000};
}

std::string TCustomPlayer::DisplayPath() const {
    TLockGuard lock(d_->rect_mutex);
    return d_->display_path;
}

void TCustomPlayer::SetAspectRatio(float value) {
    if (FAspectRatio.load() == value) return;
    FAspectRatio = value;
    // A redisplay is asked for only while playing; otherwise the value is used the next time.
    if (d_->playing) d_->Post(TCommand{cmRedisplay, 0, 0, 0, nullptr});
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
    // Set from here until the guard runs, which covers handlers that Open calls while it waits.
    if (p.in_open) {
        // A handler run while Open waits asked for another file.
        p.ReportError("The player is still opening a file.");
        return false;
    }
    p.in_open = true;
    struct TOpenGuard {
        TPlayerPrivate& p;
        ~TOpenGuard() {
            p.in_open = false;
            p.opening = nullptr;
        }
    } guard{p};
    if (p.scaler_opts) {
        int64_t flags = SWS_BICUBIC;
        if (ff::av_opt_get_int(p.scaler_opts.get(), "sws_flags", 0, &flags) >= 0)
            p.scaler_flags = int(flags);
    }

    // The previous file's play thread and event thread end before the ring is cleared, so no stale
    // entry from that file reaches the new handlers.
    Stop(true);
    p.EndEventThread();
    p.ring.Clear();
    {
        TLockGuard lock(p.rect_mutex);
        p.display_rect = {};
    }
    p.last_position = NoTimeValue;
    p.video_hook_error_logged = false;
    p.shown = p.early_drops = p.late_drops = 0;
    p.hook_cpu_ns = p.upload_cpu_ns = p.render_cpu_ns = 0;
    p.cancel_io = false;
    p.SetError("");
    if (IsMainThread()) {
        // Pending calls (such as the last state of the file before) run before the new file.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        WaitServicing([until] { return std::chrono::steady_clock::now() >= until; });
    }

    const bool draw = DrawPictures;
    bool started;
    {
        TLockGuard lock(SDLCriticalSection());
        started = p.StartSDL(ScreenHandle, DisableAudio, draw);
        if (!started)
            p.ReportError(Format("Could not initialize SDL with ScreenHandle(%u): %s",
                                 unsigned(ScreenHandle), p.sdl().SDL_GetError()));
    }
    if (!started) {
        p.ShutDownSDL();
        p.CreateOptionSets();
        return false;
    }
    // Turning the display off also turns off video.
    if (DisableDisplay) DisableVideo = true;
    if (draw) {
        p.sdl().SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
        p.sdl().SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
    }

    auto is = std::make_unique<TVideoState>();
    is->player = &p;
    is->filename = FileName;
    is->scaler_flags = p.scaler_flags;
    if (p.format_opts.get()) ff::av_dict_copy(is->format_opts.ptr(), p.format_opts.get(), 0);
    if (p.codec_opts.get()) ff::av_dict_copy(is->codec_opts.ptr(), p.codec_opts.get(), 0);
    if (StartPaused) {
        is->paused = 1;
        is->start_paused_counter = 1;
    }
    // While this is set, Stop aborts the reader instead of stopping a play thread.
    p.opening = is.get();
    bool result = p.OpenFile(is.get()) && !is->abort_request;
    bool attached = false;
    if (result) {
        p.screen_handle = ScreenHandle;
        FDecoder->AttachFormatContext(is->ic);
        attached = true;
        int64_t duration = is->duration;
        // An image sequence reports a duration of 0, and unknown frame sizes are reported as -1.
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
            // The handler may change the screen size through sw and sh, which are copied back
            // afterwards.
            int sw = ScreenWidth, sh = ScreenHeight;
            auto call = [&] { OnFileOpen(this, duration, fw, fh, sw, sh); };
            try {
                // The call is synchronised only from another thread; on the main thread it runs
                // directly.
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
        // With a host window and no size given, the window's own size is used.
        if (ScreenHandle && p.window && (ScreenWidth == 0 || ScreenHeight == 0)) {
            int w = 0, h = 0;
            p.sdl().SDL_GetWindowSize(p.window, &w, &h);
            ScreenWidth = w;
            ScreenHeight = h;
        }
        // A handler may have stopped the player meanwhile.
        result = !is->abort_request;
    }
    if (result) {
        // The event thread starts before the play thread so that the psPlay state is delivered.
        p.StartEventThread();
        p.loop_entered = false;
        p.play_ended.ResetEvent();
        {
            TLockGuard lock(p.loop_mutex);
            p.commands.clear();
            // accepting is set before the play thread exists, so commands posted as soon as Open
            // returns are queued, not refused.
            p.accepting = true;
            p.wake_pending = false;
        }
        p.opening = nullptr;
        is->read_go.SetEvent();
        p.play_thread = std::make_unique<TPlayThread>(&p, std::move(is));
        // Open returns only once RunPlayThread has set the state and playing.
        WaitServicing([&p] { return p.loop_entered.load(); });
    } else {
        p.opening = nullptr;
        if (is->open_state == 1) {
            // Opened, then stopped by a handler: the reader ends at the abort.
            is->abort_request = 1;
            is->read_go.SetEvent();
        }
        // The reader is awaited and joined before the file and SDL go away.
        WaitServicing([&is] { return is->reader_done.load(); });
        p.sdl().SDL_WaitThread(is->read_tid, nullptr);
        is->read_tid = nullptr;
        if (attached) FDecoder->AttachFormatContext(nullptr);
        is.reset();
        p.ShutDownSDL();
        bool no_reason;
        {
            TLockGuard lock(p.error_mutex);
            no_reason = p.last_error.empty();
        }
        // An error set by a handler or by OpenFile is kept; this message is only a default.
        if (no_reason) p.SetError("Stopped while opening.");
    }
    p.CreateOptionSets();
    return result;
}

void TCustomPlayer::Stop(bool WaitForStop) {
    TPlayerPrivate& p = *d_;
    if (!p.sdl_loader.Loaded()) return;
    if (p.opening) {
        // Open is waiting for the reader (this call comes from a handler it runs): the call
        // the reader is in is cancelled, and the reader ends.
        p.io_start_time = 0;
        // Without a play thread, any I/O still in progress is cancelled.
        p.cancel_io = true;
        p.opening->abort_request = 1;
        p.opening->read_go.SetEvent();
        return;
    }
    if (p.play_thread) {
        p.StopPlayThread(WaitForStop);
    } else {
        p.io_start_time = 0;
        p.cancel_io = true;
    }
    if (WaitForStop) p.ReapInputs();
}

void TCustomPlayer::Pause() {
    TPlayerPrivate& p = *d_;
    // Pause and Resume wait for the loop to take the command, with a limit of 5 passed to
    // WaitServicing. If Post refuses the command, they do not wait at all.
    if (!p.playing || p.pub_paused) return;
    auto done = std::make_shared<TEvent>(true, false);
    if (p.Post(TCommand{cmPause, 0, 0, 0, done})) WaitServicing(*done, 5);
}

void TCustomPlayer::Resume() {
    TPlayerPrivate& p = *d_;
    if (!p.playing || !p.pub_paused) return;
    auto done = std::make_shared<TEvent>(true, false);
    if (p.Post(TCommand{cmResume, 0, 0, 0, done})) WaitServicing(*done, 5);
}

bool TCustomPlayer::IsPaused() const {
    // A player that is not playing counts as paused.
    return !d_->playing || d_->pub_paused;
}

void TCustomPlayer::Seek(int64_t APosition, int SeekFlags, bool WaitForSeek) {
    TPlayerPrivate& p = *d_;
    if (!p.playing || APosition == NoTimeValue) return;
    // Serials only grow, and only the low four flag bits are passed on.
    const uint64_t serial = ++p.seek_serial_posted;
    if (!p.Post(TCommand{cmSeek, APosition, SeekFlags & 15, serial, nullptr}) || !WaitForSeek)
        return;
    // Until the picture at the target is queued (or the seek is dropped or failed, or the
    // file closed).
    WaitServicing([&p, serial] { return p.seek_serial_finished >= serial; }, 5);
}
