// The window as a desktop program (offscreen): the user guide behind "Help", the file dialogs
// opened again, the files named on the command line, the program's icon.
#include "TestFolders.h"

#include "compose/AppIcon.h"
#include "app/CommandLine.h"
#include "app/Controls.h"
#include "app/HelpWindow.h"
#include "app/winmain.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QAction>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

namespace {

struct TAsked {
    std::string text;
    TMsgIcon icon;
};

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override { TTestFolders::Touch(folders.home + "/velloran"); }

    TfrmMain& Open() {
        window = std::make_unique<TfrmMain>();
        window->MessageBox = [this](const std::string& text, const std::string&, TMsgButtons,
                                    TMsgIcon icon) {
            asked.push_back({text, icon});
            return int(mrOk);
        };
        window->show();
        return *window;
    }

    // The guide the build puts beside the program, as it is installed.
    static std::string BuiltGuide() {
        const char* build = std::getenv("VELLORAN_BUILD_DIR");
        return build ? std::string(build) + "/share/velloran/user-guide.md" : std::string();
    }

    TTestFolders folders;
    std::unique_ptr<TfrmMain> window;
    std::vector<TAsked> asked;
};

// "Help" (the button and the menu) shows the user guide in a window of its own, one window
// however often it is asked for; a guide that is not there is said.
TEST_F(DesktopTest, HelpShowsTheUserGuide) {
    TfrmMain& w = Open();
    EXPECT_EQ(w.UserGuideFile, QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                               "/../share/velloran/user-guide.md")
                                   .toStdString());
    ASSERT_FALSE(BuiltGuide().empty()) << "VELLORAN_BUILD_DIR is not set";
    w.UserGuideFile = BuiltGuide();

    QTest::mouseClick(w.btnHelp, Qt::LeftButton);
    EXPECT_TRUE(asked.empty()) << asked[0].text;
    auto* help = w.findChild<TfrmHelp*>("frmHelp");
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(help->windowTitle(), "Velloran user guide");
    const QString text = help->txtGuide->toPlainText();
    for (const char* part : {"Velloran user guide", "Open a video", "Add watermarks",
                             "Output format, frame size and folder", "What Velloran remembers"})
        EXPECT_TRUE(text.contains(part)) << part;
    EXPECT_FALSE(text.contains("## ")) << "shown formatted, not as its source";
    // The contents' links lead to their sections.
    EXPECT_EQ(SectionName("Output format, frame size and folder"),
              "output-format-frame-size-and-folder");
    QScrollBar* bar = help->txtGuide->verticalScrollBar();
    bar->setValue(0);
    EXPECT_TRUE(help->GoToSection("what-velloran-remembers"));
    EXPECT_GT(bar->value(), 0);
    EXPECT_FALSE(help->GoToSection("no-such-section"));
    const QString source = QString::fromStdString(BuiltGuide());
    QFile guide(source);
    ASSERT_TRUE(guide.open(QIODevice::ReadOnly));
    const QString markdown = QString::fromUtf8(guide.readAll());
    static const QRegularExpression link(R"(\]\(#([a-z0-9_-]+)\))");
    int links = 0;
    for (auto m = link.globalMatch(markdown); m.hasNext(); ++links) {
        const std::string name = m.next().captured(1).toStdString();
        EXPECT_TRUE(help->GoToSection(name)) << "no section for the link #" << name;
    }
    EXPECT_GE(links, 5);

    help->close();
    w.Help1->trigger();
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(w.findChildren<TfrmHelp*>().size(), 1);

    help->close();
    w.UserGuideFile = folders.home + "/no-guide.md";
    w.btnHelp->click();
    EXPECT_FALSE(help->isVisible());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "The user guide cannot be shown: " + folders.home +
                                 "/no-guide.md: No such file or directory");
    EXPECT_EQ(asked[0].icon, TMsgIcon::Warning);
}

// Runs `act` on the file dialog that the next opening of `kept` shows (inside its modal loop).
void WhenShown(QFileDialog& kept, std::function<void(QFileDialog&)> act) {
    auto* timer = new QTimer(&kept);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        auto* shown = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!shown || !shown->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        act(*shown);
    });
    timer->start();
}

// A file dialog opened again starts with no name typed (not the last name, to which typing
// would be appended); the name's completion list, a window of its own, does not stay on the
// screen after the dialog took a name while the list was up.
TEST_F(DesktopTest, FileDialogsOpenedAgain) {
    const QString folder = QString::fromStdString(folders.home + "/videos");
    QDir().mkpath(folder);
    for (const char* name : {"clip-one.mp4", "clip-two.mp4"})
        TTestFolders::Touch((folder + "/" + name).toStdString());
    QFileDialog kept;
    kept.setOption(QFileDialog::DontUseNativeDialog);
    kept.setFileMode(QFileDialog::ExistingFile);
    kept.setNameFilters({"Videos (*.mp4)", "All files (*)"});
    kept.setDirectory(folder);
    const TFileDialogFunc run = ModalFileDialog();

    bool list_shown = false;
    QPointer<QFileDialog> first;
    WhenShown(kept, [&](QFileDialog& dialog) {
        first = &dialog;
        EXPECT_EQ(dialog.nameFilters(), kept.nameFilters());
        EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
        auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        QTest::keyClicks(name, "clip-o");
        // The completion list comes once the folder has been read; the name is taken while it
        // is up, as Enter on a completed name does.
        QAbstractItemView* list = name->completer() ? name->completer()->popup() : nullptr;
        list_shown = list && QTest::qWaitFor([&] { return list->isVisible(); }, 5000);
        name->setText("clip-one.mp4");
        QTimer::singleShot(10000, &dialog, [&dialog] { dialog.reject(); });
        static_cast<QDialog&>(dialog).accept();  // as "Open" does
    });
    EXPECT_EQ(run(kept), (folder + "/clip-one.mp4").toStdString());
    EXPECT_TRUE(list_shown);
    EXPECT_TRUE(first.isNull()) << "the dialog went with its completion list";
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible() && qobject_cast<QAbstractItemView*>(w)) << "no list on screen";

    // Opened again: no name typed and no file selected; a name typed now is taken alone.
    QString typed_at_start = "<not shown>";
    WhenShown(kept, [&](QFileDialog& dialog) {
        typed_at_start = dialog.findChild<QLineEdit*>("fileNameEdit")->text();
        auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
        QTest::keyClicks(name, "clip-two.mp4");
        QTimer::singleShot(10000, &dialog, [&dialog] { dialog.reject(); });
        QTest::keyClick(name, Qt::Key_Return);
        if (dialog.isVisible()) QTest::keyClick(name, Qt::Key_Return);
    });
    EXPECT_EQ(run(kept), (folder + "/clip-two.mp4").toStdString());
    EXPECT_EQ(typed_at_start, "");
    EXPECT_EQ(kept.directory().absolutePath(), folder);

    WhenShown(kept, [&](QFileDialog& dialog) { dialog.reject(); });
    EXPECT_EQ(run(kept), "");
}

// Files named on the command line: what is no option nor an option's value, made absolute.
TEST(CommandLine, FilesNamed) {
    const QString here = QDir::currentPath();
    const struct {
        QStringList arguments;
        std::vector<std::string> files;
    } rows[] = {
        {{"velloran"}, {}},
        {{"velloran", "a.mp4"}, {(here + "/a.mp4").toStdString()}},
        {{"velloran", "/v/a b.mkv"}, {"/v/a b.mkv"}},
        {{"velloran", "file:///v/a%20b.webm"}, {"/v/a b.webm"}},
        {{"velloran", "/v/a.mp4", "/v/b.mp4"}, {"/v/a.mp4", "/v/b.mp4"}},
        {{"velloran", "--screenshot", "s.png", "--window", "about", "--items", "/v/a.mp4", "--at",
          "2"},
         {"/v/a.mp4"}},
        {{"velloran", "--video", "/v/a.mp4"}, {}},
        {{"velloran", "--", "--odd.mp4"}, {(here + "/--odd.mp4").toStdString()}},
        {{"velloran", ""}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.arguments.join(' ').toStdString());
        EXPECT_EQ(CommandLineFiles(r.arguments), r.files);
    }
}

// The icon: every size drawn, square, not empty.
TEST(AppIcon, DrawnAtEverySize) {
    for (int size : {16, 32, 48, 256}) {
        const QImage icon = AppIconImage(size);
        EXPECT_EQ(icon.size(), QSize(size, size));
        EXPECT_TRUE(icon.hasAlphaChannel());
        EXPECT_GT(qAlpha(icon.pixel(size / 2, size / 2)), 200) << size;
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << "a transparent corner at " << size;
    }
    EXPECT_EQ(AppIcon().availableSizes().size(), 7);
}

}  // namespace
