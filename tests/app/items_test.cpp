// Watermark items through the real main window (offscreen): adding, editing, reordering and
// deleting items, their layers in the view (always the document's item rendered), image files.
#include "TestFolders.h"

#include "compose/Compositing.h"
#include "app/winmain.h"
#include "src/player/FFPlay.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QToolButton>
#include <QFile>
#include <QFontComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

class ItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TTestFolders::Touch(folders.home + "/velloran");
        window = std::make_unique<TfrmMain>();
        window->MessageBox = [this](const std::string& text, const std::string&, TMsgButtons,
                                    TMsgIcon) {
            messages.push_back(text);
            return int(mrOk);
        };
        window->ExecuteDialog = [this](QFileDialog&) {
            hook_at_dialog = W().FFPlayer->VideoHook;
            return chosen_file;
        };
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    TfrmMain& W() { return *window; }

    // Adds a text item and types `text` over "Add Text" in the editor; its index.
    int AddText(const QString& text) {
        W().btnAddTextClick();
        W().edt1->setText(text);
        return W().ItemCount() - 1;
    }

    const TWatermark& Mark(int index) { return W().Watermarks().At(index); }

    // What the output draws for item `index`: its picture, rendered for the window's picture.
    QImage Rendered(int index) {
        std::string error;
        return RenderWatermark(Mark(index), W().Geometry(), error);
    }

    // Adds an image item from `file` (the dialog answers it; "" cancels). The preview's video
    // hook is off while the list may change and on again afterwards, whatever the outcome.
    void AddImage(const std::string& file) {
        chosen_file = file;
        hook_at_dialog = true;
        W().btnAddImageClick();
        EXPECT_FALSE(hook_at_dialog) << file;
        EXPECT_TRUE(W().FFPlayer->VideoHook) << file;
    }

    // A picture made with the ffmpeg tool: `source` is a lavfi source, `options` the output
    // options; the file goes into the test's folder.
    std::string MakeImage(const std::string& name, const std::string& source,
                          const std::string& options) {
        const std::string path = folders.home + "/" + name;
        const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"" +
                                source + "\" -frames:v 1 " + options + " '" + path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return path;
    }

    QPoint ViewCentre() {
        const QRect r = W().ImgView->ViewportRect();
        return {(r.left() + r.left() + r.width()) / 2, (r.top() + r.top() + r.height()) / 2};
    }

    QImage GrabView() { return W().ImgView->viewport()->grab().toImage(); }

    TTestFolders folders;
    std::unique_ptr<TfrmMain> window;
    std::vector<std::string> messages;
    std::string chosen_file;
    bool hook_at_dialog = false;  // the player's video hook while the dialog was open
};

TEST_F(ItemsTest, NewTextItemTypingAndClearing) {
    W().btnAddTextClick();
    ASSERT_EQ(W().lsbox->count(), 1);
    EXPECT_EQ(W().lsbox->item(0)->text(), "Add Text");
    TBitmapLayer* first = W().Item(0)->Layer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(W().SelectedLayer(), first);
    EXPECT_EQ(first->Tag, wkText);
    EXPECT_EQ(first->MasterAlpha(), W().trcTextTran->value());
    EXPECT_EQ(Mark(0).Text, "Add Text");
    EXPECT_EQ(first->Bitmap(), Rendered(0)) << "the layer is the output's picture";
    // Centred on the view's centre (frame pixels, whole pixels of the mapping).
    const QPointF centre = W().ImgView->ControlToBitmap(ViewCentre());
    EXPECT_NEAR(first->Location().center().x(), centre.x(), 1.0);
    EXPECT_NEAR(first->Location().center().y(), centre.y(), 1.0);
    EXPECT_EQ(RoundHalfEven(Mark(0).X), first->Location().left());
    // A new item is transparent: only glyph pixels carry alpha.
    EXPECT_FALSE(Mark(0).Background);
    EXPECT_TRUE(W().rb2->isChecked());
    EXPECT_EQ(qAlpha(first->Bitmap().pixel(0, 0)), 0);
    // The editor is open on it.
    EXPECT_TRUE(W().edt1->isVisible());
    EXPECT_EQ(W().edt1->text(), "Add Text");
    EXPECT_TRUE(W().btnStart->isEnabled());

    const QPointF top_left = first->Location().topLeft();
    const int first_width = first->Bitmap().width();
    W().edt1->end(false);
    QTest::keyClicks(W().edt1, " here");
    EXPECT_EQ(W().lsbox->item(0)->text(), "Add Text here");
    EXPECT_EQ(Mark(0).Text, "Add Text here");
    TBitmapLayer* typed = W().Item(0)->Layer;
    EXPECT_EQ(W().SelectedLayer(), typed);
    EXPECT_EQ(typed->Location().topLeft(), top_left) << "the top-left corner stays";
    EXPECT_EQ(typed->Bitmap(), Rendered(0));
    EXPECT_GT(typed->Bitmap().width(), first_width);

    // An emptied text shows nothing, as the output draws nothing for it.
    W().edt1->selectAll();
    QTest::keyClick(W().edt1, Qt::Key_Backspace);
    EXPECT_EQ(W().lsbox->item(0)->text(), "");
    EXPECT_EQ(Mark(0).Text, "");
    EXPECT_TRUE(W().Item(0)->Layer->Bitmap().isNull());
    TlvFilesRecord job;
    job.Watermarks.push_back(std::make_unique<TWmRec>());
    job.Watermarks[0]->Mark = Mark(0);
    std::string error;
    ASSERT_TRUE(PrepareWatermark(*job.Watermarks[0], W().Geometry(), error));
    EXPECT_TRUE(job.Watermarks[0]->Picture.Empty());
}

TEST_F(ItemsTest, AfterDeleteTheControlsEditTheItemThatIsLeft) {
    // Two texts of different size, background and period; the second is deleted.
    W().SetVideoDuration(20'000'000);
    W().trcRange->SetMax(200);
    AddText("kept");
    W().suiFontSizeCmb->setEditText("26");
    W().suiFontSizeCmbChange();
    W().trcRange->SetPositions(10, 50);
    AddText("deleted");
    W().suiFontSizeCmb->setEditText("12");
    W().suiFontSizeCmbChange();
    W().rb1->setChecked(true);
    W().trcRange->SetPositions(120, 150);
    ASSERT_EQ(W().lsbox->currentRow(), 1);
    W().btnDeleteClick();
    ASSERT_EQ(W().ItemCount(), 1);
    ASSERT_EQ(W().lsbox->currentRow(), 0);
    // The controls show the item that is left, not the deleted one.
    EXPECT_EQ(W().suiFontSizeCmb->currentText(), "26");
    EXPECT_TRUE(W().rb2->isChecked());
    EXPECT_EQ(W().trcRange->PositionL(), 10);
    EXPECT_EQ(W().trcRange->PositionU(), 50);
    EXPECT_EQ(W().SelectedLayer(), W().Item(0)->Layer);
    // What they change reaches its record and its layer alike.
    W().suiFontSizeCmb->setEditText("40");
    W().suiFontSizeCmbChange();
    EXPECT_EQ(Mark(0).Size, 40);
    EXPECT_EQ(W().Item(0)->Layer->Bitmap(), Rendered(0));
    W().rb1->setChecked(true);
    ASSERT_TRUE(Mark(0).Background);
    EXPECT_EQ(qAlpha(W().Item(0)->Layer->Bitmap().pixel(0, 0)), 255) << "the layer has the box";
    EXPECT_EQ(W().Item(0)->Layer->Bitmap(), Rendered(0));
    EXPECT_EQ(Mark(0).StartUs, 1'000'000);
    EXPECT_EQ(Mark(0).EndUs, 5'000'000);
}

TEST_F(ItemsTest, UpDownDeleteAndTheListsLook) {
    for (const char* text : {"one", "two", "three"})
        AddText(text);
    auto texts = [this] {
        QStringList t;
        for (int i = 0; i < W().lsbox->count(); ++i)
            t << W().lsbox->item(i)->text();
        return t.join(",");
    };
    // The layers lie in list order, so the preview stacks them as the output draws them.
    auto layers_in_list_order = [this] {
        for (int i = 1; i < W().ItemCount(); ++i)
            if (W().Item(i - 1)->Layer->Index() >= W().Item(i)->Layer->Index()) return false;
        return true;
    };
    ASSERT_EQ(texts(), "one,two,three");
    ASSERT_TRUE(layers_in_list_order());

    W().lsbox->setCurrentRow(0);
    W().btnUpClick();
    EXPECT_EQ(texts(), "one,two,three") << "Up on the first";
    W().lsbox->setCurrentRow(2);
    W().btnDownClick();
    EXPECT_EQ(texts(), "one,two,three") << "Down on the last";

    W().lsbox->setCurrentRow(1);
    TBitmapLayer* two = W().Item(1)->Layer;
    ASSERT_EQ(W().SelectedLayer(), two);
    W().btnUpClick();
    EXPECT_EQ(texts(), "two,one,three");
    EXPECT_EQ(W().lsbox->currentRow(), 0);
    EXPECT_EQ(W().Item(0)->Layer, two);
    EXPECT_TRUE(layers_in_list_order());
    W().btnDownClick();
    W().btnDownClick();
    EXPECT_EQ(texts(), "one,three,two");
    EXPECT_EQ(W().Item(2)->Layer, two);
    EXPECT_TRUE(layers_in_list_order());

    // lsboxDrawItem: the selected entry on its blue, the others on the light grey.
    W().lsbox->setCurrentRow(1);
    W().lsbox->setFocus();
    const QImage list = W().lsbox->viewport()->grab().toImage();
    for (int row : {0, 1, 2}) {
        const QRect r = W().lsbox->visualItemRect(W().lsbox->item(row));
        const QColor c = list.pixelColor(r.right() - 6, r.center().y());
        EXPECT_EQ(c, row == 1 ? QColor(185, 204, 236) : QColor(246, 247, 248)) << "row " << row;
    }

    W().lsbox->setCurrentRow(0);
    W().btnDeleteClick();
    W().btnDeleteClick();
    EXPECT_EQ(texts(), "two");
    EXPECT_TRUE(W().btnStart->isEnabled());
    // The deleted items' layers went; the one left is selected, in its frame.
    EXPECT_EQ(W().ImgView->LayerCount(), 2);
    EXPECT_EQ(W().SelectedLayer(), W().Item(0)->Layer);
    EXPECT_EQ(W().RubberBand()->ChildLayer(), W().Item(0)->Layer);
    W().btnDeleteClick();
    EXPECT_EQ(W().lsbox->count(), 0);
    EXPECT_EQ(W().ItemCount(), 0);
    EXPECT_EQ(W().SelectedLayer(), nullptr);
    EXPECT_EQ(W().ImgView->LayerCount(), 0);
    for (QWidget* c :
         std::initializer_list<QWidget*>{W().btnStart, W().trcTextHoriz, W().trcTextTran,
                                         W().trcRange, W().rb1, W().suiFontCmb, W().suiChkBold})
        EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString();
}

TEST_F(ItemsTest, PeriodFollowsTheVideosDurationToTheTenth) {
    // What opening a 95.4 s video sets (the preview does it when the file opens).
    W().SetVideoDuration(95'400'000);
    W().trcRange->SetMax(954);
    AddText("x");
    EXPECT_EQ(Mark(0).StartUs, 0);
    EXPECT_EQ(Mark(0).EndUs, -1) << "to the end of the video";
    EXPECT_EQ(W().edtStart->text(), "0:00:00.0");
    EXPECT_EQ(W().edtEnd->text(), "0:01:35.4");

    W().btnStartUpClick();
    W().btnEndDownClick();
    EXPECT_EQ(Mark(0).StartUs, 100'000);
    EXPECT_EQ(Mark(0).EndUs, 95'300'000);
    EXPECT_EQ(W().edtEnd->text(), "0:01:35.3");
    W().spnFadeIn->setValue(1.5);
    W().spnFadeOut->setValue(0.25);
    EXPECT_EQ(Mark(0).FadeInUs, 1'500'000);
    EXPECT_EQ(Mark(0).FadeOutUs, 300'000) << "to the tenth";

    struct {
        int seconds;
        const char* text;
    } const rows[] = {{-5, "0:00:00"}, {0, "0:00:00"}, {3725, "1:02:05"}, {36000, "10:00:00"}};
    for (const auto& r : rows)
        EXPECT_EQ(FormatSeconds(r.seconds), r.text) << r.seconds;
    EXPECT_EQ(FormatTenths(3'725'460'000), "1:02:05.4");
    EXPECT_EQ(RoundHalfEven(2.5), 2);
    EXPECT_EQ(RoundHalfEven(3.5), 4);
    EXPECT_EQ(RoundHalfEven(-0.5), 0);
}

TEST_F(ItemsTest, AnchorGridMarginsAndSnapping) {
    QImage frame(1280, 720, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    W().ImgView->SetBitmap(frame);
    AddText("corner");
    // Bottom-right in the grid: placed at 2 % from both edges, whatever the picture's size.
    W().btnAnchor[8]->click();
    EXPECT_EQ(Mark(0).Anchor, TAnchor::BottomRight);
    EXPECT_FALSE(W().trcTextHoriz->isEnabled()) << "an anchored item has margins instead";
    EXPECT_TRUE(W().spnMarginX->isEnabled());
    const QRectF at = W().Item(0)->Layer->Location();
    EXPECT_NEAR(at.right(), 1280 - 25.6, 1.0);
    EXPECT_NEAR(at.bottom(), 720 - 14.4, 1.0);
    W().spnMarginX->setValue(10);
    EXPECT_NEAR(W().Item(0)->Layer->Location().right(), 1280 - 128, 1.0);

    // Dragged with the mouse to near the top-left corner: while it is held there a guide shows
    // the snap; let go, the item is anchored there.
    {
        QWidget* surface = W().ImgView->viewport();
        const QRectF from_rect = W().Item(0)->Layer->Location();
        const QPoint from = W().ImgView->BitmapToControl(from_rect.center());
        const QPoint to = W().ImgView->BitmapToControl(
            QPointF(from_rect.width() / 2 + 4, from_rect.height() / 2 + 3));
        QTest::mousePress(surface, Qt::LeftButton, {}, from);
        QTest::mouseMove(surface, (from + to) / 2);
        QTest::mouseMove(surface, to);
        EXPECT_TRUE(W().GuideShown()) << "a guide while the item snaps";
        EXPECT_EQ(Mark(0).Anchor, TAnchor::TopLeft);
        QTest::mouseRelease(surface, Qt::LeftButton, {}, to);
        EXPECT_FALSE(W().GuideShown());
        EXPECT_EQ(Mark(0).Anchor, TAnchor::TopLeft);
        EXPECT_EQ(Mark(0).MarginX, 0);
        EXPECT_EQ(Mark(0).MarginY, 0);
        W().btnAnchor[8]->click();
    }

    // Dragged near the top-left corner: the anchor follows and the margins snap to 0 with a
    // guide; dragged into the middle, it takes the centre.
    const QSizeF size = W().Item(0)->Layer->Location().size();
    W().SelectLayer(W().Item(0)->Layer);
    W().Item(0)->Layer->SetLocation(QRectF(QPointF(5, 4), size));
    W().ImgViewDragEnd();
    EXPECT_EQ(Mark(0).Anchor, TAnchor::TopLeft);
    EXPECT_EQ(Mark(0).MarginX, 0);
    EXPECT_EQ(Mark(0).MarginY, 0);
    EXPECT_EQ(W().Item(0)->Layer->Location().topLeft(), QPointF(0, 0));
    W().Item(0)->Layer->SetLocation(QRectF(QPointF(640 - size.width() / 2 + 40, 300), size));
    W().ImgViewDragEnd();
    EXPECT_EQ(Mark(0).Anchor, TAnchor::Center);
    EXPECT_NEAR(Mark(0).MarginX, 40 * 100.0 / 1280, 0.1);

    // Free again: stays where it is, at pixels.
    const QRectF before = W().Item(0)->Layer->Location();
    W().btnAnchorFree->click();
    EXPECT_EQ(Mark(0).Anchor, TAnchor::None);
    EXPECT_EQ(W().Item(0)->Layer->Location(), before);
    EXPECT_TRUE(W().trcTextHoriz->isEnabled());
}

TEST_F(ItemsTest, FontControlsFollowTheSelectedItem) {
    AddText("styled");
    W().suiChkBold->setChecked(true);
    W().rb1->setChecked(true);
    W().suiColorBoxcmb->setCurrentIndex(9);  // red
    W().suiColorBoxcmbChange();
    W().suiColorBoxbackground->setCurrentIndex(15);  // white
    W().suiColorBoxbackgroundChange();
    W().chkOutline->setChecked(true);
    W().chkShadow->setChecked(true);
    EXPECT_TRUE(Mark(0).Background);
    EXPECT_EQ(Mark(0).Style, fsBold);
    EXPECT_EQ(Mark(0).Color, qRgb(255, 0, 0));
    EXPECT_TRUE(Mark(0).HasOutline);
    EXPECT_TRUE(Mark(0).HasShadow);
    EXPECT_TRUE(W().spnShadowDx->isEnabled());
    EXPECT_EQ(W().Item(0)->Layer->Bitmap().pixel(0, 0), qRgb(255, 255, 255)) << "opaque background";
    EXPECT_EQ(W().Item(0)->Layer->Bitmap(), Rendered(0));
    const TWatermark bold = Mark(0);

    AddImage(MakeImage("logo.png", "color=c=blue:s=40x20", "-pix_fmt rgba"));
    ASSERT_EQ(W().ItemCount(), 2);
    EXPECT_EQ(W().SelectedLayer(), W().Item(1)->Layer);
    for (QWidget* c : std::initializer_list<QWidget*>{
             W().rb1, W().rb2, W().suiColorBoxcmb, W().suiColorBoxbackground, W().suiFontCmb,
             W().suiFontSizeCmb, W().suiChkBold, W().suiChkItalic, W().suiChkUnderline,
             W().suiChkStrikeOut})
        EXPECT_FALSE(c->isEnabled()) << "image item: " << c->objectName().toStdString();

    // Put the controls elsewhere, then click the text entry: they come back with its values.
    W().suiColorBoxcmb->setCurrentIndex(0);
    W().suiChkItalic->setChecked(false);
    const QRect entry = W().lsbox->visualItemRect(W().lsbox->item(0));
    QTest::mouseClick(W().lsbox->viewport(), Qt::LeftButton, {}, entry.center());
    EXPECT_EQ(W().SelectedLayer(), W().Item(0)->Layer);
    for (QWidget* c : std::initializer_list<QWidget*>{
             W().rb1, W().rb2, W().suiColorBoxcmb, W().suiColorBoxbackground, W().suiFontCmb,
             W().suiFontSizeCmb, W().suiChkBold, W().suiChkStrikeOut})
        EXPECT_TRUE(c->isEnabled()) << "text item: " << c->objectName().toStdString();
    EXPECT_TRUE(W().suiChkBold->isChecked());
    EXPECT_FALSE(W().suiChkItalic->isChecked());
    EXPECT_TRUE(W().rb1->isChecked());
    EXPECT_EQ(W().suiColorBoxcmb->Selected(), QColor(255, 0, 0));
    EXPECT_EQ(W().suiColorBoxbackground->Selected(), QColor(255, 255, 255));
    EXPECT_EQ(W().suiFontSizeCmb->currentText().toDouble(), bold.Size);
    EXPECT_TRUE(W().chkOutline->isChecked());
    EXPECT_EQ(Mark(0), bold) << "syncing the controls changed nothing";
}

TEST_F(ItemsTest, SavedOpenedAndKeptBetweenRuns) {
    const std::string logo = MakeImage("logo.png", "color=c=red:s=40x20", "-pix_fmt rgba");
    AddText("first");
    W().btnAnchor[2]->click();
    W().chkOutline->setChecked(true);
    AddImage(logo);
    W().spnFadeOut->setValue(2);
    const std::vector<TWatermark> set = W().Watermarks().Items();
    ASSERT_EQ(set.size(), 2u);

    // "Save watermarks...": the file holds the set and the output's choices.
    const std::string path = folders.home + "/look.json";
    chosen_file = path;
    W().SaveWatermarks1Click();
    EXPECT_TRUE(messages.empty()) << messages.front();
    TJobFile saved;
    TJobReport report;
    std::string error;
    ASSERT_TRUE(ReadJobFile(path, saved, error, report)) << error;
    EXPECT_EQ(saved.Items, set);
    ASSERT_TRUE(saved.Output);
    EXPECT_EQ(saved.Output->Format, W().cboVideoFormat->currentText().toStdString());

    // "Open watermarks..." in a window of its own, with the image gone: the text comes, the
    // image is named.
    W().btnDeleteClick();
    W().btnDeleteClick();
    ASSERT_EQ(W().ItemCount(), 0);
    ASSERT_TRUE(QFile::remove(QString::fromStdString(logo)));
    W().OpenWatermarks1Click();
    ASSERT_EQ(W().ItemCount(), 1);
    EXPECT_EQ(Mark(0), set[0]);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(logo), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("missing"), std::string::npos) << messages[0];
    EXPECT_EQ(W().Item(0)->Layer->Bitmap(), Rendered(0));

    // A file that is no set: the reason with its line, and the set as it was.
    messages.clear();
    const std::string broken = folders.home + "/broken.json";
    {
        QFile f(QString::fromStdString(broken));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"velloran\": 1,\n\"items\": [{\"type\": \"text\", \"anchor\": \"up\"}]}");
    }
    chosen_file = broken;
    W().OpenWatermarks1Click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("items[0].anchor: \"up\" is not an anchor (line 2)"),
              std::string::npos)
        << messages[0];
    EXPECT_EQ(W().ItemCount(), 1);

    // Closing keeps the set; the next start has it again.
    W().MessageBox = [](const std::string&, const std::string&, TMsgButtons, TMsgIcon) {
        return int(mrYes);
    };
    ASSERT_TRUE(W().FormCloseQuery());
    window.reset();
    window = std::make_unique<TfrmMain>();
    window->show();
    ASSERT_EQ(W().ItemCount(), 1);
    EXPECT_EQ(Mark(0), set[0]);
}

TEST_F(ItemsTest, DraggingTheSelectionFrameMovesTheLayer) {
    // A 1280 x 720 picture in the view (scaled down), with the bars' ranges a video gives.
    QImage frame(1280, 720, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    W().ImgView->SetBitmap(frame);
    W().trcTextHoriz->setRange(0, 1280);
    W().trcTextVert->setRange(0, 720);
    AddText("drag me");
    TBitmapLayer* layer = W().Item(0)->Layer;
    const double scale = W().ImgView->Scale();
    ASSERT_LT(scale, 1.0);
    const QRectF before = layer->Location();

    const QPoint from = W().ImgView->BitmapToControl(before.center() + QPointF(5, 0));
    const QPoint to = from + QPoint(30, 20);
    QWidget* surface = W().ImgView->viewport();
    QTest::mousePress(surface, Qt::LeftButton, {}, from);
    QTest::mouseMove(surface, from + QPoint(10, 5));
    QTest::mouseMove(surface, to);
    QTest::mouseRelease(surface, Qt::LeftButton, {}, to);

    const QRectF after = layer->Location();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NEAR(after.left() - before.left(), 30 / scale, 1.0);
    EXPECT_NEAR(after.top() - before.top(), 20 / scale, 1.0);
    EXPECT_EQ(after.left(), std::floor(after.left())) << "on whole pixels after the drop";
    EXPECT_EQ(W().trcTextHoriz->value(), int(after.left()));
    EXPECT_EQ(W().trcTextVert->value(), int(after.top()));
    EXPECT_EQ(W().RubberBand()->Location(), after);

    // A click on another layer selects it; a click on the view's empty part keeps the
    // selection.
    W().trcTextHoriz->setValue(100);
    W().trcTextVert->setValue(100);
    AddText("other");
    TBitmapLayer* other = W().Item(1)->Layer;
    ASSERT_EQ(W().SelectedLayer(), other);
    QTest::mouseClick(surface, Qt::LeftButton, {},
                      W().ImgView->BitmapToControl(layer->Location().center()));
    EXPECT_EQ(W().SelectedLayer(), layer);
    QTest::mouseClick(surface, Qt::LeftButton, {}, W().ImgView->BitmapToControl({2, 2}));
    EXPECT_EQ(W().SelectedLayer(), layer);
}

TEST_F(ItemsTest, ImageFiles) {
    W().trcTextTran->setValue(255);
    // Left half opaque red, right half transparent.
    const std::string png =
        MakeImage("half.png", "color=c=red:s=64x32,format=rgba,geq=r=255:g=0:b=0:a='255*lt(X,32)'",
                  "-pix_fmt rgba");
    AddImage(png);
    ASSERT_EQ(W().ItemCount(), 1);
    TBitmapLayer* layer = W().Item(0)->Layer;
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->Tag, wkImage);
    EXPECT_EQ(W().lsbox->item(0)->text().toStdString(), png);
    EXPECT_EQ(Mark(0).File, png);
    EXPECT_EQ(layer->Location().size(), QSizeF(64, 32));
    // Seen in the view: the view's background through the transparent half, red elsewhere.
    W().SelectLayer(nullptr);  // no frame over the picture
    const QImage shot = GrabView();
    const QImage empty_view = [this, layer] {
        layer->setVisible(false);
        const QImage s = GrabView();
        layer->setVisible(true);
        return s;
    }();
    const QRectF at = layer->Location();
    const QPoint clear = W().ImgView->BitmapToControl(at.topLeft() + QPointF(48, 16));
    const QPoint solid = W().ImgView->BitmapToControl(at.topLeft() + QPointF(16, 16));
    EXPECT_EQ(shot.pixelColor(clear), empty_view.pixelColor(clear));
    EXPECT_EQ(shot.pixelColor(solid), QColor(255, 0, 0));

    struct {
        const char* name;
        const char* options;
    } const readable[] = {
        {"rgb.bmp", "-pix_fmt bgr24"},
        {"paletted.bmp", "-pix_fmt pal8"},
        {"photo.jpg", "-q:v 2"},
    };
    for (const auto& r : readable) {
        const int before = W().ItemCount();
        AddImage(MakeImage(r.name, "testsrc=s=48x24", r.options));
        ASSERT_EQ(W().ItemCount(), before + 1) << r.name;
        const QImage& picture = W().Item(before)->Layer->Bitmap();
        EXPECT_EQ(picture.size(), QSize(48, 24)) << r.name;
        EXPECT_EQ(qAlpha(picture.pixel(10, 10)), 255) << r.name << " is opaque";
    }
    EXPECT_TRUE(messages.empty());

    // Unreadable files: a message naming the file, and the list as it was.
    const std::string truncated = folders.home + "/cut.png";
    QFile::copy(QString::fromStdString(png), QString::fromStdString(truncated));
    QFile cut(QString::fromStdString(truncated));
    ASSERT_TRUE(cut.resize(cut.size() / 2));
    const std::string text_file = folders.home + "/notes.bmp";
    TTestFolders::Touch(text_file);
    const int count = W().ItemCount();
    TBitmapLayer* selected = W().SelectedLayer();
    for (const std::string& bad : {truncated, text_file}) {
        messages.clear();
        AddImage(bad);
        ASSERT_EQ(messages.size(), 1u) << bad;
        EXPECT_NE(messages[0].find(bad), std::string::npos) << messages[0];
        EXPECT_EQ(W().ItemCount(), count);
        EXPECT_EQ(W().lsbox->count(), count);
        EXPECT_EQ(W().SelectedLayer(), selected);
    }
    // Cancelled dialog: nothing.
    messages.clear();
    AddImage("");
    EXPECT_EQ(W().ItemCount(), count);
    EXPECT_TRUE(messages.empty());
}

}  // namespace
