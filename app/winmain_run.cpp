// The main window: the events of a conversion run and how its end is told.
#include "app/winmain.h"

#include "app/progress.h"
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFOwners.h"
#include "src/encoder/FFEncode.h"
#include "platform/OSServices.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kApplicationTitle = "Velloran";

}  // namespace

bool OutputHoldsPackets(const std::string& path) {
    // Without the libraries nothing can be told: keep the file.
    if (!FFLoader().IsLoaded(liAVFormat) || !FFLoader().IsLoaded(liAVCodec)) return true;
    AVFormatContext* raw = nullptr;
    if (ff::avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return false;
    const TInputFormatContext input(raw);
    const TPacketPtr packet(ff::av_packet_alloc());
    if (!packet) return true;
    return ff::av_read_frame(input.get(), packet.get()) >= 0;
}

std::string RunFailedText(const TRunOutcome& outcome, const std::string& output,
                          bool output_removed) {
    std::string text = "The conversion failed.";
    if (!outcome.Message.empty()) text += "\n\n" + outcome.Message;
    if (!outcome.LibraryLines.empty()) {
        text += "\n\nThe media libraries reported:";
        for (const std::string& line : outcome.LibraryLines)
            text += "\n" + line;
    }
    if (output_removed)
        text += "\n\nNothing had been written, so the output file " + output + " was removed.";
    else if (!output.empty() && FileExists(output))
        text += "\n\nThe unfinished output file is " + output;
    return text;
}

std::string RunStoppedText(const std::string& output) {
    if (output.empty() || !FileExists(output))
        return "The conversion was stopped before anything was written.";
    return "The conversion was stopped. The part converted so far is in " + output;
}

void TfrmMain::FFEncoderProgress(TObject*, TProgressInfo* AProgressInfo) {
    if (frmProgress && AProgressInfo) frmProgress->ShowProgress(*AProgressInfo);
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
    TRunOutcome outcome;
    std::string output;
    if (frmProgress) {
        outcome = frmProgress->EndRun();
        output = frmProgress->OutputFileName;
    }
    try {
        FFEncoder->ClearTasks();
    } catch (const std::exception& e) {
        FFLogger().Log(FFEncoder.get(), llError, std::string(e.what()));
    }
    if (frmProgress) frmProgress->close();

    switch (outcome.Kind) {
    case TRunOutcome::Finished:
        btnOpenClick();
        break;
    case TRunOutcome::Failed: {
        // An output that holds nothing is no use to anyone; one with frames in it is left.
        // Only a plain file is removed (never a device or what a link points to).
        bool removed = false;
        struct stat st {};
        if (!outcome.OutputWritten && !output.empty() && ::lstat(output.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && !OutputHoldsPackets(output))
            removed = ::unlink(output.c_str()) == 0;
        MessageBox(RunFailedText(outcome, output, removed), kApplicationTitle, TMsgButtons::Ok,
                   TMsgIcon::Error);
        break;
    }
    case TRunOutcome::Stopped:
        MessageBox(RunStoppedText(output), kApplicationTitle, TMsgButtons::Ok,
                   TMsgIcon::Information);
        btnOpenClick();
        break;
    }
}
