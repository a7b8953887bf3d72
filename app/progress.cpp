/*
 * Shows the progress of a conversion run and drives the encoder it is given. Showing the dialog
 * starts the run, its buttons pause, resume and stop it, and each progress report updates the bar,
 * the caption and the time line. The running clock leaves paused spans out, so the speed and the
 * estimates count only working time. TaskEnded keeps the task's terminate record until EndRun
 * turns it, together with the stop flag, into an outcome. For a queue, ShowQueueFile sets each
 * file's weight, StartQueuedTask starts each further file on the same clock, and EndQueue puts
 * back the window of a single file.
 */
#include "app/progress.h"

#include "batch/Batch.h"
#include "src/core/RunLog.h"
#include "src/core/FFLog.h"
#include "src/encoder/FFEncode.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

TfrmProgress* frmProgress = nullptr;

namespace {
constexpr const char* kCaption = "Progress";
}  // namespace

// Splits the seconds into hours, minutes and seconds: 3725 gives "1:02:05". Hours are not wrapped,
// so 90000 gives "25:00:00".
std::string ClockText(int64_t seconds) {
    seconds = std::max<int64_t>(0, seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                  int(seconds / 60 % 60), int(seconds % 60));
    return text;
}

std::string ProgressTimeText(int64_t running_ms, int64_t current_us, int64_t total_us) {
    std::string text = ClockText(running_ms / 1000);
    if (running_ms <= 0 || current_us <= 0) return text;
    if (total_us > 0) {
        // The whole time is scaled from the part done: 12000 ms for 30 s of a 100 s input gives
        // 40000 ms, shown as "0:00:40". Long double keeps running_ms × total_us from overflowing
        // 64 bits, and the added half rounds to the nearest second.
        const long double whole_ms = (long double)running_ms * total_us / current_us;
        text += " of about " + ClockText(int64_t(whole_ms / 1000 + 0.5L));
    }
    char speed[32];
    // Media time over working time: 30 s converted in 12000 ms gives 30000000 / 1000 / 12000 =
    // 2.5, shown as "2.5".
    std::snprintf(speed, sizeof speed, "%.1f", double(current_us) / 1000.0 / double(running_ms));
    return text + " \u00b7 " + speed + "\u00d7 real time";
}

std::string QueueTimeText(int64_t running_ms, double fraction) {
    std::string text = ClockText(running_ms / 1000);
    const int64_t left = BatchTimeLeftMs(fraction, running_ms);
    // A negative value from BatchTimeLeftMs leaves this part out. Adding 500 rounds to the nearest
    // second, so 1499 ms shows one second and 1500 ms shows two.
    if (left >= 0) text += " \u00b7 about " + ClockText((left + 500) / 1000) + " left";
    return text;
}

std::string QueueFileText(int index, int count, const std::string& name, int percent) {
    std::string text =
        "File " + std::to_string(index) + " of " + std::to_string(count) + ": " + name;
    if (percent >= 0) text += " \u00b7 this file " + std::to_string(percent) + "%";
    return text;
}

int ProgressPercent(int64_t current_us, int64_t total_us) {
    if (total_us <= 0) return -1;
    // 128 bits: a damaged file's time may be near the 64-bit limit.
    const __int128 percent = __int128(current_us) * 100 / total_us;
    // Negative positions give 0 and positions past the end give 100, so a report beyond the stated
    // length never overfills the bar.
    return int(std::clamp<__int128>(percent, 0, 100));
}

// The hints give a title bar that has only the system menu and the close button.
TfrmProgress::TfrmProgress(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName("frmProgress");
    setWindowTitle(kCaption);
    setFixedSize(463, 93);
    InstallRunLog();

    lblFile = new QLabel;
    lblFile->setObjectName("lblFile");
    // File names are shown as they are and are never read as rich text.
    lblFile->setTextFormat(Qt::PlainText);
    lblFile->hide();
    progbarFile = new QProgressBar;
    progbarFile->setObjectName("progbarFile");
    progbarFile->setRange(0, 100);
    progbarFile->setValue(0);
    lblTime = new QLabel(QString::fromStdString(ClockText(0)));
    lblTime->setObjectName("lblTime");
    btnPause = new QPushButton("Pause");
    btnPause->setObjectName("btnPause");
    btnStop = new QPushButton("Stop");
    btnStop->setObjectName("btnStop");

    auto* row = new QHBoxLayout;
    row->addWidget(lblTime, 1);
    row->addWidget(btnPause);
    row->addWidget(btnStop);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(lblFile);
    layout->addWidget(progbarFile);
    layout->addStretch();
    layout->addLayout(row);

    connect(btnPause, &QPushButton::clicked, this, &TfrmProgress::btnPauseClick);
    connect(btnStop, &QPushButton::clicked, this, &TfrmProgress::btnStopClick);
}

TfrmProgress::~TfrmProgress() {
    // The global is cleared only by the form it points at, so destroying another instance leaves
    // it alone.
    if (frmProgress == this) frmProgress = nullptr;
}

void TfrmProgress::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only a show asked for by code starts a run; a show from the window system, such as restoring
    // a minimized window, does not.
    if (!event->spontaneous()) FormShow();
}

void TfrmProgress::FormShow() {
    // Shown again during its run (it was closed by its title bar): the run goes on as it is.
    if (Encoder && Encoder->Working()) return;
    // The bar and the pause caption stay as the last run left them until this run reports.
    FClock.start();
    FPausedMs = 0;
    FPausedSince = -1;
    FStopPressed = false;
    ResetTaskState();
    lblTime->setText(QString::fromStdString(ClockText(0)));
    if (!Encoder) return;
    StartEncoder();
}

void TfrmProgress::ResetTaskState() {
    FHaveTaskEnd = false;
    FTaskFinished = false;
    FTaskFailed = false;
    FTaskMessage.clear();
    FTaskWarning.clear();
    FTaskPartialFile.clear();
}

void TfrmProgress::StartEncoder() {
    BeginRunLog();
    try {
        Encoder->Start(1);
    } catch (const std::exception& e) {
        // The encoder refused (it is still busy with an earlier run): nothing was started, so
        // no end will come to close the window.
        EndRunLog();
        FFLogger().Log(nullptr, llError, std::string("Cannot start the conversion: ") + e.what());
        hide();
    }
}

int64_t TfrmProgress::RunningMs() const {
    if (!FClock.isValid()) return 0;
    const int64_t now = FClock.elapsed();
    // An ongoing pause counts up to now. At clock 10000 ms, with 2000 ms of earlier pauses and a
    // pause since 9000 ms, paused is 3000 and the result is 7000.
    const int64_t paused = FPausedMs + (FPausedSince >= 0 ? now - FPausedSince : 0);
    return std::max<int64_t>(0, now - paused);
}

void TfrmProgress::btnPauseClick() {
    if (!Encoder) return;
    if (Encoder->Paused()) {
        Encoder->Resume();
        btnPause->setText("Pause");
        if (FPausedSince >= 0 && FClock.isValid()) FPausedMs += FClock.elapsed() - FPausedSince;
        FPausedSince = -1;
    } else if (Encoder->Working()) {
        Encoder->Pause();
        btnPause->setText("Resume");
        if (FPausedSince < 0 && FClock.isValid()) FPausedSince = FClock.elapsed();
    }
}

void TfrmProgress::btnStopClick() {
    if (!Encoder) return;
    // With the encoder idle, only a queue has anything left to stop; otherwise the click does
    // nothing.
    if (!Encoder->Working()) {
        // Between two files of a queue: the next one does not start.
        if (InQueue()) {
            FStopPressed = true;
            close();
        }
        return;
    }
    FStopPressed = true;
    FStopping = true;
    try {
        Encoder->Stop(true);
    } catch (...) {
        FStopping = false;
        throw;
    }
    FStopping = false;
    close();
    // The calls are moved out and the member is cleared before any of them runs, so the member is
    // empty and ready for the next stop whatever a call does.
    auto calls = std::move(FAfterStop);
    FAfterStop.clear();
    for (auto& call : calls)
        call();
}

void TfrmProgress::AfterStop(std::function<void()> call) {
    if (FStopping)
        FAfterStop.push_back(std::move(call));
    else
        call();
}

void TfrmProgress::ShowPercent(int percent) {
    if (percent < 0) {
        // A range of 0..0 shows the bar as busy, and the caption loses its percentage.
        progbarFile->setRange(0, 0);
        setWindowTitle(kCaption);
        return;
    }
    progbarFile->setRange(0, 100);
    progbarFile->setValue(percent);
    setWindowTitle(QString("%1% - %2").arg(percent).arg(kCaption));
}

void TfrmProgress::ShowProgress(const TProgressInfo& info) {
    if (InQueue()) return ShowQueueProgress(info);
    ShowPercent(ProgressPercent(info.CurrentDuration, info.TotalDuration));
    lblTime->setText(QString::fromStdString(
        ProgressTimeText(RunningMs(), info.CurrentDuration, info.TotalDuration)));
}

void TfrmProgress::TaskEnded(const TTerminateInfo& info) {
    FHaveTaskEnd = true;
    FTaskFinished = info.Finished;
    FTaskFailed = info.Exception;
    FTaskMessage = info.ExceptionMsg;
    FTaskWarning = info.WarningMsg;
    FTaskPartialFile = info.PartialFile;
}

TRunOutcome TfrmProgress::EndRun() {
    TRunOutcome outcome;
    outcome.LibraryLines = EndRunLog();
    outcome.PartialFile = FTaskPartialFile;
    // A run with no terminate record counts as finished, and so does a finished task without an
    // error. Otherwise a stop press, or a task that ended without an error, makes a stop. Only an
    // error with no stop press is a failure.
    if (!FHaveTaskEnd || (FTaskFinished && !FTaskFailed)) {
        outcome.Kind = TRunOutcome::Finished;
        outcome.Message = FTaskWarning;
    } else if (FStopPressed || !FTaskFailed) {
        outcome.Kind = TRunOutcome::Stopped;
    } else {
        outcome.Kind = TRunOutcome::Failed;
        outcome.Message = FTaskMessage;
    }
    return outcome;
}

// ---- a queue of files ----

void TfrmProgress::ShowQueueFile(int index, int count, const std::string& name, double before,
                                 double weight, double total) {
    const bool was_queue = InQueue();
    FQueue = {index, count, name, before, weight, total};
    if (!was_queue) {
        lblFile->show();
        setFixedSize(463, 118);
    }
    lblFile->setText(QString::fromStdString(QueueFileText(index, count, name, -1)));
    // The bar starts at the share of the files already done: before 2 of total 5 gives 40%.
    const double fraction = total > 0 ? before / total : 0;
    ShowPercent(int(fraction * 100));
    lblTime->setText(QString::fromStdString(QueueTimeText(RunningMs(), fraction)));
}

void TfrmProgress::ShowQueueProgress(const TProgressInfo& info) {
    const int file_percent = ProgressPercent(info.CurrentDuration, info.TotalDuration);
    const double file =
        file_percent < 0
            ? 0.0
            : std::clamp(double(info.CurrentDuration) / double(info.TotalDuration), 0.0, 1.0);
    // This file's part counts by its weight: before 2, weight 1, total 5 and half the file done
    // give (2 + 0.5) / 5 = 50%. A file of unknown length counts as none done.
    const double fraction =
        FQueue.Total > 0
            ? std::clamp((FQueue.Before + FQueue.Weight * file) / FQueue.Total, 0.0, 1.0)
            : 0.0;
    ShowPercent(int(fraction * 100));
    progbarFile->setFormat("%p% of all files");
    lblFile->setText(QString::fromStdString(
        QueueFileText(FQueue.Index, FQueue.Count, FQueue.Name, file_percent)));
    lblTime->setText(QString::fromStdString(QueueTimeText(RunningMs(), fraction)));
}

void TfrmProgress::StartQueuedTask() {
    if (!Encoder) return;
    // The clock and the paused time carry over from file to file; only the task's end record is
    // cleared.
    ResetTaskState();
    StartEncoder();
    // Paused by the user while the last file ended: the next one waits too.
    if (FPausedSince >= 0 && Encoder->Working()) Encoder->Pause();
}

void TfrmProgress::EndQueue() {
    if (!InQueue()) return;
    FQueue = {};
    lblFile->hide();
    progbarFile->setFormat("%p%");
    setFixedSize(463, 93);
}
