// The main window's queue of videos: adding files and folders (the Add Video dialog, "Add
// Folder", a drop onto the window), previewing the selected one, removing and reordering, and
// the queue's run: one file after the other through the window's encoder and the progress
// window, a file that fails not stopping the others, and the summary at the end.
#include "app/winmain.h"

#include "compose/Compositing.h"
#include "app/OutputFileName.h"
#include "app/QueueList.h"
#include "app/QueueSummary.h"
#include "app/progress.h"
#include "platform/OSServices.h"
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/RunLog.h"
#include "src/encoder/FFEncode.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

constexpr const char* kTitle = "Velloran";

// A single run's outcome as the queue tells it.
TBatchStatus StatusOf(const TRunOutcome& outcome) {
    switch (outcome.Kind) {
    case TRunOutcome::Finished:
        return outcome.Message.empty() ? TBatchStatus::Done : TBatchStatus::Incomplete;
    case TRunOutcome::Failed:
        return TBatchStatus::Failed;
    case TRunOutcome::Stopped:
        break;
    }
    return TBatchStatus::Stopped;
}

std::vector<std::string> LocalFiles(const QMimeData* data) {
    std::vector<std::string> paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    return paths;
}

}  // namespace

void TfrmMain::CreateQueue(QBoxLayout* column) {
    grpQueue = new TQueueList;
    column->addWidget(grpQueue, 1);
    connect(grpQueue->btnQueueFolder, &QPushButton::clicked, this, &TfrmMain::btnQueueFolderClick);
    connect(grpQueue->btnQueueRemove, &QPushButton::clicked, this, &TfrmMain::btnQueueRemoveClick);
    connect(grpQueue->btnQueueUp, &QPushButton::clicked, this, &TfrmMain::btnQueueUpClick);
    connect(grpQueue->btnQueueDown, &QPushButton::clicked, this, &TfrmMain::btnQueueDownClick);
    connect(grpQueue, &TQueueList::CurrentChanged, this, &TfrmMain::lstQueueClick);

    dlgOpenFolder = new QFileDialog(this);
    dlgOpenFolder->setObjectName("dlgOpenFolder");
    dlgOpenFolder->setFileMode(QFileDialog::Directory);
    dlgOpenFolder->setOption(QFileDialog::ShowDirsOnly);
    dlgOpenFolder->setWindowTitle("Add the videos of a folder");

    // Files dropped anywhere on the window, the preview included, come to the window.
    setAcceptDrops(true);
    ImgView->setAcceptDrops(false);
    ImgView->viewport()->setAcceptDrops(false);
}

// ---- adding, previewing, removing ----

void TfrmMain::AddVideos(const std::vector<std::string>& paths) {
    if (FQueueRun.Active) {
        MessageBox("The videos are being converted; more can be added once they are done.", kTitle,
                   TMsgButtons::Ok, TMsgIcon::Information);
        return;
    }
    std::vector<std::string> problems;
    const std::vector<std::string> files = ExpandVideoInputs(paths, problems);
    // The probe that fills in each entry's length and size needs the libraries.
    if (!files.empty() && !FFLoader().Loaded(LibSetAll) && !FFLoader().Load(LibSetAll)) {
        MessageBox(FFLoader().LastErrorMessage(), "Warning", TMsgButtons::Ok, TMsgIcon::Warning);
        return;
    }
    const bool was_empty = grpQueue->Count() == 0;
    int first = -1;
    std::vector<int> added;
    for (const std::string& file : files) {
        int index = grpQueue->IndexOf(file);
        if (index < 0) {
            TBatchFile entry;
            entry.Input = file;
            std::string why;
            // A file the probe cannot read stays in the queue: its run will tell why it fails.
            if (!ProbeBatchFile(file, entry.DurationUs, entry.Width, entry.Height, why))
                entry.Reason = why;
            grpQueue->Append(entry);
            index = grpQueue->Count() - 1;
            added.push_back(index);
        }
        if (first < 0) first = index;
    }
    if (first >= 0 && was_empty) {
        // The first video that can be shown is; a set placed on an earlier video comes along
        // (free items in proportion to its frame). None: the reason of the last one.
        int shown = -1;
        for (int index = first; index < grpQueue->Count() && shown < 0; ++index) {
            grpQueue->SetCurrent(index);
            if (OpenVideo(grpQueue->At(index).Input, false)) shown = index;
        }
        if (shown < 0) {
            PreviewFailed();
            // One file that cannot be shown is not taken: the window keeps what it had.
            if (files.size() == 1) grpQueue->Remove(first);
            grpQueue->SetCurrent(grpQueue->IndexOf(FVideoFileName));
        }
    } else if (first >= 0 && files.size() == 1) {
        // One video added to the queue is shown, as Add Video shows it; it shares the set as
        // it is with the others.
        grpQueue->SetCurrent(first);
        if (grpQueue->At(first).Input != FVideoFileName) {
            FScaleFreeItems = false;
            const bool shown = OpenVideo(grpQueue->At(first).Input);
            FScaleFreeItems = true;
            if (!shown && !added.empty()) {
                grpQueue->Remove(first);
                grpQueue->SetCurrent(grpQueue->IndexOf(FVideoFileName));
            }
        }
    } else if (first >= 0) {
        // Several join the queue; the preview stays on its video.
        grpQueue->lstQueue->scrollToItem(grpQueue->lstQueue->topLevelItem(first));
    }
    if (!problems.empty()) {
        std::string text;
        for (const std::string& p : problems)
            text += (text.empty() ? "" : "\n") + p;
        MessageBox(text, kTitle, TMsgButtons::Ok, TMsgIcon::Warning);
    }
}

void TfrmMain::PreviewQueueEntry(int index, bool scale_free_items) {
    if (index < 0 || index >= grpQueue->Count()) return;
    const std::string file = grpQueue->At(index).Input;
    if (file == FVideoFileName) return;
    FScaleFreeItems = scale_free_items;
    OpenVideo(file);
    FScaleFreeItems = true;
}

void TfrmMain::lstQueueClick() {
    if (FQueueRun.Active) return;
    PreviewQueueEntry(grpQueue->Current(), false);
}

void TfrmMain::btnQueueFolderClick() {
    const std::string folder = ExecuteDialog(*dlgOpenFolder);
    if (!folder.empty()) AddVideos({folder});
}

void TfrmMain::btnQueueRemoveClick() {
    const int index = grpQueue->Current();
    if (FQueueRun.Active || index < 0) return;
    const bool shown = grpQueue->At(index).Input == FVideoFileName;
    grpQueue->Remove(index);
    if (grpQueue->Count() == 0) return ClearVideo();
    const int next = std::min(index, grpQueue->Count() - 1);
    grpQueue->SetCurrent(next);
    if (shown) PreviewQueueEntry(next, false);
}

void TfrmMain::btnQueueUpClick() {
    const int index = grpQueue->Current();
    if (!FQueueRun.Active && index > 0) grpQueue->Move(index, index - 1);
}

void TfrmMain::btnQueueDownClick() {
    const int index = grpQueue->Current();
    if (!FQueueRun.Active && index >= 0 && index + 1 < grpQueue->Count())
        grpQueue->Move(index, index + 1);
}

void TfrmMain::ClearVideo() {
    FFPlayer->VideoHook = false;
    FFPlayer->Stop(true);
    FPreviewPictures->Clear();
    FVideoFileName.clear();
    FVideoDuration = 0;
    edtVideoFile->clear();
    lblDuration->setText("00:00:00");
    lblPTS->setText("Time: 00:00:00");
    btnPause->setText("Pause");
    FShownPicturePTS = NoTimeValue;
    ImgView->SetBitmap(QImage());
    RefreshAllLayers();
}

void TfrmMain::dragEnterEvent(QDragEnterEvent* event) {
    if (!FQueueRun.Active && !LocalFiles(event->mimeData()).empty()) event->acceptProposedAction();
}

void TfrmMain::dropEvent(QDropEvent* event) {
    const std::vector<std::string> paths = LocalFiles(event->mimeData());
    if (paths.empty()) return;
    event->acceptProposedAction();
    // After the drop has been answered: adding probes every file and opens the preview.
    QTimer::singleShot(0, this, [this, paths] { AddVideos(paths); });
}

// ---- the run ----

std::vector<TBatchFile> TfrmMain::QueueRunFiles() const {
    std::vector<TBatchFile> files;
    for (int index : FQueueRun.Order)
        if (index >= 0 && index < grpQueue->Count()) files.push_back(grpQueue->At(index));
    return files;
}

bool TfrmMain::StartQueue() {
    if (grpQueue->Count() < 2 || !frmProgress) return false;
    // Every video not converted yet; all of them again once each is done.
    std::vector<int> order;
    for (int i = 0; i < grpQueue->Count(); ++i)
        if (grpQueue->At(i).Status != TBatchStatus::Done) order.push_back(i);
    if (order.empty())
        for (int i = 0; i < grpQueue->Count(); ++i)
            order.push_back(i);

    StopPreviewForConversion();
    if (!FFLoader().Loaded(LibSetAll) && !FFLoader().Load(LibSetAll)) {
        RefuseConversion(FFLoader().LastErrorMessage());
        return true;
    }
    FQueueRun = {};
    FQueueRun.Active = true;
    FQueueRun.Order = order;
    // What every file becomes, as the window says it now.
    FQueueRun.Output.Format = cboVideoFormat->currentText().toStdString();
    FQueueRun.Output.SizeIndex = cboFrameSize->currentIndex();
    FQueueRun.Output.SizeText = cboFrameSize->currentText().toStdString();
    FQueueRun.Output.Fit = TFrameFit(std::clamp(cboFit->currentIndex(), 0, 2));
    for (int index : order) {
        TBatchFile f = grpQueue->At(index);
        f.Status = TBatchStatus::Waiting;
        f.Reason.clear();
        f.LibraryLines.clear();
        f.Output.clear();
        f.Fraction = 0;
        grpQueue->Set(index, f);
    }
    grpQueue->SetBusy(true);
    btnAddVideo->setEnabled(false);

    frmProgress->Encoder = FFEncoder.get();
    if (!StartNextQueued(false)) {
        EndQueue();
        return true;
    }
    // Showing the progress window starts the first file; the others follow from its end.
    ShowModal(*frmProgress);
    return true;
}

bool TfrmMain::StartNextQueued(bool start_now) {
    const std::vector<double> weights = BatchWeights(QueueRunFiles());
    double total = 0;
    for (double w : weights)
        total += w;
    while (FQueueRun.Next < FQueueRun.Order.size()) {
        const size_t position = FQueueRun.Next++;
        const int index = FQueueRun.Order[position];
        FQueueRun.Current = index;
        TBatchFile f = grpQueue->At(index);
        f.Status = TBatchStatus::Running;
        f.Fraction = 0;
        grpQueue->Set(index, f);
        grpQueue->lstQueue->scrollToItem(grpQueue->lstQueue->topLevelItem(index));
        std::string why;
        std::vector<std::string> lines;
        if (SetUpQueuedFile(index, why, lines)) {
            double before = 0;
            for (size_t i = 0; i < position; ++i)
                before += weights[i];
            frmProgress->ShowQueueFile(int(position) + 1, int(FQueueRun.Order.size()),
                                       ExtractFileName(f.Input), before, weights[position], total);
            if (start_now) frmProgress->StartQueuedTask();
            return true;
        }
        f = grpQueue->At(index);
        f.Status = TBatchStatus::Failed;
        f.Reason = why;
        f.LibraryLines = lines;
        f.Output.clear();
        grpQueue->Set(index, f);
    }
    FQueueRun.Current = -1;
    return false;
}

bool TfrmMain::SetUpQueuedFile(int index, std::string& why, std::vector<std::string>& lines) {
    const std::string input = grpQueue->At(index).Input;
    BeginRunLog();
    auto fail = [&](const std::string& reason) {
        why = reason;
        lines = EndRunLog();
        return false;
    };
    // The probe, the output's options for this file and the picture the set is placed on.
    TBatchPlan plan;
    std::string error;
    if (!PlanBatchFile(input, FQueueRun.Output, FSet->Count() > 0, plan, error)) return fail(error);
    TBatchFile f = grpQueue->At(index);
    f.DurationUs = plan.DurationUs;
    f.Width = plan.Source.Width;
    f.Height = plan.Source.Height;
    grpQueue->Set(index, f);

    // The job: the set, prepared for this file's picture.
    if (!FJob) FJob = std::make_unique<TlvFilesRecord>();
    InitJob(*FJob, input, plan.DurationUs);
    FJob->Geometry = plan.Geometry;
    FJob->Watermarks.clear();
    for (const TWatermark& w : FSet->Items()) {
        FJob->Watermarks.push_back(std::make_unique<TWmRec>());
        FJob->Watermarks.back()->Mark = w;
    }
    for (const std::unique_ptr<TWmRec>& r : FJob->Watermarks)
        if (!PrepareWatermark(*r, FJob->Geometry, error)) return fail(error);

    FFEncoder->ClearTasks();
    TInputOptions in;
    const int task = FFEncoder->AddTask(input, &in);
    if (task < 0) return fail(FFEncoder->LastErrorMessage());
    TOutputOptions out;
    out.Options = plan.Preset.Options;
    out.VideoInputHook = true;
    out.FrameInputHook = !FJob->Watermarks.empty();
    const std::string file = MakeOutputFileName(*FGlobal, input, plan.Preset.Suffix, MessageBox);
    if (FFEncoder->SetOutput(task, file, &out) < 0) {
        const std::string reason = FFEncoder->LastErrorMessage();
        FFEncoder->RemoveTask(task);
        // The name was free before: whatever the failed set-up left there is its own.
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec)) std::filesystem::remove(file, ec);
        return fail(reason);
    }
    EndRunLog();  // the run collects its own lines from its start
    FQueueRun.Planned = file;
    frmProgress->OutputFileName = file;
    return true;
}

void TfrmMain::QueueProgress(const TProgressInfo& info) {
    if (!FQueueRun.Active || FQueueRun.Current < 0) return;
    TBatchFile f = grpQueue->At(FQueueRun.Current);
    const int percent = ProgressPercent(info.CurrentDuration, info.TotalDuration);
    if (percent < 0) return;
    f.Fraction = percent / 100.0;
    grpQueue->Set(FQueueRun.Current, f);
}

void TfrmMain::QueuedFileEnded() {
    const TRunOutcome outcome = frmProgress ? frmProgress->EndRun() : TRunOutcome{};
    try {
        FFEncoder->ClearTasks();
    } catch (const std::exception& e) {
        FFLogger().Log(FFEncoder.get(), llError, std::string(e.what()));
    }
    const TBatchStatus status = StatusOf(outcome);
    if (FQueueRun.Current >= 0) {
        TBatchFile f = grpQueue->At(FQueueRun.Current);
        f.Status = status;
        f.Fraction = 1;
        f.Reason = status == TBatchStatus::Failed || status == TBatchStatus::Incomplete
                       ? outcome.Message
                       : std::string();
        if (status == TBatchStatus::Failed && f.Reason.empty()) f.Reason = "The conversion failed.";
        f.LibraryLines =
            status == TBatchStatus::Failed ? outcome.LibraryLines : std::vector<std::string>();
        f.Output = KeptOutputOf(outcome, status, FQueueRun.Planned);
        grpQueue->Set(FQueueRun.Current, f);
    }
    FQueueRun.Current = -1;
    // Stopped (by "Stop", or by the window closing): the rest is not started.
    const bool stop =
        status == TBatchStatus::Stopped || (frmProgress && frmProgress->StopPressed());
    if (stop || FQueueRun.Next >= FQueueRun.Order.size()) return EndQueue();
    // The next file once this end has been handled (the encoder's final event returns first).
    QTimer::singleShot(0, this, [this] {
        if (!FQueueRun.Active) return;
        if ((frmProgress && frmProgress->StopPressed()) || !StartNextQueued(true)) EndQueue();
    });
}

void TfrmMain::EndQueue() {
    for (size_t p = FQueueRun.Next; p < FQueueRun.Order.size(); ++p) {
        TBatchFile f = grpQueue->At(FQueueRun.Order[p]);
        f.Status = TBatchStatus::NotStarted;
        grpQueue->Set(FQueueRun.Order[p], f);
    }
    const std::vector<TBatchFile> files = QueueRunFiles();
    FQueueRun.Active = false;
    FQueueRun.Current = -1;
    grpQueue->SetBusy(false);
    btnAddVideo->setEnabled(true);
    if (frmProgress) {
        frmProgress->EndQueue();
        frmProgress->close();
    }
    FRunPercent = -1;
    ShowRunState();
    // Stopped for the exit the user asked for: nothing more to tell.
    if (FExiting) return;
    TfrmQueueSummary summary(this);
    summary.ShowFiles(files);
    if (ShowModal(summary) == TfrmQueueSummary::mrOpenFolder) btnOpenClick();
}

void TfrmMain::NoteRunInQueue(const TRunOutcome& outcome, const std::string& output) {
    const int index = grpQueue->IndexOf(FVideoFileName);
    if (index < 0) return;
    TBatchFile f = grpQueue->At(index);
    f.Status = StatusOf(outcome);
    f.Reason = f.Status == TBatchStatus::Done || f.Status == TBatchStatus::Stopped
                   ? std::string()
                   : outcome.Message;
    f.LibraryLines = outcome.LibraryLines;
    f.Output = KeptOutputOf(outcome, f.Status, output);
    grpQueue->Set(index, f);
}
