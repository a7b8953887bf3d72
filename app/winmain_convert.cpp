// The main window's conversion: "Convert" freezes the watermark list into the job and hands
// one task to the encoder; the encoder's video hook draws the job's watermarks.
#include "app/winmain.h"

#include "compose/Compositing.h"
#include "compose/FramePlanes.h"
#include "app/OutputFileName.h"
#include "app/progress.h"
#include "platform/OSServices.h"
#include "src/core/FFLoad.h"
#include "src/encoder/FFEncode.h"
#include "src/presets/Presets.h"
#include "src/probe/FFDecode.h"

#include <QComboBox>
#include <QListWidget>

#include <filesystem>
#include <mutex>
#include <system_error>

void TfrmMain::TEncoderFree::operator()(TFFEncoder* encoder) const {
    delete encoder;
}

void TfrmMain::CreateEncoder() {
    FFEncoder.reset(new TFFEncoder);
    FFEncoder->OnVideoInputHook = [this](TObject* sender, THookInfo* info) {
        FFEncoderVideoInputHook(sender, info);
    };
    FFEncoder->OnFrameInputHook = [this](TObject*, TFrameHookInfo* info) {
        // Planar YUV pictures get the watermarks in their own planes; the bitmap hook that
        // follows draws them on the others.
        TPlanes planes;
        FDrawnOnPlanes = FJob && info && PlanesOf(info->Picture, planes) &&
                         DrawWatermarksOnPlanes(*FJob, planes, info->PTS);
    };
    FFEncoder->OnProgress = [this](TObject* sender, TProgressInfo* info) {
        FFEncoderProgress(sender, info);
    };
    FFEncoder->OnTerminate = [this](TObject* sender, const TTerminateInfo& info) {
        FFEncoderTerminate(sender, info);
    };
}

void TfrmMain::RefuseConversion(const std::string& reason) {
    MessageBox("The conversion cannot start.\n" + reason, "Velloran", TMsgButtons::Ok,
               TMsgIcon::Warning);
}

void TfrmMain::btnStartClick() {
    // A run whose progress window was closed by its title bar goes on, and its hook reads the
    // job: nothing may change until it has ended. "Convert" shows its progress again.
    if (FFEncoder->Working()) {
        if (!frmProgress || frmProgress->Encoder != FFEncoder.get())
            return RefuseConversion("A conversion is still running; it must end first.");
        ShowModal(*frmProgress);
        ShowRunState();
        return;
    }
    // Two or more videos in the queue are converted one after the other (winmain_queue.cpp).
    if (StartQueue()) return;
    if (FVideoFileName.empty()) return RefuseConversion("There is no video: add one first.");
    // The job: the document's items, frozen; prepared below for the output's picture.
    if (!FJob) FJob = std::make_unique<TlvFilesRecord>();
    InitJob(*FJob, FVideoFileName, PreviewDurationUs());
    FJob->Watermarks.clear();
    for (const TWatermark& w : FSet->Items()) {
        FJob->Watermarks.push_back(std::make_unique<TWmRec>());
        FJob->Watermarks.back()->Mark = w;
    }

    StopPreviewForConversion();

    if (!FFLoader().Loaded(LibSetAll) && !FFLoader().Load(LibSetAll))
        return RefuseConversion(FFLoader().LastErrorMessage());

    // The source's bit rates for the option string.
    if (!FFDecoder->LoadFile(FVideoFileName))
        return RefuseConversion(FFDecoder->LastErrorMessage());

    FFEncoder->ClearTasks();
    TInputOptions input;
    const int task = FFEncoder->AddTask(FVideoFileName, &input);
    if (task < 0) {
        FFDecoder->CloseFile();
        return RefuseConversion(FFEncoder->LastErrorMessage());
    }

    TOutputOptions output;
    output.VideoInputHook = true;
    TAudioStreamInfo audio;
    FFDecoder->GetAudioStreamInfo(audio);
    TVideoStreamInfo video;
    FFDecoder->GetVideoStreamInfo(video);
    // The format's options adapted to what the probe found; an input the format's encoders
    // cannot take is refused here, before anything is written.
    const TSourceInfo source = SourceInfoOf(video, audio);
    const TFrameFit fit = TFrameFit(std::clamp(cboFit->currentIndex(), 0, 2));
    const TOutputPreset preset = BuildOutputOptions(
        cboVideoFormat->currentText().toStdString(), cboFrameSize->currentIndex(),
        cboFrameSize->currentText().toStdString(), AacEncoderName(), source, fit);
    output.Options = preset.Options;
    FFDecoder->CloseFile();
    if (!preset.Refusal.empty()) {
        FFEncoder->RemoveTask(task);
        return RefuseConversion(preset.Refusal);
    }
    if (!source.HasVideo && !FJob->Watermarks.empty()) {
        FFEncoder->RemoveTask(task);
        return RefuseConversion(
            "The file has no video stream, so there is no picture to put the watermarks on.");
    }
    // Texts are rendered and images read and resampled here, once, for the picture the output
    // shows: one that cannot be drawn stops the conversion before anything starts.
    FJob->Geometry = OutputGeometry(source.Width, source.Height, preset.Width, preset.Height, fit);
    for (const std::unique_ptr<TWmRec>& r : FJob->Watermarks) {
        std::string error;
        if (!PrepareWatermark(*r, FJob->Geometry, error)) {
            FFEncoder->RemoveTask(task);
            return RefuseConversion(error);
        }
    }
    output.FrameInputHook = !FJob->Watermarks.empty();

    const std::string file =
        MakeOutputFileName(*FGlobal, FVideoFileName, preset.Suffix, MessageBox);
    if (FFEncoder->SetOutput(task, file, &output) < 0) {
        const std::string reason = FFEncoder->LastErrorMessage();
        FFEncoder->RemoveTask(task);
        // The name was free before: whatever the failed set-up left there is its own.
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec)) std::filesystem::remove(file, ec);
        return RefuseConversion(reason);
    }

    // The progress window starts the encoder when it shows.
    if (frmProgress) {
        frmProgress->Encoder = FFEncoder.get();
        frmProgress->OutputFileName = file;
        FRunPercent = -1;
        ShowModal(*frmProgress);
        // Closed by its title bar, the run goes on: "Convert" says so.
        ShowRunState();
    }
}

void TfrmMain::FFEncoderVideoInputHook(TObject*, THookInfo* AHookInfo) {
    if (!FJob || !AHookInfo || !AHookInfo->Bitmap) return;
    TBitmap& frame = *AHookInfo->Bitmap;
    std::lock_guard lock(frame.Canvas());
    const bool drawn = FDrawnOnPlanes;
    FDrawnOnPlanes = false;
    if (!drawn) DrawWatermarks(*FJob, frame, AHookInfo->PTS);
}
