// The main window: the events of a conversion run and how its end is told.
#include "app/winmain.h"

#include "app/progress.h"
#include "src/core/FFLog.h"
#include "src/core/RunLog.h"
#include "src/encoder/FFEncode.h"
#include "platform/OSServices.h"

namespace {

constexpr const char* kApplicationTitle = "Velloran";

}  // namespace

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

void TfrmMain::FFEncoderProgress(TObject*, TProgressInfo* AProgressInfo) {
    if (frmProgress && AProgressInfo) frmProgress->ShowProgress(*AProgressInfo);
    if (AProgressInfo) QueueProgress(*AProgressInfo);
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
    NoteRunInQueue(outcome, output);
    try {
        FFEncoder->ClearTasks();
    } catch (const std::exception& e) {
        FFLogger().Log(FFEncoder.get(), llError, std::string(e.what()));
    }
    if (frmProgress) frmProgress->close();

    switch (outcome.Kind) {
    case TRunOutcome::Finished:
        if (!outcome.Message.empty())
            MessageBox(RunIncompleteText(outcome, output), kApplicationTitle, TMsgButtons::Ok,
                       TMsgIcon::Warning);
        btnOpenClick();
        break;
    case TRunOutcome::Failed:
        MessageBox(RunFailedText(outcome), kApplicationTitle, TMsgButtons::Ok, TMsgIcon::Error);
        break;
    case TRunOutcome::Stopped:
        MessageBox(RunStoppedText(output), kApplicationTitle, TMsgButtons::Ok,
                   TMsgIcon::Information);
        btnOpenClick();
        break;
    }
}
