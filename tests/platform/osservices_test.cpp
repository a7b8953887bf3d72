/*
 * Checks the platform helpers against the running Linux process: special folders chosen from HOME
 * and XDG_CONFIG_HOME, folder writability probes, cutting text from the right by characters, drive
 * kinds, environment access, the login name, path splitting and folder creation. ScopedEnv and
 * TempDir are scope guards, so each test puts the environment back and removes its temporary
 * folder even when an expectation fails partway. TempDir leaves its path empty when mkdtemp fails,
 * and the tests that depend on it assert a non-empty path first.
 */
#include "platform/OSServices.h"

#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Sets or removes an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is taken before any change; when the variable was unset, old_ stays empty
        // and the destructor unsets it rather than setting it to an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value removes the variable for the scope, which the tests use to force the
        // fallback paths.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the caller's pointer is kept, so the name must outlive the guard; the string literals
    // passed in the tests do.
    const char* name_;
    std::optional<std::string> old_;
};

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be writable
        // string data.
        std::string templ = velloran_test::TempPath("os-XXXXXX");
        if (mkdtemp(templ.data())) path_ = templ;
    }
    ~TempDir() {
        if (!path_.empty()) {
            // Owner permissions come back first so that remove_all can still delete what is inside
            // a folder a test made read-only with 0500.
            chmod(path_.c_str(), 0700);
            fs::remove_all(path_);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// rfind with position 0 can only match at the start, so this is a prefix test on each entry name.
bool HasDaFile(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("DA", 0) == 0) return true;
    return false;
}

// HOME is fixed for the whole test so that every fallback result is predictable; each inner block
// restores XDG_CONFIG_HOME before the next one sets it.
TEST(OSServices, SpecialFolders) {
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/conf");
        EXPECT_EQ(GetSpecialFolder(35), "/srv/conf/");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/conf/");
        EXPECT_EQ(GetSpecialFolder(35), "/srv/conf/");  // no doubled delimiter
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(GetSpecialFolder(35), "/home/tester/.config/");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "relative/conf");  // not absolute: ignored
        EXPECT_EQ(GetSpecialFolder(35), "/home/tester/.config/");
    }
    EXPECT_EQ(GetSpecialFolder(40), "/home/tester/");
    EXPECT_EQ(GetSpecialFolder(12345), "");
}

TEST(OSServices, FolderWritableTest) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    EXPECT_TRUE(IsFolderWritable(tmp.path()));
    EXPECT_TRUE(IsFolderWritable(tmp.path() + "/"));
    EXPECT_FALSE(HasDaFile(tmp.path())) << "the probe file was left behind";

    EXPECT_FALSE(IsFolderWritable(tmp.path() + "/missing"));
    EXPECT_FALSE(IsFolderWritable(""));
    EXPECT_FALSE(IsFolderWritable("/proc"));  // no files can be created there, not even by root
}

TEST(OSServices, ReadOnlyFolderIsNotWritable) {
    // Without this skip, root would pass the write check on a 0500 folder and the expectation
    // would fail.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; covered by /proc";
    TempDir tmp;
    // 0500 lets the owner list and enter the folder but not create files in it.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0500), 0);
    EXPECT_FALSE(IsFolderWritable(tmp.path()));
}

TEST(OSServices, RightTextCountsCharacters) {
    struct Case {
        std::string text;
        int count;
        std::string expected;
    };
    // A count above the length returns the whole text, while zero, a negative count or an empty
    // text give an empty result.
    const Case cases[] = {
        {"c:\\velloran", 1, "n"},
        {"/home/u/", 1, "/"},
        {"abc", 2, "bc"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"abc", 0, ""},
        {"abc", -1, ""},
        {"", 1, ""},
        {"na\xC3\xAFve", 3, "\xC3\xAFve"},     // two-byte character counts once
        {"x\xE2\x82\xAC", 1, "\xE2\x82\xAC"},  // three-byte euro sign
        {"\xF0\x9F\x8E\xAC!", 2, "\xF0\x9F\x8E\xAC!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "\"" << c.text << "\", " << c.count);
        EXPECT_EQ(RightText(c.text, c.count), c.expected);
    }
}

// Only what the root folder is not can be checked, because its real kind depends on the machine; a
// missing path and an empty path both give dtNoRootDir.
TEST(OSServices, DriveTypes) {
    const int root = GetDriveType("/");
    EXPECT_NE(root, dtCDROM);
    EXPECT_NE(root, dtNoRootDir);
    EXPECT_NE(root, dtUnknown);
    EXPECT_EQ(GetDriveType("/no/such/path/velloran"), dtNoRootDir);
    EXPECT_EQ(GetDriveType(""), dtNoRootDir);
}

TEST(OSServices, EnvironmentVariables) {
    // The guard starts the test with the variable removed and puts back whatever value it had
    // before.
    ScopedEnv guard("VELLORAN_TEST_VAR", nullptr);
    EXPECT_EQ(GetEnvironmentVariable("VELLORAN_TEST_VAR"), "");
    EXPECT_TRUE(SetEnvironmentVariable("VELLORAN_TEST_VAR", "dummy"));
    EXPECT_EQ(GetEnvironmentVariable("VELLORAN_TEST_VAR"), "dummy");
    EXPECT_STREQ(std::getenv("VELLORAN_TEST_VAR"), "dummy");  // really in the environment
    EXPECT_TRUE(SetEnvironmentVariable("VELLORAN_TEST_VAR", ""));
    EXPECT_EQ(std::getenv("VELLORAN_TEST_VAR"), nullptr);  // empty removes it
    // An empty name and a name containing '=' must be refused rather than written into the
    // environment.
    EXPECT_FALSE(SetEnvironmentVariable("", "x"));
    EXPECT_FALSE(SetEnvironmentVariable("A=B", "x"));
}

TEST(OSServices, UserLoginNameMatchesTheSystem) {
    // The output of the system's id tool is the reference; fgets keeps the newline, which the loop
    // below strips.
    FILE* p = popen("id -un", "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    const bool got = fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    ASSERT_TRUE(got);
    std::string expected(buf);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r'))
        expected.pop_back();
    EXPECT_EQ(GetUserLoginName(), expected);
}

TEST(OSServices, PathHelpers) {
    struct Case {
        std::string path, dir, name, with_delim;
    };
    // The folder part keeps its trailing slash and the name is whatever follows the last slash;
    // the delimiter is appended even to a file name, but an empty path stays empty.
    const Case cases[] = {
        {"/home/u/video.mp4", "/home/u/", "video.mp4", "/home/u/video.mp4/"},
        {"/home/u/", "/home/u/", "", "/home/u/"},
        {"video.mp4", "", "video.mp4", "video.mp4/"},
        {"/", "/", "", "/"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ExtractFilePath(c.path), c.dir);
        EXPECT_EQ(ExtractFileName(c.path), c.name);
        EXPECT_EQ(IncludeTrailingPathDelimiter(c.path), c.with_delim);
    }
}

TEST(OSServices, FoldersAndFiles) {
    TempDir tmp;
    const std::string nested = tmp.path() + "/a/b/c/";
    EXPECT_FALSE(DirectoryExists(nested));
    // Every missing level of the nested path is created, and a second call on an existing path
    // still reports success.
    EXPECT_TRUE(ForceDirectories(nested));
    EXPECT_TRUE(DirectoryExists(tmp.path() + "/a/b/c"));
    EXPECT_TRUE(ForceDirectories(nested));  // already there
    EXPECT_FALSE(FileExists(nested));       // a folder is not a file

    const std::string file = tmp.path() + "/a/f.txt";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(DirectoryExists(file));
    EXPECT_FALSE(ForceDirectories(file + "/sub"));  // a file is in the way
    EXPECT_FALSE(ForceDirectories(""));
    EXPECT_FALSE(ForceDirectories("/proc/velloran/x"));

    const std::string exe_dir = ExecutableFolder();
    ASSERT_FALSE(exe_dir.empty());
    EXPECT_EQ(exe_dir.back(), '/');
    // The test binary must be named platform_tests and sit in the executable folder for this check
    // to hold.
    EXPECT_TRUE(FileExists(exe_dir + "platform_tests"));
}

}  // namespace
