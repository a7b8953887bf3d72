/*
 * Carries the newest picture from any thread to the main thread through one slot under FLock. Put
 * swaps the picture in and, when no wake-up is pending, posts a queued call on FReceiver. That
 * call clears the pending mark and runs OnReady, which Takes the picture. Clear empties the slot
 * without counting.
 */
#include "app/PreviewHandOff.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <utility>

TPreviewHandOff::TPreviewHandOff(std::function<void()> OnReady)
    : FReceiver(std::make_unique<QObject>()), FOnReady(std::move(OnReady)) {}

TPreviewHandOff::~TPreviewHandOff() = default;

void TPreviewHandOff::Put(TPicture picture) {
    bool wake = false;
    {
        std::lock_guard lock(FLock);
        ++FCounters.Put;
        if (FFull) ++FCounters.Replaced;
        // The replaced picture's pixels are freed outside the lock, with `picture`.
        std::swap(FSlot, picture);
        FFull = true;
        // Until the queued call has run, later Puts only replace the picture, so at most one call
        // is posted at a time.
        if (FCounters.PendingWakeUps == 0) {
            FCounters.PendingWakeUps = 1;
            FCounters.MostPendingWakeUps = std::max(FCounters.MostPendingWakeUps, 1);
            wake = true;
        }
    }
    if (wake) WakeUp();
}

void TPreviewHandOff::WakeUp() {
    // A queued call: the posting thread does no work of the main thread's and does not wait.
    QMetaObject::invokeMethod(
        FReceiver.get(),
        [this] {
            {
                std::lock_guard lock(FLock);
                // This is reset before OnReady runs, so a Put that lands while OnReady runs posts
                // a fresh wake-up.
                FCounters.PendingWakeUps = 0;
            }
            if (FOnReady) FOnReady();
        },
        Qt::QueuedConnection);
}

bool TPreviewHandOff::Take(TPicture& picture) {
    TPicture taken;
    {
        std::lock_guard lock(FLock);
        if (!FFull) return false;
        std::swap(taken, FSlot);
        FFull = false;
        ++FCounters.Taken;
    }
    picture = std::move(taken);
    return true;
}

void TPreviewHandOff::Clear() {
    TPicture dropped;
    std::lock_guard lock(FLock);
    std::swap(dropped, FSlot);
    FFull = false;
}

TPreviewHandOff::TCounters TPreviewHandOff::Counters() const {
    std::lock_guard lock(FLock);
    return FCounters;
}
