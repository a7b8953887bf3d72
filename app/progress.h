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
    // Finished with a message, or Stopped: where the output was kept (its own name, or a
    // partial name beside an earlier file it did not replace); empty when nothing was kept.
    std::string PartialFile;
};

class TfrmProgress : public QDialog {
    Q_OBJECT
public:
    explicit TfrmProgress(QWidget* parent = nullptr);
    ~TfrmProgress() override;

    QLabel* lblFile;            // a queue's file: "File 2 of 5: clip.mp4 · 37%"; hidden for one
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

    // ---- a queue of files (the main window's queue) ----
    // The file the queue converts now: its place, its name, and its weight in the queue
    // (`before` for the files whose turn is over, `weight` for this one, `total` for all). The
    // bar then shows the whole queue and the line under it the time left.
    void ShowQueueFile(int index, int count, const std::string& name, double before, double weight,
                       double total);
    // Starts the encoder on the queue's next file (set up by the main window), keeping the
    // run's clock; a queue paused by the user stays paused.
    void StartQueuedTask();
    // The queue has ended: the window is one file's again.
    void EndQueue();
    bool InQueue() const { return FQueue.Count > 0; }
    // "Stop" was pressed in this run (also between two files of a queue).
    bool StopPressed() const { return FStopPressed; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Running time of the run in milliseconds (pauses left out).
    int64_t RunningMs() const;
    void ShowPercent(int percent);  // -1: busy
    // Forgets the task's end and what it wrote (a new task starts).
    void ResetTaskState();
    void StartEncoder();
    void ShowQueueProgress(const TProgressInfo& info);

    struct TQueuePlace {
        int Index = 0, Count = 0;  // Count 0: not a queue
        std::string Name;
        double Before = 0, Weight = 0, Total = 0;
    };
    TQueuePlace FQueue;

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
};

// "H:MM:SS" of a number of seconds (negative counts as 0).
std::string ClockText(int64_t seconds);
// The time line under the bar: "0:00:12 of about 0:00:40 · 3.1× real time"; parts that cannot
// be known yet are left out. Times in milliseconds and microseconds as named.
std::string ProgressTimeText(int64_t running_ms, int64_t current_us, int64_t total_us);
// The bar's position of a report: current × 100 div total, within 0..100; -1 (busy) when the
// total is unknown (0 or less).
int ProgressPercent(int64_t current_us, int64_t total_us);
// A queue's time line: "0:00:40 · about 0:01:10 left" (the time left once `fraction` of the
// queue is done and it can be told).
std::string QueueTimeText(int64_t running_ms, double fraction);
// A queue's file line: "File 2 of 5: clip.mp4 · 37%" (-1: the file's percentage unknown).
std::string QueueFileText(int index, int count, const std::string& name, int percent);

extern TfrmProgress* frmProgress;
