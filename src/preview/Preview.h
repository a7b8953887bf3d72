// The preview of a conversion task: at most every `Interval` microseconds an outgoing picture
// is converted to a bitmap and handed to the owner's callback (bit 1 of the flags) or shown in
// the task's preview window (bit 0). With both bits set only the callback is served. A kind
// whose conversion fails, or whose window the user closed, is switched off for the task.
//
// Threads: the flags may be changed from any thread; `show_preview` runs on the task's worker.
// The process-wide preview lock orders the two in every task.
#pragma once

#include "platform/Bitmap.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "src/core/FormatConverter.h"
#include "src/preview/Previewer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

struct AVCodecContext;
struct AVFrame;

// Guards the flags, the flags-changed mark and the previewer of every task's preview.
TCriticalSection& PreviewLock();

// The preview-bitmap callback: bitmap, frame number, pts in microseconds. Called on the worker,
// outside the preview lock; the bitmap is valid during the call.
using TPreviewBitmapProc = std::function<void(TBitmap* bitmap, int frame_number, int64_t pts_us)>;

class TTaskPreview {
public:
    static constexpr uint8_t WindowFlag = 1;
    static constexpr uint8_t BitmapFlag = 2;

    // `sender` is named in log lines.
    explicit TTaskPreview(TObject* sender = nullptr) : FSender(sender) {}
    // Frees the previewer (and so its window).
    ~TTaskPreview();
    TTaskPreview(const TTaskPreview&) = delete;
    TTaskPreview& operator=(const TTaskPreview&) = delete;

    // Any thread: stores the flags and sets the flags-changed mark; clearing bit 0 frees the
    // previewer.
    void SetFlags(uint8_t flags);
    uint8_t Flags() const;
    // Lock-free test for the per-frame path: any flag set.
    bool Active() const { return FActive.load(std::memory_order_relaxed) != 0; }
    // The state of a new task: flags 0, mark clear, no previewer, clock zeroed.
    void Reset();
    // End of a task: no previewer, clock zeroed; the flags stay.
    void ReleasePreviewer();

    // Worker: one outgoing picture (pixel format, width and height of `enc`). `converted`: the
    // converter's bitmap already shows this picture (the output bitmap hook made it). `callback`
    // may be empty.
    void show_preview(const AVFrame* picture, const AVCodecContext* enc, bool converted,
                      int64_t pts_us, int frame_number, TFormatConverter& converter,
                      const TPreviewBitmapProc& callback);

    int64_t Interval = 100000;  // microseconds between two previews

private:
    // Under the preview lock: the flags and their mirror; the previewer goes into `freed` when
    // bit 0 is cleared (the caller frees it after leaving the lock).
    void store_flags_locked(uint8_t flags, std::shared_ptr<TPreviewer>& freed)
        REQUIRES(PreviewLock());

    TObject* FSender;
    uint8_t FFlags GUARDED_BY(PreviewLock()) = 0;
    bool FFlagsChanged GUARDED_BY(PreviewLock()) = false;
    uint64_t FGeneration GUARDED_BY(PreviewLock()) = 0;  // counts SetFlags calls
    std::shared_ptr<TPreviewer> FPreviewer GUARDED_BY(PreviewLock());
    std::atomic<uint8_t> FActive{0};  // FFlags, readable without the lock
    // Worker only.
    int64_t FLastPreviewTime = 0;  // wall clock of the last preview, microseconds
};
