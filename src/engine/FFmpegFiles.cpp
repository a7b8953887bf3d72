// Local files behind a task's names: identities, temporary outputs, the waiting reader.
#include "src/engine/FFmpegFiles.h"

#include "src/core/FFLoad.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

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

std::optional<TTemporaryOutput> CreateTemporaryOutput(const std::string& name, int& err) {
    err = 0;
    const TLocalName n = ResolveLocalName(name);
    const auto target = AbsoluteTarget(n.Path, err);
    if (!target) return std::nullopt;
    const size_t slash = target->rfind('/');
    std::string base = target->substr(slash + 1);
    // Room for the dot, the random part and the suffix within a file name's 255 bytes; a cut
    // never splits a UTF-8 sequence.
    constexpr size_t MaxBase = 200;
    if (base.size() > MaxBase) {
        size_t cut = MaxBase;
        while (cut > 0 && (uint8_t(base[cut]) & 0xC0) == 0x80)
            --cut;
        base.resize(cut);
    }
    std::string tmpl = target->substr(0, slash + 1) + "." + base + ".XXXXXX.part";
    const int fd = ::mkstemps(tmpl.data(), 5);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    // mkstemps makes the file private; the finished file gets the permissions the target had,
    // or those any new file would get.
    struct stat st {};
    const mode_t mode =
        ::stat(target->c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
    (void)::fchmod(fd, mode);
    ::close(fd);
    return TTemporaryOutput{*target, tmpl};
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
