// Output file names: the settings' output folder, counting past existing files.
#include "TestFolders.h"

#include "app/GlobalObject.h"
#include "app/OutputFileName.h"
#include "platform/IniFile.h"
#include "platform/OSServices.h"

#include <sys/stat.h>

namespace {

// Fixture: points the global object at a fresh settings file and answers every message box itself,
// recording it as "caption|text" and checking that it offered only Ok.
class MakeOutputFileNameTest : public ::testing::Test {
protected:
    // The settings file name is set first, then an empty settings file is written, so every test
    // starts with no OutPutDir key.
    void SetUp() override {
        global.SetIniFileName(folders.SettingsFile());
        folders.WriteSettings("");
    }

    // Writes section "settings", key "OutPutDir", the same key the fallback test reads back; the
    // value is on disk before Make runs.
    void SetOutputDir(const std::string& dir) {
        TIniFile(folders.SettingsFile()).WriteString("settings", "OutPutDir", dir);
    }

    std::string Make(const std::string& input, const std::string& suffix) {
        return MakeOutputFileName(global, input, suffix,
                                  [this](const std::string& text, const std::string& caption,
                                         TMsgButtons buttons, TMsgIcon) {
                                      // Caption first, then text, joined by "|": the form the
                                      // warning test compares.
                                      messages.push_back(caption + "|" + text);
                                      EXPECT_EQ(buttons, TMsgButtons::Ok);
                                      // Always answers Ok, the only button these boxes may offer.
                                      return int(mrOk);
                                  });
    }

    TTestFolders folders;
    TGlobalObject global;
    std::vector<std::string> messages;
};

// Only regular files take a number. Worked case: with files clip_(new) and clip_(new_1) and a
// folder named clip_(new_2), the result is clip_(new_2).mp4; once clip_(new_3) also exists the
// result is still (new_2), the lowest free number.
TEST_F(MakeOutputFileNameTest, CountsUpPastExistingFilesOnly) {
    const std::string out = folders.home + "/out";
    SetOutputDir(out);
    EXPECT_EQ(Make("/videos/clip.avi", ".mp4"), out + "/clip_(new).mp4");
    EXPECT_TRUE(DirectoryExists(out)) << "a missing folder is created";

    // A folder of the first name does not block it.
    ASSERT_EQ(mkdir((out + "/clip_(new).mp4").c_str(), 0755), 0);
    EXPECT_EQ(Make("/videos/clip.avi", ".mp4"), out + "/clip_(new).mp4");
    // The folder is removed so that Touch can make a file of the same name next.
    rmdir((out + "/clip_(new).mp4").c_str());

    TTestFolders::Touch(out + "/clip_(new).mp4");
    EXPECT_EQ(Make("/videos/clip.avi", ".mp4"), out + "/clip_(new_1).mp4");
    TTestFolders::Touch(out + "/clip_(new_1).mp4");
    ASSERT_EQ(mkdir((out + "/clip_(new_2).mp4").c_str(), 0755), 0);
    EXPECT_EQ(Make("/videos/clip.avi", ".mp4"), out + "/clip_(new_2).mp4");
    TTestFolders::Touch(out + "/clip_(new_3).mp4");
    EXPECT_EQ(Make("/videos/clip.avi", ".mp4"), out + "/clip_(new_2).mp4")
        << "the first free number, not one past the highest";
    EXPECT_TRUE(messages.empty());
}

// The base name is the input's file name without its last extension, then "_(new)", then the
// suffix as given: "my.video.avi" keeps "my.video", "noext" keeps all, a dot in the folder
// "/vid.eos" is not taken as an extension, and a trailing "/" on the folder gives no doubled
// separator.
TEST_F(MakeOutputFileNameTest, BaseNamesAndFolderEnding) {
    const std::string out = folders.home + "/out";
    struct Row {
        const char* dir_setting;
        const char* input;
        const char* suffix;
        std::string expected;
    } rows[] = {
        {"/out", "/videos/my.video.avi", ".avi", out + "/my.video_(new).avi"},
        {"/out/", "/videos/clip.avi", ".mp4", out + "/clip_(new).mp4"},
        {"/out", "/videos/clip.avi", "_psp.mp4", out + "/clip_(new)_psp.mp4"},
        {"/out", "/videos/noext", ".mkv", out + "/noext_(new).mkv"},
        {"/out", "/vid.eos/clip", ".mkv", out + "/clip_(new).mkv"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.dir_setting) + " " + r.input);
        SetOutputDir(folders.home + r.dir_setting);
        EXPECT_EQ(Make(r.input, r.suffix), r.expected);
    }
    EXPECT_TRUE(messages.empty());
}

// With no OutPutDir key the folder is "videoconverter" under the test home, and it is created.
TEST_F(MakeOutputFileNameTest, MissingSettingUsesTheConverterFolder) {
    const std::string fallback = folders.home + "/videoconverter";
    EXPECT_EQ(Make("/videos/clip.avi", ".mp4"), fallback + "/clip_(new).mp4");
    EXPECT_TRUE(DirectoryExists(fallback));
    EXPECT_TRUE(messages.empty());
}

// A folder under a regular file fails, so the fallback folder is used and created, one Ok-only
// warning names both folders, and the setting is rewritten to the fallback.
TEST_F(MakeOutputFileNameTest, UncreatableFolderFallsBackAndSaysSo) {
    // A folder below a regular file can never be created.
    TTestFolders::Touch(folders.home + "/blocker");
    const std::string bad = folders.home + "/blocker/out";
    SetOutputDir(bad);
    const std::string fallback = folders.home + "/videoconverter";

    EXPECT_EQ(Make("/videos/clip.avi", ".mp4"), fallback + "/clip_(new).mp4");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Warning|Cannot create output directory:" + bad +
                               ".It will create default directory " + fallback + "!");
    EXPECT_TRUE(DirectoryExists(fallback));
    EXPECT_EQ(TIniFile(folders.SettingsFile()).ReadString("settings", "OutPutDir", ""), fallback);
}

// A setter given an unsuitable value keeps the old one: "abc" with no leading slash is refused as
// a settings path while "/abc" is taken, and an empty title, version or address is refused, while
// spaces are kept as given.
TEST(GlobalObject, SettersIgnoreUnsuitableValues) {
    TGlobalObject g;
    g.SetIniFileName("/a/b.ini");
    g.SetIniFileName("abc");
    EXPECT_EQ(g.IniFileName(), "/a/b.ini");
    g.SetIniFileName("/abc");
    EXPECT_EQ(g.IniFileName(), "/abc");

    g.SetProductTitle("Title ");
    g.SetProductTitle("");
    EXPECT_EQ(g.ProductTitle(), "Title ");
    g.SetVersionText(" 1.0 ");
    g.SetVersionText("");
    EXPECT_EQ(g.VersionText(), " 1.0 ");
    g.SetProductPageUrl("http://x/");
    g.SetProductPageUrl("");
    EXPECT_EQ(g.ProductPageUrl(), "http://x/");
}

// Each row expects the major number, a dot, then minor, release and build written one after
// another, with a space at each end: 2, 0, 3, 17 gives " 2.0317 ".
TEST(GlobalObject, VersionText) {
    struct Row {
        unsigned v[4];
        const char* text;
    } rows[] = {
        {{1, 1, 0, 1}, " 1.101 "},
        {{2, 0, 3, 17}, " 2.0317 "},
        {{10, 12, 0, 0}, " 10.1200 "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(FileVersionText(r.v[0], r.v[1], r.v[2], r.v[3]), r.text);
    }
    // The program's own version is the project version 1.1.0.1.
    EXPECT_EQ(TGlobalObject().GetFileVersionText(), " 1.101 ");
}

// The special folder's path ends in a slash; RightText gives the last n characters, or the whole
// string when it is shorter; a folder that does not exist is not writable.
TEST(GlobalObject, FolderServices) {
    TTestFolders folders;
    TGlobalObject g;
    EXPECT_EQ(g.GetSpecialFolder(35), folders.config + "/");
    EXPECT_TRUE(g.IsFolderWritable(folders.home));
    EXPECT_FALSE(g.IsFolderWritable(folders.home + "/missing"));
    EXPECT_EQ(g.RightText("/out/", 1), "/");
    EXPECT_EQ(g.RightText("ab", 5), "ab");
    EXPECT_FALSE(g.GetUserLoginName().empty());
}

}  // namespace
