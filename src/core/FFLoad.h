// Run-time binding of the media libraries (FFmpeg 5.1).
//
// Nothing links these libraries: `TFFLoader` dlopens them and resolves every entry point of
// src/FFEntries.h by name into the `ff::` tables below, typed after the real declarations, so
// `ff::avcodec_open2(ctx, codec, &opts)` is checked by the compiler like a direct call. A
// direct call (`avcodec_open2(...)`) fails to link on purpose.
//
// Threads: loading and unloading run on the main thread and must not overlap with media work;
// the tables are written only then. Queries (IsLoaded, Loaded, CheckLoaded, LastErrorMessage)
// may be made from any thread.
#pragma once

#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "src/core/FFEntries.h"
#include "src/core/FFOwners.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/avfft.h>
#include <libavcodec/bsf.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// The entry tables. Each is null until its library is loaded and again after it is unloaded.
namespace ff {
#define VELLORAN_FF_DECLARE(name) inline decltype(&::name) name = nullptr;
#define VELLORAN_FF_DECLARE_TYPED(name, type) inline std::type_identity_t<type> name = nullptr;
VELLORAN_AVCODEC_ENTRIES(VELLORAN_FF_DECLARE)
VELLORAN_AVDEVICE_ENTRIES(VELLORAN_FF_DECLARE)
VELLORAN_AVFILTER_ENTRIES(VELLORAN_FF_DECLARE)
VELLORAN_AVFORMAT_ENTRIES(VELLORAN_FF_DECLARE)
VELLORAN_AVUTIL_ENTRIES(VELLORAN_FF_DECLARE)
VELLORAN_SWRESAMPLE_ENTRIES(VELLORAN_FF_DECLARE)
VELLORAN_SWSCALE_ENTRIES(VELLORAN_FF_DECLARE)
// Data items: a pointer to the library's object.
#define VELLORAN_FF_DECLARE_VARIABLE(name) inline decltype(&::name) name = nullptr;
VELLORAN_AVCODEC_VARIABLES(VELLORAN_FF_DECLARE_VARIABLE)
VELLORAN_AVDEVICE_VARIABLES(VELLORAN_FF_DECLARE_VARIABLE)
VELLORAN_AVFILTER_VARIABLES(VELLORAN_FF_DECLARE_VARIABLE)
VELLORAN_AVFORMAT_VARIABLES(VELLORAN_FF_DECLARE_VARIABLE)
VELLORAN_AVUTIL_VARIABLES(VELLORAN_FF_DECLARE_VARIABLE)
VELLORAN_SWRESAMPLE_VARIABLES(VELLORAN_FF_DECLARE_VARIABLE)
VELLORAN_SWSCALE_VARIABLES(VELLORAN_FF_DECLARE_VARIABLE)
// The C library row (report lines, two-pass and statistics files).
VELLORAN_LIBC_ENTRIES(VELLORAN_FF_DECLARE_TYPED)
#undef VELLORAN_FF_DECLARE
#undef VELLORAN_FF_DECLARE_TYPED
#undef VELLORAN_FF_DECLARE_VARIABLE
}  // namespace ff

// Library numbers; the index is the bit in a TLibrarySet.
enum TLibraryIndex : int {
    liAVCodec = 0,
    liAVDevice = 1,
    liAVFilter = 2,
    liAVFormat = 3,
    liAVUtil = 4,
    liSwResample = 5,
    liSwScale = 6,
    liLibC = 7,
};
constexpr int LibraryCount = 8;

// Eight-bit set of library indexes.
class TLibrarySet {
public:
    constexpr TLibrarySet() = default;
    constexpr explicit TLibrarySet(uint8_t bits) : bits_(bits) {}
    constexpr TLibrarySet(std::initializer_list<TLibraryIndex> members) {
        for (TLibraryIndex i : members)
            bits_ |= uint8_t(1u << i);
    }
    constexpr bool Contains(int index) const {
        return index >= 0 && index < LibraryCount && (bits_ >> index) & 1u;
    }
    constexpr uint8_t Bits() const { return bits_; }
    constexpr TLibrarySet operator|(TLibrarySet o) const { return TLibrarySet(bits_ | o.bits_); }
    constexpr bool operator==(const TLibrarySet&) const = default;

private:
    uint8_t bits_ = 0;
};

// Every library: the player, the engine and shut-down.
constexpr TLibrarySet LibSetAll{0xFF};
// All but avdevice and avfilter: the probing component.
constexpr TLibrarySet LibSetNoDeviceFilter{
    uint8_t(0xFF & ~((1u << liAVDevice) | (1u << liAVFilter)))};

// The process-wide media library loader (see `FFLoader()`).
class TFFLoader {
public:
    // Base folder: "LibAV" beside the executable.
    TFFLoader();
    // Unloads every library.
    ~TFFLoader();
    TFFLoader(const TFFLoader&) = delete;
    TFFLoader& operator=(const TFFLoader&) = delete;

    // Folder searched first for the media libraries (never for the C library); empty: the
    // system search only.
    void SetBaseFolder(const std::string& folder);
    std::string BaseFolder() const;

    // Text of the last failure ("Load library %s error: %s", "Load function %s@%s error: %s",
    // "Load variable %s@%s error: %s").
    std::string LastErrorMessage() const;

    // Short name ("avcodec", ..., "libc") and file name ("libavcodec.so.59", ..., "libc.so.6").
    static std::string LibraryName(int index);
    std::string LibraryFileName(int index) const;

    // Loads one library and resolves its entries; true when usable. An already loaded library
    // is not loaded again; its post-load actions run again (log callback, filter registration).
    bool LoadLibrary(int index);
    // Loads the members in index order; on the first failure unloads every member of the set.
    bool Load(TLibrarySet set);
    bool IsLoaded(int index) const;
    bool Loaded(TLibrarySet set) const;
    // Raises Exception("Library %s not loaded.") for the first member not loaded.
    void CheckLoaded(TLibrarySet set) const;
    void UnloadLibrary(int index);
    void Unload(TLibrarySet set);

    // After avutil loads, the logger installs its callback and level (default true).
    bool InstallLogCallback = true;

private:
    bool LoadLibrary_locked(int index) REQUIRES(lock_);
    void UnloadLibrary_locked(int index) REQUIRES(lock_);
    void AfterLoad_locked(int index) REQUIRES(lock_);

    struct TLibraryStatus {
        TLibraryHandle handle;
        bool entries_loaded = false;
    };

    // Re-entrant. Inside it: the after-load work list's lock, the work itself and the logger's
    // instance lock.
    mutable TCriticalSection lock_;
    std::string base_folder_ GUARDED_BY(lock_);
    std::string last_error_ GUARDED_BY(lock_);
    TLibraryStatus status_[LibraryCount] GUARDED_BY(lock_);
    bool
        log_installed_ GUARDED_BY(lock_) = false;  // this loader installed the library log callback
};

// The single loader, created on first use and destroyed at process end.
TFFLoader& FFLoader();

// Work to do each time library `index` (liAVCodec ...) has been loaded and resolved, such as
// registering what needs that library. It lets a component that depends on the loader hook
// into loading without the loader depending on it. Any thread; added work runs for the loads
// that follow. It runs on the loading thread under the loader's lock, so it must not load or
// unload libraries; it may log.
using TAfterLoadWork = void (*)();
void AddAfterLoadWork(int index, TAfterLoadWork work);

// Opens `file_name`: by the full path folder + "/" + file_name when that names an existing
// regular file, else by the name alone through the system search. On failure returns null
// and sets `error` to the system's (dlerror) text. `path_used` receives what was opened.
TLibraryHandle LoadFromFolder(const std::string& folder, const std::string& file_name,
                              std::string& error, std::string* path_used = nullptr);

// Resolve one entry by name into `*dest`. When missing and not optional, raises Exception
// "Load function %s@%s error: %s" / "Load variable %s@%s error: %s" (name, file name of the
// library, system text).
void ResolveFunction(const std::string& file_name, void* handle, const char* name, bool optional,
                     void** dest);
void ResolveVariable(const std::string& file_name, void* handle, const char* name, bool optional,
                     void** dest);

// Resolves a required function into a typed table slot (the media libraries' tables, SDL's).
template <class T>
void ResolveInto(const std::string& file_name, void* handle, const char* name, T& dest) {
    void* p = nullptr;
    ResolveFunction(file_name, handle, name, false, &p);
    dest = reinterpret_cast<T>(p);
}
