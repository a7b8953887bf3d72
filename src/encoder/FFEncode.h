// The encoder component: a list of conversion tasks (engine objects) run on worker threads,
// with the engine's callbacks turned into component events.
//
// Threads: the operations (AddTask, SetOutput, RemoveTask, ClearTasks, Start, Pause, Resume,
// Stop) are called from one thread, the main thread in the program. Each started task runs on
// its own worker ("convert"); terminate events of threaded runs are handed to short-lived
// delivery threads. Progress, preview-bitmap and stream-probe events run on the main thread
// when `TriggerEventInMainThread` is set (the worker waits until the handler has run);
// terminate events of threaded runs, and those a synchronous run's stop gives on other
// threads, then run there too. Hook events always run on the worker.
// A thread that waits for workers on the main thread (Stop(true), ClearTasks, destruction)
// keeps servicing the main-thread queue while it waits. No thread of the component blocks on
// the main thread while it holds a lock that the main thread takes.
//
// Handlers run outside the component's teardown: from the start of destruction no handler is
// called, and the destructor returns only after every handler still running has returned
// (it waits for the workers and delivery threads). Free the component before tearing down
// what its handlers use, or Stop(true) it first.
// The component must not be freed from inside one of its own event handlers (nor while its
// synchronous Start runs on the freeing thread): the freeing thread would wait for itself.
// The destructor detects this and ends the program with "Cannot free the encoder from its own
// event handler." instead of hanging. Queue the free (`Queue`) to run after the handler.
//
// Ownership: the component owns its task list and every engine object in it. A ClearTasks
// made while a synchronous Start or a Stop with wait is under way (from a handler they run)
// empties the list at once but keeps the engine objects, which those calls still use, until
// the last of them returns. Records handed to handlers are the component's own scratch
// records (or a copy, for terminate events) and are valid only during the call.
#pragma once

#include "platform/Bitmap.h"
#include "platform/SyncObjs.h"
#include "platform/Thread.h"
#include "src/core/FFBaseComponent.h"
#include "src/engine/FFmpeg.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVFrame;

// One progress report of a task (times in microseconds).
struct TProgressInfo {
    int TaskIndex = 0;
    int FileIndex = 0;    // input being read; -1 in the task's final report
    int FrameNumber = 0;  // frames written for the first video output; -1 without video
    int FPS = 0;          // 0 during the first second; -1 without video
    float Quality = -1.0f;
    float BitRate = 0;  // kbit/s
    int64_t CurrentSize = 0;
    int64_t CurrentDuration = 0;
    int64_t TotalDuration = -1;  // -1 when unknown
};

// One per terminated task, plus the final record (TaskIndex -1) once all are done.
struct TTerminateInfo {
    int TaskIndex = 0;
    bool Finished = false;   // ran to its end
    bool Exception = false;  // an error ended it
    std::string ExceptionMsg;
    // Not empty when the task ended without error but converted less than its input: the
    // input ended before its known duration, a read failed, or damaged packets were skipped.
    // The text says what (for example "The input ended at 0:00:02.97 of 0:00:06.00; 14
    // damaged packets were skipped."). A finished task with a warning is incomplete. Empty in
    // the final record.
    std::string WarningMsg;
    // Where the output of a task that did not finish whole (stopped, or with a WarningMsg)
    // was kept: its own name when no file was there, else a name beside it that says it is
    // partial (such a task never replaces an earlier file). Empty when the task finished
    // whole, failed, wrote nothing or wrote its output directly; empty in the final record.
    std::string PartialFile;
};

// Video hooks: the handler draws on Bitmap and may change Update and StopHook.
struct THookInfo {
    int TaskIndex = 0;
    TBitmap* Bitmap = nullptr;
    int FrameNumber = 0;  // from 1
    int64_t PTS = 0;
    bool Update = true;     // false: the frame goes on as decoded
    bool StopHook = false;  // true: not called again for this task
};

// Raw frame hooks: the picture may be changed in place.
struct TFrameHookInfo {
    int TaskIndex = 0;
    int FrameNumber = 0;
    AVFrame* Picture = nullptr;
    int PixFmt = -1;  // AVPixelFormat
    int Width = 0;
    int Height = 0;
    int64_t PTS = 0;
};

struct TPreviewInfo {
    int TaskIndex = 0;
    TBitmap* Bitmap = nullptr;
    int FrameNumber = 0;
    int64_t PTS = 0;
};

using TAudioHookEvent =
    std::function<void(TObject* Sender, int ATaskIndex, int64_t APTS, void* ASample, int ASize,
                       int ASampleRate, int AChannels, int ASampleFormat)>;
// Sender is the task's engine object (the same type as the probing component's event).
using TBeforeFindStreamInfoEvent =
    std::function<void(TObject* Sender, AVFormatContext* AFormatContext)>;
using TPreviewBitmapEvent = std::function<void(TObject* Sender, const TPreviewInfo& APreviewInfo)>;
using TProgressEvent = std::function<void(TObject* Sender, TProgressInfo* AProgressInfo)>;
using TTerminateEvent = std::function<void(TObject* Sender, const TTerminateInfo& ATerminateInfo)>;
using TVideoHookEvent = std::function<void(TObject* Sender, THookInfo* AHookInfo)>;
using TFrameHookEvent = std::function<void(TObject* Sender, TFrameHookInfo* AHookInfo)>;

// Owning list of engine objects in task-index order. Called from the component's thread.
class TFFmpegList {
public:
    TFFmpegList() = default;
    ~TFFmpegList() { Clear(); }
    TFFmpegList(const TFFmpegList&) = delete;
    TFFmpegList& operator=(const TFFmpegList&) = delete;

    int Add(std::unique_ptr<TFFmpeg> item);  // the new index
    // Frees every object (each stops and waits for its worker first).
    void Clear();
    // Empties the list and hands its objects over, in order.
    std::vector<std::unique_ptr<TFFmpeg>> TakeAll();
    // Frees the object at `index`; later ones move down. Raises EListError outside the list.
    void Delete(int index);
    TFFmpeg* Items(int index) const;  // raises EListError outside the list
    int IndexOf(const TCustomFFmpeg* item) const;
    int Count() const { return int(FItems.size()); }

    void SuspendAll();
    void ResumeAll();
    // Stop-or-end of every task: running ones are stopped, never-started ones get their end
    // notification; with `wait`, returns when each has ended. Goes through the tasks listed
    // at the call: the caller keeps them alive meanwhile, even if a handler run during the
    // wait empties the list.
    void StopAll(bool wait);
    void SetPreviewAll(bool on);        // preview flag bit 0
    void SetPreviewBitmapAll(bool on);  // preview flag bit 1

private:
    std::vector<std::unique_ptr<TFFmpeg>> FItems;
};

class TTerminateDeliveryThread;

class TCustomEncoder : public TFFBaseComponent {
public:
    explicit TCustomEncoder(TObject* AOwner = nullptr);
    // Clears the handlers, stops every task and waits for the workers and delivery threads.
    ~TCustomEncoder() override;
    TCustomEncoder(const TCustomEncoder&) = delete;
    TCustomEncoder& operator=(const TCustomEncoder&) = delete;

    // The new task's index, or a negative code with LastErrorMessage set (no task added).
    // An empty `Options->FileName` receives `FileName`. Raises "Cannot AddTask while working.".
    int AddTask(const std::string& FileName, TInputOptions* Options = nullptr);
    // The output's index within the task, or a negative code with LastErrorMessage set (the
    // task stays in the list). Raises EListError for an index outside the list.
    int SetOutput(int TaskIndex, const std::string& FileName, TOutputOptions* Options = nullptr);
    void RemoveTask(int TaskIndex);
    // Frees every task; refused while working until the final terminate event was issued.
    // Inside a handler of a synchronous run (the final OnTerminate), or one run while a Stop
    // with wait is under way, the list is emptied at once and the engine objects are freed
    // when the last of those Start and Stop calls returns.
    void ClearTasks();
    // Count > 0: at most Count tasks on worker threads, returns at once. Count <= 0: runs
    // every task on the calling thread and returns after all their terminate events; an
    // exception raised by one of its OnTerminate handlers does not end the batch but is
    // raised again by Start once the batch is done (the first one when several raise).
    void Start(int Count);
    void Pause();
    void Resume();
    // No further task starts; running tasks are stopped and never-started ones terminate.
    // With Wait, returns after each has ended (not when called from a progress, preview or
    // stream-probe handler that a worker waits for, nor from a handler on a worker: then the
    // stop is only requested).
    void Stop(bool Wait);

    const std::string& LastErrorMessage() const { return FLastErrorMessage; }
    bool Working() const { return FWorking; }
    bool Paused() const { return FPaused; }
    int TaskCount() const { return FTasks.Count(); }

protected:
    // Published by TFFEncoder.
    bool Preview() const { return FPreview; }
    void SetPreview(bool Value);
    bool PreviewBitmap() const { return FPreviewBitmap; }
    void SetPreviewBitmap(bool Value);
    int ProgressInterval() const { return FProgressInterval; }
    void SetProgressInterval(int Value);  // milliseconds; 100 or less is stored as 100
    std::atomic<TThreadPriority> ThreadPriority{tpNormal};
    std::atomic<bool> TriggerEventInMainThread{true};

    TAudioHookEvent OnAudioHook;
    TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;
    TPreviewBitmapEvent OnPreviewBitmap;
    TProgressEvent OnProgress;
    TTerminateEvent OnTerminate;
    TVideoHookEvent OnVideoInputHook;
    TVideoHookEvent OnVideoOutputHook;
    TFrameHookEvent OnFrameInputHook;
    TFrameHookEvent OnFrameOutputHook;

    // Dispatchers the engine objects call back.
    virtual void DoVideoInputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber,
                                  int64_t APTS, bool& AUpdate, bool& AStopHook);
    virtual void DoVideoOutputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber,
                                   int64_t APTS, bool& AUpdate, bool& AStopHook);
    virtual void DoFrameInputHook(TCustomFFmpeg* Sender, AVFrame* APicture, int APixFmt,
                                  int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
    virtual void DoFrameOutputHook(TCustomFFmpeg* Sender, AVFrame* APicture, int APixFmt,
                                   int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
    virtual void DoPreviewBitmap(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber,
                                 int64_t APTS);
    virtual void DoProgress(TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber, int AFPS,
                            float AQuality, float ABitRate, int64_t ACurrentSize,
                            int64_t ACurrentDuration, int64_t ATotalDuration);
    virtual void DoTerminate(TCustomFFmpeg* Sender);
    void DoAudioHook(TCustomFFmpeg* Sender, void* ASample, int64_t APTS, int ASize, int ASampleRate,
                     int AChannels, int ASampleFormat);
    void DoStreamProbe(TCustomFFmpeg* Sender, AVFormatContext* AFormatContext);
    // Makes and starts the thread that delivers one terminate event; with `wait` it first
    // waits until every per-task event handed out before it was delivered. Raises when no
    // thread can be made: the event is then logged as lost and the run goes on. Called with
    // no lock held.
    virtual std::unique_ptr<TThread> NewDeliveryThread(const TTerminateInfo& info, bool wait);

private:
    friend class TTerminateDeliveryThread;

    void CheckBusy(const char* operation) const;
    // Ends the program when the component is freed on a thread that is inside one of its
    // handlers or runs one of its tasks: freeing would wait for that very thread.
    void CheckFreeAllowed();
    // Frees the engine objects ClearTasks retired, once no synchronous Start and no Stop with
    // wait is under way. Called with no lock held.
    void ReleaseRetired();
    // Starts the next pending task, if any (outside the terminate lock).
    void StartNext();
    // Waits until no StartNext is between taking its task and starting it.
    void WaitStarts();
    // Marks the batch done; the final record to issue, when there is a handler.
    std::optional<TTerminateInfo> AllDone_locked() REQUIRES(FTerminateLock);
    // Hands `info` to a new delivery thread; `wait` holds it back until every earlier
    // per-task delivery has run. A per-task event must have been counted in FUndelivered.
    void Deliver(const TTerminateInfo& info, bool wait);
    // Calls OnTerminate on this thread (a synchronous run); a raised error is kept for Start.
    void CallTerminateDirect(const TTerminateInfo& info);
    void ReapDeliveries(bool wait_all);
    // True when a terminate event is called on this thread rather than handed out.
    bool DirectTerminate_locked() const REQUIRES(FTerminateLock);
    // Returns once no terminate event is being delivered (servicing the main-thread queue
    // when called there).
    void WaitUndelivered();
    void DoVideoHook(const TVideoHookEvent& handler, TCustomFFmpeg* Sender, TBitmap* ABitmap,
                     int AFrameNumber, int64_t APTS, bool& AUpdate, bool& AStopHook);
    void DoFrameHook(const TFrameHookEvent& handler, TCustomFFmpeg* Sender, AVFrame* APicture,
                     int APixFmt, int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
    // Runs `call` on the main thread when TriggerEventInMainThread, else here.
    void CallMaybeInMainThread(const std::function<void()>& call);

    // The component's locks, in their order (docs/architecture.md, "Locks and their order"):
    // a lock is only taken while holding locks declared before it.
    //
    // One lock per event family; each guards that family's scratch record and is held while
    // that family's handler runs, so what a handler calls (Stop, Pause, Resume) nests inside.
    TCriticalSection FAudioHookLock;  // serialises audio-hook calls (no scratch record)
    TCriticalSection FPreviewBitmapLock;
    TCriticalSection FProgressLock;
    TCriticalSection FVideoHookLock;  // input and output hooks
    TCriticalSection FFrameHookLock;  // input and output hooks
    TCriticalSection FStreamProbeLock;
    // Orders a worker's start in StartNext with Pause and Resume; guards the writes of
    // FPaused. Never held while waiting for another thread; never nested with FTerminateLock
    // (the analysis checks the one direction: not taken under it).
    TPlainMutex FPauseLock ACQUIRED_AFTER(FAudioHookLock, FPreviewBitmapLock, FProgressLock,
                                          FVideoHookLock, FFrameHookLock, FStreamProbeLock);
    // Re-entrant: the counters, the terminate record, the batch, the starting and handing-out
    // counts, the synchronous run's thread.
    TCriticalSection FTerminateLock ACQUIRED_AFTER(FPauseLock);
    // Per-task terminate events handed to delivery threads or being called directly and not
    // yet delivered; the final event waits until FUndelivered is 0.
    TPlainMutex FDeliveryStateLock ACQUIRED_AFTER(FTerminateLock);
    // The delivery threads, reaped when done.
    TPlainMutex FDeliveryThreadsLock ACQUIRED_AFTER(FTerminateLock);
    // The retired engine objects, a leaf: the retire decision is made and the list taken
    // under it, the objects are freed after it is released.
    TPlainMutex FRetiredLock ACQUIRED_AFTER(FTerminateLock, FDeliveryStateLock,
                                            FDeliveryThreadsLock);

    TFFmpegList FTasks;
    // Task counters.
    int FDoneCount GUARDED_BY(FTerminateLock) = 0;
    int FNextIndex GUARDED_BY(FTerminateLock) = -1;
    int FPendingCount GUARDED_BY(FTerminateLock) = 0;
    std::atomic<bool> FAllTerminated{false};
    bool FThreaded GUARDED_BY(FTerminateLock) = false;
    std::atomic<bool> FWorking{false};
    // Read anywhere; written only under FPauseLock.
    std::atomic<bool> FPaused{false};
    // Counts ClearTasks calls, so a synchronous run sees that its batch was cleared.
    uint64_t FBatch GUARDED_BY(FTerminateLock) = 0;
    // StartNext calls between taking their task and starting it.
    int FStarting GUARDED_BY(FTerminateLock) = 0;
    // Terminate events issued but not yet handed to their delivery thread (made after the
    // lock is released).
    int FHandingOut GUARDED_BY(FTerminateLock) = 0;
    // Depth of synchronous Start calls on the stack (their tasks must not be freed).
    std::atomic<int> FSyncRuns{0};
    // Stop calls with wait under way, on any thread (the tasks they stop must not be freed).
    std::atomic<int> FStopWaits{0};
    // The thread of a synchronous run; only its own terminate events are called directly.
    std::thread::id FSyncThread GUARDED_BY(FTerminateLock);
    // Engine objects a ClearTasks inside a synchronous run or during a Stop with wait took out
    // of the list; freed by ReleaseRetired when the last of those calls returns (or by
    // ClearTasks and the destructor).
    std::vector<std::unique_ptr<TFFmpeg>> FRetiredTasks GUARDED_BY(FRetiredLock);
    // First error raised by a terminate handler of the current synchronous run; Start raises
    // it again at its end. The synchronous run's thread only.
    std::exception_ptr FSyncHandlerError;
    // Set first by the destructor: from then on no event reaches a handler.
    std::atomic<bool> FDestroying{false};

    std::string FLastErrorMessage;
    std::atomic<bool> FPreview{false};
    std::atomic<bool> FPreviewBitmap{false};
    std::atomic<int> FProgressInterval{500};

    // The event families' scratch records.
    TProgressInfo FProgressInfo GUARDED_BY(FProgressLock);
    TTerminateInfo FTerminateInfo GUARDED_BY(FTerminateLock);
    TPreviewInfo FPreviewInfo GUARDED_BY(FPreviewBitmapLock);
    THookInfo FHookInfo GUARDED_BY(FVideoHookLock);
    TFrameHookInfo FFrameHookInfo GUARDED_BY(FFrameHookLock);
    TCustomFFmpeg* FProbeTask GUARDED_BY(FStreamProbeLock) = nullptr;
    AVFormatContext* FProbeContext GUARDED_BY(FStreamProbeLock) = nullptr;

    std::condition_variable FDelivered;
    int FUndelivered GUARDED_BY(FDeliveryStateLock) = 0;
    std::vector<std::unique_ptr<TThread>> FDeliveryThreads GUARDED_BY(FDeliveryThreadsLock);
};

// The component as the program uses it: publishes the properties and events.
class TFFEncoder : public TCustomEncoder {
public:
    explicit TFFEncoder(TObject* AOwner = nullptr) : TCustomEncoder(AOwner) {}

    using TCustomEncoder::Preview;
    using TCustomEncoder::PreviewBitmap;
    using TCustomEncoder::ProgressInterval;
    using TCustomEncoder::SetPreview;
    using TCustomEncoder::SetPreviewBitmap;
    using TCustomEncoder::SetProgressInterval;
    using TCustomEncoder::ThreadPriority;
    using TCustomEncoder::TriggerEventInMainThread;

    using TCustomEncoder::OnAudioHook;
    using TCustomEncoder::OnBeforeFindStreamInfo;
    using TCustomEncoder::OnFrameInputHook;
    using TCustomEncoder::OnFrameOutputHook;
    using TCustomEncoder::OnPreviewBitmap;
    using TCustomEncoder::OnProgress;
    using TCustomEncoder::OnTerminate;
    using TCustomEncoder::OnVideoInputHook;
    using TCustomEncoder::OnVideoOutputHook;
};
