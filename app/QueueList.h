// The main window's queue of videos: the files one watermark set goes on, with their duration,
// frame size and status, and the buttons that add a folder, remove an entry and move it. The
// widget holds the entries and shows them; what the buttons and a selection do is the main
// window's (winmain_queue.cpp). Main thread only.
#pragma once

#include "batch/Batch.h"

#include <QGroupBox>

#include <string>
#include <vector>

class QPushButton;
class QTreeWidget;

class TQueueList : public QGroupBox {
    Q_OBJECT
public:
    explicit TQueueList(QWidget* parent = nullptr);

    QTreeWidget* lstQueue;  // columns: file, duration, size, status
    QPushButton* btnQueueFolder;
    QPushButton* btnQueueRemove;
    QPushButton* btnQueueUp;
    QPushButton* btnQueueDown;

    int Count() const { return int(FFiles.size()); }
    const std::vector<TBatchFile>& Files() const { return FFiles; }
    const TBatchFile& At(int index) const { return FFiles.at(size_t(index)); }
    // Changes an entry; its row follows.
    void Set(int index, const TBatchFile& file);
    // The entry of `input`, or -1.
    int IndexOf(const std::string& input) const;
    void Append(const TBatchFile& file);
    void Remove(int index);
    void Move(int from, int to);

    // The selected entry (-1 for none); setting it does not announce CurrentChanged.
    int Current() const;
    void SetCurrent(int index);
    // While the queue converts, its buttons are off.
    void SetBusy(bool busy);
    bool Busy() const { return FBusy; }

signals:
    // The user selected another entry.
    void CurrentChanged(int index);

private:
    void ShowRow(int index);
    // The buttons as the entries and the selection allow.
    void UpdateButtons();

    std::vector<TBatchFile> FFiles;
    int FSetting = 0;  // > 0 while code changes the selection
    bool FBusy = false;
};

// "0:04", "59:59", "1:00:00"; "" for an unknown duration.
std::string QueueDurationText(int64_t duration_us);
// "37%" for a running entry, "Unreadable" for a waiting one whose probe failed, else the
// status's name.
std::string QueueStatusText(const TBatchFile& file);
