// The main window's watermark items: the list, its buttons and the controls that edit the
// selected item (place, opacity, time, text look, image size). The controls and the view are
// views of the document (TWatermarkSet): every edit changes the document, and the list, the
// layers and the controls follow its announcements, so they always show the item they edit.
#include "app/winmain.h"

#include "compose/Compositing.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontComboBox>
#include <QFontMetricsF>
#include <QGraphicsLineItem>
#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QToolButton>
#include <QUndoStack>

#include <cmath>

// ---- items ----

TWmItemRec::~TWmItemRec() {
    delete Layer;
}

std::string FormatSeconds(int seconds) {
    const int s = std::max(seconds, 0);
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    return text;
}

std::string FormatTenths(int64_t us) {
    const int64_t tenths = std::max<int64_t>(us, 0) / kTenthUs;
    const int64_t s = tenths / 10;
    char text[40];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                  static_cast<long long>(tenths % 10));
    return text;
}

namespace {

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

std::string Text(const QString& s) {
    return s.toStdString();
}

// Colours written to items are opaque.
QRgb Opaque(const QColor& color) {
    return color.rgb() | 0xFF000000u;
}

// The size part of a frame size entry ("640x480 - vga"); 0 x 0 for "Auto - Original".
QSize EntrySize(const QString& entry) {
    int w = 0, h = 0;
    if (std::sscanf(entry.toStdString().c_str(), "%dx%d", &w, &h) != 2) return {};
    return {w, h};
}

// The text of an item's list entry.
QString EntryText(const TWatermark& w) {
    return Text(w.Kind == wkImage ? w.File : w.Text);
}

// An item's line height in pixels on `g`.
double LineHeight(const TWatermark& w, const TFrameGeometry& g) {
    return QFontMetricsF(WatermarkFont(w, TextPixelSize(w, g))).height();
}

}  // namespace

TWmItemRec* TfrmMain::Item(int index) const {
    if (index < 0 || index >= int(FItems.size())) return nullptr;
    return FItems[size_t(index)].get();
}

int TfrmMain::Current() const {
    const int row = lsbox->currentRow();
    return row >= 0 && row < FSet->Count() ? row : -1;
}

template <class F> void TfrmMain::EditSelected(const char* what, TEditKind kind, F change) {
    const int index = Current();
    if (FSyncing || index < 0) return;
    TWatermark w = FSet->At(index);
    change(w);
    FSet->Edit(index, w, what, kind);
}

TFrameGeometry TfrmMain::Geometry() const {
    const QSize frame = FFrameWidth > 0 ? QSize(FFrameWidth, FFrameHeight) : ImgView->FrameSize();
    const QSize out = EntrySize(cboFrameSize->currentText());
    const TFrameFit fit = TFrameFit(std::clamp(cboFit->currentIndex(), 0, 2));
    return OutputGeometry(frame.width(), frame.height(), out.width(), out.height(), fit);
}

QPointF TfrmMain::ViewportCentre() const {
    const QRect r = ImgView->ViewportRect();
    const QPoint centre((r.left() + r.left() + r.width()) / 2,
                        (r.top() + r.top() + r.height()) / 2);
    const QPointF p = ImgView->ControlToBitmap(centre);
    return {std::floor(p.x()), std::floor(p.y())};
}

TWatermark TfrmMain::TextFromControls() const {
    TWatermark w;
    w.Kind = wkText;
    w.Text = "Add Text";
    w.Font = Text(suiFontCmb->currentFont().family());
    w.SizeInPoints = cboSizeUnit->currentIndex() == 0;
    w.Size = std::max(0.1, suiFontSizeCmb->currentText().toDouble());
    w.Style = (suiChkBold->isChecked() ? fsBold : 0) | (suiChkItalic->isChecked() ? fsItalic : 0) |
              (suiChkUnderline->isChecked() ? fsUnderline : 0) |
              (suiChkStrikeOut->isChecked() ? fsStrikeOut : 0);
    w.Color = Opaque(suiColorBoxcmb->Selected());
    // A new text is transparent; "Background color" gives it a box afterwards.
    w.HasOutline = chkOutline->isChecked();
    w.OutlineColor = Opaque(cboOutlineColor->Selected());
    w.OutlineWidth = spnOutlineWidth->value();
    w.HasShadow = chkShadow->isChecked();
    w.ShadowColor = Opaque(cboShadowColor->Selected());
    w.ShadowDx = spnShadowDx->value();
    w.ShadowDy = spnShadowDy->value();
    w.Opacity = trcTextTran->value();
    return w;
}

void TfrmMain::SetListIndex(int index) {
    ++FSettingListIndex;
    lsbox->setCurrentRow(index);
    --FSettingListIndex;
}

TBitmapLayer* TfrmMain::NewLayer() {
    auto* layer = new TBitmapLayer(*ImgView);
    layer->OnMouseDown = [this](TBitmapLayer* clicked) { LayerMouseDown(clicked); };
    return layer;
}

// ---- the document's views ----

void TfrmMain::ListChanging() {
    // The editor and a drag hold an item's index: the list changing under them ends them
    // (every action of the window that changes the list finishes them before).
    if (FEditing) {
        FEditing = false;
        edt1->hide();
    }
    FDragIndex = -1;
    FDragBefore.reset();
}

void TfrmMain::RebuildItems() {
    ListChanging();
    const int selected = lsbox->currentRow();
    SelectLayer(nullptr);
    delete FRubberBand;
    FRubberBand = nullptr;
    FItems.clear();
    ++FSettingListIndex;
    lsbox->clear();
    for (int i = 0; i < FSet->Count(); ++i) {
        lsbox->addItem(EntryText(FSet->At(i)));
        FItems.push_back(std::make_unique<TWmItemRec>());
        FItems.back()->Layer = NewLayer();
        FItems.back()->Layer->Tag = FSet->At(i).Kind;
    }
    --FSettingListIndex;
    for (int i = 0; i < FSet->Count(); ++i)
        RefreshLayer(i);
    if (FSet->Count() > 0) SetListIndex(std::clamp(selected, 0, FSet->Count() - 1));
    FormVCLEnabled(FSet->Count() > 0);
    lsboxClick();
}

void TfrmMain::ItemInserted(int index) {
    ListChanging();
    ++FSettingListIndex;
    lsbox->insertItem(index, EntryText(FSet->At(index)));
    --FSettingListIndex;
    auto item = std::make_unique<TWmItemRec>();
    item->Layer = NewLayer();
    // The layers lie in list order: the preview stacks them as the output draws them.
    if (index < ItemCount()) item->Layer->SetIndex(Item(index)->Layer->Index());
    FItems.insert(FItems.begin() + index, std::move(item));
    RefreshLayer(index);
    FormVCLEnabled(true);
}

void TfrmMain::ItemRemoved(int index) {
    ListChanging();
    if (index < 0 || index >= ItemCount()) return;
    if (FSelectedLayer == Item(index)->Layer) {
        SelectLayer(nullptr);
        delete FRubberBand;
        FRubberBand = nullptr;
    }
    FItems.erase(FItems.begin() + index);
    ++FSettingListIndex;
    delete lsbox->takeItem(index);
    --FSettingListIndex;
    FormVCLEnabled(FSet->Count() > 0);
    lsboxClick();
}

void TfrmMain::ItemMoved(int from, int to) {
    ListChanging();
    if (from < 0 || from >= ItemCount() || to < 0 || to >= ItemCount()) return;
    const int layer_index = Item(to)->Layer->Index();
    std::unique_ptr<TWmItemRec> moving = std::move(FItems[size_t(from)]);
    FItems.erase(FItems.begin() + from);
    moving->Layer->SetIndex(layer_index);
    FItems.insert(FItems.begin() + to, std::move(moving));
    const int current = lsbox->currentRow();
    ++FSettingListIndex;
    QListWidgetItem* entry = lsbox->takeItem(from);
    lsbox->insertItem(to, entry);
    lsbox->setCurrentRow(current);
    --FSettingListIndex;
    lsboxClick();
}

void TfrmMain::RefreshLayer(int index) {
    TWmItemRec* item = Item(index);
    if (!item || !item->Layer || index >= FSet->Count()) return;
    const TWatermark& w = FSet->At(index);
    if (QListWidgetItem* entry = lsbox->item(index))
        if (entry->text() != EntryText(w)) {
            ++FSettingListIndex;
            entry->setText(EntryText(w));
            --FSettingListIndex;
        }
    const TFrameGeometry g = Geometry();
    std::string error;
    // The same picture the conversion blends: an empty text shows nothing here either.
    const QImage picture = RenderWatermark(w, g, error);
    // Told once when an item stops being drawable, not again at every keystroke after.
    if (!error.empty() && FLastRenderError.empty())
        MessageBox(error, "Velloran", TMsgButtons::Ok, TMsgIcon::Warning);
    FLastRenderError = error;
    TBitmapLayer* layer = item->Layer;
    layer->Tag = w.Kind;
    layer->SetBitmap(picture);
    int left = 0, top = 0;
    PlaceWatermark(w, picture.width(), picture.height(), g, left, top);
    const QRectF at(QPointF(left, top), QSizeF(picture.size()));
    // The layer first (the frame moves its child but keeps the child's size), then its frame.
    layer->SetLocation(at);
    if (FRubberBand && FRubberBand->ChildLayer() == layer) FRubberBand->SetLocation(at);
    layer->SetMasterAlpha(w.Opacity);
    if (FShownPicturePTS != NoTimeValue) ShowLayersAt(FShownPicturePTS);
}

void TfrmMain::UpdateCropShade() {
    const TFrameGeometry g = Geometry();
    const QRectF frame(0, 0, g.Width, g.Height);
    const QRectF shown(g.Visible.X, g.Visible.Y, g.Visible.Width, g.Visible.Height);
    if (!FCropShade) {
        FCropShade = ImgView->scene()->addPath(QPainterPath(), Qt::NoPen, QColor(0, 0, 0, 110));
        FCropShade->setZValue(5e5);
        FCropShade->setAcceptedMouseButtons(Qt::NoButton);
    }
    QPainterPath outside;
    outside.addRect(frame);
    QPainterPath inside;
    inside.addRect(shown);
    FCropShade->setPath(outside.subtracted(inside));
    FCropShade->setVisible(shown.width() < frame.width() - 0.5 ||
                           shown.height() < frame.height() - 0.5);
}

void TfrmMain::RefreshAllLayers() {
    UpdateCropShade();
    for (int i = 0; i < ItemCount(); ++i)
        RefreshLayer(i);
    if (Current() >= 0) SyncControls();
}

// ---- adding ----

void TfrmMain::btnAddTextClick() {
    edt1Exit();
    TWatermark w = TextFromControls();
    std::string error;
    const QImage picture = RenderWatermark(w, Geometry(), error);
    const QPointF centre = ViewportCentre();
    w.X = centre.x() - picture.width() / 2.0;
    w.Y = centre.y() - picture.height() / 2.0;
    w.StartUs = 0;
    w.EndUs = -1;
    const int index = FSet->Add(FSet->Count(), w, "Add text");
    SetListIndex(index);
    lsbox->setFocus();
    lsboxClick();
    lsboxDblClick();
}

void TfrmMain::btnAddImageClick() {
    SetPlayerVideoHook(false);
    edt1Exit();
    dlgOpen1->setFileMode(QFileDialog::ExistingFile);
    dlgOpen1->setNameFilters({"Image files (*.bmp *.png *.jpg *.jpeg)", "Bitmap files (*.bmp)"});
    const std::string path = ExecuteDialog(*dlgOpen1);
    SetPlayerVideoHook(true);
    if (path.empty()) return;
    // Read first: a file that is no picture adds no entry.
    std::string error;
    const QImage picture = ReadWatermarkImage(path, error);
    if (picture.isNull()) {
        MessageBox("Cannot read the image file \"" + path + "\": " + error + ".", "Velloran",
                   TMsgButtons::Ok, TMsgIcon::Warning);
        return;
    }
    TWatermark w;
    w.Kind = wkImage;
    w.File = path;
    w.Opacity = trcTextTran->value();
    const QPointF centre = ViewportCentre();
    w.X = centre.x() - picture.width() / 2.0;
    w.Y = centre.y() - picture.height() / 2.0;
    const int index = FSet->Add(FSet->Count(), w, "Add image");
    SetListIndex(index);
    lsbox->setFocus();
    lsboxClick();
}

// ---- layers and selection ----

void TfrmMain::SelectLayer(TBitmapLayer* layer) {
    if (layer == FSelectedLayer) return;
    if (FRubberBand) {
        FRubberBand->SetChildLayer(nullptr);
        FRubberBand->setVisible(false);
        FRubberBand->SetMouseEvents(false);
        ImgView->viewport()->update();
    }
    FSelectedLayer = layer;
    if (!layer) return;
    if (FRubberBand) {
        FRubberBand->BringToFront();
    } else {
        FRubberBand = new TRubberbandLayer(*ImgView);
        FRubberBand->MinWidth = 1;
        FRubberBand->MinHeight = 1;
        FRubberBand->OnDragEnd = [this](TRubberbandLayer*) { ImgViewDragEnd(); };
    }
    FRubberBand->SetChildLayer(layer);
    FRubberBand->setVisible(true);
    FRubberBand->SetMouseEvents(true);
}

void TfrmMain::LayerMouseDown(TBitmapLayer* layer) {
    SelectLayer(layer);
}

// ---- the list ----

void TfrmMain::lsboxClick() {
    // Edits of another item, or of this one after choosing it again, are commands of their own.
    FSet->BreakMerge();
    const int index = Current();
    TWmItemRec* item = Item(index);
    SelectLayer(item ? item->Layer : nullptr);
    if (index < 0) return;
    SyncControls();
}

void TfrmMain::SyncControls() {
    const int index = Current();
    if (index < 0) return;
    const TWatermark& w = FSet->At(index);
    const bool text = w.Kind == wkText, free = w.Anchor == TAnchor::None;
    ++FSyncing;
    {
        const QRectF at =
            Item(index) && Item(index)->Layer ? Item(index)->Layer->Location() : QRectF();
        trcTextHoriz->setValue(RoundHalfEven(at.left()));
        trcTextVert->setValue(RoundHalfEven(at.top()));
        edtTextHoriz->setText(QString::number(RoundHalfEven(at.left())));
        edtTextVert->setText(QString::number(RoundHalfEven(at.top())));
        trcTextTran->setValue(w.Opacity);
        edtTextTran->setText(QString::number(w.Opacity));
        LayerOpacity->setValue(w.Opacity);
        for (int i = 0; i < 9; ++i)
            btnAnchor[i]->setChecked(w.Anchor == AnchorAt(i % 3, i / 3));
        btnAnchorFree->setChecked(free);
        spnMarginX->setValue(w.MarginX);
        spnMarginY->setValue(w.MarginY);

        const int end_tenths = w.EndUs >= 0 ? int(w.EndUs / kTenthUs) : trcRange->Max();
        trcRange->SetPositions(int(w.StartUs / kTenthUs), end_tenths);
        edtStart->setText(Text(FormatTenths(w.StartUs)));
        edtEnd->setText(Text(FormatTenths(w.EndUs >= 0 ? w.EndUs : FVideoDuration)));
        trcRange->update();
        spnFadeIn->setValue(double(w.FadeInUs) / 1e6);
        spnFadeOut->setValue(double(w.FadeOutUs) / 1e6);

        if (text) {
            // A transparent text leaves the colour box as it is: "Background color" gives it
            // the colour shown there.
            if (w.Background) suiColorBoxbackground->SetSelected(QColor(*w.Background));
            suiColorBoxcmb->SetSelected(QColor(w.Color));
            cboSizeUnit->setCurrentIndex(w.SizeInPoints ? 0 : 1);
            suiFontSizeCmb->setEditText(QString::number(w.Size, 'g', 4));
            suiFontCmb->setCurrentFont(QFont(Text(w.Font)));
            suiChkBold->setChecked(w.Style & fsBold);
            suiChkItalic->setChecked(w.Style & fsItalic);
            suiChkUnderline->setChecked(w.Style & fsUnderline);
            suiChkStrikeOut->setChecked(w.Style & fsStrikeOut);
            (w.Background ? rb1 : rb2)->setChecked(true);
            chkOutline->setChecked(w.HasOutline);
            cboOutlineColor->SetSelected(QColor(w.OutlineColor));
            spnOutlineWidth->setValue(w.OutlineWidth);
            chkShadow->setChecked(w.HasShadow);
            cboShadowColor->SetSelected(QColor(w.ShadowColor));
            spnShadowDx->setValue(w.ShadowDx);
            spnShadowDy->setValue(w.ShadowDy);
        } else {
            cboImageSize->setCurrentIndex(w.WidthPercent ? 2 : w.WidthPx ? 1 : 0);
            spnImageWidth->setValue(w.WidthPercent ? *w.WidthPercent
                                    : w.WidthPx    ? double(*w.WidthPx)
                                                   : double(Item(index) && Item(index)->Layer
                                                                ? Item(index)->Layer->Bitmap().width()
                                                                : 0));
        }
    }
    --FSyncing;

    const bool on = FSet->Count() > 0;
    trcTextHoriz->setEnabled(on && free);
    trcTextVert->setEnabled(on && free);
    edtTextHoriz->setEnabled(on && free);
    edtTextVert->setEnabled(on && free);
    spnMarginX->setEnabled(on && !free);
    spnMarginY->setEnabled(on && !free);
    for (QWidget* c : std::initializer_list<QWidget*>{
             rb1, rb2, suiColorBoxcmb, suiFontCmb, suiFontSizeCmb, cboSizeUnit, suiChkBold,
             suiChkItalic, suiChkUnderline, suiChkStrikeOut, chkOutline, chkShadow})
        c->setEnabled(on && text);
    suiColorBoxbackground->setEnabled(on && text && w.Background.has_value());
    cboOutlineColor->setEnabled(on && text && w.HasOutline);
    spnOutlineWidth->setEnabled(on && text && w.HasOutline);
    for (QWidget* c : std::initializer_list<QWidget*>{cboShadowColor, spnShadowDx, spnShadowDy})
        c->setEnabled(on && text && w.HasShadow);
    cboImageSize->setEnabled(on && !text);
    spnImageWidth->setEnabled(on && !text && cboImageSize->currentIndex() > 0);
}

void TfrmMain::lsboxDblClick() {
    edt1Exit();
    FEditIndex = lsbox->currentRow();
    if (FEditIndex < 0 || FEditIndex >= FSet->Count() || FSet->At(FEditIndex).Kind != wkText)
        return;
    // The typing shows at once and becomes one command when the editor closes.
    FEditBefore = FSet->At(FEditIndex);
    FEditing = true;
    const QRect entry = lsbox->visualItemRect(lsbox->item(FEditIndex));
    const int top = lsbox->viewport()->geometry().top() + entry.top() + 2;
    edt1->setGeometry(21, top, lsbox->width() - 25, 20);
    QFont f = edt1->font();
    f.setPointSize(11);
    edt1->setFont(f);
    edt1->setText(lsbox->item(FEditIndex)->text());
    edt1->show();
    edt1->raise();
    edt1->setFocus();
}

void TfrmMain::edt1Change() {
    if (!FEditing || FEditIndex < 0 || FEditIndex >= FSet->Count()) return;
    TWatermark w = FSet->At(FEditIndex);
    if (w.Kind != wkText) return;
    w.Text = Text(edt1->text());
    FSet->Set(FEditIndex, w);
}

void TfrmMain::edt1Exit() {
    const bool editing = FEditing;
    // Closed first: hiding the editor takes its focus, which comes back here.
    FEditing = false;
    if (editing && FEditIndex >= 0 && FEditIndex < FSet->Count())
        FSet->Commit(FEditIndex, FEditBefore, "Type text");
    const bool had_focus = edt1->hasFocus();
    edt1->move(edt1->x(), 200);
    edt1->hide();
    if (had_focus) lsbox->setFocus();
}

void TfrmMain::edt1Cancel() {
    const bool editing = FEditing;
    FEditing = false;
    // The text as it was when the editor opened; nothing goes into the history.
    if (editing && FEditIndex >= 0 && FEditIndex < FSet->Count()) {
        TWatermark w = FSet->At(FEditIndex);
        w.Text = FEditBefore.Text;
        FSet->Set(FEditIndex, w);
    }
    edt1Exit();
}

void TfrmMain::btnDeleteClick() {
    edt1Exit();
    const int index = Current();
    if (index >= 0) {
        FSet->Delete(index);
        // The entry before takes the selection (the new first when the first went), and the
        // controls show that item.
        if (FSet->Count() > 0) SetListIndex(index > 0 ? index - 1 : 0);
        lsboxClick();
    }
    lsbox->setFocus();
    FormVCLEnabled(FSet->Count() > 0);
}

void TfrmMain::btnUpClick() {
    edt1Exit();
    const int index = Current();
    if (index > 0) {
        FSet->Reorder(index, index - 1);
        SetListIndex(index - 1);
        lsboxClick();
    }
    lsbox->setFocus();
}

void TfrmMain::btnDownClick() {
    edt1Exit();
    const int index = Current();
    if (index >= 0 && index < FSet->Count() - 1) {
        FSet->Reorder(index, index + 1);
        SetListIndex(index + 1);
        lsboxClick();
    }
    lsbox->setFocus();
}

void TfrmMain::lsboxDrawItem(QPainter& p, int index, const QRect& rect, QStyle::State state) {
    QRect r = rect;
    // The selected entry is drawn as the focused one, also while another control has the
    // focus, so the user always sees which item the controls edit.
    if (state & (QStyle::State_HasFocus | QStyle::State_Selected)) {
        r.adjust(2, 2, -2, -2);
        p.fillRect(r, QColor(185, 204, 236));
        r.adjust(-1, -1, 1, 1);
        p.setPen(QColor(122, 160, 218));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(0, 0, -1, -1));
    } else {
        p.fillRect(r, QColor(246, 247, 248));
    }
    p.setPen(Qt::black);
    r.adjust(3, 0, -3, 0);
    const QListWidgetItem* entry = lsbox->item(index);
    if (!entry) return;
    const QRect text_rect = r.adjusted(19, 0, 0, 0);
    const QString text =
        p.fontMetrics().elidedText(entry->text(), Qt::ElideRight, std::max(0, text_rect.width()));
    p.drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
    if (index >= 0 && index < FSet->Count()) {
        const QIcon& icon = ImageList2.value(FSet->At(index).Kind == wkImage ? 1 : 0);
        const int size = 16;
        icon.paint(&p,
                   QRect(r.left() + 1, rect.top() + (rect.height() - size) / 2 + 1, size, size));
    }
}

// ---- place and opacity ----

void TfrmMain::trcTextHorizChange() {
    edtTextHoriz->setText(QString::number(trcTextHoriz->value()));
    EditSelected("Horizontal", ekX, [&](TWatermark& w) {
        if (w.Anchor == TAnchor::None) w.X = trcTextHoriz->value();
    });
}

void TfrmMain::trcTextVertChange() {
    edtTextVert->setText(QString::number(trcTextVert->value()));
    EditSelected("Vertical", ekY, [&](TWatermark& w) {
        if (w.Anchor == TAnchor::None) w.Y = trcTextVert->value();
    });
}

void TfrmMain::AnchorClick(int id) {
    const int index = Current();
    if (FSyncing || index < 0) return;
    TWatermark w = FSet->At(index);
    const QRectF at = Item(index)->Layer->Location();
    if (id < 0) {
        // Free: the item stays where it is.
        w.Anchor = TAnchor::None;
        w.X = at.left();
        w.Y = at.top();
        w.MarginX = w.MarginY = 0;
    } else {
        // An anchored item has margins only, as the job file keeps it.
        w.Anchor = AnchorAt(id % 3, id / 3);
        w.X = w.Y = 0;
        // At the anchor, a small margin from the edges it touches.
        w.MarginX = AnchorFractionX(w.Anchor) == 0.5 ? 0 : 2;
        w.MarginY = AnchorFractionY(w.Anchor) == 0.5 ? 0 : 2;
    }
    FSet->Edit(index, w, "Anchor");
    SyncControls();
}

void TfrmMain::MarginChange() {
    EditSelected("Margins", ekMargins, [&](TWatermark& w) {
        w.MarginX = spnMarginX->value();
        w.MarginY = spnMarginY->value();
    });
}

void TfrmMain::DragTo(int index, const QRectF& at) {
    if (index < 0 || index >= FSet->Count()) return;
    TWatermark w = FSet->At(index);
    const TFrameGeometry g = Geometry();
    const int width = int(at.width()), height = int(at.height());
    if (w.Anchor == TAnchor::None) {
        w.X = RoundHalfEven(at.left());
        w.Y = RoundHalfEven(at.top());
        ShowGuides(false, 0, false, 0);
    } else {
        // The anchor follows the third of the picture the item's centre is in; a margin near
        // 0 snaps to the edge (or the centre line), shown by a guide.
        const TSourceRect& v = g.Visible;
        auto third = [](double at, double from, double size) {
            return at < from + size / 3 ? 0 : at > from + 2 * size / 3 ? 2 : 1;
        };
        w.Anchor =
            AnchorAt(third(at.center().x(), v.X, v.Width), third(at.center().y(), v.Y, v.Height));
        SetPlaceFromCorner(w, at.left(), at.top(), width, height, g);
        constexpr double kSnapPercent = 1.0;
        const bool snap_x = std::abs(w.MarginX) < kSnapPercent;
        const bool snap_y = std::abs(w.MarginY) < kSnapPercent;
        if (snap_x) w.MarginX = 0;
        if (snap_y) w.MarginY = 0;
        ShowGuides(snap_x, v.X + AnchorFractionX(w.Anchor) * v.Width, snap_y,
                   v.Y + AnchorFractionY(w.Anchor) * v.Height);
    }
    FSet->Set(index, w);
    // A place that did not change still puts the layer back on it.
    RefreshLayer(index);
}

void TfrmMain::ShowGuides(bool x_on, double x, bool y_on, double y) {
    QGraphicsScene* scene = ImgView->scene();
    if (!FGuideX) {
        QPen pen(QColor(0, 200, 255), 2, Qt::DashLine);
        pen.setCosmetic(true);
        FGuideX = scene->addLine(QLineF(), pen);
        FGuideY = scene->addLine(QLineF(), pen);
        FGuideX->setZValue(1e6);
        FGuideY->setZValue(1e6);
    }
    const QRectF frame = scene->sceneRect();
    FGuideX->setLine(QLineF(x, frame.top(), x, frame.bottom()));
    FGuideY->setLine(QLineF(frame.left(), y, frame.right(), y));
    FGuideX->setVisible(x_on);
    FGuideY->setVisible(y_on);
}

bool TfrmMain::GuideShown() const {
    return (FGuideX && FGuideX->isVisible()) || (FGuideY && FGuideY->isVisible());
}

void TfrmMain::ImgViewMouseDown(QMouseEvent*) {
    // The pressed layer, if any, has selected itself already (and its drag has begun).
    if (!FSelectedLayer) return;
    for (int i = 0; i < ItemCount(); ++i) {
        if (Item(i)->Layer != FSelectedLayer) continue;
        SetListIndex(i);
        // The same synchronisation as a click in the list: a control changed next edits the
        // item the frame is around.
        lsboxClick();
        return;
    }
}

void TfrmMain::ImgViewMouseMove(QMouseEvent* event) {
    // Only a drag of the selected item moves anything (not a press elsewhere that moves).
    if (!FSelectedLayer || !(event->buttons() & Qt::LeftButton) || !FRubberBand ||
        !FRubberBand->Dragging())
        return;
    // The dragged item's place goes into the document at once: a free item on whole pixels,
    // an anchored one as margins (snapped to its anchor near it), and the controls follow.
    for (int i = 0; i < ItemCount(); ++i)
        if (Item(i)->Layer == FSelectedLayer) {
            // The value at the drag's first move is what its command goes back to.
            if (FDragIndex != i) {
                FDragIndex = i;
                FDragBefore = FSet->At(i);
            }
            DragTo(i, FSelectedLayer->Location());
            SyncControls();
            return;
        }
}

void TfrmMain::ImgViewMouseUp(QMouseEvent*) {
    // The drag's end (the frame's release) committed it already; whatever else moved is
    // committed here.
    FinishLiveEdits();
}

void TfrmMain::ImgViewDragEnd() {
    if (!FSelectedLayer) return;
    for (int i = 0; i < ItemCount(); ++i) {
        if (Item(i)->Layer != FSelectedLayer) continue;
        // The whole drag is one command: from the place at the press to the place at the end.
        const TWatermark before = FDragIndex == i && FDragBefore ? *FDragBefore : FSet->At(i);
        DragTo(i, FSelectedLayer->Location());
        FSet->Commit(i, before, "Move");
    }
    FDragIndex = -1;
    FDragBefore.reset();
    ShowGuides(false, 0, false, 0);
    SyncControls();
}

void TfrmMain::trcTextTranChange() {
    edtTextTran->setText(QString::number(trcTextTran->value()));
    if (Current() >= 0) LayerOpacity->setValue(trcTextTran->value());
}

void TfrmMain::LayerOpacityChange() {
    EditSelected("Opacity", ekOpacity, [&](TWatermark& w) { w.Opacity = LayerOpacity->value(); });
}

void TfrmMain::ImageSizeChange() {
    EditSelected("Image size", ekImageSize, [&](TWatermark& w) {
        const int mode = cboImageSize->currentIndex();
        const double value = spnImageWidth->value();
        const int shown = Item(Current()) && Item(Current())->Layer
                              ? Item(Current())->Layer->Bitmap().width()
                              : 0;
        const double visible = Geometry().Visible.Width;
        w.WidthPercent.reset();
        w.WidthPx.reset();
        // A switch of unit keeps the width the picture has now; the box sets a new one.
        const bool unit_switch = sender() == cboImageSize || value <= 0;
        if (mode == 1) w.WidthPx = std::max(1, int(std::lround(unit_switch ? shown : value)));
        if (mode == 2)
            w.WidthPercent = unit_switch ? std::max(0.1, shown * 100.0 / std::max(1.0, visible))
                                         : std::min(value, 1000.0);
    });
    SyncControls();
}

// ---- time ----

void TfrmMain::trcRangeChange() {
    EditSelected("Time period", ekPeriod, [&](TWatermark& w) {
        w.StartUs = int64_t(trcRange->PositionL()) * kTenthUs;
        // The upper thumb at the end: to the end of whichever video is open.
        w.EndUs = trcRange->PositionU() >= trcRange->Max()
                      ? -1
                      : std::max<int64_t>(int64_t(trcRange->PositionU()) * kTenthUs,
                                          w.StartUs + kTenthUs);
    });
    if (const int index = Current(); index >= 0) {
        const TWatermark& w = FSet->At(index);
        edtStart->setText(Text(FormatTenths(w.StartUs)));
        edtEnd->setText(Text(FormatTenths(w.EndUs >= 0 ? w.EndUs : FVideoDuration)));
    }
}

void TfrmMain::btnStartUpClick() {
    trcRange->SetPositionL(trcRange->PositionL() + 1);
}

void TfrmMain::btnStartDownClick() {
    trcRange->SetPositionL(trcRange->PositionL() - 1);
}

void TfrmMain::btnEndUpClick() {
    trcRange->SetPositionU(trcRange->PositionU() + 1);
}

void TfrmMain::btnEndDownClick() {
    trcRange->SetPositionU(trcRange->PositionU() - 1);
}

void TfrmMain::FadeChange() {
    EditSelected("Fades", ekFades, [&](TWatermark& w) {
        w.FadeInUs = TenthsToUs(spnFadeIn->value());
        w.FadeOutUs = TenthsToUs(spnFadeOut->value());
    });
}

// ---- text look ----

void TfrmMain::rb1Click() {
    EditSelected("Background", ekBackground, [&](TWatermark& w) {
        if (!w.Background) w.Background = Opaque(suiColorBoxbackground->Selected());
    });
    suiColorBoxbackground->setEnabled(true);
}

void TfrmMain::rb2Click() {
    EditSelected("Background", ekBackground, [&](TWatermark& w) { w.Background.reset(); });
    suiColorBoxbackground->setEnabled(false);
}

void TfrmMain::suiColorBoxbackgroundChange() {
    EditSelected("Background", ekBackground, [&](TWatermark& w) {
        if (w.Background) w.Background = Opaque(suiColorBoxbackground->Selected());
    });
}

void TfrmMain::suiColorBoxcmbChange() {
    EditSelected("Color", ekColor,
                 [&](TWatermark& w) { w.Color = Opaque(suiColorBoxcmb->Selected()); });
}

void TfrmMain::suiFontCmbChange() {
    EditSelected("Font", ekFont,
                 [&](TWatermark& w) { w.Font = Text(suiFontCmb->currentFont().family()); });
}

void TfrmMain::suiFontSizeCmbChange() {
    bool ok = false;
    const double size = suiFontSizeCmb->currentText().toDouble(&ok);
    if (!ok || size <= 0) return;
    EditSelected("Size", ekSize,
                 [&](TWatermark& w) { w.Size = std::min(size, w.SizeInPoints ? 1000.0 : 100.0); });
}

void TfrmMain::SizeUnitChange() {
    const bool points = cboSizeUnit->currentIndex() == 0;
    EditSelected("Size", ekSize, [&](TWatermark& w) {
        if (w.SizeInPoints == points) return;
        // The text keeps the size it shows now.
        const TFrameGeometry g = Geometry();
        if (points) {
            w.Size = std::max(1.0, std::round(TextPixelSize(w, g) * 72.0 / 96.0));
        } else {
            w.Size = std::clamp(
                std::round(LineHeight(w, g) * 1000.0 / std::max(1.0, g.Visible.Height)) / 10.0, 0.1,
                100.0);
        }
        w.SizeInPoints = points;
    });
    SyncControls();
}

namespace {

void SetStyleBit(TWatermark& w, int bit, bool on) {
    if (on)
        w.Style |= bit;
    else
        w.Style &= ~bit;
}

}  // namespace

void TfrmMain::suiChkBoldClick() {
    EditSelected("Bold", ekStyle,
                 [&](TWatermark& w) { SetStyleBit(w, fsBold, suiChkBold->isChecked()); });
}

void TfrmMain::suiChkItalicClick() {
    EditSelected("Italic", ekStyle,
                 [&](TWatermark& w) { SetStyleBit(w, fsItalic, suiChkItalic->isChecked()); });
}

void TfrmMain::suiChkUnderlineClick() {
    EditSelected("Underline", ekStyle,
                 [&](TWatermark& w) { SetStyleBit(w, fsUnderline, suiChkUnderline->isChecked()); });
}

void TfrmMain::suiChkStrikeOutClick() {
    EditSelected("Strikeout", ekStyle,
                 [&](TWatermark& w) { SetStyleBit(w, fsStrikeOut, suiChkStrikeOut->isChecked()); });
}

void TfrmMain::OutlineChange() {
    EditSelected("Outline", ekOutline, [&](TWatermark& w) {
        w.HasOutline = chkOutline->isChecked();
        w.OutlineColor = Opaque(cboOutlineColor->Selected());
        w.OutlineWidth = spnOutlineWidth->value();
    });
    SyncControls();
}

void TfrmMain::ShadowChange() {
    EditSelected("Shadow", ekShadow, [&](TWatermark& w) {
        w.HasShadow = chkShadow->isChecked();
        w.ShadowColor = Opaque(cboShadowColor->Selected());
        w.ShadowDx = spnShadowDx->value();
        w.ShadowDy = spnShadowDy->value();
    });
    SyncControls();
}

// ---- output shape ----

void TfrmMain::cboFitChange() {
    WriteSetting(kKeyFitMode, cboFit->currentIndex());
    RefreshAllLayers();
}

// ---- typed numbers and times ----

namespace {

// The number typed in `box`, clamped to the bar's range; the bar follows and the box shows
// what the bar took (also when the text was no number).
void ApplyTypedNumber(QLineEdit* box, QSlider* bar) {
    bool ok = false;
    const double typed = box->text().trimmed().toDouble(&ok);
    if (ok && std::isfinite(typed))
        bar->setValue(
            int(std::clamp(std::lround(typed), long(bar->minimum()), long(bar->maximum()))));
    box->setText(QString::number(bar->value()));
}

// "H:MM:SS.T", "M:SS.T" or "S.T" in tenths of a second; -1 when it is no time.
int64_t TypedTenths(const QString& text) {
    const QStringList parts = text.trimmed().split(':');
    if (parts.isEmpty() || parts.size() > 3) return -1;
    double seconds = 0;
    for (int i = 0; i < parts.size(); ++i) {
        bool ok = false;
        const double v = parts[i].trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(v) || v < 0 || v > 1e9) return -1;
        // Hours and minutes are whole; only the last part has tenths.
        if (i + 1 < parts.size() && v != std::floor(v)) return -1;
        seconds = seconds * 60 + v;
    }
    return std::llround(seconds * 10);
}

}  // namespace

void TfrmMain::edtTextHorizExit() {
    ApplyTypedNumber(edtTextHoriz, trcTextHoriz);
}

void TfrmMain::edtTextVertExit() {
    ApplyTypedNumber(edtTextVert, trcTextVert);
}

void TfrmMain::edtTextTranExit() {
    ApplyTypedNumber(edtTextTran, trcTextTran);
}

void TfrmMain::edtStartExit() {
    const int64_t tenths = TypedTenths(edtStart->text());
    if (tenths >= 0) trcRange->SetPositionL(int(std::min<int64_t>(tenths, trcRange->Max())));
    // What the item has now, whether the bar moved or not.
    if (Current() >= 0) SyncControls();
}

void TfrmMain::edtEndExit() {
    const int64_t tenths = TypedTenths(edtEnd->text());
    if (tenths >= 0) trcRange->SetPositionU(int(std::min<int64_t>(tenths, trcRange->Max())));
    if (Current() >= 0) SyncControls();
}

// ---- undo, redo, nudging ----

void TfrmMain::FinishLiveEdits() {
    edt1Exit();
    if (FDragIndex >= 0 && FDragIndex < FSet->Count() && FDragBefore)
        FSet->Commit(FDragIndex, *FDragBefore, "Move");
    // A drag that goes on starts a command of its own at its next move.
    FDragIndex = -1;
    FDragBefore.reset();
}

void TfrmMain::UndoClick() {
    // Typing and a drag become their command first; that is what is undone then.
    FinishLiveEdits();
    FSet->History().undo();
}

void TfrmMain::RedoClick() {
    FinishLiveEdits();
    FSet->History().redo();
}

void TfrmMain::ItemRestored(int index) {
    if (index < 0 || index >= FSet->Count()) return;
    SetListIndex(index);
    lsboxClick();
}

void TfrmMain::NudgeSelected(int dx, int dy) {
    const int index = Current();
    TWmItemRec* item = Item(index);
    if (!item || !item->Layer || (dx == 0 && dy == 0)) return;
    TWatermark w = FSet->At(index);
    const QRectF at = item->Layer->Location();
    // From where the item is drawn: an anchored item keeps its anchor and its margins change
    // by the pixels' worth.
    SetPlaceFromCorner(w, at.left() + dx, at.top() + dy, int(at.width()), int(at.height()),
                       Geometry());
    FSet->Edit(index, w, "Move", ekNudge);
}
