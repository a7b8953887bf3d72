// Engine object: lifecycle, worker and notification threads, watchdogs, open-codec
// registries and clean-up.
#include "src/engine/FFmpeg.h"
#include "src/engine/FFmpegPipeline.h"

#include "platform/MainThread.h"
#include "src/core/FFLoad.h"
#include "src/core/FFUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

// --- process-wide state ------------------------------------------------------------------

TCriticalSection& CodecRegistryLock() {
    static TCriticalSection lock;
    return lock;
}

namespace {

thread_local TConvertThread* t_current_convert_thread = nullptr;

void CheckLibrariesLoaded() {
    try {
        FFLoader().CheckLoaded(LibSetAll);
    } catch (const EAssertionFailed&) {
        throw;
    } catch (const Exception& e) {
        throw EAssertionFailed(e.Message());
    }
}

}  // namespace

// --- threads -----------------------------------------------------------------------------

TConvertThread::TConvertThread(TCustomFFmpeg* AFFmpeg, std::shared_ptr<TEvent> ARunDone)
    : TThread(true, "convert"), FFFmpeg(AFFmpeg), FRunDone(std::move(ARunDone)) {
    FreeOnTerminate = true;
}

TConvertThread* TConvertThread::Current() {
    return t_current_convert_thread;
}

void TConvertThread::Execute() {
    t_current_convert_thread = this;
    try {
        FFFmpeg->run();
    } catch (...) {
        // run records its own errors; nothing may keep the run-done event from being set.
    }
    t_current_convert_thread = nullptr;
    // The engine object may be freed from here on: touch only our own copy of the event.
    FRunDone->SetEvent();
}

TDoTerminateThread::TDoTerminateThread(TCustomFFmpeg* AFFmpeg, std::shared_ptr<TEvent> ADone)
    : TThread(true, "terminate"), FFFmpeg(AFFmpeg), FDone(std::move(ADone)) {
    FreeOnTerminate = true;
}

void TDoTerminateThread::Execute() {
    FFFmpeg->FNotifyThread = std::this_thread::get_id();
    try {
        FFFmpeg->notify_end();
    } catch (...) {
        // An owner's handler failed; the waiter must still be released.
    }
    FFFmpeg->FNotifyThread = std::thread::id();
    // The engine object may be freed from here on: touch only our own copy of the event.
    FDone->SetEvent();
}

// --- lifecycle ---------------------------------------------------------------------------

TCustomFFmpeg::TCustomFFmpeg()
    : FContext(std::make_unique<TFFmpegContext>(*this)),
      FRunDone(std::make_shared<TEvent>(true, true)),
      FTerminateDone(std::make_shared<TEvent>(true, true)) {
    reset();
}

TCustomFFmpeg::~TCustomFFmpeg() {
    try {
        stop(true);
    } catch (...) {
    }
    // A notification thread of a task that never ran still uses this object.
    WaitServicing(*FTerminateDone);
    try {
        if (FFLoader().Loaded(LibSetAll)) clean_up();
    } catch (...) {
    }
}

TFFmpegContext::TFFmpegContext(TCustomFFmpeg& engine) : Engine(engine) {}

TFFmpegContext::~TFFmpegContext() = default;

void TFFmpegContext::reset_global_options() {
    GlobalOptions = TGlobalOptions{};  // closes the statistics file
}

void TCustomFFmpeg::reset() {
    CheckLibrariesLoaded();
    TFFmpegContext& c = *FContext;
    c.reset_global_options();
    c.reset_options(false);
    release_modules(c.FrameHookModules);
    {
        TLockGuard lock(CodecRegistryLock());
        c.EncoderRegistry.clear();
        c.DecoderRegistry.clear();
    }
    c.TotalDuration = -1;
    c.LongestInputDuration = -1;
    Preview.Reset();
    Running = false;
    StopRequested = false;
    Finished = false;
    Terminated = false;
    ExceptionRaised = false;
    ExceptionMsg.clear();
    WarningMsg.clear();
    PartialOutput.clear();
    LastError.clear();
    FInputStamp = StampUnarmed;
    FOutputStamp = StampUnarmed;
    InputTimedOut = false;
}

void TCustomFFmpeg::raise_error(const std::string& msg) {
    LastError = msg;
    FFLogger().Log(this, llFatal, msg);
    throw FFmpegException(msg);
}

void TCustomFFmpeg::record_exception(const std::string& msg) {
    FFLogger().Log(this, llQuiet, msg);
    ExceptionRaised = true;
    ExceptionMsg = msg;
}

template <class F> void TCustomFFmpeg::guarded(F&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        record_exception(e.what());
    } catch (...) {
        record_exception("Unknown exception");
    }
}

TThread* TCustomFFmpeg::start(bool threaded, TThreadPriority priority) {
    std::string refusal;
    {
        // Decided under the start lock: a stop_or_end from another thread either sees the task
        // running (and stops it) or makes start refuse, never both run and end notification.
        TLockGuard lock(FStartLock);
        if (Running || Terminated || FEndPending) return nullptr;
        if (FContext->OutputFiles.empty())
            refusal = "At least one output file must be specified";
        else if (FContext->InputFiles.empty())
            refusal = "At least one input file must be specified";
        if (!refusal.empty()) {
            Terminated = true;  // the notification below is this task's only end
        } else {
            Running = true;
            StopRequested = false;
            Finished = false;
            Terminated = false;
            // A stop that finds the task running waits for this run's end.
            FRunDone->ResetEvent();
        }
    }
    if (!refusal.empty()) {
        // Outside the lock: the log may wait for the main thread, which may be stopping us.
        guarded([&] {
            clean_up();
            raise_error(refusal);
        });
        notify_end();
        return nullptr;
    }

    if (!threaded) {
        const std::shared_ptr<TEvent> done = FRunDone;
        run();
        done->SetEvent();
        return nullptr;
    }

    // Held here until it is published: from then on the engine's stop resumes it if nobody
    // else does, and once running it frees itself (free-on-terminate).
    std::unique_ptr<TConvertThread> worker;
    try {
        worker = std::make_unique<TConvertThread>(this, FRunDone);
        worker->SetPriority(priority);
    } catch (...) {
        Running = false;
        FRunDone->SetEvent();
        throw;
    }
    TLockGuard lock(FWorkerLock);
    FWorker = worker.release();
    return FWorker;
}

int TCustomFFmpeg::transcode() {
    FContext->transcode_run();
    return 0;
}

int TCustomFFmpeg::open_input(const std::string& filename) {
    return FContext->open_input_file(FContext->OptionsContext, filename);
}

int TCustomFFmpeg::open_output(const std::string& filename, bool join) {
    return FContext->open_output_file(FContext->OptionsContext, filename, join);
}

int TCustomFFmpeg::input_count() const {
    return int(FContext->InputFiles.size());
}

int TCustomFFmpeg::output_count() const {
    return int(FContext->OutputFiles.size());
}

void TCustomFFmpeg::run() {
    FRunThread = std::this_thread::get_id();
    Finished = false;
    guarded([this] {
        if (const int r = transcode(); r < 0)
            raise_error(LastError.empty() ? error_text("transcode", r) : LastError);
    });
    guarded([this] { FContext->close_registered_codecs(); });
    guarded([this] { clean_up(); });
    guarded([this] { notify_end(); });
    // An empty line at quiet level lets the logger flush a pending "Last message repeated".
    if (ff::av_log) ff::av_log(nullptr, AV_LOG_QUIET, "%s", "");
    FRunThread = std::thread::id();
}

void TCustomFFmpeg::notify_end() {
    Running = false;
    Terminated = true;
    {
        TLockGuard lock(FWorkerLock);
        FWorker = nullptr;
    }
    if (OnTerminate) OnTerminate(this);
}

void TCustomFFmpeg::stop(bool wait) {
    StopRequested = true;
    {
        TLockGuard lock(FWorkerLock);
        if (FWorker && FWorker->Suspended()) FWorker->Resume();
    }
    // The run's own thread (an owner's handler on it asking to stop) must not wait for its end.
    if (FRunThread.load() == std::this_thread::get_id()) return;
    // Also without a worker: one that already gave its end notification may still be
    // finishing its run, and the run-done event is set only once a run has ended.
    if (wait) WaitServicing(*FRunDone);
}

void TCustomFFmpeg::stop_or_end(bool wait) {
    bool running = false;
    bool notify = false;
    {
        TLockGuard lock(FStartLock);
        running = Running;
        if (!running && !Terminated) {
            notify = !FEndPending.exchange(true);
            if (notify) FTerminateDone->ResetEvent();
        }
    }
    if (running) {
        stop(wait);
        return;
    }
    if (notify) {
        // Frees itself once started; held until then.
        try {
            auto t = std::make_unique<TDoTerminateThread>(this, FTerminateDone);
            t->Start();
            t.release();
        } catch (...) {
            FTerminateDone->SetEvent();  // no thread: nobody else would release a waiter
            throw;
        }
    }
    // Also when the task counts as terminated already: the notification thread sets that
    // before it calls the handler, which may still be running. Not on that thread itself (a
    // handler asking to stop), which would wait for its own end.
    if (wait && FNotifyThread.load() != std::this_thread::get_id()) WaitServicing(*FTerminateDone);
}

void TCustomFFmpeg::suspend() {
    TLockGuard lock(FWorkerLock);
    // Ordered with stop by the lock: a task asked to stop is never paused again.
    if (StopRequested) return;
    if (FWorker && !FWorker->Suspended()) FWorker->Suspend();
}

void TCustomFFmpeg::resume() {
    TLockGuard lock(FWorkerLock);
    if (FWorker && FWorker->Suspended()) FWorker->Resume();
}

bool TCustomFFmpeg::worker_suspended() const {
    TLockGuard lock(FWorkerLock);
    return FWorker && FWorker->Suspended();
}

bool TCustomFFmpeg::worker_parked() const {
    TLockGuard lock(FWorkerLock);
    return FWorker && FWorker->Parked();
}

void TCustomFFmpeg::wait_if_paused() {
    TConvertThread* self = TConvertThread::Current();
    if (self && self->FFFmpeg == this && !StopRequested) self->PassGate();
}

void TCustomFFmpeg::set_hook_bits_per_pixel(int bpp) {
    FContext->InputConverter.SetBitsPixel(bpp);
    FContext->OutputConverter.SetBitsPixel(bpp);
    HookBitsPixel = bpp;
}

// --- clean-up ----------------------------------------------------------------------------

void TFFmpegContext::close_output_file(TOutputFile& f) {
    AVFormatContext* s = f.Context.get();
    if (s) {
        const bool writes_file = s->oformat && !(s->oformat->flags & AVFMT_NOFILE);
        if (writes_file && s->pb) ff::avio_closep(&s->pb);
        if (!f.TempPath.empty()) {
            // Not handed over by a finished run: the target keeps what it had.
            ::unlink(f.TempPath.c_str());
            f.TempPath.clear();
            f.TempLock.reset();
        } else if (writes_file && s->url && f.TargetPath.empty()) {
            std::string path = s->url;
            if (path.rfind("file:", 0) == 0) path.erase(0, 5);
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
                ::unlink(path.c_str());
        }
    }
    f.Context.reset();
    f.Options.reset();
}

void TCustomFFmpeg::clean_up() {
    FContext->clean_up();
    Preview.ReleasePreviewer();
}

void TFFmpegContext::clean_up() {
    CheckLibrariesLoaded();
    for (auto& f : OutputFiles)
        close_output_file(*f);
    OutputFiles.clear();
    OutputStreams.clear();
    InputFiles.clear();
    InputStreams.clear();
    GlobalOptions.VStatsFile.reset();
    GlobalOptions.VideoCodecName.clear();
    GlobalOptions.AudioCodecName.clear();
    GlobalOptions.SubtitleCodecName.clear();
    GlobalOptions.PassLogFileName.clear();
    GlobalOptions.VStatsFileName.clear();
    if (!FOptionTable.empty()) reset_options(false, false);
    release_modules(FrameHookModules);
}

// --- watchdogs ---------------------------------------------------------------------------

int64_t TCustomFFmpeg::watchdog_now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Shared by both watchdogs: no lock, no allocation unless it fires.
int WatchdogCheck(TCustomFFmpeg* self, int64_t stamp, int timeout_ms, const char* timeout_text,
                  bool stop_breaks = true) {
    if (stop_breaks && self->StopRequested.load(std::memory_order_relaxed)) {
        FFLogger().Log(self, llInfo, "reading/writing broken");
        return 1;
    }
    if (stamp == TCustomFFmpeg::StampUnarmed || timeout_ms <= 0) return 0;
    if (TCustomFFmpeg::watchdog_now_us() - stamp <= int64_t(timeout_ms) * 1000) return 0;
    FFLogger().Log(self, llInfo, timeout_text);
    return 1;
}

}  // namespace

int TCustomFFmpeg::input_interrupt(void* opaque) {
    auto* self = static_cast<TCustomFFmpeg*>(opaque);
    const int r = WatchdogCheck(self, self->FInputStamp.load(std::memory_order_relaxed),
                                self->ReadTimeout, "connecting/reading timeout");
    if (r && !self->StopRequested.load(std::memory_order_relaxed))
        self->InputTimedOut.store(true, std::memory_order_relaxed);
    return r;
}

int TCustomFFmpeg::input_wait_check(int64_t waited_us) {
    if (StopRequested.load(std::memory_order_relaxed)) {
        FFLogger().Log(this, llInfo, "reading/writing broken");
        return AVERROR_EXIT;
    }
    if (ReadTimeout > 0 && waited_us > int64_t(ReadTimeout) * 1000) {
        FFLogger().Log(this, llInfo, "connecting/reading timeout");
        InputTimedOut = true;
        return AVERROR(ETIMEDOUT);
    }
    return 0;
}

int TCustomFFmpeg::output_interrupt(void* opaque) {
    auto* self = static_cast<TCustomFFmpeg*>(opaque);
    const int64_t stamp = self->FOutputStamp.load(std::memory_order_relaxed);
    // A stop raised from another thread may land just before a write of the same loop turn;
    // failing that write would cost the file its trailer. So a stop breaks only a write that
    // has been blocked for a while, and none while a stopped task finishes its files (then
    // only the time-out does).
    bool stop_breaks = false;
    if (self->StopRequested.load(std::memory_order_relaxed) &&
        !self->Finishing.load(std::memory_order_relaxed) && stamp != StampUnarmed)
        stop_breaks = watchdog_now_us() - stamp > int64_t(StopBreaksWriteAfterMs) * 1000;
    return WatchdogCheck(self, stamp, self->WriteTimeout, "connecting/writing timeout",
                         stop_breaks);
}

// --- open-codec registries ---------------------------------------------------------------

void TFFmpegContext::register_encoder(AVCodecContext* c) {
    TLockGuard lock(CodecRegistryLock());
    EncoderRegistry.push_back(c);
}

void TFFmpegContext::unregister_encoder(AVCodecContext* c) {
    TLockGuard lock(CodecRegistryLock());
    std::erase(EncoderRegistry, c);
}

void TFFmpegContext::register_decoder(AVCodecContext* c) {
    TLockGuard lock(CodecRegistryLock());
    DecoderRegistry.push_back(c);
}

void TFFmpegContext::unregister_decoder(AVCodecContext* c) {
    TLockGuard lock(CodecRegistryLock());
    std::erase(DecoderRegistry, c);
}

size_t TFFmpegContext::registered_codecs() const {
    TLockGuard lock(CodecRegistryLock());
    return EncoderRegistry.size() + DecoderRegistry.size();
}

void TFFmpegContext::close_registered_codecs() {
    // Taken out under the lock, closed after it: closing may log, and a log line may wait for
    // the main thread.
    std::vector<AVCodecContext*> encoders, decoders;
    {
        TLockGuard lock(CodecRegistryLock());
        encoders.swap(EncoderRegistry);
        decoders.swap(DecoderRegistry);
    }
    for (AVCodecContext* c : encoders) {
        ff::av_freep(&c->stats_in);
        ff::avcodec_close(c);
    }
    for (AVCodecContext* c : decoders)
        ff::avcodec_close(c);
}
