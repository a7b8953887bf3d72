// The main window: the events of a conversion run and how its end is told.
#include "app/winmain.h"

#include "app/progress.h"
#include "src/core/FFLog.h"
#include "src/core/RunLog.h"
#include "src/encoder/FFEncode.h"
#include "platform/MainThread.h"
#include "platform/OSServices.h"

#include <QPushButton>

#include <chrono>
#include <filesystem>

namespace {

constexpr const char* kApplicationTitle = "Velloran";
constexpr const char* kConvertCaption = "Convert";

}  // namespace

std::string RunFinishedText(const std::string& output) {
    return "The conversion is finished:\n" + output;
}

// A failed run leaves no output file (the engine writes to a temporary file that takes the
// output's name only at the end of a run), so the message speaks of none.
std::string RunFailedText(const TRunOutcome& outcome) {
    std::string text = "The conversion failed.";
    if (!outcome.Message.empty()) text += "\n\n" + outcome.Message;
    if (!outcome.LibraryLines.empty()) text += "\n\n" + LibraryLinesText(outcome.LibraryLines);
    return text;
}

std::string RunIncompleteText(const TRunOutcome& outcome, const std::string& output) {
    std::string text =
        "The conversion finished, but the output is incomplete.\n\n" + outcome.Message;
    if (!output.empty()) text += "\n\nWhat could be converted is in " + output;
    return text;
}

std::string RunStoppedText(const std::string& output) {
    if (output.empty() || !FileExists(output))
        return "The conversion was stopped before anything was written.";
    return "The conversion was stopped. The part converted so far is in " + output;
}

std::string RunningCaption(int percent) {
    if (percent < 0) return "Converting...";
    return "Converting... " + std::to_string(percent) + "%";
}

void TfrmMain::FFEncoderProgress(TObject*, TProgressInfo* AProgressInfo) {
    if (!AProgressInfo) return;
    FRunPercent = ProgressPercent(AProgressInfo->CurrentDuration, AProgressInfo->TotalDuration);
    if (frmProgress) frmProgress->ShowProgress(*AProgressInfo);
    QueueProgress(*AProgressInfo);
    ShowRunState();
}

void TfrmMain::ShowRunState() {
    // With its progress window closed by the title bar, the run shows on "Convert", which
    // brings the window back.
    const bool behind = FFEncoder->Working() && !(frmProgress && frmProgress->isVisible());
    btnStart->setText(QString::fromStdString(behind ? RunningCaption(FRunPercent)
                                                    : std::string(kConvertCaption)));
    btnStart->setToolTip(behind ? "A conversion is running: show its progress" : QString());
    if (behind) btnStart->setEnabled(true);
}

void TfrmMain::FFEncoderTerminate(TObject*, const TTerminateInfo& ATerminateInfo) {
    if (ATerminateInfo.TaskIndex >= 0) {
        if (frmProgress) frmProgress->TaskEnded(ATerminateInfo);
        return;
    }
    // Within "Stop"'s wait the tasks are still in use: end the run once the wait is over.
    if (frmProgress)
        frmProgress->AfterStop([this] { ConversionEnded(); });
    else
        ConversionEnded();
}

void TfrmMain::ConversionEnded() {
    // A file of the queue: its result, then the next one (winmain_queue.cpp).
    if (FQueueRun.Active) return QueuedFileEnded();
    TRunOutcome outcome;
    std::string output;
    if (frmProgress) {
        outcome = frmProgress->EndRun();
        output = frmProgress->OutputFileName;
    }
    // A run that was not whole never replaced an earlier file: its part may be beside it.
    if (!outcome.PartialFile.empty()) output = outcome.PartialFile;
    NoteRunInQueue(outcome, output);
    try {
        FFEncoder->ClearTasks();
    } catch (const std::exception& e) {
        FFLogger().Log(FFEncoder.get(), llError, std::string(e.what()));
    }
    if (frmProgress) frmProgress->close();
    FRunPercent = -1;
    ShowRunState();
    // Stopped for the exit the user asked for: nothing more to tell.
    if (FExiting) return;

    switch (outcome.Kind) {
    case TRunOutcome::Finished:
        if (!outcome.Message.empty())
            TellOutput(RunIncompleteText(outcome, output), TMsgIcon::Warning, output);
        else
            TellOutput(RunFinishedText(output), TMsgIcon::Information, output);
        break;
    case TRunOutcome::Failed:
        MessageBox(RunFailedText(outcome), kApplicationTitle, TMsgButtons::Ok, TMsgIcon::Error);
        break;
    case TRunOutcome::Stopped:
        TellOutput(RunStoppedText(output), TMsgIcon::Information, output);
        break;
    }
}

void TfrmMain::TellOutput(const std::string& text, TMsgIcon icon, const std::string& output) {
    // Without a file there is nothing to open or play.
    if (output.empty() || !FileExists(output)) {
        MessageBox(text, kApplicationTitle, TMsgButtons::Ok, icon);
        return;
    }
    switch (MessageBox(text, kApplicationTitle, TMsgButtons::OpenFolderPlay, icon)) {
    case mrOpenFolder:
        OpenFolder(std::filesystem::path(output).parent_path().string());
        break;
    case mrPlay:
        if (!ShellOpen || !ShellOpen(output))
            MessageBox("No program could be started to play " + output + ".", kApplicationTitle,
                       TMsgButtons::Ok, TMsgIcon::Warning);
        break;
    default:
        break;
    }
}

bool TfrmMain::OpenFolder(const std::string& folder) {
    if (ShellOpen && ShellOpen(folder)) return true;
    MessageBox(DirectoryExists(folder)
                   ? "The folder " + folder +
                         " could not be opened: no program to show it was found."
                   : "The folder " + folder + " does not exist.",
               kApplicationTitle, TMsgButtons::Ok, TMsgIcon::Warning);
    return false;
}

void TfrmMain::StopRunForExit() {
    FExiting = true;
    if (!FFEncoder->Working()) return;
    if (frmProgress && frmProgress->Encoder == FFEncoder.get())
        frmProgress->btnStopClick();
    else
        FFEncoder->Stop(true);
    // The run's last event comes through the main thread's queue; its end (tasks cleared) is
    // awaited a while, else the encoder's destruction finishes it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    WaitServicing(
        [&] { return FFEncoder->TaskCount() == 0 || std::chrono::steady_clock::now() > until; });
}
