/*
 * Binds SDL 2 at run time, one loaded library and one table of resolved entries per TSDLLoader. A
 * process-wide list of full paths, guarded by SDLCriticalSection, keeps two loaders from holding
 * the same path. Load registers a path only after every entry resolves, and Unload_locked removes
 * it again. Unload_locked expects the lock to be held already.
 */
#include "src/player/SDLLoad.h"

#include "src/core/FFLoad.h"
#include "platform/OSServices.h"

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <mutex>
#include <vector>

namespace {

// Full paths held by the SDL loaders. Never destroyed, so a
// loader destroyed late at process end still finds it.
std::vector<std::string>& SDLPaths() REQUIRES(SDLCriticalSection()) {
    static auto* paths = new std::vector<std::string>;
    return *paths;
}

#define VELLORAN_SDL_RESOLVE(name) ResolveInto(file_name, handle, #name, entries.name);

void ResolveSDL(const std::string& file_name, void* handle, TSDLEntries& entries) {
    VELLORAN_SDL_ENTRIES(VELLORAN_SDL_RESOLVE)
}

}  // namespace

TCriticalSection& SDLCriticalSection() {
    static auto* cs = new TCriticalSection;
    return *cs;
}

TSDLLoader::~TSDLLoader() {
    Unload();
}

bool TSDLLoader::Load(const std::string& folder, const std::string& file_name) {
    const std::string full = IncludeTrailingPathDelimiter(folder) + file_name;
    // This check runs before the lock is taken; asking again for the same path keeps the current
    // library without reloading it.
    if (Loaded() && loaded_path_ == full) return true;

    TLockGuard guard(SDLCriticalSection());
    auto& paths = SDLPaths();
    if (std::find(paths.begin(), paths.end(), full) != paths.end()) {
        last_error_ = Format("%s alreay loaded in another instance.", full);
        return false;
    }
    // Drops whatever this loader held before, so loading a new path also takes the old one off the
    // list.
    Unload_locked();

    std::string error;
    TLibraryHandle handle = LoadFromFolder(folder, file_name, error);
    if (!handle) {
        last_error_ = Format("Load library %s error: %s", full, error);
        return false;
    }
    TSDLEntries entries;
    try {
        // A resolve failure arrives as an exception and leaves the loader unloaded, with its
        // entries still null.
        ResolveSDL(file_name, handle.get(), entries);
    } catch (const std::exception& e) {
        last_error_ = e.what();
        return false;
    }
    // The state is set only once every entry has resolved.
    entries_ = entries;
    handle_ = std::move(handle);
    loaded_ = true;
    loaded_path_ = full;
    paths.push_back(full);
    return true;
}

void TSDLLoader::Unload() {
    TLockGuard guard(SDLCriticalSection());
    Unload_locked();
}

void TSDLLoader::Unload_locked() {
    entries_ = TSDLEntries{};
    loaded_ = false;
    handle_.reset();
    auto& paths = SDLPaths();
    // An empty path means this loader put nothing on the list.
    if (!loaded_path_.empty()) {
        auto it = std::find(paths.begin(), paths.end(), loaded_path_);
        if (it != paths.end()) paths.erase(it);
        loaded_path_.clear();
    }
}
