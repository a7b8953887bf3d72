// The main window's watermark files: "Open watermarks..." and "Save watermarks..." (job files,
// docs/job-file.md), and the set kept between runs in the settings folder.
#include "app/winmain.h"

#include "batch/Batch.h"
#include "src/presets/Presets.h"

#include <QComboBox>
#include <QFileDialog>

std::string TfrmMain::LastSetFileName() const {
    return FGlobal->GetSpecialFolder(35) + "velloranfree/watermarks.json";
}

// Takes a snapshot of the document's items and the output choices. The fit index is clamped to
// 0..2, so a box with no selection (index -1) is saved as fit 0.
TJobFile TfrmMain::CurrentJob() const {
    TJobFile job;
    job.Items = FSet->Items();
    TJobOutput out;
    out.Format = cboVideoFormat->currentText().toStdString();
    out.Size = cboFrameSize->currentText().toStdString();
    out.Fit = TFrameFit(std::clamp(cboFit->currentIndex(), 0, 2));
    job.Output = out;
    return job;
}

// The open text editor is closed first, so its typing is committed before the set changes. Any
// item whose index appears in report.MissingImages is dropped: with three items and index 1
// missing, items 0 and 2 remain.
void TfrmMain::ApplyJob(const TJobFile& job, const TJobReport& report, bool with_output) {
    edt1Exit();
    std::vector<TWatermark> items;
    for (int i = 0; i < int(job.Items.size()); ++i) {
        bool missing = false;
        for (const auto& m : report.MissingImages)
            missing = missing || m.first == i;
        if (!missing) items.push_back(job.Items[size_t(i)]);
    }
    // The output choices apply only to a set the user opens and only when the job file holds them.
    // An unknown format leaves the format and the size as they are.
    if (with_output && job.Output) {
        const std::string format = FindOutputFormat(job.Output->Format);
        if (const int f = cboVideoFormat->findText(QString::fromStdString(format)); f >= 0) {
            cboVideoFormat->setCurrentIndex(f);
            cboVideoFormatChange();
            // The size is looked up for the chosen format after that format's change handler has
            // run. An entry outside the size box's range is ignored.
            if (!job.Output->Size.empty()) {
                const int entry = FindFrameSizeEntry(format, job.Output->Size);
                if (entry >= 0 && entry < cboFrameSize->count()) {
                    cboFrameSize->setCurrentIndex(entry);
                    WriteSetting(kKeyFrameSizeIndex, entry);
                }
            }
        }
        if (job.Output->Fit) {
            cboFit->setCurrentIndex(int(*job.Output->Fit));
            WriteSetting(kKeyFitMode, cboFit->currentIndex());
        }
    }
    SetListIndex(items.empty() ? -1 : 0);
    // A set the user opens is one command; the last session's set, read at start, begins a
    // history of its own.
    if (with_output)
        FSet->Replace(std::move(items), "Open watermarks");
    else
        FSet->Reset(std::move(items));
    // The item controls need an item, but the buttons also come on when only a video is open.
    FormVCLEnabled(FSet->Count() > 0);
    if (FSet->Count() > 0 || !FVideoFileName.empty()) FormButtonEnabled(true);

    // Missing images come first, then the warnings, with a blank line between them. There is no
    // message when both are empty.
    std::string told;
    if (!report.MissingImages.empty()) {
        told = "These images are missing; their items were left out:";
        for (const auto& m : report.MissingImages)
            told += "\n" + m.second;
    }
    if (!report.Warnings.empty()) {
        if (!told.empty()) told += "\n\n";
        told += "Warnings:";
        for (const std::string& w : report.Warnings)
            told += "\n" + w;
    }
    if (!told.empty()) MessageBox(told, "Velloran", TMsgButtons::Ok, TMsgIcon::Warning);
}

void TfrmMain::OpenWatermarks1Click() {
    const std::string path = ExecuteDialog(*dlgOpenJob);
    if (path.empty()) return;
    TJobFile job;
    TJobReport report;
    std::string error;
    // A file that cannot be read leaves the document and the output choices untouched.
    if (!ReadJobFile(path, job, error, report, OutputNameChecks())) {
        MessageBox("The watermarks cannot be opened.\n" + error, "Velloran", TMsgButtons::Ok,
                   TMsgIcon::Warning);
        return;
    }
    ApplyJob(job, report, true);
}

void TfrmMain::SaveWatermarks1Click() {
    // The text being typed is committed before the dialog opens, so the saved items include it.
    edt1Exit();
    const std::string path = ExecuteDialog(*dlgSaveJob);
    if (path.empty()) return;
    std::string error;
    if (!WriteJobFile(path, CurrentJob(), error))
        MessageBox("The watermarks cannot be saved.\n" + error, "Velloran", TMsgButtons::Ok,
                   TMsgIcon::Warning);
}
