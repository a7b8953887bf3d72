// Small widgets in place of the component packs the windows were designed with: a two-thumb
// track bar, a colour list, an auto-repeat arrow button and an owner-drawn list row. Main
// thread only, like every widget.
#pragma once

#include <QColor>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QObject>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QWidget>

#include "app/MessageBox.h"

class QFileDialog;

#include <functional>

// Message boxes shown modally over `parent` (QMessageBox).
TMessageBoxFunc ModalMessageBox(QWidget* parent);
// File dialogs run modally: each opening execs a new dialog set up as the given one (filters,
// mode, options, state), in the folder of the file chosen last, with no name typed and nothing
// selected; no completion list outlives it.
TFileDialogFunc ModalFileDialog();
// Hides the completion lists of a file dialog's name box.
void CloseCompletionLists(QFileDialog& dialog);
// Windows shown with QDialog::exec.
TShowModalFunc ModalShow();

// Track bar with a lower and an upper thumb over Min..Max. The thumbs never leave the range
// and never pass each other: a value beyond the other thumb stops at it. OnChange is emitted
// when a thumb's position changes, by code or by the mouse.
class TTrackBar2 : public QWidget {
    Q_OBJECT
public:
    explicit TTrackBar2(QWidget* parent = nullptr);

    int Min() const { return FMin; }
    int Max() const { return FMax; }
    int PositionL() const { return FPositionL; }
    int PositionU() const { return FPositionU; }

    // A minimum above the maximum raises the maximum, and the other way round.
    void SetMin(int value);
    void SetMax(int value);
    // Clamped to Min..PositionU.
    void SetPositionL(int value);
    // Clamped to PositionL..Max.
    void SetPositionU(int value);
    // Both thumbs at once, so a new period beyond the old upper thumb is not cut by it:
    // lower is clamped to the range, upper to lower..Max.
    void SetPositions(int lower, int upper);

    QSize sizeHint() const override;

signals:
    void OnChange();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void Apply(int min, int max, int lower, int upper);
    int ValueAt(int x) const;
    int XOf(int value) const;

    int FMin = 0;
    int FMax = 10;
    int FPositionL = 0;
    int FPositionU = 10;
    int FDragThumb = -1;  // 0 lower, 1 upper, -1 none
};

// Colour list: the 16 standard colours (black, maroon, green, olive, navy, purple, teal, grey,
// silver, red, lime, yellow, blue, fuchsia, aqua, white), then a few more.
class TColorBox : public QComboBox {
    Q_OBJECT
public:
    explicit TColorBox(QWidget* parent = nullptr);

    // The colour of the selected entry (black when nothing is selected).
    QColor Selected() const;
    // Selects the entry of that colour; a colour not in the list gets an entry of its own.
    void SetSelected(const QColor& color);
};

// A number box that takes a number typed beyond its range and makes it the nearest end on
// Enter or when it is left (a plain spin box refuses the key that would leave the range).
class TNumberBox : public QDoubleSpinBox {
    Q_OBJECT
public:
    explicit TNumberBox(QWidget* parent = nullptr);

protected:
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

private:
    // The number in `text` (prefix and suffix taken off), whatever the range.
    double Number(const QString& text, bool* ok) const;
};

// Small arrow button that repeats its click every 100 ms while held.
class TArrowButton : public QToolButton {
    Q_OBJECT
public:
    TArrowButton(Qt::ArrowType direction, QWidget* parent = nullptr);
};

// List rows of a fixed height (the watermark list's rows are 24 pixels high). With
// OnDrawItem set, the owner draws each row: row index, its rectangle and its state.
class TFixedHeightDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    TFixedHeightDelegate(int height, QObject* parent)
        : QStyledItemDelegate(parent), FHeight(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    std::function<void(QPainter& painter, int index, const QRect& rect, QStyle::State state)>
        OnDrawItem;

private:
    int FHeight;
};
