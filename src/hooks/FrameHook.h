// Frame-hook modules: shared objects named by the engine's "vhook" option that change decoded
// pictures in place (their interface is src/hooks/velloran_vhook.h).
//
// Libraries are loaded once per process (a process-wide cache by the name as given) and never
// unloaded; each task keeps its own list of module records with its own contexts.
//
// Threads: load_module runs where options are parsed (the caller of SetOutput); several tasks
// may load at once (the cache has its own lock). run_modules and release_modules run on the
// thread that owns the list.
#pragma once

#define VELLORAN_VHOOK_HOST
#include "src/hooks/velloran_vhook.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFrame;

// One "vhook" occurrence of a task.
struct TFrameHookModule {
    std::unique_ptr<TFrameHookModule> Next;
    VhookConfigureFn Configure = nullptr;  // none when the library has no "Configure"
    VhookProcessFn Process = nullptr;
    VhookReleaseFn Release = nullptr;  // none when the library has no "Release"
    void* ModuleContext = nullptr;     // what Configure returned
    // The words handed to Configure; kept for the record's life, a module may keep pointers.
    std::vector<std::string> Arguments;
    std::vector<char*> Argv;

    // Releases the records after this one without deep recursion.
    ~TFrameHookModule();
};

// A task's module list: its first record, or none.
using TFrameHookList = std::unique_ptr<TFrameHookModule>;

// Loads args[0] (once per process), makes a record, runs Configure with all of `args` and
// appends the record to `list`. Result: 0; -1 the library could not be loaded; -2 no arguments,
// or "Process" missing, or "Configure" missing while arguments are given; -12 no memory; -22
// Configure returned non-zero. Failures are logged at error level through the media library's
// log (needs avutil loaded) and, when `error` is given, stored there as one line.
int load_module(TFrameHookList& list, const std::vector<std::string>& args,
                std::string* error = nullptr);

// Calls each record's Process, in list order.
void run_modules(TFrameHookModule* first, AVFrame* picture, int pix_fmt, int width, int height,
                 int64_t pts_us);

// Calls each record's Release (when it has one) in order and empties the list.
void release_modules(TFrameHookList& list);

// The libraries named in the ELF shared object's DT_NEEDED entries, in order; empty when the
// file cannot be read or is not a shared object of this machine's kind.
std::vector<std::string> needed_libraries(const std::string& path);

// Libraries loaded into the process through the cache so far (modules, not their dependencies).
int loaded_module_libraries();
