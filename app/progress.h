// The progress window of a conversion: a bar, a line with the times and the speed, and the
// pause/resume and stop buttons. Created once at program start and shown modally for every
// run; showing it starts the encoder. It also keeps what the run's end needs to tell: the
// task's terminate record, whether output was written, the media libraries' error lines.
// Main thread only.
#pragma once

#include <QDialog>
#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class TFFEncoder;
struct TProgressInfo;
struct TTerminateInfo;

// How a run ended.
struct TRunOutcome {
    enum TKind { Finished, Failed, Stopped };
    TKind Kind = Finished;
    // Failed: the task's error text. Finished: what the output lacks when the run converted
    // less than its input (empty for a complete output).
    std::string Message;
    std::vector<std::string> LibraryLines;  // the media libraries' error lines of the run
    bool OutputWritten = false;             // a report showed frames or time written
    // Finished with a message, or Stopped: where the output was kept (its own name, or a
    // partial name beside an earlier file it did not replace); empty when nothing was kept.
    std::string PartialFile;
};

class TfrmProgress : public QDialog {
    Q_OBJECT
public:
    explicit TfrmProgress(QWidget* parent = nullptr);
    ~TfrmProgress() override;

    QProgressBar* progbarFile;  // percentage done, 0..100; busy while the length is unknown
    QLabel* lblTime;            // elapsed time, the estimated whole time and the speed
    QPushButton* btnPause;      // "Pause" / "Resume"
    QPushButton* btnStop;

    // The encoder the window starts, pauses and stops: the main window's. Not owned.
    TFFEncoder* Encoder = nullptr;
    // The run's output file, for the messages at its end (set before the window is shown).
    std::string OutputFileName;

    void FormShow();
    void btnPauseClick();
    void btnStopClick();

    // A progress report of the run: the bar, the caption's percentage and the time line.
    void ShowProgress(const TProgressInfo& info);
    // The terminate record of the run's task.
    void TaskEnded(const TTerminateInfo& info);
    // The run has ended: how it went. Stops collecting the libraries' lines.
    TRunOutcome EndRun();

    // True while "Stop" waits for the encoder to stop. Pending main-thread calls run during
    // that wait, and the run's final event must not free the tasks the wait is still on.
    bool Stopping() const { return FStopping; }
    // Runs `call` once "Stop" has finished waiting, or at once when it is not waiting.
    void AfterStop(std::function<void()> call);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Running time of the run in milliseconds (pauses left out).
    int64_t RunningMs() const;
    void ShowPercent(int percent);  // -1: busy

    QElapsedTimer FClock;
    int64_t FPausedMs = 0;
    int64_t FPausedSince = -1;  // clock time of the pause, -1 when running
    bool FStopping = false;
    bool FStopPressed = false;
    std::vector<std::function<void()>> FAfterStop;
    bool FHaveTaskEnd = false;
    bool FTaskFinished = false;
    bool FTaskFailed = false;
    std::string FTaskMessage;
    std::string FTaskWarning;
    std::string FTaskPartialFile;
    bool FOutputWritten = false;
};

// "H:MM:SS" of a number of seconds (negative counts as 0).
std::string ClockText(int64_t seconds);
// The time line under the bar: "0:00:12 of about 0:00:40 · 3.1× real time"; parts that cannot
// be known yet are left out. Times in milliseconds and microseconds as named.
std::string ProgressTimeText(int64_t running_ms, int64_t current_us, int64_t total_us);
// The bar's position of a report: current × 100 div total, within 0..100; -1 (busy) when the
// total is unknown (0 or less).
int ProgressPercent(int64_t current_us, int64_t total_us);

extern TfrmProgress* frmProgress;
