/*
 * Maps integer handles to shared atomic slots: each TFilterValue takes the next handle under the
 * lock and registers its slot, and destroying it erases the entry, while filters holding the slot
 * keep it alive.
 */
#include "src/filters/FilterValues.h"

#include <map>
#include "platform/SyncObjs.h"

namespace {

struct TValueTable {
    TPlainMutex lock;
    int next GUARDED_BY(lock) = 1;
    std::map<int, std::shared_ptr<std::atomic<int>>> slots GUARDED_BY(lock);
};

// Never destroyed: values may be dropped by threads still running at process end.
TValueTable& Table() {
    static auto* table = new TValueTable;
    return *table;
}

}  // namespace

TFilterValue::TFilterValue(int initial) : slot_(std::make_shared<std::atomic<int>>(initial)) {
    TValueTable& t = Table();
    TLockGuard guard(t.lock);
    // Handles start at 1 and only increase, so none is reused.
    handle_ = t.next++;
    t.slots.emplace(handle_, slot_);
}

TFilterValue::~TFilterValue() {
    TValueTable& t = Table();
    TLockGuard guard(t.lock);
    t.slots.erase(handle_);
}

std::shared_ptr<std::atomic<int>> FindFilterValue(int handle) {
    TValueTable& t = Table();
    TLockGuard guard(t.lock);
    const auto it = t.slots.find(handle);
    // Unknown or erased handles give null.
    return it == t.slots.end() ? nullptr : it->second;
}
