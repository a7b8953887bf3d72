// The hand-off of preview pictures from the player's video thread to the main thread: one
// slot, the newest picture wins. Put never waits for the main thread: it replaces a picture
// that still waits there (that one is skipped) and asks for at most one wake-up at a time, so
// a slow main thread makes pictures skip, never queue up, and never holds up the player.
#pragma once

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

class TPreviewHandOff {
public:
    struct TPicture {
        QImage Image;
        int64_t PTS = 0;  // µs from the file's start
    };

    // Made on the main thread. `OnReady` runs there, from its event loop, after a picture
    // arrived in an empty slot; it should Take the picture. Nothing runs once the hand-off is
    // gone.
    explicit TPreviewHandOff(std::function<void()> OnReady);
    ~TPreviewHandOff();

    // Any thread. Puts `picture` into the slot, replacing one that waits.
    void Put(TPicture picture);
    // Main thread. Takes the waiting picture; false when there is none.
    bool Take(TPicture& picture);
    // Main thread. Drops the waiting picture (a picture of a file no longer shown).
    void Clear();

    // Counters since construction: pictures put, pictures replaced before they were taken,
    // pictures taken; wake-ups asked for and not yet run (0 or 1), and the most there ever were.
    struct TCounters {
        int64_t Put = 0, Replaced = 0, Taken = 0;
        int PendingWakeUps = 0, MostPendingWakeUps = 0;
    };
    TCounters Counters() const;

private:
    void WakeUp();

    // The wake-ups' target on the main thread; its end drops a wake-up not yet run.
    std::unique_ptr<QObject> FReceiver;
    std::function<void()> FOnReady;
    mutable std::mutex FLock;  // guards every field below; held only to move a picture
    TPicture FSlot;
    bool FFull = false;
    TCounters FCounters;
};
