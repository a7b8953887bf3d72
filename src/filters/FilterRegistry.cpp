#include "src/filters/FilterRegistry.h"

#include "src/core/FFLoad.h"

#include <deque>
#include "platform/SyncObjs.h"

namespace {

struct TRegistry {
    TPlainMutex lock;
    // A deque keeps element addresses stable while growing.
    std::deque<TFilterDef> defs GUARDED_BY(lock);
};

// Never destroyed: filters may be looked up by threads still running at process end.
TRegistry& Registry() {
    static auto* registry = new TRegistry;
    return *registry;
}

// "rotate" comes with the filter library: registered whenever the loader has loaded avfilter.
// The program links this library whole, so this runs in every program that has the loader.
const bool kRotateAfterLoad = [] {
    AddAfterLoadWork(liAVFilter, [] { register_filter_once(RotateFilterDef()); });
    return true;
}();

}  // namespace

bool RegisterProgramFilter(const TFilterDef& def) {
    TRegistry& r = Registry();
    TLockGuard guard(r.lock);
    for (const TFilterDef& d : r.defs)
        if (d.name == def.name) return false;
    r.defs.push_back(def);
    return true;
}

void register_filter_once(const TFilterDef& def) {
    RegisterProgramFilter(def);
}

const TFilterDef* FindProgramFilter(std::string_view name) {
    TRegistry& r = Registry();
    TLockGuard guard(r.lock);
    for (const TFilterDef& d : r.defs)
        if (d.name == name) return &d;
    return nullptr;
}

std::vector<std::string> ProgramFilterNames() {
    TRegistry& r = Registry();
    TLockGuard guard(r.lock);
    std::vector<std::string> names;
    for (const TFilterDef& d : r.defs)
        names.push_back(d.name);
    return names;
}
