// The main window's conversion: "Convert" freezes the watermark list into the job and hands
// one task to the encoder; the encoder's video hook draws the job's watermarks.
#include "app/winmain.h"

#include "app/Compositing.h"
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
#include <system_error>

void TfrmMain::TEncoderFree::operator()(TFFEncoder* encoder) const {
    delete encoder;
}

void TfrmMain::CreateEncoder() {
    FFEncoder.reset(new TFFEncoder);
    FFEncoder->OnVideoInputHook = [this](TObject* sender, THookInfo* info) {
        FFEncoderVideoInputHook(sender, info);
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
    // The job, with the list frozen into it: live placement and opacity from the layers.
    if (!FJob) FJob = std::make_unique<TlvFilesRecord>();
    InitJob(*FJob, FVideoFileName, PreviewDurationSeconds());
    FJob->Watermarks.resize(size_t(ItemCount()));
    for (int i = 0; i < ItemCount(); ++i) {
        std::unique_ptr<TWmRec>& slot = FJob->Watermarks[size_t(i)];
        if (!slot) slot = std::make_unique<TWmRec>();
        TWmRec& w = *slot;
        const TWmItemRec& item = *Item(i);
        const QRectF at = item.Layer ? item.Layer->Location() : QRectF();
        const int alpha = item.Layer ? item.Layer->MasterAlpha() : 0;
        if (item.Kind == wkText) {
            w.Text = lsbox->item(i)->text().toStdString();
            if (item.Font) w.Font = *item.Font;
            w.TextLeft = RoundHalfEven(at.left());
            w.TextTop = RoundHalfEven(at.top());
            w.TextWidth = RoundHalfEven(at.width());
            w.TextHeight = RoundHalfEven(at.height());
            w.TextAlpha = alpha;
            w.BackColor = item.BackColor;
            w.HasBackColor = item.HasBackColor;
            w.Kind = wkText;
        } else if (item.Kind == wkImage) {
            w.ImageFile = item.ImageFile;
            w.ImageLeft = RoundHalfEven(at.left());
            w.ImageTop = RoundHalfEven(at.top());
            w.ImageWidth = RoundHalfEven(at.width());
            w.ImageHeight = RoundHalfEven(at.height());
            w.ImageAlpha = alpha;
            w.Kind = wkImage;
        }
        w.StartTime = item.StartTime;
        w.EndTime = item.EndTime;
        // Texts are rendered and images read here, once: an image that cannot be read stops
        // the conversion before anything starts.
        std::string error;
        if (!PrepareWatermark(w, error)) return RefuseConversion(error);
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
    const TOutputPreset preset = BuildOutputOptions(
        cboVideoFormat->currentText().toStdString(), cboFrameSize->currentIndex(),
        cboFrameSize->currentText().toStdString(), AacEncoderName(), SourceInfoOf(video, audio));
    output.Options = preset.Options;
    FFDecoder->CloseFile();
    if (!preset.Refusal.empty()) {
        FFEncoder->RemoveTask(task);
        return RefuseConversion(preset.Refusal);
    }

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
    struct TCanvasLock {
        TCanvas& canvas;
        explicit TCanvasLock(TCanvas& c) : canvas(c) { canvas.Lock(); }
        ~TCanvasLock() { canvas.Unlock(); }
    } lock(frame.Canvas());
    DrawWatermarks(*FJob, frame, AHookInfo->PTS);
}
