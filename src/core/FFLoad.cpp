/*
 * Opens the media libraries and the C library with dlopen and fills each library's typed ff::
 * slots from its list in FFEntries.h. LibraryTable gives every library its versioned file name,
 * tells whether it comes from the system search or from the base folder (LibAV beside the
 * executable unless SetBaseFolder changes it), and holds its resolve and clear procedures.
 * TFFLoader keeps a handle and an entries_loaded flag per library under one lock.
 * LoadLibrary_locked opens, resolves, then runs the after-load work registered for that index; a
 * failed resolve clears the slots and drops the handle. Unloading undoes the per-library set-up
 * before clearing the slots.
 */
#include "src/core/FFLoad.h"

#include "src/core/FFLog.h"
#include "src/core/FFUtils.h"

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A data item into a typed table slot (functions: ResolveInto, FFLoad.h).
template <class T>
void ResolveDataInto(const std::string& file_name, void* handle, const char* name, T& dest) {
    // ResolveVariable is called with optional false, so a missing item throws before dest is
    // assigned; the library's Clear procedure then resets the slot.
    void* p = nullptr;
    ResolveVariable(file_name, handle, name, false, &p);
    dest = static_cast<T>(p);
}

// Each list entry becomes one statement: the # operator turns the entry into the symbol string for
// dlsym, and ff::name is the typed slot it is written into.
#define VELLORAN_RESOLVE(name) ResolveInto(file_name, handle, #name, ff::name);
// The typed form ignores its type argument because the slot ff::name already has that type.
#define VELLORAN_RESOLVE_TYPED(name, type) ResolveInto(file_name, handle, #name, ff::name);
#define VELLORAN_RESOLVE_DATA(name) ResolveDataInto(file_name, handle, #name, ff::name);
#define VELLORAN_CLEAR(name) ff::name = nullptr;
#define VELLORAN_CLEAR_TYPED(name, type) ff::name = nullptr;

// Entry procedures: resolve every entry, then the one-time initialisation of the library.
void ResolveAVCodec(const std::string& file_name, void* handle) {
    // A throw stops at the first missing name and leaves the slots before it filled;
    // LoadLibrary_locked then calls ClearAVCodec.
    VELLORAN_AVCODEC_ENTRIES(VELLORAN_RESOLVE)
    VELLORAN_AVCODEC_VARIABLES(VELLORAN_RESOLVE_DATA)
}
void ClearAVCodec() {
    VELLORAN_AVCODEC_ENTRIES(VELLORAN_CLEAR)
    VELLORAN_AVCODEC_VARIABLES(VELLORAN_CLEAR)
}

// avdevice_register_all is reached only when every entry resolved, because a throw from the list
// skips it. It is not repeated on a later load, since LoadLibrary_locked resolves only while
// entries_loaded is false.
void ResolveAVDevice(const std::string& file_name, void* handle) {
    VELLORAN_AVDEVICE_ENTRIES(VELLORAN_RESOLVE)
    VELLORAN_AVDEVICE_VARIABLES(VELLORAN_RESOLVE_DATA)
    ff::avdevice_register_all();
}
void ClearAVDevice() {
    VELLORAN_AVDEVICE_ENTRIES(VELLORAN_CLEAR)
    VELLORAN_AVDEVICE_VARIABLES(VELLORAN_CLEAR)
}

void ResolveAVFilter(const std::string& file_name, void* handle) {
    VELLORAN_AVFILTER_ENTRIES(VELLORAN_RESOLVE)
    VELLORAN_AVFILTER_VARIABLES(VELLORAN_RESOLVE_DATA)
}
void ClearAVFilter() {
    VELLORAN_AVFILTER_ENTRIES(VELLORAN_CLEAR)
    VELLORAN_AVFILTER_VARIABLES(VELLORAN_CLEAR)
}

// avformat_network_init runs once per successful resolve. UnloadLibrary_locked calls
// avformat_network_deinit only while entries_loaded is set, which keeps the two paired.
void ResolveAVFormat(const std::string& file_name, void* handle) {
    VELLORAN_AVFORMAT_ENTRIES(VELLORAN_RESOLVE)
    VELLORAN_AVFORMAT_VARIABLES(VELLORAN_RESOLVE_DATA)
    ff::avformat_network_init();
}
void ClearAVFormat() {
    VELLORAN_AVFORMAT_ENTRIES(VELLORAN_CLEAR)
    VELLORAN_AVFORMAT_VARIABLES(VELLORAN_CLEAR)
}

void ResolveAVUtil(const std::string& file_name, void* handle) {
    VELLORAN_AVUTIL_ENTRIES(VELLORAN_RESOLVE)
    VELLORAN_AVUTIL_VARIABLES(VELLORAN_RESOLVE_DATA)
}
void ClearAVUtil() {
    VELLORAN_AVUTIL_ENTRIES(VELLORAN_CLEAR)
    VELLORAN_AVUTIL_VARIABLES(VELLORAN_CLEAR)
}

void ResolveSwResample(const std::string& file_name, void* handle) {
    VELLORAN_SWRESAMPLE_ENTRIES(VELLORAN_RESOLVE)
    VELLORAN_SWRESAMPLE_VARIABLES(VELLORAN_RESOLVE_DATA)
}
void ClearSwResample() {
    VELLORAN_SWRESAMPLE_ENTRIES(VELLORAN_CLEAR)
    VELLORAN_SWRESAMPLE_VARIABLES(VELLORAN_CLEAR)
}

void ResolveSwScale(const std::string& file_name, void* handle) {
    VELLORAN_SWSCALE_ENTRIES(VELLORAN_RESOLVE)
    VELLORAN_SWSCALE_VARIABLES(VELLORAN_RESOLVE_DATA)
}
void ClearSwScale() {
    VELLORAN_SWSCALE_ENTRIES(VELLORAN_CLEAR)
    VELLORAN_SWSCALE_VARIABLES(VELLORAN_CLEAR)
}

void ResolveLibC(const std::string& file_name, void* handle) {
    VELLORAN_LIBC_ENTRIES(VELLORAN_RESOLVE_TYPED)
}
void ClearLibC() {
    VELLORAN_LIBC_ENTRIES(VELLORAN_CLEAR_TYPED)
}

// File names follow the major versions of the headers we compile against, so a table can
// only ever be filled from the generation it was typed for.
#define VELLORAN_STR2(x) #x
// Two levels make the argument expand first. VELLORAN_STR(LIBAVCODEC_VERSION_MAJOR) yields the
// major number as a string, while VELLORAN_STR2 alone would yield the text
// "LIBAVCODEC_VERSION_MAJOR".
#define VELLORAN_STR(x) VELLORAN_STR2(x)

// One row per library. Rows are looked up by position (LibraryTable[index]), so each row must sit
// at the place of its index constant.
struct TLibraryItem {
    int index;
    const char* name;
    bool system_library;  // loaded by name through the system search, never from the folder
    int version;          // major version; -1 none
    const char* file_name;
    void (*resolve)(const std::string& file_name, void* handle);
    void (*clear)();
};

const TLibraryItem LibraryTable[LibraryCount] = {
    {liAVCodec, "avcodec", false, LIBAVCODEC_VERSION_MAJOR,
     "libavcodec.so." VELLORAN_STR(LIBAVCODEC_VERSION_MAJOR), ResolveAVCodec, ClearAVCodec},
    {liAVDevice, "avdevice", false, LIBAVDEVICE_VERSION_MAJOR,
     "libavdevice.so." VELLORAN_STR(LIBAVDEVICE_VERSION_MAJOR), ResolveAVDevice, ClearAVDevice},
    {liAVFilter, "avfilter", false, LIBAVFILTER_VERSION_MAJOR,
     "libavfilter.so." VELLORAN_STR(LIBAVFILTER_VERSION_MAJOR), ResolveAVFilter, ClearAVFilter},
    {liAVFormat, "avformat", false, LIBAVFORMAT_VERSION_MAJOR,
     "libavformat.so." VELLORAN_STR(LIBAVFORMAT_VERSION_MAJOR), ResolveAVFormat, ClearAVFormat},
    {liAVUtil, "avutil", false, LIBAVUTIL_VERSION_MAJOR,
     "libavutil.so." VELLORAN_STR(LIBAVUTIL_VERSION_MAJOR), ResolveAVUtil, ClearAVUtil},
    {liSwResample, "swresample", false, LIBSWRESAMPLE_VERSION_MAJOR,
     "libswresample.so." VELLORAN_STR(LIBSWRESAMPLE_VERSION_MAJOR), ResolveSwResample,
     ClearSwResample},
    {liSwScale, "swscale", false, LIBSWSCALE_VERSION_MAJOR,
     "libswscale.so." VELLORAN_STR(LIBSWSCALE_VERSION_MAJOR), ResolveSwScale, ClearSwScale},
    {liLibC, "libc", true, -1, "libc.so.6", ResolveLibC, ClearLibC},
};

// An empty folder stays empty, so folder plus file name is just the bare name. "lib" becomes
// "lib/", and "lib/" is unchanged.
std::string WithTrailingSlash(const std::string& folder) {
    if (folder.empty() || folder.back() == '/') return folder;
    return folder + "/";
}

// stat follows symbolic links, so a link to a library file counts. A missing path or a directory
// gives false.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExecutableFolder() {
    std::vector<char> buf(4096);
    // readlink writes no terminating NUL and returns the length, hence the explicit size. On
    // failure, or for a path without a slash, the result is empty.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    std::string path(buf.data(), size_t(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string LastDlError() {
    const char* e = dlerror();
    return e ? e : "unknown error";
}

void Resolve(const char* kind, const std::string& file_name, void* handle, const char* name,
             bool optional, void** dest) {
    dlerror();  // clear a stale error so a missing name is told apart from a null value
    // Without a handle dlsym is not called, and "no module" stands as the error.
    void* p = handle ? dlsym(handle, name) : nullptr;
    const char* err = handle ? dlerror() : "no module";
    *dest = err ? nullptr : p;
    if (err && !optional) throw Exception(Format(kind, name, file_name, std::string(err)));
}

}  // namespace

TLibraryHandle LoadFromFolder(const std::string& folder, const std::string& file_name,
                              std::string& error, std::string* path_used) {
    // The dynamic loader ignores PATH; the library's own dependencies are matched by soname
    // against the libraries already loaded, or found by the system search (or the library's
    // own run path).
    std::string path = file_name;
    // The folder copy is used only when it exists as a regular file. Otherwise the bare name goes
    // to dlopen, which then uses the system search. error is set only on failure.
    if (!folder.empty()) {
        std::string full = WithTrailingSlash(folder) + file_name;
        if (IsRegularFile(full)) path = full;
    }
    if (path_used) *path_used = path;
    // RTLD_NODELETE: dlclose drops our reference but the code stays mapped. The media libraries
    // and their dependencies keep process-wide state (network and TLS set-up, hardware and codec
    // registries, thread-local data) that is not made to be unmapped and mapped again while the
    // process runs; unmapping it would strand that state and anything still pointing into it.
    dlerror();
    // RTLD_NOW binds every symbol at open, so an unresolvable dependency fails here rather than at
    // a first call. RTLD_LOCAL keeps the library's symbols out of the global lookup.
    TLibraryHandle handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!handle) error = LastDlError();
    return handle;
}

void ResolveFunction(const std::string& file_name, void* handle, const char* name, bool optional,
                     void** dest) {
    Resolve("Load function %s@%s error: %s", file_name, handle, name, optional, dest);
}

void ResolveVariable(const std::string& file_name, void* handle, const char* name, bool optional,
                     void** dest) {
    Resolve("Load variable %s@%s error: %s", file_name, handle, name, optional, dest);
}

// ---- TFFLoader ----

TFFLoader::TFFLoader() {
    // When the executable path cannot be read, base_folder_ stays empty and every library comes
    // from the system search.
    std::string exe = ExecutableFolder();
    if (!exe.empty()) base_folder_ = exe + "/LibAV";
}

TFFLoader::~TFFLoader() {
    Unload(LibSetAll);
}

void TFFLoader::SetBaseFolder(const std::string& folder) {
    TLockGuard guard(lock_);
    base_folder_ = folder;
}

std::string TFFLoader::BaseFolder() const {
    TLockGuard guard(lock_);
    return base_folder_;
}

std::string TFFLoader::LastErrorMessage() const {
    TLockGuard guard(lock_);
    return last_error_;
}

std::string TFFLoader::LibraryName(int index) {
    if (index < 0 || index >= LibraryCount) return {};
    return LibraryTable[index].name;
}

std::string TFFLoader::LibraryFileName(int index) const {
    if (index < 0 || index >= LibraryCount) return {};
    return LibraryTable[index].file_name;
}

bool TFFLoader::LoadLibrary(int index) {
    if (index < 0 || index >= LibraryCount) return false;
    TLockGuard guard(lock_);
    return LoadLibrary_locked(index);
}

bool TFFLoader::LoadLibrary_locked(int index) {
    const TLibraryItem& row = LibraryTable[index];
    TLibraryStatus& st = status_[index];
    // A file name with a directory part keeps that directory and skips the base folder. The
    // table's names have no directory part, so they split into an empty folder and the name.
    const std::string file = LibraryFileName(index);

    // For a library already loaded, both steps are skipped, yet AfterLoad_locked below still runs,
    // so its after-load work runs again on each call.
    if (!st.handle) {
        std::string folder, name = file;
        if (auto slash = file.rfind('/'); slash != std::string::npos) {
            folder = file.substr(0, slash + 1);
            name = file.substr(slash + 1);
        }
        // The system library is never taken from the base folder, so libc comes from the system
        // search.
        if (folder.empty() && !base_folder_.empty() && !row.system_library)
            folder = WithTrailingSlash(base_folder_);
        std::string error;
        st.handle = LoadFromFolder(folder, name, error);
        if (!st.handle) {
            last_error_ = Format("Load library %s error: %s", folder + name, error);
            return false;
        }
    }

    if (!st.entries_loaded) {
        try {
            row.resolve(file, st.handle.get());
            st.entries_loaded = true;
        } catch (const std::exception& e) {
            last_error_ = e.what();
        }
    }

    if (!st.entries_loaded) {
        // Some entries may be filled already: none may point into a module being closed.
        row.clear();
        st.handle.reset();
        return false;
    }

    AfterLoad_locked(index);
    return true;
}

namespace {

// Kept apart from any loader so that static constructors can register work before FFLoader() is
// first called.
struct TAfterLoadList {
    TPlainMutex lock;  // taken under the loader's lock, never the other way
    std::vector<std::pair<int, TAfterLoadWork>> works GUARDED_BY(lock);
};

TAfterLoadList& AfterLoadList() {
    static auto* list = new TAfterLoadList;  // never destroyed: static constructors add to it
    return *list;
}

}  // namespace

// A null work is ignored. The same work added twice is kept twice and runs twice.
void AddAfterLoadWork(int index, TAfterLoadWork work) {
    if (!work) return;
    TAfterLoadList& l = AfterLoadList();
    TLockGuard guard(l.lock);
    l.works.emplace_back(index, work);
}

void TFFLoader::AfterLoad_locked(int index) {
    std::vector<TAfterLoadWork> works;
    {
        TAfterLoadList& l = AfterLoadList();
        TLockGuard guard(l.lock);
        for (const auto& [i, work] : l.works)
            if (i == index) works.push_back(work);
    }
    for (TAfterLoadWork work : works)
        work();
    switch (index) {
    case liAVUtil:
        // log_installed_ records whether the logger went in, so unloading restores the default
        // callback only when it did.
        if (InstallLogCallback) {
            InstallLibraryLog(ff::av_log_set_callback, ff::av_log_set_level);
            log_installed_ = true;
        }
        break;
    default:
        break;
    }
}

bool TFFLoader::Load(TLibrarySet set) {
    TLockGuard guard(lock_);
    for (int i = 0; i < LibraryCount; ++i) {
        if (!set.Contains(i)) continue;
        // The first failure unloads every library of the set, including ones loaded by an earlier
        // call. With a set of avutil and swscale where swscale fails, avutil is unloaded too.
        // last_error_ keeps the failure's text.
        if (!LoadLibrary_locked(i)) {
            for (int j = 0; j < LibraryCount; ++j)
                if (set.Contains(j)) UnloadLibrary_locked(j);
            return false;
        }
    }
    return true;
}

bool TFFLoader::IsLoaded(int index) const {
    if (index < 0 || index >= LibraryCount) return false;
    TLockGuard guard(lock_);
    return status_[index].handle != nullptr && status_[index].entries_loaded;
}

// An empty set counts as loaded. Each index takes the lock on its own inside IsLoaded.
bool TFFLoader::Loaded(TLibrarySet set) const {
    for (int i = 0; i < LibraryCount; ++i)
        if (set.Contains(i) && !IsLoaded(i)) return false;
    return true;
}

// Throws only for the lowest missing index, naming it with LibraryName.
void TFFLoader::CheckLoaded(TLibrarySet set) const {
    for (int i = 0; i < LibraryCount; ++i)
        if (set.Contains(i) && !IsLoaded(i))
            throw Exception(Format("Library %s not loaded.", LibraryName(i)));
}

void TFFLoader::UnloadLibrary(int index) {
    if (index < 0 || index >= LibraryCount) return;
    TLockGuard guard(lock_);
    UnloadLibrary_locked(index);
}

void TFFLoader::UnloadLibrary_locked(int index) {
    TLibraryStatus& st = status_[index];
    // Both undo steps call through ff:: slots, so they must come before the table is cleared. A
    // library whose entries never loaded only has its handle released.
    if (st.entries_loaded) {
        if (index == liAVFormat) ff::avformat_network_deinit();  // balances the init on load
        if (index == liAVUtil && log_installed_) {
            // The library must not call back into the logger once its entries are gone.
            ff::av_log_set_callback(ff::av_log_default_callback);
            UninstallLibraryLog();
            log_installed_ = false;
        }
        LibraryTable[index].clear();
        st.entries_loaded = false;
    }
    st.handle.reset();
}

// Libraries go in index order, so with the table's order avcodec is unloaded before avutil.
void TFFLoader::Unload(TLibrarySet set) {
    TLockGuard guard(lock_);
    for (int i = 0; i < LibraryCount; ++i)
        if (set.Contains(i)) UnloadLibrary_locked(i);
}

TFFLoader& FFLoader() {
    // Built on the first call; its destructor unloads every library at program exit.
    static TFFLoader loader;
    return loader;
}
