// The main window's watermark items: the list, its buttons and the controls that edit the
// selected item (position, opacity, time period, background and font).
#include "app/winmain.h"

#include "app/Compositing.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>

#include <chrono>
#include <cmath>
#include <thread>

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

int RoundHalfEven(double value) {
    return int(std::nearbyint(value));  // the default rounding mode: halves to even
}

namespace {

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

std::string Text(const QString& s) {
    return s.toStdString();
}

// Colours written to layers are opaque.
QRgb Opaque(const QColor& color) {
    return color.rgb() | 0xFF000000u;
}

// Location of a picture of `size` centred on `centre`.
QRectF CentredOn(const QPointF& centre, const QSize& size) {
    const double half_width = size.width() / 2.0, half_height = size.height() / 2.0;
    return QRectF(QPointF(centre.x() - half_width, centre.y() - half_height),
                  QPointF(centre.x() + half_width, centre.y() + half_height));
}

}  // namespace

TWmItemRec* TfrmMain::Item(int index) const {
    if (index < 0 || index >= int(FItems.size())) return nullptr;
    return FItems[size_t(index)].get();
}

void TfrmMain::AcquireList() {
    while (FListBusy.exchange(true, std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QCoreApplication::processEvents();
    }
}

void TfrmMain::ReleaseList() {
    FListBusy.store(false, std::memory_order_release);
}

std::vector<char> TfrmMain::ItemsShownAt(int64_t pts_us) {
    std::vector<char> shown;
    const int64_t seconds = pts_us / 1000000;
    for (size_t i = 0;; ++i) {
        while (FListBusy.exchange(true, std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool past_end = i >= FItems.size();
        if (!past_end) {
            const TWmItemRec& item = *FItems[i];
            shown.push_back(!(seconds < item.StartTime || seconds > item.EndTime));
        }
        FListBusy.store(false, std::memory_order_release);
        if (past_end) break;
    }
    return shown;
}

QPointF TfrmMain::ViewportCentre() const {
    const QRect r = ImgView->ViewportRect();
    const QPoint centre((r.left() + r.left() + r.width()) / 2,
                        (r.top() + r.top() + r.height()) / 2);
    const QPointF p = ImgView->ControlToBitmap(centre);
    return {std::floor(p.x()), std::floor(p.y())};
}

TWmFont TfrmMain::FontFromControls() const {
    TWmFont font;
    font.Name = Text(suiFontCmb->currentFont().family());
    font.Size = suiFontSizeCmb->currentText().toInt();
    font.Style = (suiChkBold->isChecked() ? fsBold : 0) |
                 (suiChkItalic->isChecked() ? fsItalic : 0) |
                 (suiChkUnderline->isChecked() ? fsUnderline : 0) |
                 (suiChkStrikeOut->isChecked() ? fsStrikeOut : 0);
    font.Color = Opaque(suiColorBoxcmb->Selected());
    return font;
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

// ---- adding ----

void TfrmMain::btnAddTextClick() {
    edt1Exit();
    const QString text = "Add Text";
    AcquireList();
    ++FSettingListIndex;
    lsbox->addItem(text);
    --FSettingListIndex;
    FItems.push_back(std::make_unique<TWmItemRec>());
    ReleaseList();
    lsbox->setFocus();
    TWmItemRec& item = *FItems.back();
    SetListIndex(lsbox->count() - 1);

    if (!text.trimmed().isEmpty()) {
        const TWmFont font = FontFromControls();
        TBitmapLayer* layer = NewLayer();
        QRectF location;
        try {
            layer->SetBitmap(RenderText(font, text, rb1->isChecked(),
                                        Opaque(suiColorBoxbackground->Selected())));
            layer->SetMasterAlpha(trcTextTran->value());
            location = CentredOn(ViewportCentre(), layer->Bitmap().size());
            layer->SetLocation(location);
        } catch (...) {
            delete layer;
            throw;
        }
        layer->Tag = wkText;
        SelectLayer(layer);

        item.TextLeft = RoundHalfEven(location.left());
        item.TextTop = RoundHalfEven(location.top());
        item.TextWidth = RoundHalfEven(location.width());
        item.TextHeight = RoundHalfEven(location.height());
        item.Font = std::make_unique<TWmFont>(font);
        item.TextAlpha = trcTextTran->value();
        item.BackColor = Opaque(suiColorBoxbackground->Selected());
        item.Kind = wkText;
        item.StartTime = 0;
        item.EndTime = int(FVideoDuration / 1000000);
        item.Layer = layer;
    }
    trcTextHoriz->setEnabled(true);
    trcTextVert->setEnabled(true);
    // The group switch comes before the synchronisation, so the controls end in the state
    // the new item needs (no background colour for a transparent text).
    FormVCLEnabled(lsbox->count() > 0);
    lsboxClick();
    lsboxDblClick();
}

void TfrmMain::btnAddImageClick() {
    SetPlayerVideoHook(false);
    edt1Exit();
    dlgOpen1->setFileMode(QFileDialog::ExistingFile);
    dlgOpen1->setNameFilters({"Image files (*.bmp *.png *.jpg *.jpeg)", "Bitmap files (*.bmp)"});
    const std::string path = ExecuteDialog(*dlgOpen1);
    if (path.empty()) {
        SetPlayerVideoHook(true);
        return;
    }
    // Read first: a file that is no picture adds no entry.
    std::string error;
    const QImage picture = ReadWatermarkImage(path, error);
    if (picture.isNull()) {
        SetPlayerVideoHook(true);
        MessageBox("Cannot read the image file \"" + path + "\": " + error + ".", "Velloran",
                   TMsgButtons::Ok, TMsgIcon::Warning);
        return;
    }

    AcquireList();
    ++FSettingListIndex;
    lsbox->addItem(Text(path));
    --FSettingListIndex;
    FItems.push_back(std::make_unique<TWmItemRec>());
    ReleaseList();
    lsbox->setFocus();
    SetListIndex(lsbox->count() - 1);
    TWmItemRec& item = *FItems.back();

    TBitmapLayer* layer = NewLayer();
    QRectF location;
    try {
        layer->SetBitmap(picture);
        location = CentredOn(ViewportCentre(), picture.size());
        layer->SetLocation(location);
        layer->SetMasterAlpha(trcTextTran->value());
        layer->Tag = wkImage;
    } catch (...) {
        delete layer;
        throw;
    }
    SelectLayer(layer);
    item.ImageFile = path;
    item.ImageLeft = RoundHalfEven(location.left());
    item.ImageTop = RoundHalfEven(location.top());
    item.ImageWidth = RoundHalfEven(location.width());
    item.ImageHeight = RoundHalfEven(location.height());
    item.ImageAlpha = trcTextTran->value();
    item.Kind = wkImage;
    item.StartTime = 0;
    item.EndTime = int(FVideoDuration / 1000000);
    item.Layer = layer;

    SetPlayerVideoHook(true);
    // As for text: the controls end in the state an image item needs (font controls off).
    FormVCLEnabled(lsbox->count() > 0);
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
    LayerOpacity->setValue(layer->MasterAlpha());
}

void TfrmMain::DeleteSelectedLayer() {
    if (!FSelectedLayer) return;
    TBitmapLayer* layer = FSelectedLayer;
    SelectLayer(nullptr);
    delete layer;
}

void TfrmMain::LayerMouseDown(TBitmapLayer* layer) {
    SelectLayer(layer);
}

void TfrmMain::RefreshSelectedTextLayer() {
    if (!FSelectedLayer) return;
    for (int i = 0; i < ItemCount(); ++i) {
        TWmItemRec* item = Item(i);
        if (item->Layer != FSelectedLayer) continue;
        // Only a text item has a picture made from the font controls.
        if (item->Kind != wkText || !item->Font) return;
        SetListIndex(i);
        RenderTextLayer(lsbox->item(i)->text(), Text(suiFontCmb->currentFont().family()),
                        item->Font->Style, Opaque(suiColorBoxcmb->Selected()),
                        Opaque(suiColorBoxbackground->Selected()),
                        suiFontSizeCmb->currentText().toInt());
        return;
    }
}

void TfrmMain::RenderTextLayer(const QString& text, const std::string& font_name, int style,
                               QRgb font_color, QRgb back_color, int size) {
    if (text.isEmpty() || !FSelectedLayer) return;
    TWmItemRec* item = Item(lsbox->currentRow());
    if (!item) return;
    const QRectF old = FSelectedLayer->Location();
    const int alpha = FSelectedLayer->MasterAlpha();
    // The new layer takes the old one's place in the stack, so the preview keeps drawing the
    // items in list order, as the output does.
    const int index = FSelectedLayer->Index();
    DeleteSelectedLayer();
    item->Layer = nullptr;

    TWmFont font;
    font.Name = font_name;
    font.Size = size;
    font.Style = style;
    font.Color = font_color | 0xFF000000u;
    TBitmapLayer* layer = NewLayer();
    try {
        layer->SetBitmap(RenderText(font, text, item->HasBackColor, back_color | 0xFF000000u));
        const QSize extent = layer->Bitmap().size();
        layer->SetMasterAlpha(alpha);
        layer->SetLocation(QRectF(old.topLeft(), QSizeF(extent)));
        layer->SetIndex(index);
    } catch (...) {
        delete layer;
        throw;
    }
    SelectLayer(layer);
    layer->Tag = wkText;
    item->Layer = layer;
    item->Kind = wkText;
    if (!item->Font) item->Font = std::make_unique<TWmFont>(font);
    item->Font->Style = style;
    item->Font->Name = font_name;
    item->Font->Size = size;
}

// ---- the list ----

void TfrmMain::lsboxClick() {
    TWmItemRec* item = Item(lsbox->currentRow());
    SelectLayer(item ? item->Layer : nullptr);
    if (!FSelectedLayer || !item) return;

    trcTextHoriz->setValue(RoundHalfEven(FSelectedLayer->Location().left()));
    trcTextVert->setValue(RoundHalfEven(FSelectedLayer->Location().top()));
    trcTextTran->setValue(FSelectedLayer->MasterAlpha());

    const int s = item->StartTime, e = item->EndTime;
    trcRange->SetPositions(s, e);
    item->StartTime = trcRange->PositionL();
    item->EndTime = trcRange->PositionU();
    edtStart->setText(Text(FormatSeconds(item->StartTime)));
    edtEnd->setText(Text(FormatSeconds(item->EndTime)));
    trcRange->update();

    trcTextHoriz->setEnabled(true);
    trcTextVert->setEnabled(true);

    if (FSelectedLayer->Tag == wkText && item->Font) {
        const TWmFont font = *item->Font;
        suiColorBoxbackground->SetSelected(QColor(item->BackColor));
        suiColorBoxcmb->SetSelected(QColor(font.Color));
        const int size_index = suiFontSizeCmb->findText(QString::number(font.Size));
        if (size_index >= 0) suiFontSizeCmb->setCurrentIndex(size_index);
        suiFontCmb->setCurrentFont(QFont(Text(font.Name)));
        for (QWidget* w :
             std::initializer_list<QWidget*>{rb1, rb2, suiColorBoxcmb, suiFontCmb, suiFontSizeCmb})
            w->setEnabled(true);
        suiChkBold->setChecked(font.Style & fsBold);
        suiChkItalic->setChecked(font.Style & fsItalic);
        suiChkUnderline->setChecked(font.Style & fsUnderline);
        suiChkStrikeOut->setChecked(font.Style & fsStrikeOut);
        if (item->HasBackColor) {
            rb1->setChecked(true);
            suiColorBoxbackground->setEnabled(true);
        } else {
            rb2->setChecked(true);
            suiColorBoxbackground->setEnabled(false);
        }
        for (QCheckBox* c : {suiChkBold, suiChkItalic, suiChkUnderline, suiChkStrikeOut})
            c->setEnabled(true);
    } else if (FSelectedLayer->Tag == wkImage) {
        for (QWidget* w : std::initializer_list<QWidget*>{
                 rb1, rb2, suiColorBoxcmb, suiColorBoxbackground, suiFontCmb, suiFontSizeCmb,
                 suiChkBold, suiChkItalic, suiChkUnderline, suiChkStrikeOut})
            w->setEnabled(false);
    }
}

void TfrmMain::lsboxDblClick() {
    FEditIndex = lsbox->currentRow();
    const TWmItemRec* item = Item(FEditIndex);
    if (!item || item->Kind != wkText) return;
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
    if (!edt1->isVisible()) return;
    if (QListWidgetItem* entry = lsbox->item(FEditIndex)) entry->setText(edt1->text());
    RefreshSelectedTextLayer();
}

void TfrmMain::edt1Exit() {
    edt1->move(edt1->x(), 200);
    edt1->hide();
}

void TfrmMain::btnDeleteClick() {
    edt1Exit();
    AcquireList();
    const int index = lsbox->currentRow();
    if (index >= 0 && index < ItemCount()) {
        delete FRubberBand;
        FRubberBand = nullptr;
        FSelectedLayer = nullptr;
        // The item frees its font and its layer.
        FItems.erase(FItems.begin() + index);
        ++FSettingListIndex;
        delete lsbox->takeItem(index);
        --FSettingListIndex;
        if (index > 0)
            SetListIndex(index - 1);
        else if (lsbox->count() > 0)
            SetListIndex(0);
    }
    ReleaseList();
    lsbox->setFocus();
    FormVCLEnabled(lsbox->count() > 0);
}

void TfrmMain::btnUpClick() {
    edt1Exit();
    const int index = lsbox->currentRow();
    if (FSelectedLayer && index > 0) {
        AcquireList();
        std::swap(FItems[size_t(index)], FItems[size_t(index - 1)]);
        ++FSettingListIndex;
        QListWidgetItem* entry = lsbox->takeItem(index);
        lsbox->insertItem(index - 1, entry);
        --FSettingListIndex;
        ReleaseList();
        SetListIndex(index - 1);
        FSelectedLayer->SetIndex(FSelectedLayer->Index() - 1);
    }
    lsbox->setFocus();
}

void TfrmMain::btnDownClick() {
    edt1Exit();
    const int index = lsbox->currentRow();
    if (FSelectedLayer && index >= 0 && index < lsbox->count() - 1) {
        AcquireList();
        std::swap(FItems[size_t(index)], FItems[size_t(index + 1)]);
        ++FSettingListIndex;
        QListWidgetItem* entry = lsbox->takeItem(index);
        lsbox->insertItem(index + 1, entry);
        --FSettingListIndex;
        ReleaseList();
        SetListIndex(index + 1);
        FSelectedLayer->SetIndex(FSelectedLayer->Index() + 1);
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
    if (const TWmItemRec* item = Item(index)) {
        const QIcon& icon = ImageList2.value(item->Kind == wkImage ? 1 : 0);
        const int size = 16;
        icon.paint(&p,
                   QRect(r.left() + 1, rect.top() + (rect.height() - size) / 2 + 1, size, size));
    }
}

// ---- position, opacity and period ----

void TfrmMain::trcTextHorizChange() {
    edtTextHoriz->setText(QString::number(trcTextHoriz->value()));
    if (!FSelectedLayer || !FRubberBand) return;
    lsbox->setFocus();
    QRectF r = FSelectedLayer->Location();
    const int rounded = RoundHalfEven(r.left());
    if (rounded >= trcTextHoriz->minimum() && rounded <= trcTextHoriz->maximum())
        r.moveLeft(trcTextHoriz->value());
    FSelectedLayer->SetLocation(r);
    FRubberBand->SetLocation(r);
}

void TfrmMain::trcTextVertChange() {
    edtTextVert->setText(QString::number(trcTextVert->value()));
    if (!FSelectedLayer || !FRubberBand) return;
    lsbox->setFocus();
    QRectF r = FSelectedLayer->Location();
    const int rounded = RoundHalfEven(r.top());
    if (rounded >= trcTextVert->minimum() && rounded <= trcTextVert->maximum())
        r.moveTop(trcTextVert->value());
    FSelectedLayer->SetLocation(r);
    FRubberBand->SetLocation(r);
}

void TfrmMain::ImgViewDragEnd() {
    if (!FSelectedLayer) return;
    lsbox->setFocus();
    trcTextHoriz->setValue(RoundHalfEven(FSelectedLayer->Location().left()));
    trcTextVert->setValue(RoundHalfEven(FSelectedLayer->Location().top()));
    // The bars' handlers put the layer on whole pixels, also when a bar did not move.
    trcTextHorizChange();
    trcTextVertChange();
}

void TfrmMain::trcTextTranChange() {
    edtTextTran->setText(QString::number(trcTextTran->value()));
    if (FSelectedLayer) LayerOpacity->setValue(trcTextTran->value());
}

void TfrmMain::LayerOpacityChange() {
    if (FSelectedLayer) FSelectedLayer->SetMasterAlpha(LayerOpacity->value());
}

void TfrmMain::trcRangeChange() {
    TWmItemRec* item = Item(lsbox->currentRow());
    if (!item) return;
    item->StartTime = trcRange->PositionL();
    item->EndTime = trcRange->PositionU();
    edtStart->setText(Text(FormatSeconds(item->StartTime)));
    edtEnd->setText(Text(FormatSeconds(item->EndTime)));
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

// ---- background and font ----

void TfrmMain::rb1Click() {
    if (TWmItemRec* item = Item(lsbox->currentRow())) {
        item->HasBackColor = true;
        RefreshSelectedTextLayer();
    }
    suiColorBoxbackground->setEnabled(true);
}

void TfrmMain::rb2Click() {
    if (TWmItemRec* item = Item(lsbox->currentRow())) {
        item->HasBackColor = false;
        RefreshSelectedTextLayer();
    }
    suiColorBoxbackground->setEnabled(false);
}

void TfrmMain::suiColorBoxbackgroundChange() {
    TWmItemRec* item = Item(lsbox->currentRow());
    if (!item) return;
    item->BackColor = Opaque(suiColorBoxbackground->Selected());
    RefreshSelectedTextLayer();
}

void TfrmMain::suiColorBoxcmbChange() {
    TWmItemRec* item = Item(lsbox->currentRow());
    if (!item) return;
    if (item->Font) item->Font->Color = Opaque(suiColorBoxcmb->Selected());
    RefreshSelectedTextLayer();
}

void TfrmMain::suiFontCmbChange() {
    TWmItemRec* item = Item(lsbox->currentRow());
    if (!item) return;
    if (item->Font) item->Font->Name = Text(suiFontCmb->currentFont().family());
    RefreshSelectedTextLayer();
}

void TfrmMain::suiFontSizeCmbChange() {
    TWmItemRec* item = Item(lsbox->currentRow());
    if (!item) return;
    if (item->Font) item->Font->Size = suiFontSizeCmb->currentText().toInt();
    RefreshSelectedTextLayer();
    trcTextHorizChange();
}

namespace {

void SetStyleBit(TWmItemRec* item, int bit, bool on) {
    if (!item || !item->Font) return;
    if (on)
        item->Font->Style |= bit;
    else
        item->Font->Style &= ~bit;
}

}  // namespace

void TfrmMain::suiChkBoldClick() {
    TWmItemRec* item = Item(lsbox->currentRow());
    if (!item) return;
    SetStyleBit(item, fsBold, suiChkBold->isChecked());
    RefreshSelectedTextLayer();
}

void TfrmMain::suiChkItalicClick() {
    TWmItemRec* item = Item(lsbox->currentRow());
    if (!item) return;
    SetStyleBit(item, fsItalic, suiChkItalic->isChecked());
    RefreshSelectedTextLayer();
}

void TfrmMain::suiChkUnderlineClick() {
    TWmItemRec* item = Item(lsbox->currentRow());
    if (!item) return;
    SetStyleBit(item, fsUnderline, suiChkUnderline->isChecked());
    RefreshSelectedTextLayer();
}

void TfrmMain::suiChkStrikeOutClick() {
    TWmItemRec* item = Item(lsbox->currentRow());
    if (!item) return;
    SetStyleBit(item, fsStrikeOut, suiChkStrikeOut->isChecked());
    RefreshSelectedTextLayer();
}
