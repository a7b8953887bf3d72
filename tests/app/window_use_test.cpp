// The main window as a person uses it (offscreen): one press selects and drags, typed numbers
// apply on Enter and on leaving their box, the window's keys, focus that always shows, undo and
// redo of every item operation, and a window that resizes with a preview that grows.
#include "TestFolders.h"

#include "compose/Compositing.h"
#include "app/winmain.h"
#include "platform/IniFile.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFontComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSplitter>
#include <QStyleOptionSlider>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QUndoStack>

#include <functional>
#include <memory>

namespace {

class WindowUseTest : public ::testing::Test {
protected:
    void SetUp() override {
        TTestFolders::Touch(folders.home + "/velloran");
        Open();
    }

    void Open() {
        window = std::make_unique<TfrmMain>();
        window->MessageBox = [this](const std::string& text, const std::string&, TMsgButtons,
                                    TMsgIcon) {
            messages.push_back(text);
            return int(answer);
        };
        window->ExecuteDialog = [this](QFileDialog& dialog) {
            dialogs.push_back(dialog.objectName().toStdString());
            return chosen_file;
        };
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    TfrmMain& W() { return *window; }
    const TWatermark& Mark(int index) { return W().Watermarks().At(index); }
    std::vector<TWatermark> Items() { return W().Watermarks().Items(); }
    QUndoStack& History() { return W().Watermarks().History(); }

    // As an open 1280 x 720 video of 20 s leaves the view, the bars and the period bar.
    void AsIfAVideoWasOpen() {
        QImage frame(1280, 720, QImage::Format_RGB32);
        frame.fill(Qt::darkCyan);
        W().ImgView->SetBitmap(frame);
        W().trcTextHoriz->setRange(0, 1280);
        W().trcTextVert->setRange(0, 720);
        W().SetVideoDuration(20'000'000);
        W().trcRange->SetMax(200);
        W().FormVCLEnabled(true);
        W().FormButtonEnabled(true);
    }

    // Adds a text item with the editor closed by Enter (`text` replaces "Add Text").
    int AddText(const QString& text) {
        W().btnAddTextClick();
        W().edt1->selectAll();
        QTest::keyClicks(W().edt1, text);
        QTest::keyClick(W().edt1, Qt::Key_Return);
        return W().ItemCount() - 1;
    }

    void Select(int index) {
        const QRect r = W().lsbox->visualItemRect(W().lsbox->item(index));
        QTest::mouseClick(W().lsbox->viewport(), Qt::LeftButton, {}, r.center());
    }

    std::string MakeImage(const std::string& name) {
        const std::string path = folders.home + "/" + name;
        const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                "color=c=red:s=60x30 -frames:v 1 '" +
                                path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return path;
    }

    // Types `text` over what the box holds and ends with `key` (Return, Tab).
    static void Type(QLineEdit* box, const char* text, Qt::Key key = Qt::Key_Return) {
        box->setFocus();
        box->selectAll();
        QTest::keyClicks(box, text);
        QTest::keyClick(box, key);
    }

    QPoint ViewPoint(const QPointF& frame_point) {
        return W().ImgView->BitmapToControl(frame_point);
    }

    TTestFolders folders;
    std::unique_ptr<TfrmMain> window;
    std::vector<std::string> messages, dialogs;
    std::string chosen_file;
    int answer = mrOk;
};

// A press on an item that is not selected selects it and drags it in the same press; the
// drag, however many moves it has, is one command.
TEST_F(WindowUseTest, OnePressSelectsAndDrags) {
    AsIfAVideoWasOpen();
    AddText("first");
    AddText("second");
    ASSERT_EQ(W().lsbox->currentRow(), 1);
    // Apart, so the press lands on the first alone.
    W().btnAnchorFree->click();
    W().NudgeSelected(0, 200);
    const QRectF first = W().Item(0)->Layer->Location();
    ASSERT_FALSE(first.intersects(W().Item(1)->Layer->Location()));
    const int commands = History().count();

    QWidget* view = W().ImgView->viewport();
    const QPoint from = ViewPoint(first.center());
    QTest::mousePress(view, Qt::LeftButton, {}, from);
    EXPECT_EQ(W().SelectedLayer(), W().Item(0)->Layer);
    EXPECT_EQ(W().lsbox->currentRow(), 0);
    QPoint at = from;
    for (int i = 0; i < 8; ++i) {
        at += QPoint(5, 3);
        QTest::mouseMove(view, at);
    }
    QTest::mouseRelease(view, Qt::LeftButton, {}, at);
    const double scale = W().ImgView->Scale();
    EXPECT_NEAR(Mark(0).X - first.left(), 40 / scale, 1.5);
    EXPECT_NEAR(Mark(0).Y - first.top(), 24 / scale, 1.5);
    EXPECT_EQ(W().Item(0)->Layer->Location().topLeft(), QPointF(Mark(0).X, Mark(0).Y));
    EXPECT_EQ(History().count(), commands + 1) << "one command for the drag";
    EXPECT_EQ(History().undoText(), "Move");
    W().Undo1->trigger();
    EXPECT_EQ(W().Item(0)->Layer->Location(), first);

    // A press without a move selects and moves nothing.
    Select(1);
    QTest::mouseClick(view, Qt::LeftButton, {}, ViewPoint(first.center()));
    EXPECT_EQ(W().lsbox->currentRow(), 0);
    EXPECT_EQ(W().Item(0)->Layer->Location(), first);
    EXPECT_EQ(History().count(), commands + 1);
}

// Every number box applies what is typed on Enter and when it is left, clamped to its bar's
// range, and the bar follows; what is no number leaves the value as it was.
TEST_F(WindowUseTest, TypedNumbersApplyClampedAndTheBarsFollow) {
    AsIfAVideoWasOpen();
    AddText("numbers");
    W().btnAnchorFree->click();
    struct Row {
        QLineEdit* box;
        QSlider* bar;
        const char* typed;
        Qt::Key key;
        int expected;
    } const rows[] = {
        {W().edtTextTran, W().trcTextTran, "255", Qt::Key_Return, 255},
        {W().edtTextTran, W().trcTextTran, "300", Qt::Key_Return, 255},
        {W().edtTextTran, W().trcTextTran, "-4", Qt::Key_Tab, 0},
        {W().edtTextTran, W().trcTextTran, "77.6", Qt::Key_Tab, 78},
        {W().edtTextTran, W().trcTextTran, "many", Qt::Key_Return, 78},
        {W().edtTextHoriz, W().trcTextHoriz, "640", Qt::Key_Tab, 640},
        {W().edtTextHoriz, W().trcTextHoriz, "5000", Qt::Key_Return, 1280},
        {W().edtTextVert, W().trcTextVert, "123", Qt::Key_Return, 123},
        {W().edtTextVert, W().trcTextVert, "", Qt::Key_Return, 123},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.box->objectName().toStdString() + " \"" + r.typed + "\"");
        Type(r.box, r.typed, r.key);
        EXPECT_EQ(r.bar->value(), r.expected);
        EXPECT_EQ(r.box->text(), QString::number(r.expected));
    }
    EXPECT_EQ(Mark(0).Opacity, 78);
    EXPECT_EQ(W().Item(0)->Layer->MasterAlpha(), 78);
    EXPECT_EQ(Mark(0).X, 1280);
    EXPECT_EQ(Mark(0).Y, 123);
    // Up and Down step the bar from the box.
    W().edtTextTran->setFocus();
    QTest::keyClick(W().edtTextTran, Qt::Key_Up);
    EXPECT_EQ(Mark(0).Opacity, 79);
    QTest::keyClick(W().edtTextTran, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(Mark(0).Opacity, 69);

    // The period's ends, typed as times; the period bar follows, within the video.
    Type(W().edtStart, "0:00:03.5");
    EXPECT_EQ(Mark(0).StartUs, 3'500'000);
    EXPECT_EQ(W().trcRange->PositionL(), 35);
    EXPECT_EQ(W().edtStart->text(), "0:00:03.5");
    Type(W().edtEnd, "12", Qt::Key_Tab);
    EXPECT_EQ(Mark(0).EndUs, 12'000'000);
    EXPECT_EQ(W().trcRange->PositionU(), 120);
    Type(W().edtEnd, "1:00");
    EXPECT_EQ(Mark(0).EndUs, -1) << "past the end: to the end";
    EXPECT_EQ(W().edtEnd->text(), "0:00:20.0");
    Type(W().edtStart, "soon");
    EXPECT_EQ(Mark(0).StartUs, 3'500'000);
    EXPECT_EQ(W().edtStart->text(), "0:00:03.5");
    W().edtStart->setFocus();
    QTest::keyClick(W().edtStart, Qt::Key_Up);
    EXPECT_EQ(Mark(0).StartUs, 3'600'000);
    QTest::keyClick(W().edtStart, Qt::Key_PageDown);
    EXPECT_EQ(Mark(0).StartUs, 2'600'000);

    // The spin boxes: typed and Enter; beyond the range, the nearest end.
    W().tabItem->setCurrentIndex(1);
    QLineEdit* fade = W().spnFadeIn->findChild<QLineEdit*>();
    ASSERT_NE(fade, nullptr);
    Type(fade, "2.5");
    EXPECT_EQ(Mark(0).FadeInUs, 2'500'000);
    W().tabItem->setCurrentIndex(0);
    W().btnAnchor[8]->click();
    QLineEdit* margin = W().spnMarginX->findChild<QLineEdit*>();
    Type(margin, "7.25", Qt::Key_Tab);
    EXPECT_EQ(Mark(0).MarginX, 7.25);
    Type(margin, "150");
    EXPECT_EQ(W().spnMarginX->value(), 100);
    EXPECT_EQ(Mark(0).MarginX, 100);
}

// The keys: Enter presses the focused button, Esc cancels the in-place editor, an arrow on a
// position bar moves it and keeps the focus there, arrows in the preview nudge the selected
// item (Shift: ten pixels; an anchored item's margins by as many pixels' worth), Delete, Space
// and the shortcuts of the menus.
TEST_F(WindowUseTest, KeysOfTheWindow) {
    AsIfAVideoWasOpen();
    // Enter on the focused "Add Text": a new item with its editor open.
    W().btnAddText->setFocus();
    QTest::keyClick(W().btnAddText, Qt::Key_Return);
    ASSERT_EQ(W().ItemCount(), 1);
    ASSERT_TRUE(W().edt1->isVisible());
    // Typing shows at once; Esc puts back the text it had; nothing goes into the history.
    const int commands = History().count();
    QTest::keyClicks(W().edt1, "xyz");
    EXPECT_EQ(Mark(0).Text, "Add Textxyz");
    QTest::keyClick(W().edt1, Qt::Key_Escape);
    EXPECT_FALSE(W().edt1->isVisible());
    EXPECT_EQ(Mark(0).Text, "Add Text");
    EXPECT_EQ(W().lsbox->item(0)->text(), "Add Text");
    EXPECT_EQ(History().count(), commands);
    EXPECT_EQ(W().focusWidget(), W().lsbox);
    // Typed again and kept with Enter: one command for all the typing.
    W().lsboxDblClick();
    W().edt1->selectAll();
    QTest::keyClicks(W().edt1, "Logo");
    QTest::keyClick(W().edt1, Qt::Key_Return);
    EXPECT_EQ(Mark(0).Text, "Logo");
    EXPECT_EQ(History().count(), commands + 1);
    EXPECT_EQ(History().undoText(), "Type text");

    // An arrow on a position bar: one pixel, the focus stays.
    W().btnAnchorFree->click();
    W().trcTextHoriz->setFocus();
    const int x = W().trcTextHoriz->value();
    QTest::keyClick(W().trcTextHoriz, Qt::Key_Right);
    EXPECT_EQ(W().trcTextHoriz->value(), x + 1);
    EXPECT_EQ(Mark(0).X, x + 1);
    EXPECT_EQ(QApplication::focusWidget(), W().trcTextHoriz);

    // Arrows in the preview.
    QTest::mouseClick(W().ImgView->viewport(), Qt::LeftButton, {}, QPoint(3, 3));
    ASSERT_EQ(QApplication::focusWidget(), W().ImgView);
    const QPointF start = W().Item(0)->Layer->Location().topLeft();
    QTest::keyClick(W().ImgView, Qt::Key_Right);
    QTest::keyClick(W().ImgView, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(W().ImgView, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(W().Item(0)->Layer->Location().topLeft(), start + QPointF(-9, 10));
    EXPECT_EQ(QPointF(Mark(0).X, Mark(0).Y), start + QPointF(-9, 10));
    // Anchored bottom-right: the margins change by a pixel's worth and the item moves a pixel.
    W().btnAnchor[8]->click();
    W().ImgView->setFocus();
    const QRectF anchored = W().Item(0)->Layer->Location();
    const double margin_x = Mark(0).MarginX;
    QTest::keyClick(W().ImgView, Qt::Key_Right);
    EXPECT_EQ(Mark(0).Anchor, TAnchor::BottomRight);
    // (From where it is drawn, on whole pixels: about one pixel less.)
    EXPECT_NEAR(Mark(0).MarginX, margin_x - 100.0 / 1280, 0.6 * 100.0 / 1280);
    EXPECT_EQ(W().Item(0)->Layer->Location(), anchored.translated(1, 0));
    for (int i = 0; i < 7; ++i)
        QTest::keyClick(W().ImgView, Qt::Key_Up);
    EXPECT_EQ(W().Item(0)->Layer->Location(), anchored.translated(1, -7));

    // Space plays and pauses where it types or presses nothing; a check box keeps its own.
    int play_pause = 0;
    QObject::connect(W().PlayPause1, &QAction::triggered, [&] { ++play_pause; });
    W().lsbox->setFocus();
    QTest::keyClick(W().lsbox, Qt::Key_Space);
    EXPECT_EQ(play_pause, 1);
    W().tabItem->setCurrentIndex(2);
    W().suiChkItalic->setFocus();
    QTest::keyClick(W().suiChkItalic, Qt::Key_Space);
    EXPECT_EQ(play_pause, 1);
    EXPECT_TRUE(W().suiChkItalic->isChecked());
    EXPECT_EQ(Mark(0).Style & fsItalic, fsItalic);

    // Delete removes the selected item, but in a text box it deletes text.
    AddText("second");
    W().edtTextTran->setFocus();
    QTest::keyClick(W().edtTextTran, Qt::Key_Delete);
    EXPECT_EQ(W().ItemCount(), 2);
    W().lsbox->setFocus();
    QTest::keyClick(W().lsbox, Qt::Key_Delete);
    ASSERT_EQ(W().ItemCount(), 1);
    EXPECT_EQ(Mark(0).Text, "Logo");
    // Ctrl+Z brings it back, Ctrl+Shift+Z (and Ctrl+Y) deletes it again.
    QTest::keyClick(W().lsbox, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(W().ItemCount(), 2);
    EXPECT_EQ(W().lsbox->currentRow(), 1) << "the item brought back is selected";
    QTest::keyClick(W().lsbox, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(W().ItemCount(), 1);
    QTest::keyClick(W().lsbox, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(W().lsbox, Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(W().ItemCount(), 1);

    // The file shortcuts open their dialogs: Ctrl+O the video's, Ctrl+Shift+O and
    // Ctrl+Shift+S the watermark files'.
    QTest::keyClick(W().lsbox, Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(W().lsbox, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(W().lsbox, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"OpenDialog1", "dlgOpenJob", "dlgSaveJob"}));
    for (auto [action, keys] : {std::pair{W().AddVideo1, "Ctrl+O"},
                                {W().OpenWatermarks1, "Ctrl+Shift+O"},
                                {W().SaveWatermarks1, "Ctrl+Shift+S"},
                                {W().Convert1, "Ctrl+Return"},
                                {W().Undo1, "Ctrl+Z"},
                                {W().Redo1, "Ctrl+Shift+Z"},
                                {W().DeleteItem1, "Del"},
                                {W().PlayPause1, "Space"}})
        EXPECT_EQ(action->shortcut().toString(), keys) << action->objectName().toStdString();
}

// Every control that takes the focus shows it: its picture with the focus differs from its
// picture without.
TEST_F(WindowUseTest, FocusAlwaysShows) {
    AsIfAVideoWasOpen();
    AddText("focus");
    W().btnAnchorFree->click();
    // Tab from "Add Video" through the window and back, page by page.
    std::vector<std::string> unmarked;
    int seen = 0;
    for (int page = 0; page < W().tabItem->count(); ++page) {
        W().tabItem->setCurrentIndex(page);
        // As after a Tab key: the window shows where the keyboard's focus is.
        W().setAttribute(Qt::WA_KeyboardFocusChange);
        W().btnAddVideo->setFocus(Qt::TabFocusReason);
        QWidget* first = QApplication::focusWidget();
        ASSERT_EQ(first, W().btnAddVideo);
        for (int step = 0; step < 80; ++step) {
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            if (step > 0 && focused == first) break;
            ++seen;
            // A spin box or an editable list draws the focus of the text box inside it.
            while (focused->parentWidget() && focused->parentWidget()->focusProxy() == focused)
                focused = focused->parentWidget();
            const QImage with = focused->grab().toImage();
            focused->clearFocus();
            QCoreApplication::processEvents();
            const QImage without = focused->grab().toImage();
            if (with == without) unmarked.push_back(focused->objectName().toStdString());
            focused->setFocus(Qt::TabFocusReason);
            QTest::keyClick(focused, Qt::Key_Tab);
        }
    }
    EXPECT_GT(seen, 40);
    EXPECT_TRUE(unmarked.empty()) << ::testing::PrintToString(unmarked);
}

// Undo and redo of every item operation: each action is one command, undone it leaves the set
// as it was before, redone as it was after.
TEST_F(WindowUseTest, UndoAndRedoEveryItemOperation) {
    AsIfAVideoWasOpen();
    chosen_file = MakeImage("logo.png");
    AddText("one");
    AddText("two");
    const std::vector<std::pair<const char*, std::function<void()>>> actions = {
        {"add text", [&] { W().btnAddText->click(); }},
        {"add image", [&] { W().btnAddImage->click(); }},
        {"delete", [&] { W().btnDelete->click(); }},
        {"up", [&] { W().btnUp->click(); }},
        {"down",
         [&] {
             Select(0);
             W().btnDown->click();
         }},
        {"drag",
         [&] {
             QWidget* view = W().ImgView->viewport();
             const QPoint from = ViewPoint(W().Item(0)->Layer->Location().center());
             QTest::mousePress(view, Qt::LeftButton, {}, from);
             for (int i = 1; i <= 5; ++i)
                 QTest::mouseMove(view, from + QPoint(4 * i, 2 * i));
             QTest::mouseRelease(view, Qt::LeftButton, {}, from + QPoint(20, 10));
         }},
        {"nudges",
         [&] {
             W().ImgView->setFocus();
             for (int i = 0; i < 3; ++i)
                 QTest::keyClick(W().ImgView, Qt::Key_Left);
         }},
        {"anchor", [&] { W().btnAnchor[2]->click(); }},
        {"margins", [&] { W().spnMarginY->setValue(12.5); }},
        {"free", [&] { W().btnAnchorFree->click(); }},
        {"horizontal bar",
         [&] {
             // A drag of the bar with the mouse is one command.
             QSlider* bar = W().trcTextHoriz;
             W().tabItem->setCurrentIndex(0);
             QStyleOptionSlider option;
             option.initFrom(bar);
             option.orientation = bar->orientation();
             option.minimum = bar->minimum();
             option.maximum = bar->maximum();
             option.sliderPosition = bar->sliderPosition();
             option.sliderValue = bar->value();
             const QPoint a =
                 bar->style()
                     ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, bar)
                     .center();
             QTest::mousePress(bar, Qt::LeftButton, {}, a);
             for (int i = 1; i <= 6; ++i)
                 QTest::mouseMove(bar, a + QPoint(10 * i, 0));
             QTest::mouseRelease(bar, Qt::LeftButton, {}, a + QPoint(60, 0));
         }},
        {"vertical typed", [&] { Type(W().edtTextVert, "300"); }},
        {"opacity", [&] { Type(W().edtTextTran, "40"); }},
        {"period", [&] { W().trcRange->SetPositions(20, 150); }},
        {"fades", [&] { W().spnFadeOut->setValue(1.5); }},
        {"background", [&] { W().rb1->click(); }},
        {"colour",
         [&] {
             W().suiColorBoxcmb->setCurrentIndex(9);
             emit W().suiColorBoxcmb->activated(9);
         }},
        {"font",
         [&] {
             const int last = W().suiFontCmb->count() - 1;
             W().suiFontCmb->setCurrentIndex(last);
             emit W().suiFontCmb->activated(last);
         }},
        {"size",
         [&] {
             W().suiFontSizeCmb->setEditText("44");
             W().suiFontSizeCmbChange();
         }},
        {"size unit",
         [&] {
             W().cboSizeUnit->setCurrentIndex(1);
             emit W().cboSizeUnit->activated(1);
         }},
        {"bold", [&] { W().suiChkBold->click(); }},
        {"outline", [&] { W().chkOutline->click(); }},
        {"outline width", [&] { W().spnOutlineWidth->setValue(9); }},
        {"shadow", [&] { W().chkShadow->click(); }},
        {"shadow offset", [&] { W().spnShadowDx->setValue(-3); }},
        {"type text",
         [&] {
             W().lsboxDblClick();
             QTest::keyClicks(W().edt1, " more words");
             QTest::keyClick(W().edt1, Qt::Key_Return);
         }},
        {"image width",
         [&] {
             Select(W().ItemCount() - 1);
             ASSERT_EQ(Mark(W().ItemCount() - 1).Kind, wkImage);
             W().cboImageSize->setCurrentIndex(2);
             emit W().cboImageSize->activated(2);
         }},
        {"image width typed", [&] { W().spnImageWidth->setValue(33); }},
    };
    for (const auto& [name, act] : actions) {
        SCOPED_TRACE(name);
        // Most act on the first item.
        if (std::string(name) != "down" && std::string(name) != "image width" &&
            std::string(name) != "image width typed")
            Select(std::string(name) == "up" ? 1 : 0);
        const std::vector<TWatermark> before = Items();
        const int commands = History().count();
        act();
        W().edt1Exit();
        const std::vector<TWatermark> after = Items();
        ASSERT_NE(after, before) << "the action changed nothing";
        EXPECT_EQ(History().count(), commands + 1) << "one command";
        W().Undo1->trigger();
        EXPECT_EQ(Items(), before);
        EXPECT_EQ(W().lsbox->count(), int(before.size()));
        for (int i = 0; i < W().ItemCount(); ++i) {
            std::string error;
            EXPECT_EQ(W().Item(i)->Layer->Bitmap(), RenderWatermark(Mark(i), W().Geometry(), error))
                << "layer " << i;
        }
        W().Redo1->trigger();
        EXPECT_EQ(Items(), after);
        // The controls show the item the redo changed.
        const int current = W().lsbox->currentRow();
        ASSERT_GE(current, 0);
        EXPECT_EQ(W().trcTextTran->value(), Mark(current).Opacity);
    }
    // Two drags of a bar are two commands; the undo texts name them.
    Select(0);
    const int commands = History().count();
    for (int value : {100, 200}) {
        QSlider* bar = W().trcTextVert;
        QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(5, bar->height() / 2));
        bar->setValue(value);
        QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(5, bar->height() / 2));
    }
    EXPECT_EQ(History().count(), commands + 2);
    EXPECT_EQ(W().Undo1->text(), "Undo vertical");
    W().Undo1->trigger();
    EXPECT_EQ(Mark(0).Y, 100);
    EXPECT_EQ(W().Redo1->text(), "Redo vertical");
}

// The window resizes, the preview grows with it, and from the smallest size to a large screen
// every control keeps at least the room it asks for and stays inside the window. The size and
// place come back at the next start.
TEST_F(WindowUseTest, ResizesAndThePreviewGrows) {
    AsIfAVideoWasOpen();
    AddText("size");
    // The smallest the window goes.
    W().resize(1, 1);
    QCoreApplication::processEvents();
    const QSize least = W().size();
    EXPECT_LE(least.width(), 1000);
    EXPECT_LE(least.height(), 660);
    EXPECT_GE(W().width(), least.width());
    double last_scale = 0;
    for (const QSize size : {least, QSize(1280, 800), QSize(1920, 1080)}) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        W().resize(size);
        QCoreApplication::processEvents();
        ASSERT_EQ(W().size(), size);
        const QRect window_rect = W().rect();
        for (QWidget* c : W().centralWidget()->findChildren<QWidget*>()) {
            if (!c->isVisible() || c->isWindow()) continue;
            const std::string name =
                c->objectName().toStdString() + " (" + c->metaObject()->className() + ")";
            const QRect in_window(c->mapTo(window.get(), QPoint(0, 0)), c->size());
            EXPECT_TRUE(window_rect.contains(in_window)) << name;
            const QSize hint = c->minimumSizeHint();
            if (hint.isValid() && c->parentWidget() && c->parentWidget()->layout()) {
                EXPECT_GE(c->width(), std::min(hint.width(), c->maximumWidth())) << name;
                EXPECT_GE(c->height(), std::min(hint.height(), c->maximumHeight())) << name;
            }
        }
        // The 1280 x 720 picture: larger in a larger window; whole at full HD.
        const double scale = W().ImgView->Scale();
        EXPECT_GT(scale, last_scale);
        last_scale = scale;
    }
    EXPECT_GE(last_scale, 1.0) << "a 720p picture previews at its size on a full HD screen";
    EXPECT_EQ(W().splPreview->count(), 1) << "room for a panel beside the preview";

    // Closed at 1100 x 700, opened again at that size.
    W().resize(1100, 700);
    answer = mrYes;
    ASSERT_TRUE(W().close());
    window.reset();
    Open();
    EXPECT_EQ(W().size(), QSize(1100, 700));
}

}  // namespace
