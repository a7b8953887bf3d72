// The conversion engine: one engine object is one conversion task.
//
// `TCustomFFmpeg` is what the encoder component and the tools use of a task: its lifecycle
// (start, stop, pause), parsing option strings, opening its input and output, the watchdogs
// that bound blocking I/O, its outcome and the callbacks to its owner. Everything else that a
// command-line transcoder keeps in globals (option settings, the per-file option context, the
// input and output files and streams, the pipeline's working state) is the engine's internal
// context, `TFFmpegContext` in FFmpegPipeline.h, which only the engine's own files (and tests
// that look inside a task) include.
//
// Headers: this one (the engine object, its callbacks, threads and process-wide locks),
// FFmpegOptions.h (option table entries, per-file and global option records, the encoder's
// input and output records), FFmpegPipeline.h (the context and the per-file and per-stream
// pipeline records) and FFmpegFiles.h (the local files behind the names). Library-handle owners
// come from src/core/FFOwners.h.
//
// The work is split over these files, each owning a block of the context:
//   FFmpegEngine.cpp     the object, lifecycle, threads, watchdogs, registries, clean-up
//   FFmpegOptions.cpp    option table, option-string splitting, parsing, handlers, presets
//   FFmpegInput.cpp      input set-up (open_input_file)
//   FFmpegOutput.cpp     output set-up (open_output_file), per-stream codec options
//   FFmpegTranscode.cpp  transcoding set-up (transcode_init): codecs, filter graphs, headers
//   FFmpegRun.cpp        the main loop (transcode_run): reading, stamps, copying, writing
//   FFmpegVideo.cpp      video decoding, hooks, frame-rate keeping
//   FFmpegAudio.cpp      audio decoding, hook, resampling, sync, FIFO
//   FFmpegReport.cpp     the progress report
//   FFmpegFiles.cpp      the local files behind the names (temporary outputs, input readers)
//
// Threads: options are parsed and files opened on the thread that sets the task up (the
// encoder component's caller) before a worker exists. `run` executes on the worker (or on the
// caller for an unthreaded start). Other threads touch only `StopRequested` (stop), the
// preview flags (under the process-wide preview lock), the open-codec registries (under the
// codec-registry lock) and suspend/resume of the worker.
#pragma once

#include "platform/Bitmap.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "platform/Thread.h"
#include "src/core/FFLog.h"
#include "src/engine/FFmpegOptions.h"
#include "src/preview/Preview.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

class TCustomFFmpeg;
class TConvertThread;
// The engine's internal context (src/engine/FFmpegPipeline.h).
struct TFFmpegContext;

// Every error the engine raises itself (through `raise_error`).
class FFmpegException : public Exception {
public:
    using Exception::Exception;
};

// Callbacks to the owner (the encoder component connects them). Called on the worker, except
// the stream probe (the thread that opens the input) and the end of task (see `notify_end`).
using TAudioHookCallback =
    std::function<void(TCustomFFmpeg* Sender, void* ASample, int64_t APTS, int ASize,
                       int ASampleRate, int AChannels, int ASampleFormat)>;
using TStreamProbeCallback =
    std::function<void(TCustomFFmpeg* Sender, AVFormatContext* AFormatContext)>;
using TVideoHookCallback =
    std::function<void(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                       bool& AUpdate, bool& AStopHook)>;
using TFrameHookCallback =
    std::function<void(TCustomFFmpeg* Sender, AVFrame* APicture, int APixFmt, int AFrameNumber,
                       int AWidth, int AHeight, int64_t APTS)>;
using TPreviewBitmapCallback =
    std::function<void(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS)>;
using TProgressCallback = std::function<void(
    TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
    float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)>;
using TTerminateCallback = std::function<void(TCustomFFmpeg* Sender)>;

// Process-wide locks of the engine unit (the preview lock is the preview unit's, PreviewLock()).
// Codec-registry lock: guards the open-codec registries of every engine object.
TCriticalSection& CodecRegistryLock();

class TCustomFFmpeg : public TObject {
public:
    // Needs every media library loaded (else raises EAssertionFailed with the loader's text).
    TCustomFFmpeg();
    // Stops the task and waits for the worker (and for a pending end notification), then
    // cleans up. The owner clears the callbacks first when it wants no events from teardown.
    ~TCustomFFmpeg() override;
    TCustomFFmpeg(const TCustomFFmpeg&) = delete;
    TCustomFFmpeg& operator=(const TCustomFFmpeg&) = delete;

    // Lifecycle (set-up thread unless noted).

    // The state of a new object: option defaults, no files, flags clear.
    void reset();
    // No thread when already running or terminated, or when the task has no output or input
    // (it then ends at once with ExceptionRaised and the message, logged outside every lock).
    // Unthreaded: runs the task on the calling thread. Threaded: returns the worker, suspended,
    // with `priority`; the caller resumes it with `resume()` (the worker frees itself when
    // done, so the pointer itself must not be used once another thread may have stopped it).
    TThread* start(bool threaded, TThreadPriority priority = tpNormal);
    // The task's body: transcode, close what an error left open, clean up, end notification.
    // Errors of each step are recorded (ExceptionRaised, ExceptionMsg), never passed on.
    void run();
    // End of task: Running false, Terminated true, worker none, then OnTerminate(this).
    void notify_end();
    // Any thread. Asks a running task to end; a suspended worker is resumed so it can end.
    // With wait, returns when the run has ended, threaded or not (on the main thread the wait
    // keeps servicing the main-thread queue every 20 ms); called on the run's own thread (a
    // handler asking to stop) it does not wait.
    void stop(bool wait);
    // Running: stop(wait). Never started: the end notification on a notification thread
    // (exactly once). Terminated: nothing more. With wait, returns once a notification thread
    // has delivered the end (not when called on that thread).
    void stop_or_end(bool wait);
    // Suspend or resume the worker, when there is one and it is not in that state already.
    void suspend();
    void resume();
    bool worker_suspended() const;
    // The worker is held at the pause gate.
    bool worker_parked() const;
    // Worker only: the pause gate. Blocks while the task is paused; a stop releases it.
    void wait_if_paused();
    // Any thread, under the preview lock: bit 0 preview window, bit 1 preview-bitmap callback.
    // Clearing bit 0 frees the preview window.
    void set_preview_flags(uint8_t flags) { Preview.SetFlags(flags); }
    uint8_t preview_flags() const { return Preview.Flags(); }
    // Both picture converters use this bit depth (8, 15, 16, 24, 32; else raises).
    void set_hook_bits_per_pixel(int bpp);
    // Closes and frees every file and stream, the option sets and the frame-hook modules.
    void clean_up();

    // Sets LastError, logs the text at llFatal and raises FFmpegException.
    [[noreturn]] void raise_error(const std::string& msg);
    template <class... A>
    [[noreturn]] void raise_error_fmt(std::string_view fmt, const A&... args) {
        raise_error(Format(fmt, args...));
    }

    // Options (set-up thread).

    // Applies an option string; raises FFmpegException with the parser's message on the first
    // failure (options applied before it keep their effect).
    void ParseOptions(const std::string& text);
    // Applies name=value lines ("<CRLF>" also separates lines; "#" starts a comment line).
    void ParsePresets(const std::string& text);
    // Splits an option string into arguments by the old C-runtime command-line rules.
    static std::vector<std::string> SplitOptionString(const std::string& text);

    // Input and output set-up (set-up thread), with the options parsed since the last one.
    // Opens `filename` (UTF-8) and appends the input file and its streams. Result: the
    // input's index, or a negative error code with LastError set and nothing left open. Raises
    // FFmpegException for unknown or wrong-type decoder names, demuxer options nobody took
    // (strict options), a stream of an impossible type and an attachment dump without a file
    // name.
    int open_input(const std::string& filename);
    // Creates the output for `filename` (UTF-8): container, streams (automatic selection or
    // maps), attachments, the opened file, metadata and chapters. Result: the output's index
    // within the task, or -1 with LastError set; nothing is left behind. Errors raised while
    // creating streams propagate (FFmpegException). `join` has no effect (a task has exactly
    // one input).
    int open_output(const std::string& filename, bool join);
    int input_count() const;
    int output_count() const;

    // Watchdogs.

    // Interrupt callbacks for the media library (opaque: the engine object).
    static int input_interrupt(void* opaque);
    static int output_interrupt(void* opaque);
    // Microseconds of the clock the stamps are taken with.
    static int64_t watchdog_now_us();
    // Set just before a blocking input or output operation.
    void arm_input_stamp() { FInputStamp.store(watchdog_now_us(), std::memory_order_relaxed); }
    void arm_output_stamp() { FOutputStamp.store(watchdog_now_us(), std::memory_order_relaxed); }
    void set_input_stamp(int64_t t_us) { FInputStamp.store(t_us, std::memory_order_relaxed); }
    void set_output_stamp(int64_t t_us) { FOutputStamp.store(t_us, std::memory_order_relaxed); }
    static constexpr int64_t StampUnarmed = INT64_MAX;
    AVIOInterruptCB InputInterrupt{&TCustomFFmpeg::input_interrupt, this};
    AVIOInterruptCB OutputInterrupt{&TCustomFFmpeg::output_interrupt, this};
    int ReadTimeout = 30000;   // milliseconds; 0 or less: no time-out
    int WriteTimeout = 30000;  // milliseconds
    // A stop breaks an output operation only once it has been under way this long: a write
    // that is merely in progress completes, so the stopped file can still be finished, while a
    // write stalled on a dead output does not hold the stop up until the time-out.
    static constexpr int StopBreaksWriteAfterMs = 2000;
    // Asked by the reader of a pipe, FIFO or device input while a read waits for data: 0 to
    // go on waiting; AVERROR_EXIT on a stop, AVERROR(ETIMEDOUT) once the read has waited
    // longer than ReadTimeout (both logged as the watchdog logs them).
    int input_wait_check(int64_t waited_us);
    // A read of the input ended by the read time-out (reader or watchdog).
    std::atomic<bool> InputTimedOut{false};

    // Set once reading has ended: the files are being finished (drain, trailers), and a stop
    // request no longer breaks their writes (any thread reads it).
    std::atomic<bool> Finishing{false};

    // Control state.
    std::atomic<bool> Running{false};
    std::atomic<bool> StopRequested{false};
    std::atomic<bool> Finished{false};
    std::atomic<bool> Terminated{false};
    std::atomic<bool> ExceptionRaised{false};
    std::string ExceptionMsg;  // the last error of a run (written by the run's thread)
    // A run that ended without error but converted less than its input: what is missing (the
    // input ended early, a read failed, damaged packets were skipped). Empty otherwise.
    std::string WarningMsg;
    // Where the output of a run that did not finish whole (stopped, or with a WarningMsg) was
    // kept: its target's name when nothing was there, else a partial name beside it (an
    // earlier file is never replaced by such a run). Empty when the run finished whole, wrote
    // nothing, failed, or wrote its output directly (pipes, devices).
    std::string PartialOutput;
    std::string LastError;  // the last error of an operation

    // Callbacks to the owner.
    TAudioHookCallback OnAudioHook;
    TStreamProbeCallback OnStreamProbe;
    TVideoHookCallback OnVideoInputHook;
    TVideoHookCallback OnVideoOutputHook;
    TFrameHookCallback OnFrameInputHook;
    TFrameHookCallback OnFrameOutputHook;
    TPreviewBitmapCallback OnPreviewBitmap;
    TProgressCallback OnProgress;
    TTerminateCallback OnTerminate;

    // Settings from the owner.
    bool StrictOptions = true;
    int64_t ReportInterval = 500000;  // microseconds
    int HookBitsPixel = 24;

    // Preview flags, flags-changed mark, clock, interval and window.
    TTaskPreview Preview{this};

    // The internal context: only for the engine's own files and tests that look inside.
    TFFmpegContext& context() { return *FContext; }
    const TFFmpegContext& context() const { return *FContext; }

protected:
    // The transcoding pipeline: transcode_run. 0; failures raise.
    int transcode();

private:
    friend class TConvertThread;
    friend class TDoTerminateThread;

    // Runs `step`, recording an error it raises.
    template <class F> void guarded(F&& step);
    void record_exception(const std::string& msg);

    std::unique_ptr<TFFmpegContext> FContext;

    // The worker while it exists. The worker clears FWorker (end notification) before it
    // frees itself, so a pointer read under the lock is alive. Inside it only the worker's gate.
    mutable TPlainMutex FWorkerLock;
    // Orders start against stop_or_end: guards the decision between a run and an end
    // notification (Running, Terminated and FEndPending change together under it). Never
    // nested with FWorkerLock.
    TPlainMutex FStartLock;
    TConvertThread* FWorker GUARDED_BY(FWorkerLock) = nullptr;
    // Shared with the threads that signal them: a waiter may free this object as soon as the
    // event is set, while the signalling thread is still inside SetEvent.
    std::shared_ptr<TEvent> FRunDone;        // cleared when a run starts, set when it has ended
    std::shared_ptr<TEvent> FTerminateDone;  // cleared for a notification thread, set after it
    std::atomic<bool> FEndPending{false};    // a notification thread was started
    // The notification thread while it delivers the end, none otherwise.
    std::atomic<std::thread::id> FNotifyThread{};
    // The thread inside run(), none otherwise.
    std::atomic<std::thread::id> FRunThread{};

    std::atomic<int64_t> FInputStamp{StampUnarmed};
    std::atomic<int64_t> FOutputStamp{StampUnarmed};
};

// The engine class the encoder component creates. Keeps a copy of each options record passed
// for its input and outputs, by index, until it is freed.
class TFFmpeg : public TCustomFFmpeg {
public:
    explicit TFFmpeg(TObject* AOwner = nullptr) : Owner(AOwner) {}

    TObject* Owner;  // the encoder component

    void SetInputOptions(int index, const TInputOptions& options) {
        FInputOptions[index] = options;
    }
    void SetOutputOptions(int index, const TOutputOptions& options) {
        FOutputOptions[index] = options;
    }
    void ClearOutputOptions(int index) { FOutputOptions.erase(index); }
    const TInputOptions* InputOptions(int index) const {
        auto it = FInputOptions.find(index);
        return it == FInputOptions.end() ? nullptr : &it->second;
    }
    const TOutputOptions* OutputOptions(int index) const {
        auto it = FOutputOptions.find(index);
        return it == FOutputOptions.end() ? nullptr : &it->second;
    }

private:
    std::map<int, TInputOptions> FInputOptions;
    std::map<int, TOutputOptions> FOutputOptions;
};

// The task's worker: runs the engine object's task and, whatever happens, signals its
// run-done event at the end. Created suspended; frees itself when done.
class TConvertThread : public TThread {
public:
    TConvertThread(TCustomFFmpeg* AFFmpeg, std::shared_ptr<TEvent> ARunDone);
    // The convert thread running on the calling thread, or null.
    static TConvertThread* Current();
    TCustomFFmpeg* FFmpeg() const { return FFFmpeg; }
    // The pause gate (worker only).
    void PassGate() { WaitIfSuspended(); }

protected:
    void Execute() override;

private:
    friend class TCustomFFmpeg;
    TCustomFFmpeg* FFFmpeg;
    std::shared_ptr<TEvent> FRunDone;
};

// Delivers the end notification of a task that never ran, then signals terminate-done.
class TDoTerminateThread : public TThread {
public:
    TDoTerminateThread(TCustomFFmpeg* AFFmpeg, std::shared_ptr<TEvent> ADone);

protected:
    void Execute() override;

private:
    TCustomFFmpeg* FFFmpeg;
    std::shared_ptr<TEvent> FDone;
};
