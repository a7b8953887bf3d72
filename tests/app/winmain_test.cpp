// The main window at start: its controls, settings, format and frame size lists, exit question.
#include "TestFolders.h"

#include "app/winmain.h"
#include "platform/IniFile.h"
#include "platform/OSServices.h"

#include <QAction>
#include <QCheckBox>
#include <QFontComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <memory>

namespace {

// One message the window asked the user, recorded by the hook that Open installs, so a test can
// check its text, caption, buttons and icon.
struct TAsked {
    std::string text, caption;
    TMsgButtons buttons;
    TMsgIcon icon;
};

// Each test gets its own TTestFolders and builds windows through Open. Every message a window
// shows is recorded in `asked`, and each one returns `answer`, which is No until a test changes
// it.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The default output folder can never exist: its name is taken by a file.
        TTestFolders::Touch(folders.home + "/velloran");
    }

    // Creates and shows the window; message boxes answer `answer`.
    TfrmMain& Open() {
        // Tests that restart the window call window.reset() before calling Open again, so the old
        // window is gone before the new one is built.
        window = std::make_unique<TfrmMain>();
        // The hook is set before show(), so messages raised while the window first shows are
        // captured too.
        window->MessageBox = [this](const std::string& text, const std::string& caption,
                                    TMsgButtons buttons, TMsgIcon icon) {
            asked.push_back({text, caption, buttons, icon});
            // Every question gets the same reply until the test changes `answer`.
            return answer;
        };
        window->show();
        return *window;
    }

    std::string Setting(const char* key) const {
        return TIniFile(folders.SettingsFile()).ReadString("settings", key, "<none>");
    }

    // Collects the entries in their shown order, so a whole list can be compared at once.
    static QStringList Items(const QComboBox* box) {
        QStringList items;
        for (int i = 0; i < box->count(); ++i)
            items << box->itemText(i);
        return items;
    }

    TTestFolders folders;
    std::unique_ptr<TfrmMain> window;
    std::vector<TAsked> asked;
    int answer = mrNo;
};

// The default folder under home is taken by a file (see SetUp). The window falls back to a
// per-user folder, creates it, shows it and stores it.
TEST_F(MainWindowTest, FirstStartStoresThePerUserFolder) {
    // The window is built but not shown, so the config folder and the settings file name are
    // already settled by the constructor.
    window = std::make_unique<TfrmMain>();
    EXPECT_TRUE(DirectoryExists(folders.config + "/velloranfree")) << "made at creation";
    EXPECT_EQ(window->Global().IniFileName(), folders.SettingsFile());

    TfrmMain& w = Open();
    const std::string per_user = folders.home + "/velloranfree";
    EXPECT_EQ(w.edDirectory->text().toStdString(), per_user);
    EXPECT_TRUE(DirectoryExists(per_user));
    // The fallback folder is written back to the settings as OutPutDir.
    EXPECT_EQ(Setting("OutPutDir"), per_user);
    EXPECT_TRUE(asked.empty()) << "the fallback is silent";
}

// A stored folder that exists and can be written is shown as it is and left unchanged in the
// settings.
TEST_F(MainWindowTest, WritableStoredFolderIsKept) {
    const std::string out = folders.home + "/my out";
    ForceDirectories(out);
    // The folder name holds a space, which must survive the trip through the settings file.
    folders.WriteSettings("[settings]\nOutPutDir=" + out + "\n");
    EXPECT_EQ(Open().edDirectory->text().toStdString(), out);
    EXPECT_EQ(Setting("OutPutDir"), out);
}

TEST_F(MainWindowTest, StartStateAndTitle) {
    TfrmMain& w = Open();
    EXPECT_EQ(w.windowTitle(), "Velloran Free  ver 1.101 ");  // project version 1.1.0.1
    // Differing minimum and maximum sizes mean the window's size is not fixed.
    EXPECT_NE(w.minimumSize(), w.maximumSize()) << "the window resizes";

    // Nothing but the video, the output settings and the menus before a video is open.
    for (const char* name : {"trcTextHoriz",
                             "trcTextVert",
                             "trcTextTran",
                             "edtTextHoriz",
                             "edtTextVert",
                             "edtTextTran",
                             "trcRange",
                             "edtStart",
                             "edtEnd",
                             "btnStartUp",
                             "btnStartDown",
                             "btnEndUp",
                             "btnEndDown",
                             "rb1",
                             "rb2",
                             "suiColorBoxbackground",
                             "suiColorBoxcmb",
                             "suiFontCmb",
                             "suiFontSizeCmb",
                             "suiChkBold",
                             "suiChkItalic",
                             "suiChkUnderline",
                             "suiChkStrikeOut",
                             "btnStart",
                             "btnPause",
                             "trcPreview",
                             "btnAddText",
                             "btnAddImage",
                             "btnDelete",
                             "btnUp",
                             "btnDown"}) {
        // ASSERT ends the test at a missing control, because the next line dereferences it.
        QWidget* c = w.findChild<QWidget*>(name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_FALSE(c->isEnabled()) << name;
    }
    // These controls stay enabled with no video open. Their findChild results are not checked for
    // null here.
    for (const char* name : {"btnAddVideo", "cboVideoFormat", "cboFrameSize", "btn_output",
                             "btnOpen", "btnCancel", "btnHelp"})
        EXPECT_TRUE(w.findChild<QWidget*>(name)->isEnabled()) << name;

    // Defaults of the text controls for the first item.
    ASSERT_EQ(w.suiFontSizeCmb->count(), 64);
    // The sizes run from 7 to 70 with one entry each, which gives 70 - 7 + 1 = 64 entries; 26 is
    // preselected.
    EXPECT_EQ(w.suiFontSizeCmb->itemText(0), "7");
    EXPECT_EQ(w.suiFontSizeCmb->itemText(63), "70");
    EXPECT_EQ(w.suiFontSizeCmb->currentText(), "26");
    // The first start's look is blue text on a green background, with opacity 125 on the 0..255
    // bar.
    EXPECT_EQ(w.suiColorBoxcmb->Selected(), QColor(0, 0, 255));
    EXPECT_EQ(w.suiColorBoxbackground->Selected(), QColor(0, 128, 0));
    EXPECT_EQ(w.suiFontCmb->currentIndex(), 0);
    EXPECT_EQ(w.trcTextTran->value(), 125);
    EXPECT_TRUE(w.rb1->isChecked());
    // Before any video is open, both position bars reach only 100.
    EXPECT_EQ(w.trcTextHoriz->maximum(), 100);
    EXPECT_EQ(w.trcTextVert->maximum(), 100);
}

// Each row writes its own settings, opens a fresh window and checks the format and frame size
// shown. The format index counts into the 16-entry list below, so 0 is 3GP, 5 MOV and 15 M2V; 16,
// -1 and "junk" all fall back to MP4. 3GP offers 4 sizes and the others 29.
TEST_F(MainWindowTest, StoredFormatAndFrameSize) {
    struct Row {
        const char* settings;
        const char* format;
        int sizes;
        const char* size;  // "" = no entry selected
    } rows[] = {
        // A first start converts to MP4 at the source's own size.
        {"", "MP4", 29, "Auto - Original"},
        {"outputformatindex=5\n", "MOV", 29, "Auto - Original"},
        {"outputformatindex=5\nframesizeindex=28\n", "MOV", 29, "1920x1080 - hd1080"},
        {"outputformatindex=0\nframesizeindex=28\n", "3GP", 4, "128x96 - sqcif"},
        {"outputformatindex=0\nframesizeindex=3\n", "3GP", 4, "704x576 - 4cif"},
        {"outputformatindex=15\nframesizeindex=29\n", "M2V", 29, ""},
        {"outputformatindex=16\n", "MP4", 29, "Auto - Original"},
        {"outputformatindex=-1\nframesizeindex=1\n", "MP4", 29, "128x96 - sqcif"},
        {"outputformatindex=junk\n", "MP4", 29, "Auto - Original"},
        // The frame size the user chose, by its entry, before the index.
        {"framesize=1280x720 - hd720\nframesizeindex=3\n", "MP4", 29, "1280x720 - hd720"},
        {"outputformatindex=0\nframesize=Auto - Original\nframesizeindex=2\n", "3GP", 4,
         "352x288 - cif"},
        {"outputformatindex=0\nframesize=352x288 - cif\n", "3GP", 4, "352x288 - cif"},
        {"framesize=no such size\n", "MP4", 29, "Auto - Original"},
    };
    // Index 28 is hd1080 in a 29-entry list. Past 3GP's four entries, index 28 selects its first,
    // sqcif, while index 29 for M2V selects nothing. A stored framesize text wins over the index
    // when the format has that entry. 3GP lacks "Auto - Original", so its index 2 picks cif, and
    // unknown text falls back to Auto.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.settings);
        // Each row's settings start with the [settings] header; the empty first row leaves the
        // header alone.
        folders.WriteSettings(std::string("[settings]\n") + r.settings);
        TfrmMain& w = Open();
        // The format list is the same whatever is stored, which fixes what each stored index
        // means.
        EXPECT_EQ(Items(w.cboVideoFormat),
                  QStringList({"3GP", "AVI", "FLV", "iPod", "MKV", "MOV", "MP4", "OGG", "PSP",
                               "RM10", "RM20", "SWF", "WMV", "WebM", "M1V", "M2V"}));
        EXPECT_EQ(w.cboVideoFormat->currentText(), r.format);
        EXPECT_EQ(w.cboFrameSize->count(), r.sizes);
        EXPECT_EQ(w.cboFrameSize->currentText(), r.size);
    }
}

// The format and the frame size the user chooses are kept; a format without the chosen size
// (3GP has no "Auto - Original") shows its own, and the next format that has it shows it again.
TEST_F(MainWindowTest, ChoosingAFormatAndASizeStoresThem) {
    // Only a frame size index is stored, so the window starts on MP4.
    folders.WriteSettings("[settings]\nframesizeindex=2\n");
    TfrmMain& w = Open();
    // The ASSERT inside the lambda returns from the lambda only, and the test goes on to the next
    // line.
    auto choose = [](QComboBox* box, const QString& text) {
        const int at = box->findText(text);
        ASSERT_GE(at, 0) << text.toStdString();
        box->setCurrentIndex(at);
        emit box->activated(at);  // the user's choice arrives as "activated"
    };

    choose(w.cboVideoFormat, "MOV");
    // The format is stored by its position in the list; MOV is 5.
    EXPECT_EQ(Setting("outputformatindex"), "5");
    EXPECT_EQ(w.cboFrameSize->count(), 29);
    // MOV offers the full 29 sizes, so the stored framesizeindex 2 selects qcif.
    EXPECT_EQ(w.cboFrameSize->currentText(), "176x144 - qcif") << "the stored index";

    // A size the user picks is stored by its text, not by its index.
    choose(w.cboFrameSize, "1280x720 - hd720");
    EXPECT_EQ(Setting("framesize"), "1280x720 - hd720");
    // 3GP has only four sizes and no hd720, so the stored index 2 picks cif in its list.
    choose(w.cboVideoFormat, "3GP");
    EXPECT_EQ(Items(w.cboFrameSize),
              QStringList({"128x96 - sqcif", "176x144 - qcif", "352x288 - cif", "704x576 - 4cif"}));
    EXPECT_EQ(w.cboFrameSize->currentText(), "352x288 - cif") << "3GP's own by the index";
    EXPECT_EQ(Setting("framesize"), "1280x720 - hd720") << "a size the format forced is no choice";
    // MKV offers hd720 again, so the kept framesize selects it once more.
    choose(w.cboVideoFormat, "MKV");
    EXPECT_EQ(w.cboFrameSize->currentText(), "1280x720 - hd720");

    // The next start shows both.
    window.reset();
    // A fresh window reads both back: the format by its index and the size by its stored text.
    TfrmMain& again = Open();
    EXPECT_EQ(again.cboVideoFormat->currentText(), "MKV");
    EXPECT_EQ(again.cboFrameSize->currentText(), "1280x720 - hd720");
}

// The look chosen for texts (font, size, style, colours) is kept for the next start, where
// the controls show it and a new text takes it; what the settings hold that cannot be used
// leaves the first start's look.
TEST_F(MainWindowTest, TheTextLookIsRemembered) {
    TfrmMain& w = Open();
    // As after opening a video: the controls are on.
    w.FormVCLEnabled(true);
    w.FormButtonEnabled(true);
    ASSERT_GE(w.suiFontCmb->count(), 2);
    // The last family differs from the default at index 0, so seeing it after the restart shows
    // the stored name was used.
    const QString family = w.suiFontCmb->itemText(w.suiFontCmb->count() - 1);
    // Each box is set and then emits activated, as a user's choice would. Colour entries 9 and 4
    // give the red and navy checked below.
    for (auto [box, index] : {std::pair<QComboBox*, int>{w.suiFontCmb, w.suiFontCmb->count() - 1},
                              {w.suiFontSizeCmb, w.suiFontSizeCmb->findText("40")},
                              {w.suiColorBoxcmb, 9},
                              {w.suiColorBoxbackground, 4}}) {
        box->setCurrentIndex(index);
        emit box->activated(index);
    }
    // The style boxes are on the "Text" page.
    w.tabItem->setCurrentIndex(2);
    // Clicks toggle the boxes through their handlers, which is what stores the style.
    QTest::mouseClick(w.suiChkBold, Qt::LeftButton);
    QTest::mouseClick(w.suiChkStrikeOut, Qt::LeftButton);
    EXPECT_EQ(Setting("fontname"), family.toStdString());
    EXPECT_EQ(Setting("fontsize"), "40");
    // The style is stored as a single number; after the restart it reads back as bold with
    // strikeout only.
    EXPECT_EQ(Setting("fontstyle"), "9");
    EXPECT_EQ(Setting("fontcolor"), "#ff0000");
    EXPECT_EQ(Setting("backcolor"), "#000080");

    // The window is destroyed first, so the next one starts from what the settings file holds.
    window.reset();
    TfrmMain& again = Open();
    EXPECT_EQ(again.suiFontCmb->currentText(), family);
    EXPECT_EQ(again.suiFontSizeCmb->currentText(), "40");
    EXPECT_TRUE(again.suiChkBold->isChecked());
    EXPECT_FALSE(again.suiChkItalic->isChecked());
    EXPECT_FALSE(again.suiChkUnderline->isChecked());
    EXPECT_TRUE(again.suiChkStrikeOut->isChecked());
    EXPECT_EQ(again.suiColorBoxcmb->Selected(), QColor(255, 0, 0));
    EXPECT_EQ(again.suiColorBoxbackground->Selected(), QColor(0, 0, 128));
    // Turning the buttons on lets a text item be added, and the new item takes the restored font,
    // size, style and colour.
    again.FormButtonEnabled(true);
    again.btnAddTextClick();
    ASSERT_EQ(again.ItemCount(), 1);
    const TWatermark& item = again.Watermarks().Items()[0];
    EXPECT_EQ(item.Font, family.toStdString());
    EXPECT_EQ(item.Size, 40);
    EXPECT_EQ(item.Style, fsBold | fsStrikeOut);
    EXPECT_EQ(QColor(item.Color), QColor(255, 0, 0));

    window.reset();
    // Every value is unusable: an unknown family, a size outside 7..70, a colour that does not
    // parse, an empty colour, and a style that is not a number.
    folders.WriteSettings("[settings]\nfontname=No Such Family\nfontsize=500\nfontcolor=red-ish\n"
                          "backcolor=\nfontstyle=junk\n");
    TfrmMain& odd = Open();
    // Each control falls back to the first start's default, the same ones StartStateAndTitle
    // checks.
    EXPECT_EQ(odd.suiFontCmb->currentIndex(), 0);
    EXPECT_EQ(odd.suiFontSizeCmb->currentText(), "26");
    EXPECT_EQ(odd.suiColorBoxcmb->Selected(), QColor(0, 0, 255));
    EXPECT_EQ(odd.suiColorBoxbackground->Selected(), QColor(0, 128, 0));
    EXPECT_FALSE(odd.suiChkBold->isChecked());
}

TEST_F(MainWindowTest, ExitAsksFirst) {
    TfrmMain& w = Open();
    // The reply No must leave the window open.
    answer = mrNo;
    w.btnCancel->click();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Do you really want to exit?");
    EXPECT_EQ(asked[0].caption, "Warning");
    EXPECT_EQ(asked[0].buttons, TMsgButtons::YesNo);
    EXPECT_EQ(asked[0].icon, TMsgIcon::Question);
    EXPECT_TRUE(w.isVisible()) << "No keeps the window";

    // The second click asks again, and this time Yes closes the window.
    answer = mrYes;
    w.btnCancel->click();
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_FALSE(w.isVisible());
}

// Every control the other windows and handlers rely on, by name, kind and caption.
TEST_F(MainWindowTest, Controls) {
    TfrmMain& w = Open();
    struct Row {
        const char* name;
        const char* kind;
        const char* caption;  // nullptr: no caption to check
        bool hidden;
    } rows[] = {
        {"btnAddVideo", "QPushButton", "Add Video", false},
        {"edtVideoFile", "QLineEdit", "", false},
        {"lblDuration", "QLabel", "00:00:00:", false},
        {"cboFrameSize", "QComboBox", nullptr, false},
        {"cboVideoFormat", "QComboBox", nullptr, false},
        {"edDirectory", "QLineEdit", nullptr, false},
        {"btn_output", "QPushButton", "...", false},
        {"btnOpen", "QPushButton", "Open", false},
        {"ImgView", "TImgView", nullptr, false},
        {"imgPreview", "QWidget", nullptr, true},
        {"trcPreview", "QSlider", nullptr, false},
        {"lblPTS", "QLabel", "Time: 00:00:00", false},
        {"btnPause", "QPushButton", "Pause", false},
        {"lsbox", "QListWidget", nullptr, false},
        {"btnAddText", "QPushButton", "Add Text", false},
        {"btnAddImage", "QPushButton", "Add Image", false},
        {"btnDelete", "QPushButton", "Delete", false},
        {"btnUp", "QPushButton", "Up", false},
        {"btnDown", "QPushButton", "Down", false},
        {"trcTextHoriz", "QSlider", nullptr, false},
        {"trcTextVert", "QSlider", nullptr, false},
        {"edtTextHoriz", "QLineEdit", nullptr, false},
        {"edtTextVert", "QLineEdit", nullptr, false},
        {"trcTextTran", "QSlider", nullptr, false},
        {"edtTextTran", "QLineEdit", nullptr, false},
        {"trcRange", "TTrackBar2", nullptr, false},
        {"edtStart", "QLineEdit", "0", false},
        {"edtEnd", "QLineEdit", "0", false},
        {"btnStartUp", "TArrowButton", nullptr, false},
        {"btnStartDown", "TArrowButton", nullptr, false},
        {"btnEndUp", "TArrowButton", nullptr, false},
        {"btnEndDown", "TArrowButton", nullptr, false},
        {"rb1", "QRadioButton", "Background color", false},
        {"rb2", "QRadioButton", "Transparent", false},
        {"suiColorBoxbackground", "TColorBox", nullptr, false},
        {"suiColorBoxcmb", "TColorBox", nullptr, false},
        {"suiFontCmb", "QFontComboBox", nullptr, false},
        {"suiFontSizeCmb", "QComboBox", nullptr, false},
        {"suiChkBold", "QCheckBox", "Bold", false},
        {"suiChkItalic", "QCheckBox", "Italic", false},
        {"suiChkUnderline", "QCheckBox", "Underline", false},
        {"suiChkStrikeOut", "QCheckBox", "Strikeout", false},
        {"edt1", "QLineEdit", nullptr, true},
        {"LayerOpacity", "QSlider", nullptr, true},
        {"btnStart", "QPushButton", "Convert", false},
        {"btnCancel", "QPushButton", "Exit", false},
        {"btnHelp", "QPushButton", "Help", false},
        {"mmoLog", "QPlainTextEdit", nullptr, true},
        {"OpenDialog1", "QFileDialog", nullptr, true},
        {"dlgOpen1", "QFileDialog", nullptr, true},
        // Without a product address (none in the test build) no page is shared.
        {"imgbtnfc", "QToolButton", nullptr, true},
        {"imgbtngoogle", "QToolButton", nullptr, true},
        {"imgbtntw", "QToolButton", nullptr, true},
        {"imgbtndelicious", "QToolButton", nullptr, true},
        {"imgbtndigg", "QToolButton", nullptr, true},
        {"imgbtnstumbleupon", "QToolButton", nullptr, true},
        {"imgbtnreddit", "QToolButton", nullptr, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        QWidget* c = w.findChild<QWidget*>(r.name);
        ASSERT_NE(c, nullptr);
        // inherits() also accepts subclasses, so a control derived from the named class passes.
        EXPECT_TRUE(c->inherits(r.kind)) << c->metaObject()->className();
        // A null caption skips the check, while "" checks that the text is empty.
        if (r.caption) {
            // The "text" property is read the same way from buttons, labels and line edits.
            EXPECT_EQ(c->property("text").toString(), r.caption);
        }
        // isHidden() reflects the widget's own hide, not whether its tab or parent is on screen,
        // so controls on pages not shown still count as not hidden.
        EXPECT_EQ(c->isHidden(), r.hidden);
    }

    // The settings the table gives.
    EXPECT_EQ(w.cboFrameSize->maxVisibleItems(), 16);
    // Both paths are read-only, so they can change only through choosing, not by typing.
    for (QLineEdit* e : {w.edtVideoFile, w.edDirectory})
        EXPECT_TRUE(e->isReadOnly()) << e->objectName().toStdString();
    // The period's ends are typed.
    for (QLineEdit* e : {w.edtStart, w.edtEnd})
        EXPECT_FALSE(e->isReadOnly()) << e->objectName().toStdString();
    EXPECT_EQ(w.imgPreview->palette().color(QPalette::Window), QColor(Qt::black));
    EXPECT_EQ(w.trcTextTran->minimum(), 0);
    EXPECT_EQ(w.trcTextTran->maximum(), 255);
    EXPECT_EQ(w.LayerOpacity->maximum(), 255);
    EXPECT_EQ(w.LayerOpacity->value(), 255);
    EXPECT_EQ(w.trcRange->Max(), 200) << "tenths of a second";
    // With no rows, the size hint for row 0 is -1; once a row is added, each row asks for 24
    // pixels.
    EXPECT_EQ(w.lsbox->sizeHintForRow(0), -1) << "empty list";
    w.lsbox->addItem("row");
    EXPECT_EQ(w.lsbox->sizeHintForRow(0), 24);
    EXPECT_EQ(w.ImageList2.size(), 2);

    // Each share button keeps its tooltip and a 32 x 32 size even while hidden.
    const std::pair<const char*, const char*> hints[] = {
        {"imgbtnfc", "Facebook"},  {"imgbtngoogle", "Google"},
        {"imgbtntw", "Twitter"},   {"imgbtndelicious", "Delicious"},
        {"imgbtndigg", "Digg"},    {"imgbtnstumbleupon", "Stumbleupon"},
        {"imgbtnreddit", "Reddit"}};
    for (const auto& [name, hint] : hints) {
        auto* b = w.findChild<QToolButton*>(name);
        EXPECT_EQ(b->toolTip(), hint) << name;
        EXPECT_EQ(b->size(), QSize(32, 32)) << name;
    }

    const std::pair<const char*, const char*> menu[] = {
        {"About1", "About"}, {"Help1", " Help "}, {"WebSite1", nullptr}};
    // WebSite1 is only checked to exist, because its caption is null.
    for (const auto& [name, caption] : menu) {
        auto* a = w.findChild<QAction*>(name);
        ASSERT_NE(a, nullptr) << name;
        if (caption) {
            EXPECT_EQ(a->text(), caption) << name;
        }
    }
}

}  // namespace
