/*
 * Keeps the queue's entries in FFiles and mirrors each one as a top-level row of lstQueue at the
 * same index, so every change edits both in the same order. ShowRow rebuilds one row's texts,
 * tips, colour and font from its entry. UpdateButtons enables the buttons from FBusy and the
 * selection. FSetting counts changes the code makes to the tree; while it is above zero, a change
 * of the current row is not emitted as CurrentChanged.
 */
#include "app/QueueList.h"

#include "platform/OSServices.h"

#include <QBrush>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// Column indexes of lstQueue; colCount is the number of columns and bounds the per-column loops.
enum TColumn { colFile, colDuration, colSize, colStatus, colCount };

QPushButton* SmallButton(const char* name, const char* text, const char* tip) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setToolTip(tip);
    return b;
}

}  // namespace

std::string QueueDurationText(int64_t duration_us) {
    if (duration_us <= 0) return {};
    // Rounded to the nearest second: 59,600,000 µs gives 60 s and "1:00", and 3,599,499,999 µs
    // gives 3599 s and "59:59".
    const int64_t s = (duration_us + 500000) / 1000000;
    char text[32];
    // Under an hour it shows minutes and seconds; from 3600 s on it shows hours with no upper
    // limit, e.g. 3661 s gives "1:01:01".
    if (s < 3600)
        std::snprintf(text, sizeof text, "%d:%02d", int(s / 60), int(s % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(s / 3600),
                      int(s / 60 % 60), int(s % 60));
    return text;
}

std::string QueueStatusText(const TBatchFile& file) {
    // The fraction is truncated, not rounded: 0.375 gives "37%" and 0.999 gives "99%".
    if (file.Status == TBatchStatus::Running) return std::to_string(int(file.Fraction * 100)) + "%";
    // Its probe failed when it was added: its run will fail with that reason.
    if (file.Status == TBatchStatus::Waiting && !file.Reason.empty()) return "Unreadable";
    return BatchStatusText(file.Status);
}

TQueueList::TQueueList(QWidget* parent) : QGroupBox("Videos", parent) {
    setObjectName("grpQueue");
    lstQueue = new QTreeWidget;
    lstQueue->setObjectName("lstQueue");
    lstQueue->setColumnCount(colCount);
    lstQueue->setHeaderLabels({"File", "Length", "Size", "Status"});
    lstQueue->setRootIsDecorated(false);
    lstQueue->setUniformRowHeights(true);
    lstQueue->setSelectionMode(QAbstractItemView::SingleSelection);
    lstQueue->setTextElideMode(Qt::ElideRight);
    // Its frame shows the focus, as the watermark list's does (the rows look the same either
    // way).
    lstQueue->setStyleSheet(
        "QTreeWidget { border: 1px solid palette(mid); padding: 1px; }"
        "QTreeWidget:focus { border: 2px solid palette(highlight); padding: 0; }");
    lstQueue->setToolTip("Every video here gets the watermarks; select one to see it");
    QHeaderView* header = lstQueue->header();
    // Only the file column stretches; the other three keep fixed widths, so long names are elided
    // instead of pushing those columns out.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(colFile, QHeaderView::Stretch);
    for (int c : {colDuration, colSize, colStatus})
        header->setSectionResizeMode(c, QHeaderView::Fixed);
    header->resizeSection(colDuration, 46);
    // Room for a full HD size.
    header->resizeSection(
        colSize, lstQueue->fontMetrics().horizontalAdvance(QString("1920\u00d71080")) + 14);
    header->resizeSection(colStatus, 76);

    btnQueueFolder =
        SmallButton("btnQueueFolder", "Add Folder", "Adds the video files of a folder to the list");
    btnQueueRemove =
        SmallButton("btnQueueRemove", "Remove", "Takes the selected video off the list");
    btnQueueUp = SmallButton("btnQueueUp", "Up", "Converts the selected video earlier");
    btnQueueDown = SmallButton("btnQueueDown", "Down", "Converts the selected video later");
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(4);
    for (QPushButton* b : {btnQueueFolder, btnQueueRemove, btnQueueUp, btnQueueDown})
        buttons->addWidget(b);
    buttons->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(4);
    layout->setContentsMargins(6, 4, 6, 6);
    layout->addWidget(lstQueue, 1);
    layout->addLayout(buttons);

    connect(lstQueue, &QTreeWidget::currentItemChanged, this, [this] {
        UpdateButtons();
        // The buttons follow every change of the current row, but only a change the user makes is
        // announced.
        if (FSetting == 0) emit CurrentChanged(Current());
    });
    UpdateButtons();
}

void TQueueList::ShowRow(int index) {
    // at throws for an index outside FFiles; a missing tree row is skipped.
    const TBatchFile& f = FFiles.at(size_t(index));
    QTreeWidgetItem* item = lstQueue->topLevelItem(index);
    if (!item) return;
    item->setText(colFile, QString::fromStdString(ExtractFileName(f.Input)));
    item->setText(colDuration, QString::fromStdString(QueueDurationText(f.DurationUs)));
    item->setText(colSize, f.Width > 0 && f.Height > 0
                               ? QString("%1\u00d7%2").arg(f.Width).arg(f.Height)
                               : QString());
    item->setText(colStatus, QString::fromStdString(QueueStatusText(f)));
    std::string tip = f.Input;
    if (!f.Reason.empty()) tip += "\n" + f.Reason;
    // The output is shown only for entries whose status BatchStatusEnded accepts.
    if (!f.Output.empty() && BatchStatusEnded(f.Status)) tip += "\n\u2192 " + f.Output;
    for (int c = 0; c < colCount; ++c)
        item->setToolTip(c, QString::fromStdString(tip));
    item->setTextAlignment(colDuration, Qt::AlignRight | Qt::AlignVCenter);
    // Failures stand out; the rest in the list's own colours.
    const bool bad = f.Status == TBatchStatus::Failed ||
                     (f.Status == TBatchStatus::Waiting && !f.Reason.empty());
    // Red marks a failed entry and a waiting one whose probe left a reason, matching
    // QueueStatusText's "Unreadable".
    item->setForeground(colStatus, bad ? QBrush(QColor(190, 30, 30))
                                       : lstQueue->palette().brush(QPalette::Text));
    // The file being converted stands out.
    QFont font = lstQueue->font();
    font.setBold(f.Status == TBatchStatus::Running);
    for (int c = 0; c < colCount; ++c)
        item->setFont(c, font);
}

void TQueueList::Set(int index, const TBatchFile& file) {
    FFiles.at(size_t(index)) = file;
    ShowRow(index);
}

int TQueueList::IndexOf(const std::string& input) const {
    for (size_t i = 0; i < FFiles.size(); ++i)
        if (FFiles[i].Input == input) return int(i);
    return -1;
}

void TQueueList::Append(const TBatchFile& file) {
    FFiles.push_back(file);
    // The new row is added under FSetting, so any current-row change the insertion causes is not
    // announced as the user's.
    ++FSetting;
    lstQueue->addTopLevelItem(new QTreeWidgetItem);
    --FSetting;
    // The row is filled only once FFiles and the tree have the same count, so Count() - 1 names it
    // in both.
    ShowRow(Count() - 1);
    UpdateButtons();
}

void TQueueList::Remove(int index) {
    if (index < 0 || index >= Count()) return;
    FFiles.erase(FFiles.begin() + index);
    ++FSetting;
    // Removing the current row can move the selection; FSetting keeps that from being announced,
    // and the buttons are updated below instead.
    delete lstQueue->takeTopLevelItem(index);
    --FSetting;
    UpdateButtons();
}

void TQueueList::Move(int from, int to) {
    // Out-of-range or equal indexes change nothing. The entry is erased and then inserted at `to`,
    // so `to` is its final index, just as for the tree row.
    if (from < 0 || to < 0 || from >= Count() || to >= Count() || from == to) return;
    const bool selected = Current() == from;
    TBatchFile f = FFiles[size_t(from)];
    FFiles.erase(FFiles.begin() + from);
    FFiles.insert(FFiles.begin() + to, f);
    ++FSetting;
    QTreeWidgetItem* item = lstQueue->takeTopLevelItem(from);
    lstQueue->insertTopLevelItem(to, item);
    // Taking the row out loses the selection, so it is restored silently on the moved row when
    // that row was selected.
    if (selected) lstQueue->setCurrentItem(item);
    --FSetting;
    UpdateButtons();
}

int TQueueList::Current() const {
    QTreeWidgetItem* item = lstQueue->currentItem();
    return item ? lstQueue->indexOfTopLevelItem(item) : -1;
}

void TQueueList::SetCurrent(int index) {
    ++FSetting;
    lstQueue->setCurrentItem(index >= 0 ? lstQueue->topLevelItem(index) : nullptr);
    --FSetting;
    UpdateButtons();
}

void TQueueList::SetBusy(bool busy) {
    FBusy = busy;
    UpdateButtons();
}

void TQueueList::UpdateButtons() {
    const bool busy = FBusy;
    const int current = Current();
    btnQueueFolder->setEnabled(!busy);
    // Remove needs a selection, Up needs a row above it and Down a row below it; all are off while
    // busy. With the last of 3 entries selected, only Down is off.
    btnQueueRemove->setEnabled(!busy && current >= 0);
    btnQueueUp->setEnabled(!busy && current > 0);
    btnQueueDown->setEnabled(!busy && current >= 0 && current + 1 < Count());
}
