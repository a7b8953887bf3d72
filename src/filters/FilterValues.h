// Values that a host changes while pictures flow through "nativeeq" and "nativehue".
//
// The host makes a `TFilterValue`, writes its `Handle()` into the filter's argument text as the
// third or fourth part ("nativeeq=0:0:<brightness handle>:<contrast handle>") and sets the
// value whenever it likes: each picture uses the value current when the filter reaches it, and
// a value outside -100..100 is clamped and the clamped value written back into the slot.
// Filters accept only live handles: any other number makes the filter's set-up fail, so a
// number in a filter description never names memory.
//
// Threads: any thread may make, read, set and destroy a value. A filter made with a handle
// keeps the slot alive for its own lifetime, so destroying a `TFilterValue` while pictures flow
// is safe (the filter keeps the last value; the handle is no longer accepted by new filters).
#pragma once

#include <atomic>
#include <memory>

class TFilterValue {
public:
    explicit TFilterValue(int initial = 0);
    ~TFilterValue();
    TFilterValue(const TFilterValue&) = delete;
    TFilterValue& operator=(const TFilterValue&) = delete;

    // Positive, never reused within the process.
    int Handle() const { return handle_; }
    int Get() const { return slot_->load(); }
    void Set(int value) { slot_->store(value); }

private:
    int handle_;
    std::shared_ptr<std::atomic<int>> slot_;
};

// The slot of a live handle, or null (for the filters).
std::shared_ptr<std::atomic<int>> FindFilterValue(int handle);
