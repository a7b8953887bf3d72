#include "src/encoder/FFEncode.h"

#include "platform/MainThread.h"
#include "src/core/FFLog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

// --- task list -----------------------------------------------------------------------------

int TFFmpegList::Add(std::unique_ptr<TFFmpeg> item) {
    FItems.push_back(std::move(item));
    return int(FItems.size()) - 1;
}

void TFFmpegList::Clear() {
    // Freed one by one, last first, so indexes of the others stay valid meanwhile. Each
    // engine object stops and waits for its worker (and a pending end notification) before
    // its callbacks go away with it.
    while (!FItems.empty()) {
        std::unique_ptr<TFFmpeg> item = std::move(FItems.back());
        FItems.pop_back();
        item.reset();
    }
}

std::vector<std::unique_ptr<TFFmpeg>> TFFmpegList::TakeAll() {
    return std::exchange(FItems, {});
}

void TFFmpegList::Delete(int index) {
    Items(index);
    std::unique_ptr<TFFmpeg> item = std::move(FItems[size_t(index)]);
    FItems.erase(FItems.begin() + index);
    item.reset();
}

TFFmpeg* TFFmpegList::Items(int index) const {
    if (index < 0 || index >= Count())
        throw EListError(Format("List index out of bounds (%d)", index));
    return FItems[size_t(index)].get();
}

int TFFmpegList::IndexOf(const TCustomFFmpeg* item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == item) return int(i);
    return -1;
}

void TFFmpegList::SuspendAll() {
    for (auto& t : FItems)
        t->suspend();
}

void TFFmpegList::ResumeAll() {
    for (auto& t : FItems)
        t->resume();
}

void TFFmpegList::StopAll(bool wait) {
    // Over a copy: a wait services the main-thread queue, and a handler run there may empty
    // the list (the owner keeps the objects themselves alive until this returns).
    std::vector<TFFmpeg*> items;
    items.reserve(FItems.size());
    for (auto& t : FItems)
        items.push_back(t.get());
    for (TFFmpeg* t : items)
        t->stop_or_end(wait);
}

void TFFmpegList::SetPreviewAll(bool on) {
    for (auto& t : FItems)
        t->set_preview_flags(uint8_t((t->preview_flags() & ~1u) | (on ? 1u : 0u)));
}

void TFFmpegList::SetPreviewBitmapAll(bool on) {
    for (auto& t : FItems)
        t->set_preview_flags(uint8_t((t->preview_flags() & ~2u) | (on ? 2u : 0u)));
}

// --- handler scopes -------------------------------------------------------------------------

namespace {

// The handlers of encoders running on this thread, innermost first. Stop asks whether a worker
// waits for the handler it is called from; the destructor whether it is called from one.
struct THandlerScope {
    THandlerScope(const TCustomEncoder* owner, bool worker_waits)
        : Owner(owner), WorkerWaits(worker_waits), Outer(Innermost) {
        Innermost = this;
    }
    ~THandlerScope() { Innermost = Outer; }
    THandlerScope(const THandlerScope&) = delete;
    THandlerScope& operator=(const THandlerScope&) = delete;

    // A handler of `owner` runs on this thread (with `worker_waits`: one that a worker blocked
    // in Synchronize waits for).
    static bool Active(const TCustomEncoder* owner, bool worker_waits) {
        for (const THandlerScope* s = Innermost; s; s = s->Outer)
            if (s->Owner == owner && (!worker_waits || s->WorkerWaits)) return true;
        return false;
    }

    const TCustomEncoder* Owner;
    bool WorkerWaits;
    THandlerScope* Outer;
    static thread_local THandlerScope* Innermost;
};

thread_local THandlerScope* THandlerScope::Innermost = nullptr;

}  // namespace

// --- terminate delivery ---------------------------------------------------------------------

// Delivers one terminate event off the worker: a per-task event at once, the final one after
// every per-task event handed out before it.
class TTerminateDeliveryThread : public TThread {
public:
    TTerminateDeliveryThread(TCustomEncoder* AEncoder, TTerminateEvent AHandler,
                             TTerminateInfo AInfo, bool AWait, bool AInMainThread)
        : TThread(true, "deliver"), FEncoder(AEncoder), FHandler(std::move(AHandler)),
          FInfo(std::move(AInfo)), FWait(AWait), FInMainThread(AInMainThread) {
        Start();
    }
    ~TTerminateDeliveryThread() override {
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override {
        if (FWait) {
            TUniqueLock lock(FEncoder->FDeliveryStateLock);
            FEncoder->FDelivered.wait(lock.native(),
                                      [this]() REQUIRES(FEncoder->FDeliveryStateLock) {
                                          return FEncoder->FUndelivered == 0;
                                      });
        }
        try {
            if (FHandler) {
                // The check runs where the handler runs, so a destructor on the main thread
                // that services this call sees no event.
                auto call = [this] {
                    if (FEncoder->FDestroying) return;
                    THandlerScope scope(FEncoder, false);
                    FHandler(FEncoder, FInfo);
                };
                if (FInMainThread)
                    Synchronize(call);
                else
                    call();
            }
        } catch (const std::exception& e) {
            FFLogger().Log(FEncoder, llError, Format("OnTerminate: %s", e.what()));
        } catch (...) {
            FFLogger().Log(FEncoder, llError, "OnTerminate: unknown exception");
        }
        if (!FWait) {
            TLockGuard lock(FEncoder->FDeliveryStateLock);
            --FEncoder->FUndelivered;
            FEncoder->FDelivered.notify_all();
        }
    }

private:
    TCustomEncoder* FEncoder;
    TTerminateEvent FHandler;
    TTerminateInfo FInfo;
    bool FWait;
    bool FInMainThread;
};

// --- component -----------------------------------------------------------------------------

TCustomEncoder::TCustomEncoder(TObject* AOwner) : TFFBaseComponent(AOwner) {}

TCustomEncoder::~TCustomEncoder() {
    CheckFreeAllowed();
    // No event reaches the owner from here on; the handlers are cleared once no worker can
    // be reading them.
    FDestroying = true;
    {
        TLockGuard lock(FTerminateLock);
        FPendingCount = 0;
    }
    // A worker between taking its next task and starting it would start a freed task.
    WaitStarts();
    if (FWorking) {
        try {
            FTasks.StopAll(true);
        } catch (...) {
        }
    }
    ReapDeliveries(true);
    FTasks.Clear();
    std::vector<std::unique_ptr<TFFmpeg>> retired;
    {
        TLockGuard lock(FRetiredLock);
        retired.swap(FRetiredTasks);
    }
    retired.clear();
    OnAudioHook = nullptr;
    OnBeforeFindStreamInfo = nullptr;
    OnPreviewBitmap = nullptr;
    OnProgress = nullptr;
    OnTerminate = nullptr;
    OnVideoInputHook = nullptr;
    OnVideoOutputHook = nullptr;
    OnFrameInputHook = nullptr;
    OnFrameOutputHook = nullptr;
}

void TCustomEncoder::CheckFreeAllowed() {
    bool own = THandlerScope::Active(this, false);
    if (!own && FSyncRuns > 0) {
        TLockGuard lock(FTerminateLock);
        own = FSyncThread == std::this_thread::get_id();
    }
    if (!own)
        if (TConvertThread* worker = TConvertThread::Current())
            own = FTasks.IndexOf(worker->FFmpeg()) >= 0;
    if (!own) return;
    // Not an exception: a destructor cannot refuse, and going on would wait for ourselves.
    std::fputs("Cannot free the encoder from its own event handler.\n", stderr);
    std::abort();
}

void TCustomEncoder::CheckBusy(const char* operation) const {
    if (FWorking) throw Exception(Format("Cannot %s while working.", operation));
}

void TCustomEncoder::SetPreview(bool Value) {
    FPreview = Value;
    FTasks.SetPreviewAll(Value);
}

void TCustomEncoder::SetPreviewBitmap(bool Value) {
    FPreviewBitmap = Value;
    FTasks.SetPreviewBitmapAll(Value);
}

void TCustomEncoder::SetProgressInterval(int Value) {
    FProgressInterval = Value <= 100 ? 100 : Value;
}

int TCustomEncoder::AddTask(const std::string& FileName, TInputOptions* Options) {
    CheckBusy("AddTask");
    std::unique_ptr<TFFmpeg> task;
    try {
        task = std::make_unique<TFFmpeg>(this);
        task->OnStreamProbe = [this](TCustomFFmpeg* s, AVFormatContext* c) { DoStreamProbe(s, c); };
        task->OnPreviewBitmap = [this](TCustomFFmpeg* s, TBitmap* b, int n, int64_t pts) {
            DoPreviewBitmap(s, b, n, pts);
        };
        task->set_preview_flags(uint8_t((FPreview ? 1 : 0) | (FPreviewBitmap ? 2 : 0)));
        task->StrictOptions = true;
        if (Options) {
            if (Options->FileName.empty()) Options->FileName = FileName;
            task->SetInputOptions(task->input_count(), *Options);
            task->ParseOptions(Options->Options);
            task->ParsePresets(Options->Presets);
        }
        task->ReadTimeout = ReadTimeout;
        task->WriteTimeout = WriteTimeout;
        const int r = task->open_input(FileName);
        if (r < 0) {
            FLastErrorMessage = task->LastError;
            return r;
        }
        task->OnProgress = [this](TCustomFFmpeg* s, int file, int frame, int fps, float q,
                                  float rate, int64_t size, int64_t cur, int64_t total) {
            DoProgress(s, file, frame, fps, q, rate, size, cur, total);
        };
        task->OnTerminate = [this](TCustomFFmpeg* s) { DoTerminate(s); };
        return FTasks.Add(std::move(task));
    } catch (const std::exception& e) {
        FLastErrorMessage = e.what();
        return -1;
    }
}

int TCustomEncoder::SetOutput(int TaskIndex, const std::string& FileName, TOutputOptions* Options) {
    CheckBusy("SetOutput");
    TFFmpeg* task = FTasks.Items(TaskIndex);
    task->StrictOptions = true;
    const int index = task->output_count();
    try {
        bool join = false;
        if (Options) {
            if (Options->FileName.empty()) Options->FileName = FileName;
            task->SetOutputOptions(index, *Options);
            if (Options->AudioHook)
                task->OnAudioHook = [this](TCustomFFmpeg* s, void* data, int64_t pts, int size,
                                           int rate, int channels, int fmt) {
                    DoAudioHook(s, data, pts, size, rate, channels, fmt);
                };
            if (Options->VideoInputHook)
                task->OnVideoInputHook = [this](TCustomFFmpeg* s, TBitmap* b, int n, int64_t pts,
                                                bool& update, bool& stop) {
                    DoVideoInputHook(s, b, n, pts, update, stop);
                };
            if (Options->VideoOutputHook)
                task->OnVideoOutputHook = [this](TCustomFFmpeg* s, TBitmap* b, int n, int64_t pts,
                                                 bool& update, bool& stop) {
                    DoVideoOutputHook(s, b, n, pts, update, stop);
                };
            if (Options->FrameInputHook)
                task->OnFrameInputHook = [this](TCustomFFmpeg* s, AVFrame* p, int fmt, int n, int w,
                                                int h, int64_t pts) {
                    DoFrameInputHook(s, p, fmt, n, w, h, pts);
                };
            if (Options->FrameOutputHook)
                task->OnFrameOutputHook = [this](TCustomFFmpeg* s, AVFrame* p, int fmt, int n,
                                                 int w, int h, int64_t pts) {
                    DoFrameOutputHook(s, p, fmt, n, w, h, pts);
                };
            task->set_hook_bits_per_pixel(Options->VideoHookBitsPixel);
            task->ParseOptions(Options->Options);
            task->ParsePresets(Options->Presets);
            join = Options->Join;
        } else {
            task->ClearOutputOptions(index);
        }
        task->ReadTimeout = ReadTimeout;
        task->WriteTimeout = WriteTimeout;
        const int r = task->open_output(FileName, join);
        if (r < 0) {
            FLastErrorMessage = task->LastError;
            task->ClearOutputOptions(index);
        }
        return r;
    } catch (const std::exception& e) {
        FLastErrorMessage = e.what();
        task->ClearOutputOptions(index);
        return -1;
    }
}

void TCustomEncoder::RemoveTask(int TaskIndex) {
    CheckBusy("RemoveTask");
    FTasks.Delete(TaskIndex);
}

void TCustomEncoder::ClearTasks() {
    if (FWorking && !FAllTerminated) throw Exception("Cannot ClearTasks while working.");
    bool retired = false;
    {
        TLockGuard lock(FRetiredLock);
        if (FSyncRuns > 0 || FStopWaits > 0) {
            // A handler of a synchronous run (the last task's run is still on this thread's
            // stack) or one run while a Stop waits (which still goes through the engine
            // objects): they are freed when the last of those returns.
            for (auto& task : FTasks.TakeAll())
                FRetiredTasks.push_back(std::move(task));
            retired = true;
        }
    }
    if (!retired) {
        // Not under the terminate lock: the last worker may still hold it on its way out, and
        // freeing its engine object waits for that worker.
        WaitStarts();
        FTasks.Clear();
        ReleaseRetired();
    }
    ReapDeliveries(false);
    FLastErrorMessage.clear();
    {
        TLockGuard lock(FTerminateLock);
        ++FBatch;
        FDoneCount = 0;
        FNextIndex = -1;
        FPendingCount = 0;
        FAllTerminated = false;
        FThreaded = false;
        FWorking = false;
    }
    TLockGuard pause(FPauseLock);  // after the terminate lock is released: never nested
    FPaused = false;
}

void TCustomEncoder::Start(int Count) {
    CheckBusy("StartTask");
    std::optional<TTerminateInfo> empty_final;
    bool empty = false, direct = false;
    uint64_t batch = 0;
    {
        TLockGuard pause(FPauseLock);  // not nested with the terminate lock
        FPaused = false;
    }
    {
        TLockGuard lock(FTerminateLock);
        FDoneCount = 0;
        FNextIndex = 0;
        FPendingCount = FTasks.Count();
        FAllTerminated = false;
        FThreaded = Count > 0;
        FSyncThread = FThreaded ? std::thread::id() : std::this_thread::get_id();
        FWorking = true;
        batch = FBatch;
        // Nothing to run: the batch is done at once, so the final event comes and
        // ClearTasks can end the batch.
        empty = FTasks.Count() == 0;
        if (empty) {
            empty_final = AllDone_locked();
            direct = DirectTerminate_locked();
        }
    }
    if (empty) {
        if (empty_final && direct) {
            THandlerScope scope(this, false);
            OnTerminate(this, *empty_final);
        } else if (empty_final) {
            Deliver(*empty_final, true);
        }
        return;
    }
    if (Count > 0) {
        for (int started = 0; started < Count; ++started) {
            {
                TLockGuard lock(FTerminateLock);
                if (FPendingCount == 0) break;
            }
            StartNext();
        }
        return;
    }

    ++FSyncRuns;
    std::exception_ptr outer_error = std::exchange(FSyncHandlerError, nullptr);
    const auto unwind = [&] {
        --FSyncRuns;
        ReleaseRetired();
        return std::exchange(FSyncHandlerError, outer_error);
    };
    // A handler that cleared the batch (ClearTasks in the final event) ends this run.
    const auto ended = [&](bool all_terminated) {
        TLockGuard lock(FTerminateLock);
        if (FBatch != batch) return true;
        return all_terminated ? FAllTerminated && FHandingOut == 0 : FPendingCount == 0;
    };
    try {
        while (!ended(false))
            StartNext();
        // Tasks a stop ended without running give their events on notification threads: wait
        // until all have ended and their events were handed out, then until every delivery
        // (the final one among them) has run.
        WaitServicing([&] { return ended(true); });
        ReapDeliveries(true);
    } catch (...) {
        unwind();
        throw;
    }
    if (std::exception_ptr handler_error = unwind()) std::rethrow_exception(handler_error);
}

void TCustomEncoder::StartNext() {
    TFFmpeg* task = nullptr;
    bool threaded = false;
    {
        TLockGuard lock(FTerminateLock);
        if (FPendingCount == 0) return;
        task = FTasks.Items(FNextIndex);
        ++FNextIndex;
        --FPendingCount;
        task->ReportInterval = int64_t(FProgressInterval) * 1000;
        threaded = FThreaded;
        if (threaded) ++FStarting;
    }
    // Started outside the lock: a task that refuses to start logs why, and the log may wait
    // for the main thread, which may be waiting for the lock in Stop. A Stop in between is
    // settled by the task itself: it is either found running or ended before it runs.
    if (!threaded) {
        task->start(false);
        return;
    }
    struct TStarted {
        TCustomEncoder* e;
        ~TStarted() {
            TLockGuard lock(e->FTerminateLock);
            --e->FStarting;
        }
    } started{this};
    if (!task->start(true, ThreadPriority)) return;
    TLockGuard pause(FPauseLock);
    task->resume();
    if (FPaused) task->suspend();
}

void TCustomEncoder::ReleaseRetired() {
    std::vector<std::unique_ptr<TFFmpeg>> retired;
    {
        TLockGuard lock(FRetiredLock);
        if (FSyncRuns > 0 || FStopWaits > 0) return;
        retired.swap(FRetiredTasks);
    }
    if (retired.empty()) return;
    // A worker's StartNext may still be about to touch the task it started.
    WaitStarts();
    retired.clear();
}

void TCustomEncoder::WaitStarts() {
    // A refusing task's log line may be waiting for the main thread.
    WaitServicing(
        [this] {
            TLockGuard lock(FTerminateLock);
            return FStarting == 0;
        },
        IsMainThread() ? 10 : 1);
}

void TCustomEncoder::DoTerminate(TCustomFFmpeg* Sender) {
    std::optional<TTerminateInfo> task_event, final_event;
    bool direct = false, start_next = false;
    {
        TLockGuard lock(FTerminateLock);
        direct = DirectTerminate_locked();
        if (OnTerminate && !FDestroying) {
            FTerminateInfo.TaskIndex = FTasks.IndexOf(Sender);
            FTerminateInfo.Finished = Sender->Finished;
            FTerminateInfo.Exception = Sender->ExceptionRaised;
            FTerminateInfo.ExceptionMsg = Sender->ExceptionMsg;
            FTerminateInfo.WarningMsg = Sender->WarningMsg;
            FTerminateInfo.PartialFile = Sender->PartialOutput;
            task_event = FTerminateInfo;
            // Counted until delivered (also when called here), so a final event issued on
            // another thread waits for it.
            TLockGuard state(FDeliveryStateLock);
            ++FUndelivered;
        }
        if (FWorking) {
            ++FDoneCount;
            if (FPendingCount >= 1)
                start_next = FThreaded;
            else if (FDoneCount >= FTasks.Count() && !FAllTerminated)
                final_event = AllDone_locked();
        }
        if (!direct) FHandingOut += int(task_event.has_value()) + int(final_event.has_value());
    }
    const auto handed_out = [this] {
        TLockGuard lock(FTerminateLock);
        --FHandingOut;
    };
    // Threads are made, the next task started and handlers called with no lock held: each may
    // log or wait for the main thread, and a handler may stop the batch.
    if (!direct) {
        if (task_event) {
            Deliver(*task_event, false);
            handed_out();
        }
        if (final_event) {
            Deliver(*final_event, true);
            handed_out();
        }
        if (start_next) StartNext();
        return;
    }
    if (task_event) {
        CallTerminateDirect(*task_event);
        TLockGuard state(FDeliveryStateLock);
        --FUndelivered;
        FDelivered.notify_all();
    }
    if (final_event && OnTerminate && !FDestroying) {
        WaitUndelivered();
        CallTerminateDirect(*final_event);
    }
}

void TCustomEncoder::CallTerminateDirect(const TTerminateInfo& info) {
    // The task's record is filled already: an error raised here is not the task's, it is
    // the caller of Start's.
    try {
        THandlerScope scope(this, false);
        OnTerminate(this, info);
    } catch (...) {
        if (!FSyncHandlerError) FSyncHandlerError = std::current_exception();
    }
}

bool TCustomEncoder::DirectTerminate_locked() const {
    return !FThreaded && FWorking && std::this_thread::get_id() == FSyncThread;
}

void TCustomEncoder::WaitUndelivered() {
    if (!IsMainThread()) {
        TUniqueLock lock(FDeliveryStateLock);
        FDelivered.wait(lock.native(),
                        [this]() REQUIRES(FDeliveryStateLock) { return FUndelivered == 0; });
        return;
    }
    // A delivery may be waiting for the main thread.
    WaitServicing([this] {
        TLockGuard lock(FDeliveryStateLock);
        return FUndelivered == 0;
    });
}

std::optional<TTerminateInfo> TCustomEncoder::AllDone_locked() {
    FAllTerminated = true;
    if (!OnTerminate || FDestroying) return std::nullopt;
    FTerminateInfo.TaskIndex = -1;
    FTerminateInfo.Finished = true;
    FTerminateInfo.Exception = false;
    FTerminateInfo.ExceptionMsg.clear();
    FTerminateInfo.WarningMsg.clear();
    FTerminateInfo.PartialFile.clear();
    return FTerminateInfo;
}

std::unique_ptr<TThread> TCustomEncoder::NewDeliveryThread(const TTerminateInfo& info, bool wait) {
    return std::make_unique<TTerminateDeliveryThread>(this, OnTerminate, info, wait,
                                                      TriggerEventInMainThread.load());
}

void TCustomEncoder::Deliver(const TTerminateInfo& info, bool wait) {
    ReapDeliveries(false);
    std::unique_ptr<TThread> thread;
    try {
        thread = NewDeliveryThread(info, wait);
    } catch (const std::exception& e) {
        // The event is lost; it must not hold back the final event or the destructor.
        if (!wait) {
            TLockGuard lock(FDeliveryStateLock);
            --FUndelivered;
            FDelivered.notify_all();
        }
        FFLogger().Log(
            this, llError,
            Format("OnTerminate of task %d not delivered: %s", info.TaskIndex, e.what()));
        return;
    }
    TLockGuard lock(FDeliveryThreadsLock);
    FDeliveryThreads.push_back(std::move(thread));
}

void TCustomEncoder::ReapDeliveries(bool wait_all) {
    // Joins the finished delivery threads; true when none is left running.
    const auto reap = [this] {
        std::vector<std::unique_ptr<TThread>> done;
        bool busy = false;
        {
            TLockGuard lock(FDeliveryThreadsLock);
            for (auto it = FDeliveryThreads.begin(); it != FDeliveryThreads.end();) {
                if ((*it)->Finished()) {
                    done.push_back(std::move(*it));
                    it = FDeliveryThreads.erase(it);
                } else {
                    busy = true;
                    ++it;
                }
            }
        }
        // Joined outside the list lock (a finished thread is only returning).
        done.clear();
        return !busy;
    };
    if (!wait_all) {
        reap();
        return;
    }
    // A delivery may be waiting for the main thread.
    WaitServicing(reap);
}

void TCustomEncoder::Pause() {
    if (!FWorking || FPaused) return;
    TLockGuard lock(FPauseLock);
    FPaused = true;
    FTasks.SuspendAll();
}

void TCustomEncoder::Resume() {
    if (!FWorking || !FPaused) return;
    TLockGuard lock(FPauseLock);
    FTasks.ResumeAll();
    FPaused = false;
}

void TCustomEncoder::Stop(bool Wait) {
    {
        TLockGuard lock(FTerminateLock);
        FPendingCount = 0;
    }
    // A handler run on the main thread for a worker that waits for it cannot wait for that
    // worker's end, nor can a handler on a worker, which holds its event's lock that the
    // other workers may be queued on: the stop is only requested then.
    if (THandlerScope::Active(this, true) || TConvertThread::Current()) Wait = false;
    if (!FWorking) return;
    // Not under the lock: ending tasks take it in DoTerminate while this waits for them.
    if (!Wait) {
        FTasks.StopAll(false);
        return;
    }
    // The wait runs handlers: one may clear the batch, whose engine objects this still goes
    // through; ClearTasks then leaves their freeing to the last such Stop to return.
    ++FStopWaits;
    try {
        FTasks.StopAll(true);
    } catch (...) {
        --FStopWaits;
        ReleaseRetired();
        throw;
    }
    --FStopWaits;
    ReleaseRetired();
}

// --- event dispatch ------------------------------------------------------------------------

void TCustomEncoder::CallMaybeInMainThread(const std::function<void()>& call) {
    if (TriggerEventInMainThread && !IsMainThread()) {
        Synchronize([this, &call] {
            if (FDestroying) return;
            THandlerScope scope(this, true);
            call();
        });
    } else {
        THandlerScope scope(this, false);
        call();
    }
}

void TCustomEncoder::DoVideoHook(const TVideoHookEvent& handler, TCustomFFmpeg* Sender,
                                 TBitmap* ABitmap, int AFrameNumber, int64_t APTS, bool& AUpdate,
                                 bool& AStopHook) {
    TLockGuard lock(FVideoHookLock);
    // Checked again under the lock: a worker queued on it while the destructor began.
    if (FDestroying) return;
    FHookInfo.TaskIndex = FTasks.IndexOf(Sender);
    FHookInfo.Bitmap = ABitmap;
    FHookInfo.FrameNumber = AFrameNumber;
    FHookInfo.PTS = APTS;
    FHookInfo.Update = AUpdate;
    FHookInfo.StopHook = AStopHook;
    TCanvas no_canvas;  // a call without a bitmap shares no canvas
    std::lock_guard canvas(ABitmap ? ABitmap->Canvas() : no_canvas);
    {
        THandlerScope scope(this, false);
        handler(this, &FHookInfo);
    }
    AUpdate = FHookInfo.Update;
    AStopHook = FHookInfo.StopHook;
}

void TCustomEncoder::DoVideoInputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber,
                                      int64_t APTS, bool& AUpdate, bool& AStopHook) {
    if (!OnVideoInputHook || FDestroying) return;
    DoVideoHook(OnVideoInputHook, Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoVideoOutputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber,
                                       int64_t APTS, bool& AUpdate, bool& AStopHook) {
    if (!OnVideoOutputHook || FDestroying) return;
    DoVideoHook(OnVideoOutputHook, Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoFrameHook(const TFrameHookEvent& handler, TCustomFFmpeg* Sender,
                                 AVFrame* APicture, int APixFmt, int AFrameNumber, int AWidth,
                                 int AHeight, int64_t APTS) {
    TLockGuard lock(FFrameHookLock);
    if (FDestroying) return;
    FFrameHookInfo.TaskIndex = FTasks.IndexOf(Sender);
    FFrameHookInfo.FrameNumber = AFrameNumber;
    FFrameHookInfo.Picture = APicture;
    FFrameHookInfo.PixFmt = APixFmt;
    FFrameHookInfo.Width = AWidth;
    FFrameHookInfo.Height = AHeight;
    FFrameHookInfo.PTS = APTS;
    THandlerScope scope(this, false);
    handler(this, &FFrameHookInfo);
}

void TCustomEncoder::DoFrameInputHook(TCustomFFmpeg* Sender, AVFrame* APicture, int APixFmt,
                                      int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
    if (!OnFrameInputHook || FDestroying) return;
    DoFrameHook(OnFrameInputHook, Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoFrameOutputHook(TCustomFFmpeg* Sender, AVFrame* APicture, int APixFmt,
                                       int AFrameNumber, int AWidth, int AHeight, int64_t APTS) {
    if (!OnFrameOutputHook || FDestroying) return;
    DoFrameHook(OnFrameOutputHook, Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

// The main-thread events take their lock where the handler runs: a worker never blocks on
// the main thread while holding it, so a handler on the main thread that waits for the
// workers cannot be stuck behind another worker queued on the lock.
void TCustomEncoder::DoPreviewBitmap(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber,
                                     int64_t APTS) {
    if (!OnPreviewBitmap || FDestroying) return;
    CallMaybeInMainThread([&] {
        TLockGuard lock(FPreviewBitmapLock);
        FPreviewInfo.TaskIndex = FTasks.IndexOf(Sender);
        FPreviewInfo.Bitmap = ABitmap;
        FPreviewInfo.FrameNumber = AFrameNumber;
        FPreviewInfo.PTS = APTS;
        OnPreviewBitmap(this, FPreviewInfo);
    });
}

void TCustomEncoder::DoProgress(TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber, int AFPS,
                                float AQuality, float ABitRate, int64_t ACurrentSize,
                                int64_t ACurrentDuration, int64_t ATotalDuration) {
    if (!OnProgress || FDestroying) return;
    CallMaybeInMainThread([&] {
        TLockGuard lock(FProgressLock);
        FProgressInfo.TaskIndex = FTasks.IndexOf(Sender);
        FProgressInfo.FileIndex = AFileIndex;
        FProgressInfo.FrameNumber = AFrameNumber;
        FProgressInfo.FPS = AFPS;
        FProgressInfo.Quality = AQuality;
        FProgressInfo.BitRate = ABitRate;
        FProgressInfo.CurrentSize = ACurrentSize;
        FProgressInfo.CurrentDuration = ACurrentDuration;
        FProgressInfo.TotalDuration = ATotalDuration;
        OnProgress(this, &FProgressInfo);
    });
}

void TCustomEncoder::DoAudioHook(TCustomFFmpeg* Sender, void* ASample, int64_t APTS, int ASize,
                                 int ASampleRate, int AChannels, int ASampleFormat) {
    if (!OnAudioHook || FDestroying) return;
    TLockGuard lock(FAudioHookLock);
    if (FDestroying) return;
    THandlerScope scope(this, false);
    OnAudioHook(this, FTasks.IndexOf(Sender), APTS, ASample, ASize, ASampleRate, AChannels,
                ASampleFormat);
}

void TCustomEncoder::DoStreamProbe(TCustomFFmpeg* Sender, AVFormatContext* AFormatContext) {
    if (!OnBeforeFindStreamInfo || FDestroying) return;
    CallMaybeInMainThread([&] {
        TLockGuard lock(FStreamProbeLock);
        FProbeTask = Sender;
        FProbeContext = AFormatContext;
        OnBeforeFindStreamInfo(FProbeTask, FProbeContext);
    });
}
