/*
 * Implements the small widgets and the modal dialog callbacks. Every TTrackBar2 setter and mouse
 * drag clamps a value and passes the whole state to Apply, which repaints on any change and emits
 * OnChange only when a thumb moved. XOf and ValueAt convert between values and pixels over the
 * width less a margin at each end. TColorBox keeps each entry's colour as item data, and
 * TNumberBox lets out-of-range numbers stand while typed, clamping them in fixup. ModalMessageBox
 * and ModalFileDialog return lambdas that build and exec a new dialog on each call.
 */
#include "app/Controls.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kThumbWidth = 10;
// kMargin is 5 + 1 = 6, so a thumb at Min or Max still fits whole inside the widget.
constexpr int kMargin = kThumbWidth / 2 + 1;
}  // namespace

// ---- TTrackBar2 ----

TTrackBar2::TTrackBar2(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TTrackBar2::Apply(int min, int max, int lower, int upper) {
    // Callers clamp first; Apply only stores. A range change alone repaints without OnChange.
    const bool moved = lower != FPositionL || upper != FPositionU;
    const bool changed = moved || min != FMin || max != FMax;
    FMin = min;
    FMax = max;
    FPositionL = lower;
    FPositionU = upper;
    if (changed) update();
    if (moved) emit OnChange();
}

void TTrackBar2::SetMin(int value) {
    // Min 0, Max 10, thumbs at 2 and 8, SetMin(12): Max becomes 12, both thumbs move to 12, and
    // OnChange fires.
    const int max = std::max(FMax, value);
    const int lower = std::clamp(FPositionL, value, max);
    Apply(value, max, lower, std::clamp(FPositionU, lower, max));
}

void TTrackBar2::SetMax(int value) {
    const int min = std::min(FMin, value);
    const int upper = std::clamp(FPositionU, min, value);
    Apply(min, value, std::clamp(FPositionL, min, upper), upper);
}

void TTrackBar2::SetPositionL(int value) {
    Apply(FMin, FMax, std::clamp(value, FMin, FPositionU), FPositionU);
}

void TTrackBar2::SetPositionU(int value) {
    Apply(FMin, FMax, FPositionL, std::clamp(value, FPositionL, FMax));
}

void TTrackBar2::SetPositions(int lower, int upper) {
    // Range 0..100, thumbs at 10 and 20: SetPositions(50, 60) gives 50 and 60, whereas
    // SetPositionL(50) alone would stop at 20.
    const int l = std::clamp(lower, FMin, FMax);
    Apply(FMin, FMax, l, std::clamp(upper, l, FMax));
}

QSize TTrackBar2::sizeHint() const {
    return {160, 24};
}

int TTrackBar2::XOf(int value) const {
    const int span = std::max(1, width() - 2 * kMargin);
    // Equal ends put every value at the left end and avoid a division by zero; the 64-bit product
    // keeps wide ranges from overflowing.
    if (FMax == FMin) return kMargin;
    // Width 172 gives span 160; with Min 0 and Max 100, value 25 lies at 6 + 25 * 160 / 100 = 46.
    return kMargin + int(int64_t(value - FMin) * span / (FMax - FMin));
}

int TTrackBar2::ValueAt(int x) const {
    const int span = std::max(1, width() - 2 * kMargin);
    // The inverse of XOf, rounded and clamped, so a drag past either end stops at Min or Max: x 46
    // gives 40 * 100 / 160 = 25.
    const double v = FMin + double(x - kMargin) * (FMax - FMin) / span;
    return std::clamp(int(std::lround(v)), FMin, FMax);
}

void TTrackBar2::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const int cy = height() / 2;
    const int left = kMargin, right = width() - kMargin;

    // The groove spans the margins; the highlighted part between the thumbs is drawn over it, then
    // the thumbs on top.
    p.setPen(pal.color(QPalette::Mid));
    p.setBrush(pal.color(QPalette::Base));
    p.drawRoundedRect(QRectF(left, cy - 2, right - left, 4), 2, 2);

    const int xl = XOf(FPositionL), xu = XOf(FPositionU);
    p.setPen(Qt::NoPen);
    p.setBrush(isEnabled() ? pal.color(QPalette::Highlight) : pal.color(QPalette::Mid));
    p.drawRect(QRectF(xl, cy - 2, xu - xl, 4));

    p.setPen(pal.color(QPalette::Dark));
    p.setBrush(pal.color(QPalette::Button));
    for (int x : {xl, xu}) {
        const QPointF thumb[] = {{x - kThumbWidth / 2.0, cy - 8.0},
                                 {x + kThumbWidth / 2.0, cy - 8.0},
                                 {x + kThumbWidth / 2.0, cy + 4.0},
                                 {double(x), cy + 9.0},
                                 {x - kThumbWidth / 2.0, cy + 4.0}};
        p.drawPolygon(thumb, 5);
    }
}

void TTrackBar2::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const int x = int(event->position().x());
    // dl and du are the click's distances to each thumb, and the nearer thumb is dragged. On a
    // tie, as with stacked thumbs, the upper is picked only for a click right of it.
    const int dl = std::abs(x - XOf(FPositionL)), du = std::abs(x - XOf(FPositionU));
    // Stacked thumbs: the side of the click decides which one follows.
    if (dl == du)
        FDragThumb = x > XOf(FPositionU) ? 1 : 0;
    else
        FDragThumb = dl < du ? 0 : 1;
    // The chosen thumb jumps to the click at once.
    mouseMoveEvent(event);
}

void TTrackBar2::mouseMoveEvent(QMouseEvent* event) {
    if (FDragThumb < 0) return;
    const int v = ValueAt(int(event->position().x()));
    if (FDragThumb == 0)
        SetPositionL(v);
    else
        SetPositionU(v);
}

void TTrackBar2::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) FDragThumb = -1;
    QWidget::mouseReleaseEvent(event);
}

// ---- TColorBox ----

namespace {
struct TNamedColor {
    const char* name;
    QRgb rgb;
};

constexpr TNamedColor kColors[] = {
    {"Black", qRgb(0, 0, 0)},
    {"Maroon", qRgb(128, 0, 0)},
    {"Green", qRgb(0, 128, 0)},
    {"Olive", qRgb(128, 128, 0)},
    {"Navy", qRgb(0, 0, 128)},
    {"Purple", qRgb(128, 0, 128)},
    {"Teal", qRgb(0, 128, 128)},
    {"Gray", qRgb(128, 128, 128)},
    {"Silver", qRgb(192, 192, 192)},
    {"Red", qRgb(255, 0, 0)},
    {"Lime", qRgb(0, 255, 0)},
    {"Yellow", qRgb(255, 255, 0)},
    {"Blue", qRgb(0, 0, 255)},
    {"Fuchsia", qRgb(255, 0, 255)},
    {"Aqua", qRgb(0, 255, 255)},
    {"White", qRgb(255, 255, 255)},
    {"Money Green", qRgb(192, 220, 192)},
    {"Sky Blue", qRgb(166, 202, 240)},
    {"Cream", qRgb(255, 251, 240)},
    {"Medium Gray", qRgb(160, 160, 164)},
};

QIcon Swatch(const QColor& color) {
    QPixmap pm(16, 12);
    pm.fill(color);
    QPainter p(&pm);
    p.setPen(Qt::darkGray);
    p.drawRect(0, 0, pm.width() - 1, pm.height() - 1);
    return QIcon(pm);
}
}  // namespace

TColorBox::TColorBox(QWidget* parent) : QComboBox(parent) {
    setMaxVisibleItems(16);
    // Each entry's colour is its item data, which Selected and SetSelected read.
    for (const auto& c : kColors)
        addItem(Swatch(QColor(c.rgb)), c.name, QColor(c.rgb));
}

QColor TColorBox::Selected() const {
    const QVariant v = currentData();
    return v.isValid() ? v.value<QColor>() : QColor(Qt::black);
}

void TColorBox::SetSelected(const QColor& color) {
    // QColor::rgb() drops the alpha, so a translucent colour matches its opaque entry.
    const QColor opaque = QColor(color.rgb());
    for (int i = 0; i < count(); ++i) {
        if (itemData(i).value<QColor>() == opaque) {
            setCurrentIndex(i);
            return;
        }
    }
    // An unknown colour is added under its #rrggbb name; selecting it again finds this entry.
    addItem(Swatch(opaque), opaque.name(), opaque);
    setCurrentIndex(count() - 1);
}

// ---- TNumberBox ----

TNumberBox::TNumberBox(QWidget* parent) : QDoubleSpinBox(parent) {
    // Text still invalid when editing ends gives the nearest valid value, not the previous one.
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

double TNumberBox::Number(const QString& text, bool* ok) const {
    QString number = text;
    if (!prefix().isEmpty() && number.startsWith(prefix())) number.remove(0, prefix().size());
    if (!suffix().isEmpty() && number.endsWith(suffix())) number.chop(suffix().size());
    // Parsed in the box's locale, so its decimal and group separators apply; a text that gives
    // infinity or NaN is refused.
    const double v = locale().toDouble(number.trimmed(), ok);
    if (*ok && !std::isfinite(v)) *ok = false;
    return v;
}

QValidator::State TNumberBox::validate(QString& input, int& pos) const {
    const QValidator::State state = QDoubleSpinBox::validate(input, pos);
    // Base validation answers first; only its Invalid is reconsidered. In 0..100, "150" is kept as
    // Intermediate, while "abc" stays Invalid and the key is refused.
    if (state != QValidator::Invalid) return state;
    // A number, only out of range: kept while typing, brought into the range at the end.
    bool ok = false;
    Number(input, &ok);
    return ok ? QValidator::Intermediate : QValidator::Invalid;
}

void TNumberBox::fixup(QString& input) const {
    // Out of the range: the nearest end.
    bool ok = false;
    const double v = Number(input, &ok);
    // fixup gets the whole shown text, so prefix and suffix are put back around the clamped value:
    // -3 in 0..100 gives the minimum's text.
    if (ok)
        input = prefix() + textFromValue(std::clamp(v, minimum(), maximum())) + suffix();
    else
        QDoubleSpinBox::fixup(input);
}

// ---- TArrowButton ----

TArrowButton::TArrowButton(Qt::ArrowType direction, QWidget* parent) : QToolButton(parent) {
    setArrowType(direction);
    setAutoRepeat(true);
    setAutoRepeatDelay(300);
    setAutoRepeatInterval(100);
    setFixedSize(18, 12);
}

// ---- TFixedHeightDelegate ----

QSize TFixedHeightDelegate::sizeHint(const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    s.setHeight(FHeight);
    return s;
}

void TFixedHeightDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    if (!OnDrawItem) return QStyledItemDelegate::paint(painter, option, index);
    // save and restore keep pen, brush and font changes made by the owner from reaching the next
    // row.
    painter->save();
    OnDrawItem(*painter, index.row(), option.rect, option.state);
    painter->restore();
}

// ---- message boxes ----

TMessageBoxFunc ModalMessageBox(QWidget* parent) {
    // parent is captured by value; each call builds and runs its own box and returns one of the mr
    // values as int.
    return [parent](const std::string& text, const std::string& caption, TMsgButtons buttons,
                    TMsgIcon icon) {
        QMessageBox box(parent);
        box.setWindowTitle(QString::fromStdString(caption));
        box.setText(QString::fromStdString(text));
        switch (icon) {
        case TMsgIcon::None:
            box.setIcon(QMessageBox::NoIcon);
            break;
        case TMsgIcon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case TMsgIcon::Question:
            box.setIcon(QMessageBox::Question);
            break;
        case TMsgIcon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case TMsgIcon::Error:
            box.setIcon(QMessageBox::Critical);
            break;
        }
        if (buttons == TMsgButtons::YesNo) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            // Anything but Yes, closing the box included, counts as No.
            return box.exec() == QMessageBox::Yes ? int(mrYes) : int(mrNo);
        }
        if (buttons == TMsgButtons::OpenFolderPlay) {
            QPushButton* open = box.addButton("Open folder", QMessageBox::ActionRole);
            open->setObjectName("btnOpenFolder");
            QPushButton* play = box.addButton("Play", QMessageBox::ActionRole);
            play->setObjectName("btnPlay");
            QPushButton* close = box.addButton("Close", QMessageBox::RejectRole);
            close->setObjectName("btnClose");
            // Close is both default and escape button, so Enter and Escape return mrOk.
            box.setDefaultButton(close);
            box.setEscapeButton(close);
            box.exec();
            if (box.clickedButton() == open) return int(mrOpenFolder);
            if (box.clickedButton() == play) return int(mrPlay);
            return int(mrOk);
        }
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
        return int(mrOk);
    };
}

void CloseCompletionLists(QFileDialog& dialog) {
    // Every completer among the dialog's children has its popup hidden; one without a popup is
    // skipped.
    for (QCompleter* completer : dialog.findChildren<QCompleter*>())
        if (QAbstractItemView* list = completer->popup()) list->hide();
}

TFileDialogFunc ModalFileDialog() {
    return [](QFileDialog& kept) -> std::string {
        // Each opening is a new dialog set up as the kept one: a dialog shown before keeps
        // the file selected in its list, its typed name and its completion list, and a name
        // typed in it again is taken with the file chosen last ("\"old\" \"new\"", which
        // a dialog for one file refuses). The kept dialog holds the settings: filters, mode,
        // the folder of the file chosen last and the look the user gave the dialog.
        QFileDialog dialog(kept.parentWidget(), kept.windowTitle());
        dialog.setObjectName(kept.objectName());
        dialog.setOptions(kept.options());
        dialog.setAcceptMode(kept.acceptMode());
        dialog.setFileMode(kept.fileMode());
        dialog.setNameFilters(kept.nameFilters());
        dialog.selectNameFilter(kept.selectedNameFilter());
        dialog.setDefaultSuffix(kept.defaultSuffix());
        dialog.restoreState(kept.saveState());
        // The folder is set after restoreState, whose saved state holds a folder too, so the kept
        // dialog's folder decides.
        dialog.setDirectory(kept.directory());
        const int result = dialog.exec();
        // The name's completion list is a window of its own; Enter on a completed name closes
        // the dialog and would leave it on the screen.
        CloseCompletionLists(dialog);
        // State and filter go back to the kept dialog even on Cancel, so the user's view and
        // filter carry over.
        kept.restoreState(dialog.saveState());
        kept.selectNameFilter(dialog.selectedNameFilter());
        // Cancel or an empty selection gives an empty string and leaves the kept folder as it was.
        if (result != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
        const QString chosen = dialog.selectedFiles().first();
        // Only the first chosen file is returned, and its folder is where the next opening starts.
        kept.setDirectory(QFileInfo(chosen).absolutePath());
        return chosen.toStdString();
    };
}

TShowModalFunc ModalShow() {
    return [](QDialog& dialog) { return dialog.exec(); };
}
