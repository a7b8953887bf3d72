// Runs the current test again in a child process that is set up differently before it starts:
// as an unprivileged user, or with a file system of its own mounted. The child runs only this
// test (by filter) and tells it is the child through VELLORAN_TEST_CHILD.
#pragma once

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace child_process {

inline bool IsChild() {
    return std::getenv("VELLORAN_TEST_CHILD") != nullptr;
}

// What the child does between fork and exec: only system calls (the parent has threads).
// Returns false when it cannot be done; the child then ends with exit code 77.
using TChildSetUp = bool (*)(const void* context);

// Exit code of a child whose set-up was refused.
inline constexpr int kSetUpRefused = 77;

// Forks, runs `set_up` in the child and starts the current test there, with `env` ("NAME=value")
// added to the environment; the child's exit code (-1 when it did not exit).
inline int RunTestInChild(TChildSetUp set_up, const void* context,
                          const std::vector<std::string>& env = {}) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = 0;
    // Everything the child needs is made before the fork: the parent has threads, so the
    // child may only make system calls until it starts the program again.
    std::vector<std::string> strings(env);
    strings.push_back("VELLORAN_TEST_CHILD=1");
    for (char** e = environ; *e; ++e)
        strings.push_back(*e);
    std::vector<char*> envp;
    for (std::string& text : strings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    char* argv[] = {exe, const_cast<char*>(filter.c_str()), nullptr};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!set_up(context)) _exit(kSetUpRefused);
        execve(exe, argv, envp.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

inline ::testing::AssertionResult ChildPassed(int exit_code) {
    if (exit_code == 0) return ::testing::AssertionSuccess();
    if (exit_code == kSetUpRefused)
        return ::testing::AssertionFailure() << "the child's set-up was refused";
    return ::testing::AssertionFailure()
           << "the child failed (exit code " << exit_code << "); its output is above";
}

// Set-up: become the user of these ids.
struct TUserIds {
    uid_t uid;
    gid_t gid;
};
inline bool BecomeUser(const void* context) {
    const auto* ids = static_cast<const TUserIds*>(context);
    return setgroups(0, nullptr) == 0 && setgid(ids->gid) == 0 && setuid(ids->uid) == 0 &&
           geteuid() != 0;
}

// Runs the current test as "nobody" when this process is root (root may write anywhere).
// True: the test ran in the child (its result is recorded here); false: run the body here.
inline bool RunAsUnprivileged() {
    if (IsChild() || geteuid() != 0) return false;
    const passwd* pw = getpwnam("nobody");
    if (!pw) {
        ADD_FAILURE() << "no user \"nobody\" to run as";
        return true;
    }
    const TUserIds ids{pw->pw_uid, pw->pw_gid};
    EXPECT_TRUE(ChildPassed(RunTestInChild(BecomeUser, &ids)));
    return true;
}

// Set-up: a private mount namespace with a small tmpfs over a folder.
struct TTmpfs {
    const char* folder;
    const char* options;  // e.g. "size=64k"
};
inline bool MountTmpfs(const void* context) {
    const auto* fs = static_cast<const TTmpfs*>(context);
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", fs->folder, "tmpfs", 0, fs->options) == 0;
}

// Set-up: files may not grow beyond this many bytes (a write past it fails with EFBIG
// instead of raising SIGXFSZ).
inline bool LimitFileSize(const void* context) {
    const rlim_t bytes = *static_cast<const rlim_t*>(context);
    const rlimit limit{bytes, bytes};
    return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace child_process
