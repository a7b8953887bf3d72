// Local files behind a task's names: identities, temporary outputs, the waiting reader.
#include "src/engine/FFmpegFiles.h"

#include "src/core/FFLoad.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

// The characters of a protocol name before its ":", as the media libraries read them.
constexpr const char* SchemeChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

// "N" of "pipe:N" (-1 for a bare "pipe:"); nothing when the rest is not a number.
std::optional<int> PipeNumber(const std::string& rest) {
    if (rest.empty()) return -1;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(rest.c_str(), &end, 10);
    if (*end || errno || n < 0 || n > INT_MAX) return std::nullopt;
    return int(n);
}

int64_t NowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// The process's file-mode creation mask, read without changing it (umask(2) would, for every
// thread at once).
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtol(line.c_str() + 6, nullptr, 8));
    return 022;
}

// `path` made absolute with its folder resolved: the folder must exist, the last part need not.
// A link that names nothing yet is followed to the name it holds, which the output then takes.
std::optional<std::string> AbsoluteTarget(const std::string& path, int& err, int depth = 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (depth >= 16) {
            err = ELOOP;
            return std::nullopt;
        }
        std::string link(size_t(PATH_MAX), '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) {
            err = errno;
            return std::nullopt;
        }
        link.resize(size_t(n));
        const size_t slash = path.rfind('/');
        if (!link.empty() && link[0] != '/' && slash != std::string::npos)
            link = path.substr(0, slash + 1) + link;
        return AbsoluteTarget(link, err, depth + 1);
    }
    if (::stat(path.c_str(), &st) == 0) {
        // An existing target: through every link to the file itself.
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) {
            err = errno;
            return std::nullopt;
        }
        std::string r = real;
        std::free(real);
        return r;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        err = EISDIR;
        return std::nullopt;
    }
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real) {
        err = errno;
        return std::nullopt;
    }
    std::string r = real;
    std::free(real);
    if (r.empty() || r.back() != '/') r += '/';
    return r + base;
}

}  // namespace

TLocalName ResolveLocalName(const std::string& name) {
    TLocalName n;
    if (name == "-") {
        n.Kind = TLocalName::lnPipe;
        return n;
    }
    const size_t len = std::strspn(name.c_str(), SchemeChars);
    if (len > 0 && len < name.size() && name[len] == ':') {
        const std::string scheme = name.substr(0, len);
        const std::string rest = name.substr(len + 1);
        if (scheme == "file") {
            n.Kind = TLocalName::lnPath;
            n.Path = rest;
        } else if (scheme == "pipe") {
            if (const auto fd = PipeNumber(rest)) {
                n.Kind = TLocalName::lnPipe;
                n.Descriptor = *fd;
            }
        }
        return n;  // any other protocol is not a local file
    }
    n.Kind = TLocalName::lnPath;
    n.Path = name;
    return n;
}

namespace {

// How deep wrappers may nest and how many names one name may reach; beyond that a name is
// taken to reach nothing more (the libraries would refuse such a name anyway).
constexpr int MaxWrapperDepth = 16;
constexpr size_t MaxNamesBehind = 4096;
// A "concatf:" list longer than this is not read through.
constexpr std::streamsize MaxListBytes = 1 << 20;

std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

void CollectNamesBehind(const std::string& name, int depth, std::vector<TLocalName>& out) {
    if (depth > MaxWrapperDepth || out.size() >= MaxNamesBehind || name.empty()) return;
    const auto recurse = [&](const std::string& inner) {
        CollectNamesBehind(inner, depth + 1, out);
    };
    // "subfile" takes its options before the colon: "subfile,,start,N,end,M,,:URL".
    if (name.rfind("subfile,", 0) == 0) {
        if (const size_t colon = name.find(':'); colon != std::string::npos)
            recurse(name.substr(colon + 1));
        return;
    }
    const size_t len = std::strspn(name.c_str(), SchemeChars);
    const bool has_scheme = len > 0 && len < name.size() && name[len] == ':';
    std::string scheme = has_scheme ? name.substr(0, len) : std::string();
    std::string rest = has_scheme ? name.substr(len + 1) : std::string();
    // A nested scheme: "crypto+file:/x" wraps "file:/x", "hls+http://..." wraps "http://...".
    if (const size_t plus = scheme.find('+'); has_scheme && plus != std::string::npos) {
        rest = name.substr(plus + 1);
        scheme.resize(plus);
    }
    if (!has_scheme || scheme == "file" || scheme == "pipe") {
        const TLocalName n = ResolveLocalName(name);
        if (n.Kind != TLocalName::lnOther) out.push_back(n);
        return;
    }
    if (scheme == "async" || scheme == "cache" || scheme == "crypto" || scheme == "md5" ||
        scheme == "hls" || scheme == "bluray") {
        recurse(rest);
    } else if (scheme == "concat" || scheme == "tee") {
        for (const std::string& part : SplitAt(rest, '|'))
            recurse(part);
    } else if (scheme == "concatf") {
        // The list is read, and so is every name in it, one per line.
        const size_t first = out.size();
        recurse(rest);
        for (size_t i = first, end = out.size(); i < end; ++i) {
            if (out[i].Kind != TLocalName::lnPath) continue;
            const std::string list = out[i].Path;
            // Only a regular file: opening a FIFO would wait for its writer.
            struct stat st {};
            if (::stat(list.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            std::ifstream in(list, std::ios::binary);
            if (!in) continue;
            std::string text(size_t(MaxListBytes), '\0');
            in.read(text.data(), MaxListBytes);
            text.resize(size_t(in.gcount()));
            const size_t slash = list.rfind('/');
            const std::string folder = slash == std::string::npos ? "" : list.substr(0, slash + 1);
            for (std::string line : SplitAt(text, '\n')) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) continue;
                recurse(line);
                if (line[0] != '/' && !folder.empty()) recurse(folder + line);
            }
        }
    }
}

}  // namespace

std::vector<TLocalName> LocalNamesBehind(const std::string& name) {
    std::vector<TLocalName> names;
    CollectNamesBehind(name, 0, names);
    return names;
}

TFileIdentity DescriptorIdentity(int fd) {
    TFileIdentity id;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        id.Known = true;
        id.Device = uint64_t(st.st_dev);
        id.Inode = uint64_t(st.st_ino);
    }
    return id;
}

TFileIdentity NameIdentity(const std::string& name, int default_fd) {
    const TLocalName n = ResolveLocalName(name);
    if (n.Kind == TLocalName::lnPipe)
        return DescriptorIdentity(n.Descriptor < 0 ? default_fd : n.Descriptor);
    TFileIdentity id;
    struct stat st {};
    if (n.Kind == TLocalName::lnPath && !n.Path.empty() && ::stat(n.Path.c_str(), &st) == 0) {
        id.Known = true;
        id.Device = uint64_t(st.st_dev);
        id.Inode = uint64_t(st.st_ino);
    }
    return id;
}

std::vector<TFileIdentity> NameIdentities(const std::string& name, int default_fd) {
    std::vector<TFileIdentity> ids;
    for (const TLocalName& n : LocalNamesBehind(name)) {
        TFileIdentity id;
        struct stat st {};
        if (n.Kind == TLocalName::lnPipe) {
            id = DescriptorIdentity(n.Descriptor < 0 ? default_fd : n.Descriptor);
        } else if (!n.Path.empty() && ::stat(n.Path.c_str(), &st) == 0) {
            id.Known = true;
            id.Device = uint64_t(st.st_dev);
            id.Inode = uint64_t(st.st_ino);
        }
        if (id.Known) ids.push_back(id);
    }
    return ids;
}

bool SameFileIn(const std::vector<TFileIdentity>& a, const std::vector<TFileIdentity>& b) {
    for (const TFileIdentity& x : a)
        for (const TFileIdentity& y : b)
            if (x.Same(y)) return true;
    return false;
}

bool WantsTemporaryOutput(const std::string& name) {
    const TLocalName n = ResolveLocalName(name);
    if (n.Kind != TLocalName::lnPath || n.Path.empty()) return false;
    struct stat st {};
    if (::stat(n.Path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

void TUniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// `text` cut to at most `bytes` bytes, never inside a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t cut = bytes;
    while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text;
}

constexpr const char* NameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t RandomChars = 6;
constexpr const char* TempSuffix = ".part";

// Whether a folder entry is named as our temporary files are: ".", a name, ".", six letters or
// digits, ".part".
bool IsTemporaryOutputName(const std::string& name) {
    const size_t suffix = std::strlen(TempSuffix);
    if (name.size() < 2 + 1 + RandomChars + suffix || name[0] != '.' ||
        name.compare(name.size() - suffix, suffix, TempSuffix) != 0)
        return false;
    const size_t random = name.size() - suffix - RandomChars;
    if (name[random - 1] != '.') return false;
    return std::strspn(name.c_str() + random, NameChars) >= RandomChars;
}

std::string RandomName() {
    static std::atomic<uint64_t> counter{0};
    std::random_device device;
    std::mt19937_64 gen((uint64_t(device()) << 32) ^ device() ^ uint64_t(NowUs()) ^
                        (counter.fetch_add(1) << 48));
    std::string out(RandomChars, 'x');
    const size_t n = std::strlen(NameChars);
    for (char& c : out)
        c = NameChars[gen() % n];
    return out;
}

// A new file at `path` that appears only once it is locked: made unnamed in the folder
// (O_TMPFILE), locked, then linked under its name, so a run cleaning the folder never sees
// it unlocked. -1 with errno; EEXIST when the name is taken.
int CreateLockedFile(const std::string& folder, const std::string& path, mode_t mode) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (::flock(fd, LOCK_EX) != 0 ||
            ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD,
                     path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
    } else {
        // File systems without unnamed files: made and then locked (another run's cleaning
        // could only take it in the moment between, and the muxer makes the file again).
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return -1;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        (void)::flock(fd, LOCK_EX);
    }
    (void)::fchmod(fd, mode);
    return fd;
}

}  // namespace

int RemoveLeftoverTemporaryOutputs(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTemporaryOutputName(name)) continue;
        const std::string path = folder + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {
        }, now{};
        // Held by a live task: its lock stays until it lets the file go.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &now) == 0 &&
            now.st_dev == held.st_dev && now.st_ino == held.st_ino && ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

std::optional<TTemporaryOutput> CreateTemporaryOutput(const std::string& name, int& err) {
    err = 0;
    const TLocalName n = ResolveLocalName(name);
    const auto target = AbsoluteTarget(n.Path, err);
    if (!target) return std::nullopt;
    const size_t slash = target->rfind('/');
    const std::string folder = target->substr(0, slash + 1);
    // Room for the dot, the random part and the suffix within a file name's 255 bytes.
    const std::string base = CutUtf8(target->substr(slash + 1), 200);
    RemoveLeftoverTemporaryOutputs(folder);
    // The finished file gets the permissions the target had, or those any new file would get.
    struct stat st {};
    const mode_t mode =
        ::stat(target->c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = folder + "." + base + "." + RandomName() + TempSuffix;
        const int fd = CreateLockedFile(folder, path, mode);
        if (fd >= 0) return TTemporaryOutput{*target, std::move(path), TUniqueFd(fd)};
        if (errno != EEXIST) break;
    }
    err = errno;
    return std::nullopt;
}

bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without it: a second name, then the first one goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string PartialOutputName(const std::string& target, int n) {
    const size_t slash = target.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    // The extension: from the last dot of the name, unless that dot starts it.
    size_t dot = target.rfind('.');
    if (dot == std::string::npos || dot <= start) dot = target.size();
    const std::string tag = n <= 1 ? ".partial" : ".partial-" + std::to_string(n);
    const std::string ext = target.substr(dot);
    // Within a file name's 255 bytes: the name before the extension gives way.
    const std::string stem =
        CutUtf8(target.substr(start, dot - start),
                std::max<size_t>(1, 255 - std::min<size_t>(254, tag.size() + ext.size())));
    return target.substr(0, start) + stem + tag + ext;
}

bool IsNonRegularLocalInput(const TLocalName& name) {
    if (name.Kind == TLocalName::lnPipe) return true;
    if (name.Kind != TLocalName::lnPath || name.Path.empty()) return false;
    struct stat st {};
    if (::stat(name.Path.c_str(), &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
}

// --- the waiting reader ------------------------------------------------------------------

std::unique_ptr<TInputReader> TInputReader::Open(const TLocalName& name,
                                                 std::function<int(int64_t)> check, int& err) {
    std::unique_ptr<TInputReader> r(new TInputReader());
    r->check_ = std::move(check);
    if (name.Kind == TLocalName::lnPipe) {
        r->fd_ = name.Descriptor < 0 ? 0 : name.Descriptor;
    } else {
        // Without O_NONBLOCK a FIFO's open would wait, uninterruptibly, for its writer.
        r->fd_ = ::open(name.Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (r->fd_ < 0) {
            err = AVERROR(errno);
            return nullptr;
        }
        r->own_fd_ = true;
    }
    auto* buffer = static_cast<uint8_t*>(ff::av_malloc(BufferSize));
    if (buffer)
        r->context_ = ff::avio_alloc_context(buffer, BufferSize, 0, r.get(), &TInputReader::Read,
                                             nullptr, nullptr);
    if (!r->context_) {
        ff::av_free(buffer);
        err = AVERROR(ENOMEM);
        return nullptr;
    }
    return r;
}

TInputReader::~TInputReader() {
    if (context_) {
        ff::av_freep(&context_->buffer);
        ff::avio_context_free(&context_);
    }
    if (own_fd_ && fd_ >= 0) ::close(fd_);
}

int TInputReader::Read(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<TInputReader*>(opaque);
    const int64_t start = NowUs();
    for (;;) {
        // A FIFO whose writer has not come yet reports neither data nor a hang-up: the wait
        // goes on until it writes, closes, or the check ends it.
        pollfd p{self->fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, SliceMs);
        if (r > 0) {
            const ssize_t n = ::read(self->fd_, buf, size_t(size));
            if (n > 0) return int(n);
            if (n == 0) return AVERROR_EOF;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return AVERROR(errno);
        } else if (r < 0 && errno != EINTR) {
            return AVERROR(errno);
        }
        if (const int c = self->check_ ? self->check_(NowUs() - start) : 0; c < 0) return c;
    }
}
