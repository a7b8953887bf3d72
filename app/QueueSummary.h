// The window that ends a queue's run: the counts ("5 files: 3 done, 1 failed, 1 stopped"),
// every file with its result and details (its output, or why it failed with the media
// libraries' lines below it, what an incomplete one lacks, where a stopped one's part is), and
// "Open folder". Shown modally by the main window; its result tells which button closed it.
// Main thread only.
#pragma once

#include "batch/Batch.h"

#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTextBrowser;

class TfrmQueueSummary : public QDialog {
    Q_OBJECT
public:
    // The result of "Open folder" (Close gives QDialog::Rejected).
    static constexpr int mrOpenFolder = 100;

    explicit TfrmQueueSummary(QWidget* parent = nullptr);

    QLabel* lblCounts;
    QTextBrowser* txtResults;  // file, result, details; a failure's library lines below it
    QLabel* lblFolder;         // where the outputs are
    QPushButton* btnOpenFolder;
    QPushButton* btnClose;

    // Fills the window for the files of a run.
    void ShowFiles(const std::vector<TBatchFile>& files);
    // The summary as text (what velloran-convert prints for a batch).
    const std::string& Text() const { return FText; }

private:
    std::string FText;
};
