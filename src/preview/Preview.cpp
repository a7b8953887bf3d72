// The preview step of a task. The callback and the window are served outside the preview lock:
// both may wait for the main thread, which may itself be waiting for the lock to change flags.
// Changes made meanwhile win over what the step switches off (a generation count tells).
#include "src/preview/Preview.h"

#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"

#include <exception>

TCriticalSection& PreviewLock() {
    static TCriticalSection lock;
    return lock;
}

TTaskPreview::~TTaskPreview() = default;

void TTaskPreview::store_flags_locked(uint8_t flags, std::shared_ptr<TPreviewer>& freed) {
    FFlags = flags;
    FActive.store(flags, std::memory_order_relaxed);
    if (!(flags & WindowFlag)) freed = std::move(FPreviewer);
}

void TTaskPreview::SetFlags(uint8_t flags) {
    std::shared_ptr<TPreviewer> freed;  // freed outside the lock: it waits for the main thread
    TLockGuard lock(PreviewLock());
    ++FGeneration;
    FFlagsChanged = true;
    store_flags_locked(flags, freed);
}

uint8_t TTaskPreview::Flags() const {
    TLockGuard lock(PreviewLock());
    return FFlags;
}

void TTaskPreview::Reset() {
    std::shared_ptr<TPreviewer> freed;
    TLockGuard lock(PreviewLock());
    ++FGeneration;
    FFlagsChanged = false;
    store_flags_locked(0, freed);
    FLastPreviewTime = 0;
}

void TTaskPreview::ReleasePreviewer() {
    std::shared_ptr<TPreviewer> freed;
    TLockGuard lock(PreviewLock());
    freed = std::move(FPreviewer);
    FLastPreviewTime = 0;
}

void TTaskPreview::show_preview(const AVFrame* picture, const AVCodecContext* enc, bool converted,
                                int64_t pts_us, int frame_number, TFormatConverter& converter,
                                const TPreviewBitmapProc& callback) {
    uint8_t flags;
    bool changed;
    uint64_t generation;
    std::shared_ptr<TPreviewer> previewer;
    {
        TLockGuard lock(PreviewLock());
        flags = FFlags;
        changed = FFlagsChanged;
        generation = FGeneration;
        previewer = FPreviewer;
        FFlagsChanged = false;
    }

    // 1 ready, 0 conversion failed, -1 too soon after the last preview.
    auto picture_ready = [&]() {
        const int64_t now = ff::av_gettime();
        if (now - FLastPreviewTime <= Interval) return -1;
        FLastPreviewTime = now;
        if (converted && !changed) return 1;
        if (converter.ToBitmap(picture, enc->pix_fmt, enc->width, enc->height)) return 1;
        FFLogger().Log(FSender, llError, converter.ConversionError());
        return 0;
    };

    uint8_t off = 0;  // kinds to switch off
    std::shared_ptr<TPreviewer> made;
    if ((flags & BitmapFlag) && callback) {
        const int ready = picture_ready();
        if (ready > 0)
            callback(&converter.Bitmap(), frame_number, pts_us);
        else if (ready == 0)
            off |= BitmapFlag;
    } else if (flags & WindowFlag) {
        if (!PreviewFormAvailable()) {
            FFLogger().Log(FSender, llWarning,
                           "No preview window without a window front end: the preview window "
                           "is switched off for this task.");
            off |= WindowFlag;
        } else if (const int ready = picture_ready(); ready == 0) {
            off |= WindowFlag;
        } else if (ready > 0) {
            if (!previewer) previewer = made = std::make_shared<TPreviewer>();
            try {
                if (!previewer->Show(&converter.Bitmap(), frame_number, pts_us))
                    off |= WindowFlag;  // the user closed the window
            } catch (const std::exception& e) {
                FFLogger().Log(FSender, llError, std::string("Preview window failed: ") + e.what());
                off |= WindowFlag;
            }
        }
    }

    std::shared_ptr<TPreviewer> freed;
    {
        TLockGuard lock(PreviewLock());
        if (made && !FPreviewer && (FFlags & WindowFlag) && !(off & WindowFlag)) FPreviewer = made;
        if (off && FGeneration == generation) store_flags_locked(uint8_t(FFlags & ~off), freed);
    }
    // `freed`, `made` and `previewer` go here, outside the lock.
}
