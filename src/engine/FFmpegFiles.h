// Local files behind the names a task is given: which file a name points at (so an output
// never writes over an input), the temporary file an output is written to until it is worth
// keeping, and the reader of inputs that are not regular files (pipes, FIFOs, devices), whose
// reads wait in slices so that a stop or the read time-out can end them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVIOContext;

// The file a name points at after every link is followed: device and inode.
struct TFileIdentity {
    bool Known = false;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool Same(const TFileIdentity& o) const {
        return Known && o.Known && Device == o.Device && Inode == o.Inode;
    }
};

// How the media libraries would reach a name: a local path ("file:" stripped), a pipe ("pipe:",
// "pipe:N", "-"), or another protocol (network addresses and the like).
struct TLocalName {
    enum TKind { lnPath, lnPipe, lnOther } Kind = lnOther;
    std::string Path;     // lnPath
    int Descriptor = -1;  // lnPipe: the descriptor, or -1 for the default one
};
TLocalName ResolveLocalName(const std::string& name);
// Every local file and pipe a name reaches, each as ResolveLocalName gives it, through the
// libraries' protocols that wrap other names: "async:", "cache:", "crypto:" (and
// "crypto+"), "md5:", "hls+", "bluray:", "subfile,,...,:", "concat:A|B", "tee:A|B" and
// "concatf:LIST" (the list and every name it holds, also taken relative to the list's
// folder). A plain local name gives itself; other protocols give nothing.
std::vector<TLocalName> LocalNamesBehind(const std::string& name);

// The identity of what `name` points at now; unknown for other protocols and for names that
// do not exist. `default_fd` is the descriptor of a bare "pipe:" (0 input, 1 output).
TFileIdentity NameIdentity(const std::string& name, int default_fd);
TFileIdentity DescriptorIdentity(int fd);
// The identities of everything `name` reaches (LocalNamesBehind) that exists now.
std::vector<TFileIdentity> NameIdentities(const std::string& name, int default_fd);
// Whether two lists of identities share a file.
bool SameFileIn(const std::vector<TFileIdentity>& a, const std::vector<TFileIdentity>& b);

// A file descriptor that is closed with its owner.
class TUniqueFd {
public:
    TUniqueFd() = default;
    explicit TUniqueFd(int fd) : fd_(fd) {}
    ~TUniqueFd() { reset(); }
    TUniqueFd(TUniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    TUniqueFd& operator=(TUniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    TUniqueFd(const TUniqueFd&) = delete;
    TUniqueFd& operator=(const TUniqueFd&) = delete;
    int get() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

// An output written to a hidden temporary file in the target's folder ("." + the target's
// name + "." + six random characters + ".part") and renamed into place once it is complete.
// The temporary file is locked (flock) from before its name appears until the task lets it go,
// and a process that ends unexpectedly loses its locks: a temporary file nobody holds a lock
// on is a leftover of a run that crashed, and the next run in that folder removes it.
struct TTemporaryOutput {
    std::string Target;  // absolute; a link at the target is resolved, so the file it names is
                         // replaced and the link stays
    std::string Temp;    // absolute path of the temporary file (created, empty)
    TUniqueFd Lock;      // the temporary file, open and locked; closing it lets the file go
};
// Whether `name` gets a temporary file: a local path that names a regular file or nothing yet.
// Pipes, devices, FIFOs and other protocols are written directly.
bool WantsTemporaryOutput(const std::string& name);
// Creates the temporary file beside the target of `name` (with the target's permission bits
// when it exists, else those of a new file), after removing the leftovers of crashed runs from
// that folder. Nothing on failure, with `err` the errno value.
std::optional<TTemporaryOutput> CreateTemporaryOutput(const std::string& name, int& err);
// Removes the temporary files in `folder` (a path ending in "/") that no live task holds.
// Returns how many it removed.
int RemoveLeftoverTemporaryOutputs(const std::string& folder);
// Moves `from` to `to` unless something is at `to` already (then errno is EEXIST). False with
// errno set when it cannot be done.
bool MoveWithoutReplacing(const std::string& from, const std::string& to);
// The name beside `target` that says its file is partial: "DIR/NAME.partial.EXT", then
// "DIR/NAME.partial-2.EXT" and so on for `n` 2, 3, ...
std::string PartialOutputName(const std::string& target, int n);

// Reader of a local input that is not a regular file. Every read waits for data in slices of
// `SliceMs`; between slices `Check` is asked whether to go on: it returns 0 to keep waiting or
// the negative code the read ends with (the engine's stop and read time-out).
class TInputReader {
public:
    static constexpr int SliceMs = 100;
    static constexpr int BufferSize = 32768;
    // Opens `name` (a path, or a pipe's descriptor, which stays open at the end). Null with
    // `err` (a negative code) when it cannot be opened.
    static std::unique_ptr<TInputReader>
    Open(const TLocalName& name, std::function<int(int64_t waited_us)> check, int& err);
    ~TInputReader();
    TInputReader(const TInputReader&) = delete;
    TInputReader& operator=(const TInputReader&) = delete;

    // The I/O context to give the demuxer (owned here; it outlives the demuxer context).
    AVIOContext* Context() const { return context_; }
    TFileIdentity Identity() const { return DescriptorIdentity(fd_); }

private:
    TInputReader() = default;
    static int Read(void* opaque, uint8_t* buf, int size);
    int fd_ = -1;
    bool own_fd_ = false;
    AVIOContext* context_ = nullptr;
    std::function<int(int64_t)> check_;
};

// Whether a local path names something that is not a regular file (a FIFO, a device, a
// socket): such inputs are read through TInputReader.
bool IsNonRegularLocalInput(const TLocalName& name);
