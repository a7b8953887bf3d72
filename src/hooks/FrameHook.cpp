// Loading frame-hook modules.
//
// A module's own libraries may lie beside it. The dynamic loader does not look there (nor in
// the current directory, and LD_LIBRARY_PATH is read only at program start), so before the
// module is opened its DT_NEEDED entries are read from the file and those found in the
// module's folder are opened first, by full path, their own dependencies before them. The
// loader then takes the already loaded objects for the module's needs. Neither the current
// directory nor the environment is changed: both are process-wide, and other tasks' threads
// open files by relative names meanwhile.
#include "src/hooks/FrameHook.h"

#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFOwners.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

namespace {

// Module messages go to the media library's log, which the logger receives.
void ModuleLog(const std::string& line) {
    if (ff::av_log)
        ff::av_log(nullptr, AV_LOG_ERROR, "%s\n", line.c_str());
    else
        FFLogger().Log(nullptr, llError, line);
}

// Names as given -> handles. Libraries are never unloaded (a module's code may still be
// referenced by what it made), so the handles are plain and stay valid for the process's life.
struct TModuleCache {
    TPlainMutex Lock;  // also serialises loading
    std::map<std::string, void*> Handles GUARDED_BY(Lock);
};

TModuleCache& ModuleCache() {
    static TModuleCache cache;
    return cache;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Reads exactly `size` bytes at `offset`.
bool ReadAt(int fd, uint64_t offset, void* out, size_t size) {
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, off_t(offset));
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

// Opens the dependencies of `path` that lie in `folder`, deepest first, into `opened`. `seen`
// holds the files already handled. False (with `error` set) when one of them fails to load.
bool PreloadFromFolder(const std::string& path, const std::string& folder,
                       std::set<std::string>& seen, std::vector<TLibraryHandle>& opened,
                       std::string& error) {
    for (const std::string& name : needed_libraries(path)) {
        if (name.find('/') != std::string::npos) continue;
        const std::string dep = folder + "/" + name;
        if (seen.count(dep) || !IsRegularFile(dep)) continue;
        seen.insert(dep);
        if (!PreloadFromFolder(dep, folder, seen, opened, error)) return false;
        opened.emplace_back(::dlopen(dep.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (!opened.back()) {
            const char* why = ::dlerror();
            error = why ? why : "cannot load " + dep;
            return false;
        }
    }
    return true;
}

// The handle for `name` from the cache, loading it on first use; null with `error` set.
void* CachedLibrary(const std::string& name, std::string& error) {
    TModuleCache& cache = ModuleCache();
    TLockGuard lock(cache.Lock);
    if (auto it = cache.Handles.find(name); it != cache.Handles.end()) return it->second;

    // A bare name is looked for in the current directory first, as the user who typed it
    // expects; otherwise the loader's own search applies.
    std::string path = name;
    if (name.find('/') == std::string::npos && IsRegularFile(name)) path = "./" + name;
    // Closed again when the module does not load; otherwise they stay with it.
    std::vector<TLibraryHandle> dependencies;
    if (const std::string folder = FolderOf(path); !folder.empty()) {
        std::set<std::string> seen{path};
        if (!PreloadFromFolder(path, folder, seen, dependencies, error)) return nullptr;
    }
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = why ? why : "cannot load " + name;
        return nullptr;
    }
    for (auto& dep : dependencies)
        (void)dep.release();
    cache.Handles.emplace(name, handle);
    return handle;
}

template <class Fn> Fn Entry(void* handle, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

}  // namespace

TFrameHookModule::~TFrameHookModule() {
    // Unlink the rest first so each record's destructor frees a single one.
    std::unique_ptr<TFrameHookModule> next = std::move(Next);
    while (next)
        next = std::move(next->Next);
}

std::vector<std::string> needed_libraries(const std::string& path) {
    std::vector<std::string> names;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return names;
    struct TClose {
        int fd;
        ~TClose() { ::close(fd); }
    } close_fd{fd};

    Elf64_Ehdr eh{};
    if (!ReadAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256)
        return names;
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    if (!ReadAt(fd, eh.e_phoff, ph.data(), ph.size() * sizeof(Elf64_Phdr))) return names;

    // File offset of a virtual address, through the loadable segments.
    auto file_offset = [&](uint64_t addr, uint64_t& off) {
        for (const auto& p : ph)
            if (p.p_type == PT_LOAD && addr >= p.p_vaddr && addr - p.p_vaddr < p.p_filesz) {
                off = p.p_offset + (addr - p.p_vaddr);
                return true;
            }
        return false;
    };

    for (const auto& p : ph) {
        if (p.p_type != PT_DYNAMIC) continue;
        const size_t count = std::min<uint64_t>(p.p_filesz / sizeof(Elf64_Dyn), 4096);
        std::vector<Elf64_Dyn> dyn(count);
        if (!ReadAt(fd, p.p_offset, dyn.data(), count * sizeof(Elf64_Dyn))) return names;
        uint64_t strtab = 0, strsz = 0;
        std::vector<uint64_t> needed;
        for (const auto& d : dyn) {
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
            if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
            if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
        }
        uint64_t off = 0;
        if (needed.empty() || strsz == 0 || strsz > (1u << 24) || !file_offset(strtab, off))
            return names;
        std::vector<char> table(strsz);
        if (!ReadAt(fd, off, table.data(), table.size())) return names;
        for (const uint64_t at : needed) {
            if (at >= strsz) continue;
            const char* s = table.data() + at;
            names.emplace_back(s, strnlen(s, strsz - at));
        }
        break;
    }
    return names;
}

int load_module(TFrameHookList& list, const std::vector<std::string>& args, std::string* error) {
    auto fail = [&](int code, const std::string& line) {
        ModuleLog(line);
        if (error) *error = line;
        return code;
    };
    if (args.empty()) return fail(-2, "No frame-hook module named");
    const std::string& name = args[0];

    std::string why;
    void* handle = CachedLibrary(name, why);
    if (!handle) return fail(-1, why);

    std::unique_ptr<TFrameHookModule> rec(new (std::nothrow) TFrameHookModule());
    if (!rec) return fail(-12, "Out of memory for the frame-hook module " + name);
    rec->Configure = Entry<VhookConfigureFn>(handle, "Configure");
    rec->Process = Entry<VhookProcessFn>(handle, "Process");
    rec->Release = Entry<VhookReleaseFn>(handle, "Release");
    if (!rec->Process) return fail(-2, "Failed to find Process entrypoint in " + name);
    if (!rec->Configure && args.size() > 1)
        return fail(-2, "Failed to find Configure entrypoint in " + name);

    if (rec->Configure) {
        try {
            rec->Arguments = args;
            for (auto& a : rec->Arguments)
                rec->Argv.push_back(a.data());
            rec->Argv.push_back(nullptr);
        } catch (const std::bad_alloc&) {
            return fail(-12, "Out of memory for the frame-hook module " + name);
        }
        if (rec->Configure(&rec->ModuleContext, int(args.size()), rec->Argv.data()) != 0) {
            // Configure failed: the module has nothing to release.
            rec->Release = nullptr;
            return fail(-22, "Failed to Configure " + name);
        }
    }

    TFrameHookList* tail = &list;
    while (*tail)
        tail = &(*tail)->Next;
    *tail = std::move(rec);
    return 0;
}

void run_modules(TFrameHookModule* first, AVFrame* picture, int pix_fmt, int width, int height,
                 int64_t pts_us) {
    for (TFrameHookModule* m = first; m; m = m->Next.get())
        m->Process(m->ModuleContext, picture, pix_fmt, width, height, pts_us);
}

void release_modules(TFrameHookList& list) {
    while (list) {
        TFrameHookList rec = std::move(list);
        list = std::move(rec->Next);
        if (rec->Release) rec->Release(rec->ModuleContext);
    }
}

int loaded_module_libraries() {
    TModuleCache& cache = ModuleCache();
    TLockGuard lock(cache.Lock);
    return int(cache.Handles.size());
}
