// A fuzzed sequence of item operations through the real main window (offscreen, under the
// sanitizers of the test build): texts and images added (good files, and files that are no
// pictures, through the real file dialog and message boxes), deleted, moved up and down,
// dragged and nudged, selected in the list and the preview, edited with every kind of control,
// undone and redone, typed into and cancelled, the window resized. After every step the list,
// the layers and the document agree; at the end undoing everything empties the set and
// redoing everything brings it back.
//
// CI runs a fixed number of steps from a fixed seed; VELLORAN_ITEM_FUZZ_STEPS and
// VELLORAN_ITEM_FUZZ_SEED run other sequences (a failure names the seed and the step).
#include "TestFolders.h"

#include "compose/Compositing.h"
#include "app/winmain.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFontComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUndoStack>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

// An item as a failure shows it.
void PrintTo(const TWatermark& w, std::ostream* os) {
    *os << "{kind " << w.Kind << " \"" << (w.Kind == wkImage ? w.File : w.Text) << "\" font "
        << w.Font << " size " << w.Size << (w.SizeInPoints ? "pt" : "%") << " style " << w.Style
        << " colour " << std::hex << w.Color << " back "
        << (w.Background ? int64_t(*w.Background) : -1) << " outline " << w.HasOutline << "/"
        << w.OutlineColor << std::dec << "/" << w.OutlineWidth << " shadow " << w.HasShadow << "/"
        << w.ShadowDx << "," << w.ShadowDy << " width " << (w.WidthPercent ? *w.WidthPercent : -1)
        << "%/" << (w.WidthPx ? *w.WidthPx : -1) << "px opacity " << w.Opacity << " anchor "
        << int(w.Anchor) << " margins " << w.MarginX << "," << w.MarginY << " at " << w.X << ","
        << w.Y << " time " << w.StartUs << ".." << w.EndUs << " fades " << w.FadeInUs << ","
        << w.FadeOutUs << "}";
}

namespace {

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Answers the modal windows the window opens as a person would: a file dialog gets the next
// file's name typed into its name box and Enter (Escape when there is none); a message box
// is read and closed with Enter.
class TModalAnswerer : public QObject {
public:
    TModalAnswerer() {
        FTimer.setInterval(5);
        // The answer runs outside the timer's own call: it may open another modal window
        // (a file dialog asking before it replaces a file), which the next tick answers.
        connect(&FTimer, &QTimer::timeout, this, [this] {
            if (!FPending) {
                FPending = true;
                QTimer::singleShot(0, this, [this] {
                    FPending = false;
                    Answer();
                });
            }
        });
        FTimer.start();
    }

    std::string NextFile;  // "" cancels the next file dialog
    std::vector<std::string> Messages;

private:
    void Answer() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            if (NextFile.empty() || !name || ++FTries > 20) {
                dialog->reject();
                FTries = 0;
                return;
            }
            if (FTries == 1) {
                // Typed in the file's folder, so the name box offers its completions.
                const QFileInfo file(QString::fromStdString(NextFile));
                dialog->setDirectory(file.absolutePath());
                QTest::keyClicks(name, file.fileName());
            }
            // Enter: the first may only take a completion; the dialog stays until it accepts.
            QTest::keyClick(name, Qt::Key_Return);
            if (!dialog->isVisible()) FTries = 0;
            return;
        }
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            Messages.push_back(box->text().toStdString());
            QTest::keyClick(box, Qt::Key_Return);
            if (box->isVisible()) box->done(QMessageBox::Ok);
            return;
        }
        modal->close();
    }

    QTimer FTimer;
    bool FPending = false;
    int FTries = 0;
};

class ItemFuzzTest : public ::testing::Test {
protected:
    void SetUp() override {
        TTestFolders::Touch(folders.home + "/velloran");
        window = std::make_unique<TfrmMain>();
        // The real message boxes and file dialogs; the answerer closes them.
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // A 1280 x 720 picture in the view, as an open video gives it.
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

    TfrmMain& W() { return *window; }

    std::string MakeImage(const std::string& name, const std::string& source,
                          const std::string& options) {
        const std::string path = folders.home + "/" + name;
        const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"" +
                                source + "\" -frames:v 1 " + options + " '" + path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return path;
    }

    // The list, the layers, the selection and the controls against the document.
    void CheckViews(const std::string& where) {
        SCOPED_TRACE(where);
        TfrmMain& w = W();
        const TWatermarkSet& set = w.Watermarks();
        ASSERT_EQ(w.ItemCount(), set.Count());
        ASSERT_EQ(w.lsbox->count(), set.Count());
        int selected_items = 0;
        for (int i = 0; i < set.Count(); ++i) {
            TBitmapLayer* layer = w.Item(i)->Layer;
            ASSERT_NE(layer, nullptr);
            if (i > 0) {
                EXPECT_LT(w.Item(i - 1)->Layer->Index(), layer->Index()) << i;
            }
            const TWatermark& m = set.At(i);
            EXPECT_EQ(w.lsbox->item(i)->text().toStdString(), m.Kind == wkImage ? m.File : m.Text);
            EXPECT_EQ(layer->Tag, m.Kind);
            selected_items += w.SelectedLayer() == layer;
        }
        if (w.SelectedLayer()) {
            EXPECT_EQ(selected_items, 1) << "the selected layer is an item's";
            ASSERT_NE(w.RubberBand(), nullptr);
            EXPECT_EQ(w.RubberBand()->ChildLayer(), w.SelectedLayer());
        }
        // The controls show the selected item (while no bar is being dragged).
        const int current = w.lsbox->currentRow();
        if (current >= 0 && current < set.Count() && !w.edt1->isVisible()) {
            EXPECT_EQ(w.trcTextTran->value(), set.At(current).Opacity);
            EXPECT_EQ(w.SelectedLayer(), w.Item(current)->Layer);
        }
    }

    TTestFolders folders;
    std::unique_ptr<TfrmMain> window;
};

// The crash report's sequence: Add Image of a text file named fake.png, then Add Image of a
// good PNG, through the real dialog and message box.
TEST_F(ItemFuzzTest, AFileThatIsNoPictureThenAGoodOne) {
    TModalAnswerer answer;
    const std::string fake = folders.home + "/fake.png";
    {
        QFile f(QString::fromStdString(fake));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("this is a text file, not a picture\n");
    }
    const std::string good =
        MakeImage("good.png", "color=c=red@0.5:s=64x32,format=rgba", "-pix_fmt rgba");
    for (int round = 0; round < 3; ++round) {
        answer.NextFile = fake;
        QTest::mouseClick(W().btnAddImage, Qt::LeftButton);
        ASSERT_FALSE(answer.Messages.empty());
        EXPECT_NE(answer.Messages.back().find("fake.png"), std::string::npos)
            << answer.Messages.back();
        EXPECT_EQ(W().ItemCount(), round);
        answer.NextFile = good;
        QTest::mouseClick(W().btnAddImage, Qt::LeftButton);
        ASSERT_EQ(W().ItemCount(), round + 1) << ::testing::PrintToString(answer.Messages);
        EXPECT_EQ(W().Watermarks().At(round).File, good);
        CheckViews("round " + std::to_string(round));
        // The new item is pressed and dragged in the preview straight away.
        const QPoint at = W().ImgView->BitmapToControl(W().Item(round)->Layer->Location().center());
        QTest::mousePress(W().ImgView->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseMove(W().ImgView->viewport(), at + QPoint(20, 10));
        QTest::mouseRelease(W().ImgView->viewport(), Qt::LeftButton, {}, at + QPoint(20, 10));
        QTest::qWait(20);
    }
    EXPECT_EQ(answer.Messages.size(), 3u);
}

// What the fuzzed sequence found behind the crash: the selection frame reaches a few control
// pixels beyond its item, so its bounds in the picture shrink when the view grows. An item
// selected in a small window, the window made large, the item deleted and the view painted,
// at places all over the picture.
TEST_F(ItemFuzzTest, AnItemSelectedInASmallWindowThenDeletedInALargeOne) {
    for (int i = 0; i < 12; ++i) {
        W().btnAddTextClick();
        QTest::keyClick(W().edt1, Qt::Key_Return);
    }
    const QSize least = W().minimumSizeHint();
    for (int x = 0; x < 1280; x += 23) {
        W().resize(least);
        QCoreApplication::processEvents();
        W().btnAddTextClick();
        QTest::keyClick(W().edt1, Qt::Key_Return);
        W().btnAnchorFree->click();
        W().trcTextHoriz->setValue(x);
        W().trcTextVert->setValue(x * 720 / 1280);
        W().ImgView->viewport()->grab();
        QCoreApplication::processEvents();
        W().resize(1900, 1000);
        QCoreApplication::processEvents();
        W().btnDeleteClick();
        W().ImgView->viewport()->grab();
        QCoreApplication::processEvents();
    }
    CheckViews("at the end");
}

TEST_F(ItemFuzzTest, ARandomSequenceOfItemOperations) {
    const int steps = EnvInt("VELLORAN_ITEM_FUZZ_STEPS", 1000);
    const unsigned seed = unsigned(EnvInt("VELLORAN_ITEM_FUZZ_SEED", 20240611));
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return n > 0 ? int(rng() % unsigned(n)) : 0; };

    TModalAnswerer answer;
    const std::vector<std::string> good = {
        MakeImage("logo.png", "color=c=blue@0.6:s=90x40,format=rgba", "-pix_fmt rgba"),
        MakeImage("photo.jpg", "testsrc=s=120x80", "-q:v 3"),
        MakeImage("small.bmp", "testsrc=s=7x5", "-pix_fmt bgr24"),
    };
    std::vector<std::string> bad = {folders.home + "/fake.png", folders.home + "/missing.png",
                                    folders.home + "/cut.png", folders.home};
    {
        QFile f(QString::fromStdString(bad[0]));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("plain text\n");
        QFile::copy(QString::fromStdString(good[0]), QString::fromStdString(bad[2]));
        QFile cut(QString::fromStdString(bad[2]));
        ASSERT_TRUE(cut.resize(cut.size() / 2));
    }
    const std::string saved = folders.home + "/set.json";

    TfrmMain& w = W();
    QWidget* view = w.ImgView->viewport();
    auto reveal = [&w](QWidget* c) {
        for (int i = 0; i < w.tabItem->count(); ++i)
            if (w.tabItem->widget(i)->isAncestorOf(c)) w.tabItem->setCurrentIndex(i);
    };
    auto usable = [&](QWidget* c) {
        reveal(c);
        return c->isEnabled() && c->isVisible();
    };
    auto random_point = [&] {
        const int items = w.ItemCount();
        // Mostly on an item, sometimes anywhere in the view.
        if (items > 0 && pick(4) != 0) {
            const QRectF at = w.Item(pick(items))->Layer->Location();
            return w.ImgView->BitmapToControl(at.center());
        }
        return QPoint(pick(view->width()), pick(view->height()));
    };
    const QList<QSlider*> bars = {w.trcTextHoriz, w.trcTextVert, w.trcTextTran};
    const QList<QLineEdit*> boxes = {w.edtTextHoriz, w.edtTextVert, w.edtTextTran, w.edtStart,
                                     w.edtEnd};
    const QList<QDoubleSpinBox*> spins = {w.spnMarginX,      w.spnMarginY,  w.spnImageWidth,
                                          w.spnOutlineWidth, w.spnShadowDx, w.spnShadowDy,
                                          w.spnFadeIn,       w.spnFadeOut};
    const QList<QAbstractButton*> checks = {w.suiChkBold,
                                            w.suiChkItalic,
                                            w.suiChkUnderline,
                                            w.suiChkStrikeOut,
                                            w.chkOutline,
                                            w.chkShadow,
                                            w.rb1,
                                            w.rb2,
                                            w.btnAnchorFree};
    const QList<QComboBox*> combos = {
        w.suiColorBoxcmb,  w.suiColorBoxbackground, w.suiFontSizeCmb, w.cboSizeUnit,
        w.cboOutlineColor, w.cboShadowColor,        w.cboImageSize,   w.cboFit,
        w.cboFrameSize};
    std::ostringstream log;

    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"add text",
         [&] {
             QTest::mouseClick(w.btnAddText, Qt::LeftButton);
             // The editor is open: type, then Enter, Escape or a click elsewhere.
             if (w.edt1->isVisible()) {
                 QTest::keyClicks(w.edt1, pick(2) ? " left" : "Xy");
                 if (pick(2)) w.edt1->insert(QString::fromUtf8(" \u00e4rger \u2014"));
                 const int end = pick(3);
                 if (end == 0) QTest::keyClick(w.edt1, Qt::Key_Return);
                 if (end == 1) QTest::keyClick(w.edt1, Qt::Key_Escape);
                 if (end == 2) QTest::mouseClick(view, Qt::LeftButton, {}, random_point());
             }
         }},
        {"add image",
         [&] {
             answer.NextFile = pick(3) ? good[size_t(pick(int(good.size())))]
                                       : bad[size_t(pick(int(bad.size())))];
             if (pick(12) == 0) answer.NextFile.clear();  // cancelled
             QTest::mouseClick(w.btnAddImage, Qt::LeftButton);
         }},
        {"delete",
         [&] {
             if (pick(2))
                 QTest::mouseClick(w.btnDelete, Qt::LeftButton);
             else
                 w.DeleteItem1->trigger();
         }},
        {"up/down", [&] { QTest::mouseClick(pick(2) ? w.btnUp : w.btnDown, Qt::LeftButton); }},
        {"undo", [&] { w.Undo1->trigger(); }},
        {"redo", [&] { w.Redo1->trigger(); }},
        {"undo several",
         [&] {
             for (int n = pick(5); n > 0; --n)
                 w.Undo1->trigger();
         }},
        {"drag",
         [&] {
             QPoint at = random_point();
             QTest::mousePress(view, Qt::LeftButton, {}, at);
             for (int n = 1 + pick(4); n > 0; --n) {
                 at += QPoint(pick(61) - 30, pick(41) - 20);
                 QTest::mouseMove(view, at);
                 // Now and then a key in the middle of the drag.
                 if (pick(10) == 0) w.Undo1->trigger();
             }
             QTest::mouseRelease(view, Qt::LeftButton, {}, at);
         }},
        {"select in the list",
         [&] {
             if (w.lsbox->count() == 0) return;
             const QRect r = w.lsbox->visualItemRect(w.lsbox->item(pick(w.lsbox->count())));
             if (pick(5) == 0)
                 QTest::mouseDClick(w.lsbox->viewport(), Qt::LeftButton, {}, r.center());
             else
                 QTest::mouseClick(w.lsbox->viewport(), Qt::LeftButton, {}, r.center());
         }},
        {"edit in place",
         [&] {
             w.lsboxDblClick();
             if (!w.edt1->isVisible()) return;
             QTest::keyClicks(w.edt1, "abc");
             QTest::keyClick(w.edt1, Qt::Key_Backspace);
             QTest::keyClick(w.edt1, pick(2) ? Qt::Key_Escape : Qt::Key_Return);
         }},
        {"click in the view", [&] { QTest::mouseClick(view, Qt::LeftButton, {}, random_point()); }},
        {"nudge",
         [&] {
             w.ImgView->setFocus();
             const Qt::Key keys[] = {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down};
             for (int n = 1 + pick(3); n > 0; --n)
                 QTest::keyClick(w.ImgView, keys[pick(4)],
                                 pick(3) ? Qt::NoModifier : Qt::ShiftModifier);
         }},
        {"bar",
         [&] {
             QSlider* bar = bars[pick(int(bars.size()))];
             if (!usable(bar)) return;
             if (pick(2))
                 bar->setValue(bar->minimum() + pick(bar->maximum() - bar->minimum() + 1));
             else {
                 bar->setFocus();
                 QTest::keyClick(bar, pick(2) ? Qt::Key_Right : Qt::Key_PageDown);
             }
         }},
        {"number typed",
         [&] {
             QLineEdit* box = boxes[pick(int(boxes.size()))];
             if (!usable(box)) return;
             box->setFocus();
             box->selectAll();
             const char* const typed[] = {"0",   "17",        "255",  "300",        "-4",
                                          "abc", "0:00:03.5", "12.5", "99999999999"};
             QTest::keyClicks(box, typed[pick(9)]);
             QTest::keyClick(box, pick(4) ? Qt::Key_Return : Qt::Key_Tab);
         }},
        {"spin box",
         [&] {
             QDoubleSpinBox* spin = spins[pick(int(spins.size()))];
             if (!usable(spin)) return;
             spin->setValue(spin->minimum() +
                            (spin->maximum() - spin->minimum()) * pick(101) / 100);
         }},
        {"check",
         [&] {
             QAbstractButton* b = checks[pick(int(checks.size()))];
             if (usable(b)) QTest::mouseClick(b, Qt::LeftButton);
         }},
        {"anchor",
         [&] {
             QToolButton* b = w.btnAnchor[pick(9)];
             if (usable(b)) QTest::mouseClick(b, Qt::LeftButton);
         }},
        {"list choice",
         [&] {
             QComboBox* box = combos[pick(int(combos.size()))];
             if (!usable(box) || box->count() == 0) return;
             const int at = pick(box->count());
             box->setCurrentIndex(at);
             emit box->activated(at);
         }},
        {"period arrows",
         [&] {
             const std::function<void()> arrows[] = {
                 [&] { w.btnStartUpClick(); }, [&] { w.btnStartDownClick(); },
                 [&] { w.btnEndUpClick(); }, [&] { w.btnEndDownClick(); }};
             if (w.btnStartUp->isEnabled()) arrows[pick(4)]();
         }},
        {"save and open",
         [&] {
             answer.NextFile = saved;
             if (pick(2)) {
                 w.SaveWatermarks1->trigger();
             } else if (QFile::exists(QString::fromStdString(saved))) {
                 w.OpenWatermarks1->trigger();
             }
         }},
        {"resize",
         [&] {
             const QSize least = w.minimumSizeHint();
             w.resize(least.width() + pick(700), least.height() + pick(400));
             QTest::qWait(1);
         }},
    };

    for (int step = 0; step < steps; ++step) {
        const auto& [name, op] = ops[size_t(pick(int(ops.size())))];
        log << step << ": " << name << "\n";
        op();
        QCoreApplication::processEvents();
        CheckViews("seed " + std::to_string(seed) + " step " + std::to_string(step) + " (" + name +
                   ")");
        // Every 50 steps: the history replayed from the start gives the set as it is.
        if (step % 50 == 49) {
            w.edt1Exit();
            const std::vector<TWatermark> now = w.Watermarks().Items();
            QUndoStack& history = w.Watermarks().History();
            const int index = history.index();
            history.setIndex(0);
            history.setIndex(index);
            EXPECT_EQ(w.Watermarks().Items(), now)
                << "the history left out a change before step " << step;
            CheckViews("history replayed at step " + std::to_string(step));
        }
        if (HasFatalFailure() || (HasFailure() && step % 10 == 0)) {
            ADD_FAILURE() << "the steps:\n" << log.str();
            return;
        }
    }
    if (HasFailure()) ADD_FAILURE() << "the steps:\n" << log.str();

    // The whole history through the menu: undone, the set is empty as at the start; redone
    // up to where it was (the last steps may have been undos), it is back.
    w.edt1Exit();
    const std::vector<TWatermark> final_items = w.Watermarks().Items();
    QUndoStack& history = w.Watermarks().History();
    const int commands = history.count();
    const int at = history.index();
    while (history.canUndo())
        w.Undo1->trigger();
    CheckViews("all undone");
    EXPECT_EQ(w.Watermarks().Count(), 0);
    EXPECT_EQ(history.count(), commands) << "undoing added no command";
    while (history.index() < at && history.canRedo())
        w.Redo1->trigger();
    EXPECT_EQ(history.count(), commands) << "redoing added no command";
    CheckViews("redone");
    EXPECT_EQ(w.Watermarks().Items(), final_items) << "the steps:\n" << log.str();
}

}  // namespace
