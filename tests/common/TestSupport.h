// Helpers every test program shares: its temporary folder, per-test folders inside it, and
// small media files made once with the ffmpeg command-line tool.
#pragma once

#include <filesystem>
#include <string>

namespace velloran_test {

// Makes the test program's temporary folder and arranges for its removal: at the end of the
// program and also when it aborts or is interrupted (SIGABRT, SIGINT, SIGTERM) or a sanitizer
// ends it after a report. Child processes the program starts (death tests run it again) find
// the folder in the environment (VELLORAN_TEST_TMP) and use it without removing it. The test
// mains call it first; TempDir calls it when a main did not.
void InitTestProcess();

// The test program's temporary folder.
const std::filesystem::path& TempDir();
// TempDir()/name.
std::string TempPath(const std::string& name);

// A fresh folder inside TempDir(), removed with its contents when the object goes.
class TTempFolder {
public:
    TTempFolder();
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    // Empty when the folder could not be made.
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs the ffmpeg tool quietly with `args`; true on success.
bool RunFFmpeg(const std::string& args);

// TempDir()/name, made once per program by the ffmpeg tool with `args`, in which "{out}" stands
// for the quoted path (appended at the end when `args` has none). "" when the tool failed.
std::string MadeClip(const std::string& name, const std::string& args);

}  // namespace velloran_test
