#include "common/TestSupport.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

// Present in sanitizer builds: called when a sanitizer ends the process after a report (which
// runs neither exit handlers nor signal handlers).
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace velloran_test {
namespace {

constexpr const char* kEnvName = "VELLORAN_TEST_TMP";

// Set once by InitTestProcess. The folder is removed only by the process that made it: a
// forked child (a death test) inherits these values and must leave the folder alone.
char g_dir[4096] = {};
pid_t g_owner = 0;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

void RemoveFolder() {
    if (g_owner != 0 && g_owner == ::getpid() && g_dir[0])
        ::nftw(g_dir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

extern "C" void OnFatalSignal(int sig) {
    RemoveFolder();
    // SA_RESETHAND put the default action back: die of the same signal.
    ::raise(sig);
}

std::once_flag g_init;

void Init() {
    const char* inherited = std::getenv(kEnvName);
    struct stat st {};
    if (inherited && *inherited && ::stat(inherited, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::snprintf(g_dir, sizeof g_dir, "%s", inherited);
        return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "velloran-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Open to every user, sticky as the system's folder: some tests run a child process as an
    // unprivileged user, which makes its own folders in here.
    ::chmod(tmpl.c_str(), 01777);
    std::snprintf(g_dir, sizeof g_dir, "%s", tmpl.c_str());
    g_owner = ::getpid();
    ::setenv(kEnvName, g_dir, 1);
    std::atexit(RemoveFolder);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(RemoveFolder);
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGABRT, SIGINT, SIGTERM})
        ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void InitTestProcess() {
    std::call_once(g_init, Init);
}

const std::filesystem::path& TempDir() {
    static const std::filesystem::path dir = [] {
        InitTestProcess();
        return std::filesystem::path(g_dir);
    }();
    return dir;
}

std::string TempPath(const std::string& name) {
    return (TempDir() / name).string();
}

TTempFolder::TTempFolder() {
    std::string tmpl = (TempDir() / "folder-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TTempFolder::~TTempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool RunFFmpeg(const std::string& args) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    return std::system(cmd.c_str()) == 0;
}

std::string MadeClip(const std::string& name, const std::string& args) {
    static std::mutex lock;  // guards made
    static std::map<std::string, std::string> made;
    std::lock_guard guard(lock);
    if (auto it = made.find(name); it != made.end()) return it->second;
    const std::string path = TempPath(name);
    std::string full = args;
    const std::string quoted = "\"" + path + "\"";
    if (const size_t at = full.find("{out}"); at != std::string::npos)
        full.replace(at, 5, quoted);
    else
        full += " " + quoted;
    std::error_code ec;
    const bool ok = RunFFmpeg(full) && std::filesystem::exists(path, ec);
    return made[name] = ok ? path : std::string();
}

}  // namespace velloran_test
