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
#include <QMenu>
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

// One recorded message-box call, so tests can check its text, caption, buttons and icon
// separately.
struct TAsked {
    std::string text, caption;
    TMsgButtons buttons;
    TMsgIcon icon;
};

// Acts on a modal window once it shows (the test is then inside its modal loop).
void WhenShown(std::function<QWidget*()> window, std::function<void(QWidget&)> act) {
    // Polls every 5 ms, because the test's next call starts a modal loop that does not return
    // until the window closes; the timer fires inside that loop. window() is asked again on each
    // tick, since the window may not exist yet when the timer is set up.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, window, act] {
        QWidget* w = window();
        if (!w || !w->isVisible()) return;
        // The timer stops before act runs, so act runs once even if it spins the event loop; the
        // timer has no parent, and deleteLater frees it once control returns to the event loop.
        timer->stop();
        timer->deleteLater();
        act(*w);
    });
    timer->start();
}

// Fixture holding the main window, every message-box call and every target handed to the shell.
class OutputFolderTest : public ::testing::Test {
protected:
    void SetUp() override { TTestFolders::Touch(folders.home + "/velloran"); }

    // The window; with `product_page`, as a build with that product address makes it.
    TfrmMain& Open(const std::string& product_page = "") {
        // Each call makes a new window; reassigning the unique_ptr destroys the previous one.
        window = std::make_unique<TfrmMain>();
        window->Global().SetProductPageUrl(product_page);
        // Message boxes and shell opens are replaced before show(), so no real box or browser
        // opens; every shell open is recorded and reports success.
        window->MessageBox = Recorder();
        window->ShellOpen = [this](const std::string& target) {
            opened.push_back(target);
            return true;
        };
        window->show();
        return *window;
    }

    // One recorder serves both the window and its dialogs, and answers every box with Ok.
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
                      // An empty folder keeps the dialog's current selection.
                      if (!folder.empty()) d.SelectPath(folder);
                      QTest::mouseClick(d.findChild<QPushButton*>(button), Qt::LeftButton);
                  });
        // The click runs the dialog modally; WhenShown acts inside that loop, and the click
        // returns after the dialog has closed.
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

// After Ok the choice appears in three places: the dialog's SelectedFolder, the edit and the
// settings file. A writable folder raises no message.
TEST_F(OutputFolderTest, ChoosingAWritableFolderStoresIt) {
    Open();
    const std::string out = folders.home + "/my videos";
    ForceDirectories(out);
    ChooseFolder(out);
    EXPECT_EQ(fmDirectory->SelectedFolder, out);
    EXPECT_EQ(Shown(), out);
    EXPECT_EQ(Setting(), out);
    EXPECT_TRUE(asked.empty());

    // The dialog is kept and opens again at the output folder.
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
    // Setting and edit agree at the start, so comparing both after each row catches a change in
    // either.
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
    // Each row must leave edit and setting unchanged; a row with a message must raise exactly one
    // Ok-only warning with that text.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        asked.clear();
        if (r.button) {
            ChooseFolder(r.folder, r.button);
        } else {
            // The row without a button accepts the dialog with SelectedFolder set directly, since
            // "/a" cannot be selected in its tree.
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
    // Mode 0555 takes write permission from everyone; the ASSERT checks the folder test agrees
    // before the window is involved.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    ASSERT_FALSE(IsFolderWritable(locked));

    Open();
    ChooseFolder(locked);
    // The expected warning names the effective user's login name.
    const std::string user = getpwuid(geteuid())->pw_name;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "You login as " + user +
                                 " .You don't have permission to write to directory:" + locked);
    EXPECT_EQ(asked[0].caption, "Warning");
    EXPECT_EQ(asked[0].icon, TMsgIcon::Warning);
    // After the refusal the window switches to a per-user folder under home, in the edit and in
    // the settings.
    const std::string per_user = folders.home + "/velloranfree";
    EXPECT_EQ(Shown(), per_user);
    EXPECT_EQ(Setting(), per_user);
    // Write access is given back; a failed ASSERT above returns before this line.
    chmod(locked.c_str(), 0755);
}

// Checks the dialog's fixed layout and captions, that it opens at the output folder, that Ok needs
// a selection, that it lists folders only, the CD-ROM refusal, and that closing by the title bar
// takes nothing.
TEST_F(OutputFolderTest, FolderDialog) {
    Open();
    const std::string out = folders.home + "/out";
    ForceDirectories(out);
    TTestFolders::Touch(out + "/a file");
    ForceDirectories(out + "/a folder");
    const std::string before = Shown();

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
                  // Opened at the output folder.
                  EXPECT_EQ(d.SelectedPath(), before);
                  EXPECT_TRUE(d.btnOk->isEnabled());
                  // With no current index Ok is disabled.
                  d.stview_selectdir->setCurrentIndex(QModelIndex());
                  EXPECT_FALSE(d.btnOk->isEnabled()) << "nothing selected";

                  // Folders only.
                  d.SelectPath(out);
                  const QModelIndex at = d.stview_selectdir->currentIndex();
                  auto* model = static_cast<QFileSystemModel*>(d.stview_selectdir->model());
                  // QFileSystemModel lists a folder's entries in the background, so QTRY_COMPARE
                  // waits; one row, the subfolder, shows the file is left out.
                  QTRY_COMPARE(model->rowCount(at), 1);
                  EXPECT_EQ(model->index(0, 0, at).data().toString(), "a folder");
                  EXPECT_TRUE(d.btnOk->isEnabled());

                  // A CD-ROM folder is refused and the dialog stays.
                  d.MessageBox = Recorder();
                  // The drive type is replaced so "out" reads as a CD-ROM, and set back to the
                  // real check afterwards, so later clicks are judged normally.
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
    QTest::mouseClick(window->btn_output, Qt::LeftButton);
    EXPECT_TRUE(checked);
    EXPECT_EQ(Shown(), before);
    EXPECT_EQ(Setting(), before);

    // After an "Ok", closing by the title bar does not take that choice again.
    ChooseFolder(out);
    ASSERT_EQ(Setting(), out);
    WhenShown([] { return fmDirectory; }, [](QWidget& w) { w.close(); });
    // The edit is given another text, so a close that took the edit's text or the earlier choice
    // would show up in the setting.
    window->edDirectory->setText("/somewhere else");
    QTest::mouseClick(window->btn_output, Qt::LeftButton);
    EXPECT_EQ(fmDirectory->SelectedFolder, "");
    EXPECT_EQ(Setting(), out);
}

// "New folder" makes a folder in the selected one, with a name that is free, and opens its
// name for editing; "Ok" then takes it, renamed. A folder that cannot be written says why.
TEST_F(OutputFolderTest, NewFolderInTheDialog) {
    Open();
    const std::string out = folders.home + "/videos";
    // "New folder" already exists, so the dialog's new folder must be "New folder (2)".
    ForceDirectories(out + "/New folder");
    bool checked = false;
    WhenShown([] { return fmDirectory; },
              [&](QWidget& w) {
                  auto& d = static_cast<TfmDirectory&>(w);
                  checked = true;
                  // The checks run in a lambda called at once: a failing ASSERT or QTRY returns
                  // only from the lambda, and the reject below still closes the dialog, so the
                  // modal loop ends.
                  [&] {
                      EXPECT_EQ(d.btnNewFolder->text(), "New folder");
                      // The folder, read as the user sees it.
                      d.SelectPath(out);
                      auto* model = static_cast<QFileSystemModel*>(d.stview_selectdir->model());
                      QTRY_COMPARE(model->rowCount(d.stview_selectdir->currentIndex()), 1);
                      QTest::mouseClick(d.btnNewFolder, Qt::LeftButton);
                      EXPECT_TRUE(DirectoryExists(out + "/New folder (2)"));
                      EXPECT_EQ(d.SelectedPath(), out + "/New folder (2)");
                      // The name is open for editing: typing renames the folder.
                      QLineEdit* editor = nullptr;
                      // The name editor appears in the view's viewport only after the event loop
                      // runs, so it is polled for.
                      QTRY_VERIFY(
                          (editor = d.stview_selectdir->viewport()->findChild<QLineEdit*>()) &&
                          editor->isVisible());
                      // selectAll and typing replace the whole name; Return commits it, and the
                      // rename on disk is waited for.
                      editor->selectAll();
                      QTest::keyClicks(editor, "Holiday");
                      QTest::keyClick(editor, Qt::Key_Return);
                      QTRY_VERIFY(DirectoryExists(out + "/Holiday"));
                      EXPECT_FALSE(DirectoryExists(out + "/New folder (2)"));
                      EXPECT_EQ(d.SelectedPath(), out + "/Holiday");
                      QTest::mouseClick(d.btnOk, Qt::LeftButton);
                  }();
                  // A check that failed leaves the dialog up: it goes, taking nothing.
                  if (d.isVisible()) d.reject();
              });
    QTest::mouseClick(window->btn_output, Qt::LeftButton);
    // ASSERT makes sure the dialog was reached before its result is checked.
    ASSERT_TRUE(checked);
    EXPECT_EQ(Shown(), out + "/Holiday");
    EXPECT_EQ(Setting(), out + "/Holiday");
    EXPECT_TRUE(asked.empty());
}

// Root may write into any folder, so this runs as a user who may not.
TEST_F(OutputFolderTest, NewFolderWhereNoneCanBeMade) {
    if (child_process::RunAsUnprivileged()) return;
    const std::string locked = folders.home + "/locked";
    ForceDirectories(locked);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    Open();
    WhenShown([] { return fmDirectory; },
              [&](QWidget& w) {
                  auto& d = static_cast<TfmDirectory&>(w);
                  d.MessageBox = Recorder();
                  d.SelectPath(locked);
                  // The folder cannot be written, so no folder is made, the selection stays on
                  // locked, and the warning carries the system's reason.
                  QTest::mouseClick(d.btnNewFolder, Qt::LeftButton);
                  EXPECT_EQ(d.SelectedPath(), locked);
                  // Cancel leaves the window's folder and setting untouched.
                  QTest::mouseClick(d.btnCancel, Qt::LeftButton);
              });
    QTest::mouseClick(window->btn_output, Qt::LeftButton);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text,
              "The folder " + locked + "/New folder cannot be made: Permission denied.");
    EXPECT_EQ(asked[0].icon, TMsgIcon::Warning);
    EXPECT_FALSE(DirectoryExists(locked + "/New folder"));
    // Write access is given back; a failed ASSERT above returns before this line.
    chmod(locked.c_str(), 0755);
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
    // The settings file is changed behind the window, and Open follows the file, not the edit.
    TIniFile(folders.SettingsFile()).WriteString("settings", "OutPutDir", folders.home);
    w.btnOpen->click();
    EXPECT_EQ(opened, std::vector<std::string>{folders.home});
    // An edit of 0 or 2 characters opens nothing.
    for (const char* text : {"", "ab"}) {
        opened.clear();
        w.edDirectory->setText(text);
        w.btnOpen->click();
        EXPECT_TRUE(opened.empty()) << '"' << text << '"';
    }
}

TEST_F(OutputFolderTest, AboutBox) {
    EXPECT_EQ(AddressHost("http://www.velloran.example/velloran-free-version.htm?wm"),
              "www.velloran.example");
    EXPECT_EQ(AddressHost("http://host.example"), "host.example");
    EXPECT_EQ(AddressHost("http:/"), "");
    EXPECT_EQ(AddressHost("https://velloran.example/free.htm"), "velloran.example");
    EXPECT_EQ(SiteAddress("https://velloran.example/free.htm?wm"), "https://velloran.example/");
    EXPECT_EQ(SiteAddress("https://velloran.example"), "https://velloran.example/");
    EXPECT_EQ(SiteAddress("https://velloran.example?wm"), "https://velloran.example/");
    for (const char* none : {"", "velloran.example/page.htm", "https://", "https:///page", "://x"})
        EXPECT_EQ(SiteAddress(none), "") << none;

    // Once without a product address and once with one: without it the link label is hidden and
    // empty and a click opens nothing; with it the label shows the host and a click opens the site
    // address.
    for (const std::string page : {"", "https://velloran.example/free.htm?wm"}) {
        SCOPED_TRACE(page.empty() ? "no product address" : page);
        TfrmMain& w = Open(page);
        bool checked = false;
        opened.clear();
        WhenShown([] { return frmAbout1; },
                  [&](QWidget& box) {
                      auto& a = static_cast<TfrmAbout1&>(box);
                      checked = true;
                      EXPECT_EQ(a.windowTitle(), "About");
                      EXPECT_EQ(a.size(), QSize(330, 170));
                      for (QLabel* l : {a.lbl1, a.lbl2, a.lbl3, a.lbl4})
                          EXPECT_EQ(l->width(), 300) << l->objectName().toStdString();
                      // The title followed by the version text " 1.101 ", whose own leading space
                      // makes the three spaces.
                      EXPECT_EQ(a.lbl4->text(), "Velloran Free   1.101 ");
                      EXPECT_EQ(a.lbl3->isVisible(), !page.empty());
                      EXPECT_EQ(a.lbl3->text().toStdString(),
                                page.empty() ? "" : "velloran.example");
                      EXPECT_TRUE(a.lbl3->font().bold());
                      EXPECT_EQ(a.lbl3->cursor().shape(), Qt::PointingHandCursor);
                      a.ShellOpen = [this](const std::string& target) {
                          opened.push_back(target);
                          return true;
                      };
                      // lbl3Click is called directly, so it also runs in the round where the label
                      // is hidden.
                      a.lbl3Click();
                      QTest::mouseClick(a.btn1, Qt::LeftButton);
                  });
        w.About1->trigger();
        EXPECT_TRUE(checked);
        EXPECT_FALSE(frmAbout1->isVisible());
        if (page.empty()) {
            EXPECT_TRUE(opened.empty());
        } else {
            EXPECT_EQ(opened, std::vector<std::string>{"https://velloran.example/"});
        }
        delete frmAbout1;
    }
}

// The web entries lead to pages of the product's site, a build setting: without one they are
// not shown (and lead nowhere); the share buttons of services that closed are never shown.
TEST_F(OutputFolderTest, WebPages) {
    const std::string page = "https://velloran.example/velloran-free-version.htm?wm";
    // Appended to some share addresses, spaces encoded as %20.
    const std::string title =
        "&title=Velloran%20Free%20-%20burn%20watermarks%20into%20your%20videos";
    const struct {
        const char* name;
        std::string address;
        bool shown;
    } buttons[] = {
        {"imgbtnfc", "http://www.facebook.com/share.php?u=" + page, true},
        {"imgbtngoogle", "https://plus.google.com/share?url=" + page, false},
        {"imgbtntw",
         "https://twitter.com/intent/tweet?source=webclient&text=Velloran%20Free%20burns%20"
         "text%20and%20image%20watermarks%20into%20videos%3A%20https%3A%2F%2Fvelloran.example"
         "%2Fvelloran-free-version.htm%3Fwm",
         true},
        {"imgbtndelicious", "http://del.icio.us/post?url=" + page + title, false},
        {"imgbtndigg", "http://digg.com/submit?phase=2&url=" + page + title, false},
        {"imgbtnstumbleupon", "http://www.stumbleupon.com/submit?url=" + page + title, false},
        {"imgbtnreddit", "http://www.reddit.com/submit?url=" + page + title, true},
    };
    const std::pair<const char*, std::string> entries[] = {
        {"WebSite1", page},
        {"VideoConverter1", "https://velloran.example/velloran-video-converter.htm"},
        {"FreeVideoTools1", "https://velloran.example/velloran-free-video-tools.htm"},
    };

    for (const bool with_page : {false, true}) {
        SCOPED_TRACE(with_page ? "with a product address" : "without a product address");
        TfrmMain& w = Open(with_page ? page : "");
        EXPECT_EQ(w.Global().ProductPageUrl(), with_page ? page : "");
        EXPECT_EQ(w.findChild<QLabel*>("lblShare")->isVisible(), with_page);
        for (const auto& b : buttons) {
            auto* button = w.findChild<QToolButton*>(b.name);
            EXPECT_EQ(button->isVisible(), with_page && b.shown) << b.name;
            opened.clear();
            button->click();
            EXPECT_EQ(opened,
                      with_page ? std::vector<std::string>{b.address} : std::vector<std::string>{})
                << b.name;
        }
        for (const auto& [name, address] : entries) {
            auto* entry = w.findChild<QAction*>(name);
            EXPECT_EQ(entry->isVisible(), with_page) << name;
            opened.clear();
            entry->trigger();
            EXPECT_EQ(opened,
                      with_page ? std::vector<std::string>{address} : std::vector<std::string>{})
                << name;
        }
        // The menus of other products, their spelling mended.
        for (const auto& [name, caption] :
             {std::pair<const char*, const char*>{"Relatedsoftware1", "Related software"},
              {"FreewareDownload1", "Freeware Download"}}) {
            // ASSERT stops before a missing menu is dereferenced.
            auto* menu = w.findChild<QMenu*>(name);
            ASSERT_NE(menu, nullptr) << name;
            EXPECT_EQ(menu->title(), caption);
            // A QMenu is shown or hidden through its menuAction.
            EXPECT_EQ(menu->menuAction()->isVisible(), with_page) << name;
        }
        // Help and About are there either way.
        EXPECT_TRUE(w.Help1->isVisible());
        EXPECT_TRUE(w.About1->isVisible());
    }
}

}  // namespace
