/*
 * Keeps one form factory behind a mutex and builds each previewer's window from it on first use.
 * Show stores the frame on the caller's thread, then runs display_step on the main thread, which
 * creates the form from the first bitmap's size and draws every frame. A missing factory or a null
 * form sets FClosed for good.
 */
#include "src/preview/Previewer.h"

#include "platform/MainThread.h"
#include "src/core/FFUtils.h"

#include "platform/SyncObjs.h"

namespace {

struct TFactorySlot {
    TPlainMutex Lock;
    TPreviewFormFactory Factory GUARDED_BY(Lock);
};

TFactorySlot& FactorySlot() {
    static TFactorySlot slot;
    return slot;
}

// Returns a copy, so display_step calls the factory with the lock already released.
TPreviewFormFactory CurrentFactory() {
    TLockGuard lock(FactorySlot().Lock);
    return FactorySlot().Factory;
}

}  // namespace

void SetPreviewFormFactory(TPreviewFormFactory factory) {
    TLockGuard lock(FactorySlot().Lock);
    FactorySlot().Factory = std::move(factory);
}

bool PreviewFormAvailable() {
    TLockGuard lock(FactorySlot().Lock);
    return bool(FactorySlot().Factory);
}

TPreviewer::~TPreviewer() {
    if (!FForm) return;
    try {
        Synchronize([this] { FForm.reset(); });
    } catch (...) {
        // A form that failed to close is gone from our side all the same.
    }
}

bool TPreviewer::Show(TBitmap* bitmap, int frame_number, int64_t pts_us) {
    if (FClosed) return false;
    FBitmap = bitmap;
    FFrameNumber = frame_number;
    FPTS = pts_us;
    Synchronize([this] { display_step(); });
    return !FClosed;
}

void TPreviewer::display_step() {
    if (FClosed || !FBitmap) return;
    if (!FForm) {
        TPreviewFormFactory factory = CurrentFactory();
        if (!factory) {
            // The front end went away: nothing can be shown any more.
            FClosed = true;
            return;
        }
        // The close callback only sets FClosed; the next Show reads it and returns false.
        FForm = factory(FBitmap->Width(), FBitmap->Height(), [this] { FClosed = true; });
        if (!FForm) {
            FClosed = true;
            return;
        }
    }
    FForm->Display(*FBitmap, duration_text(FPTS));
}
