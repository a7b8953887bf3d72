// The output folder controls, the folder dialog, the about box, help, the web site and the
// share buttons of the main window (offscreen, with message boxes and the shell answered).
#include "ChildProcess.h"
#include "TestFolders.h"

#include "app/WinAbout.h"
#include "app/directory.h"
#include "app/winmain.h"
#include "platform/IniFile.h"
#include "platform/OSServices.h"

#include <QAction>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <pwd.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

namespace {

struct TAsked {
    std::string text, caption;
    TMsgButtons buttons;
    TMsgIcon icon;
};

// Acts on a modal window once it shows (the test is then inside its modal loop).
void WhenShown(std::function<QWidget*()> window, std::function<void(QWidget&)> act) {
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, window, act] {
        QWidget* w = window();
        if (!w || !w->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        act(*w);
    });
    timer->start();
}

class OutputFolderTest : public ::testing::Test {
protected:
    void SetUp() override { TTestFolders::Touch(folders.home + "/velloran"); }

    TfrmMain& Open() {
        window = std::make_unique<TfrmMain>();
        window->MessageBox = Recorder();
        window->ShellOpen = [this](const std::string& target) {
            opened.push_back(target);
            return true;
        };
        window->show();
        return *window;
    }

    TMessageBoxFunc Recorder() {
        return [this](const std::string& text, const std::string& caption, TMsgButtons buttons,
                      TMsgIcon icon) {
            asked.push_back({text, caption, buttons, icon});
            return int(mrOk);
        };
    }

    // Presses "..." and, in the dialog, selects `folder` (none when empty) and presses
    // `button`.
    void ChooseFolder(const std::string& folder, const char* button = "btnOk") {
        WhenShown([] { return fmDirectory; },
                  [this, folder, button](QWidget& w) {
                      auto& d = static_cast<TfmDirectory&>(w);
                      d.MessageBox = Recorder();
                      if (!folder.empty()) d.SelectPath(folder);
                      QTest::mouseClick(d.findChild<QPushButton*>(button), Qt::LeftButton);
                  });
        QTest::mouseClick(window->btn_output, Qt::LeftButton);
    }

    std::string Setting() const {
        return TIniFile(folders.SettingsFile()).ReadString("settings", "OutPutDir", "<none>");
    }
    std::string Shown() const { return window->edDirectory->text().toStdString(); }

    TTestFolders folders;
    std::unique_ptr<TfrmMain> window;
    std::vector<TAsked> asked;
    std::vector<std::string> opened;
};

TEST_F(OutputFolderTest, ChoosingAWritableFolderStoresIt) {
    Open();
    const std::string out = folders.home + "/my videos";
    ForceDirectories(out);
    ChooseFolder(out);
    EXPECT_EQ(fmDirectory->SelectedFolder, out);
    EXPECT_EQ(Shown(), out);
    EXPECT_EQ(Setting(), out);
    EXPECT_TRUE(asked.empty());

    // The dialog is kept and opens again at the root.
    TfmDirectory* dialog = fmDirectory;
    const std::string other = folders.home + "/other";
    ForceDirectories(other);
    ChooseFolder(other);
    EXPECT_EQ(fmDirectory, dialog);
    EXPECT_EQ(Setting(), other);
}

TEST_F(OutputFolderTest, ChoicesThatChangeNothing) {
    Open();
    const std::string before = Shown();
    ASSERT_EQ(Setting(), before);
    struct Row {
        const char* name;
        std::string folder;
        const char* button;
        const char* message;  // nullptr: none
    } rows[] = {
        {"the folder already shown", before, "btnOk", nullptr},
        {"Cancel", folders.home, "btnCancel", nullptr},
        {"a path shorter than 4 characters", "/", "btnOk", "The path / is not a valid directory."},
        // No such folder here: the dialog hands the path over as if it had been chosen.
        {"a 2-character path", "/a", nullptr, "The path /a is not a valid directory."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        asked.clear();
        if (r.button) {
            ChooseFolder(r.folder, r.button);
        } else {
            WhenShown([] { return fmDirectory; },
                      [&r](QWidget& w) {
                          static_cast<TfmDirectory&>(w).SelectedFolder = r.folder;
                          static_cast<TfmDirectory&>(w).accept();
                      });
            QTest::mouseClick(window->btn_output, Qt::LeftButton);
        }
        EXPECT_EQ(Shown(), before);
        EXPECT_EQ(Setting(), before);
        if (r.message) {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].text, r.message);
            EXPECT_EQ(asked[0].caption, "Warning");
            EXPECT_EQ(asked[0].buttons, TMsgButtons::Ok);
            EXPECT_EQ(asked[0].icon, TMsgIcon::Warning);
        } else {
            EXPECT_TRUE(asked.empty());
        }
    }
}

// Root may write into any folder, so this runs as a user who may not.
TEST_F(OutputFolderTest, FolderTheUserMayNotWriteTo) {
    if (child_process::RunAsUnprivileged()) return;
    ASSERT_NE(geteuid(), 0u);
    const std::string locked = folders.home + "/locked";
    ForceDirectories(locked);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    ASSERT_FALSE(IsFolderWritable(locked));

    Open();
    ChooseFolder(locked);
    const std::string user = getpwuid(geteuid())->pw_name;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "You login as " + user +
                                 " .You don't have permission to write to directory:" + locked);
    EXPECT_EQ(asked[0].caption, "Warning");
    EXPECT_EQ(asked[0].icon, TMsgIcon::Warning);
    const std::string per_user = folders.home + "/velloranfree";
    EXPECT_EQ(Shown(), per_user);
    EXPECT_EQ(Setting(), per_user);
    chmod(locked.c_str(), 0755);
}

TEST_F(OutputFolderTest, FolderDialog) {
    Open();
    const std::string out = folders.home + "/out";
    ForceDirectories(out);
    TTestFolders::Touch(out + "/a file");
    ForceDirectories(out + "/a folder");

    bool checked = false;
    WhenShown([] { return fmDirectory; },
              [&](QWidget& w) {
                  auto& d = static_cast<TfmDirectory&>(w);
                  checked = true;
                  EXPECT_EQ(d.windowTitle(), "Browse");
                  EXPECT_EQ(d.size(), QSize(314, 317));
                  EXPECT_EQ(d.minimumSize(), d.maximumSize()) << "fixed size";
                  EXPECT_EQ(d.lblPrompt->text(), "Please select an output directory:");
                  EXPECT_EQ(d.btnOk->text(), "Ok");
                  EXPECT_EQ(d.btnCancel->text(), "Cancel");
                  // Opened at the root, which may be taken (and is then refused by its length).
                  EXPECT_EQ(d.SelectedPath(), "/");
                  EXPECT_TRUE(d.btnOk->isEnabled());
                  d.stview_selectdir->setCurrentIndex(QModelIndex());
                  EXPECT_FALSE(d.btnOk->isEnabled()) << "nothing selected";

                  // Folders only.
                  d.SelectPath(out);
                  const QModelIndex at = d.stview_selectdir->currentIndex();
                  auto* model = static_cast<QFileSystemModel*>(d.stview_selectdir->model());
                  QTRY_COMPARE(model->rowCount(at), 1);
                  EXPECT_EQ(model->index(0, 0, at).data().toString(), "a folder");
                  EXPECT_TRUE(d.btnOk->isEnabled());

                  // A CD-ROM folder is refused and the dialog stays.
                  d.MessageBox = Recorder();
                  d.DriveType = [&](const std::string& path) {
                      return path == out ? dtCDROM : dtFixed;
                  };
                  QTest::mouseClick(d.btnOk, Qt::LeftButton);
                  EXPECT_TRUE(d.isVisible());
                  EXPECT_EQ(d.SelectedFolder, "");
                  ASSERT_EQ(asked.size(), 1u);
                  EXPECT_EQ(asked[0].text, "Output folder cannot be located in CD-ROM.Please "
                                           "select another folder.");
                  EXPECT_EQ(asked[0].caption, "Velloran");
                  EXPECT_EQ(asked[0].icon, TMsgIcon::Information);
                  d.DriveType = [](const std::string& path) { return GetDriveType(path); };
                  // The title bar's close takes nothing.
                  d.close();
              });
    const std::string before = Shown();
    QTest::mouseClick(window->btn_output, Qt::LeftButton);
    EXPECT_TRUE(checked);
    EXPECT_EQ(Shown(), before);
    EXPECT_EQ(Setting(), before);

    // After an "Ok", closing by the title bar does not take that choice again.
    ChooseFolder(out);
    ASSERT_EQ(Setting(), out);
    WhenShown([] { return fmDirectory; }, [](QWidget& w) { w.close(); });
    window->edDirectory->setText("/somewhere else");
    QTest::mouseClick(window->btn_output, Qt::LeftButton);
    EXPECT_EQ(fmDirectory->SelectedFolder, "");
    EXPECT_EQ(Setting(), out);
}

TEST_F(OutputFolderTest, OpenShowsTheStoredFolder) {
    TfrmMain& w = Open();
    const std::string out = folders.home + "/my videos";
    ForceDirectories(out);
    ChooseFolder(out);
    QTest::mouseClick(w.btnOpen, Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<std::string>{out});

    // Opened is what the settings hold, while the edit shows more than 2 characters.
    opened.clear();
    TIniFile(folders.SettingsFile()).WriteString("settings", "OutPutDir", folders.home);
    w.btnOpen->click();
    EXPECT_EQ(opened, std::vector<std::string>{folders.home});
    for (const char* text : {"", "ab"}) {
        opened.clear();
        w.edDirectory->setText(text);
        w.btnOpen->click();
        EXPECT_TRUE(opened.empty()) << '"' << text << '"';
    }
}

TEST_F(OutputFolderTest, AboutBox) {
    TfrmMain& w = Open();
    EXPECT_EQ(AddressHost("http://www.velloran.example/velloran-free-version.htm?wm"),
              "www.velloran.example");
    EXPECT_EQ(AddressHost("http://host.example"), "host.example");
    EXPECT_EQ(AddressHost("http:/"), "");

    bool checked = false;
    WhenShown([] { return frmAbout1; },
              [&](QWidget& box) {
                  auto& a = static_cast<TfrmAbout1&>(box);
                  checked = true;
                  EXPECT_EQ(a.windowTitle(), "About");
                  EXPECT_EQ(a.size(), QSize(330, 170));
                  for (QLabel* l : {a.lbl1, a.lbl2, a.lbl3, a.lbl4})
                      EXPECT_EQ(l->width(), 300) << l->objectName().toStdString();
                  EXPECT_EQ(a.lbl3->text(), "www.velloran.example");
                  EXPECT_EQ(a.lbl4->text(), "Velloran Free   1.101 ");
                  EXPECT_TRUE(a.lbl3->font().bold());
                  EXPECT_EQ(a.lbl3->cursor().shape(), Qt::PointingHandCursor);
                  a.ShellOpen = [this](const std::string& target) {
                      opened.push_back(target);
                      return true;
                  };
                  QTest::mouseClick(a.lbl3, Qt::LeftButton);
                  EXPECT_EQ(opened, std::vector<std::string>{kMakerSiteUrl});
                  QTest::mouseClick(a.btn1, Qt::LeftButton);
              });
    w.About1->trigger();
    EXPECT_TRUE(checked);
    EXPECT_FALSE(frmAbout1->isVisible());
}

TEST_F(OutputFolderTest, WebPages) {
    TfrmMain& w = Open();
    const std::string page = "http://www.velloran.example/velloran-free-version.htm?wm";
    ASSERT_EQ(w.Global().ProductPageUrl(), page);
    const std::string title =
        "&title=Velloran%20Free%20-%20burn%20watermarks%20into%20your%20videos";
    const std::pair<const char*, std::string> buttons[] = {
        {"imgbtnfc", "http://www.facebook.example/share.php?u=" + page},
        {"imgbtngoogle", "https://plus.google.example/share?url=" + page},
        {"imgbtntw",
         "https://twitter.example/intent/tweet?source=webclient&text=Velloran%20Free%20burns%20"
         "text%20and%20image%20watermarks%20into%20videos%3A%20http%3A%2F%2Fwww.velloran."
         "example%2Fvelloran-free-version.htm%3Fwm"},
        {"imgbtndelicious", "http://delicious.example/post?url=" + page + title},
        {"imgbtndigg", "http://digg.example/submit?phase=2&url=" + page + title},
        {"imgbtnstumbleupon", "http://www.stumbleupon.example/submit?url=" + page + title},
        {"imgbtnreddit", "http://www.reddit.example/submit?url=" + page + title},
    };
    for (const auto& [name, address] : buttons) {
        opened.clear();
        QTest::mouseClick(w.findChild<QToolButton*>(name), Qt::LeftButton);
        EXPECT_EQ(opened, std::vector<std::string>{address}) << name;
    }
    const std::pair<const char*, std::string> entries[] = {
        {"Help1", "http://www.velloran.example/velloran-free-version-help.htm"},
        {"WebSite1", page},
        {"VideoConverter1", "http://www.velloran.example/velloran-video-converter.htm"},
        {"FreeVideoTools1", "http://www.velloran.example/velloran-free-video-tools.htm"},
    };
    for (const auto& [name, address] : entries) {
        opened.clear();
        w.findChild<QAction*>(name)->trigger();
        EXPECT_EQ(opened, std::vector<std::string>{address}) << name;
    }
    // The Help button does nothing.
    opened.clear();
    w.btnHelp->click();
    EXPECT_TRUE(opened.empty());
}

}  // namespace
