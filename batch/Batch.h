// One watermark set on many files: what the window's queue and velloran-convert's batch share.
// The files a list of paths stands for (a folder gives its video files), each file's plan (the
// probe, the output options and the picture the watermarks go on), output names that no
// running file already took, the status a run's end gives a file, the overall progress and the
// summary. No widgets; the probing needs the media libraries loaded. Main thread.
#pragma once

#include "compose/JobFile.h"
#include "compose/Watermark.h"
#include "src/presets/Presets.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct TTerminateInfo;

// Where a file of the batch stands.
enum class TBatchStatus {
    Waiting,     // not converted yet
    Running,     // being converted
    Done,        // converted whole
    Incomplete,  // finished, but the output holds less than the input (the reason says what)
    Failed,      // could not be converted (the reason says why); no output
    Stopped,     // the user stopped it; the part converted so far may be kept
    NotStarted,  // the batch was stopped before its turn
};

// "Waiting", "Converting", "Done", "Incomplete", "Failed", "Stopped", "Not started".
std::string BatchStatusText(TBatchStatus status);
// Done, Incomplete, Failed, Stopped and NotStarted: the file's turn is over.
bool BatchStatusEnded(TBatchStatus status);

// One file of a batch.
struct TBatchFile {
    std::string Input;
    // From the probe when the file was added (0: unknown or not probed).
    int64_t DurationUs = 0;
    int Width = 0, Height = 0;
    TBatchStatus Status = TBatchStatus::Waiting;
    // Running: its planned name. After its turn: the file the run kept (done, incomplete, or
    // stopped with a part written); empty when there is none.
    std::string Output;
    // Failed: why (the component's text); Incomplete: what the output lacks.
    std::string Reason;
    // Failed: the media libraries' error lines of the file's set-up or run.
    std::vector<std::string> LibraryLines;
    // Running: how much of it is converted, 0..1.
    double Fraction = 0;
};

// Whether a file name has the extension of a video file (any letter case).
bool IsVideoFileName(const std::string& path);

// The files `paths` stand for, in order: a folder as its video files (not its subfolders'
// files, nor hidden ones), sorted by name; any other path as it is. A folder without video
// files, or one that cannot be read, is named in `problems`.
std::vector<std::string> ExpandVideoInputs(const std::vector<std::string>& paths,
                                           std::vector<std::string>& problems);

// The output every file of a batch gets: a format of the window's list, an entry of its frame
// size list (index and text) and how a picture of another shape goes into it.
struct TBatchOutput {
    std::string Format;
    int SizeIndex = 0;
    std::string SizeText;
    TFrameFit Fit = TFrameFit::Fit;
};

// One file's conversion as it will run.
struct TBatchPlan {
    TSourceInfo Source;
    int64_t DurationUs = 0;   // 0 when the container gives none
    TOutputPreset Preset;     // the option string, the suffix, the output's size
    TFrameGeometry Geometry;  // the picture the watermarks are placed on
};

// The names of the output a job file may give, checked against the window's lists.
TJobNameChecks OutputNameChecks();

// The first video and audio stream of `input` and its duration (0 when the container gives
// none). False with the probing component's reason (which may be empty).
bool ProbeSourceFile(const std::string& input, TSourceInfo& source, int64_t& duration_us,
                     std::string& error);

// Probes `input` and builds its output options. False with `error` when the file cannot be
// read (the probing component's text), when the format cannot take it (the refusal), or when
// `needs_video` and it has no video stream to put watermarks on.
bool PlanBatchFile(const std::string& input, const TBatchOutput& output, bool needs_video,
                   TBatchPlan& plan, std::string& error);

// The duration and frame size the probe finds (0 when unknown); false with the probe's reason.
bool ProbeBatchFile(const std::string& input, int64_t& duration_us, int& width, int& height,
                    std::string& error);

// The output's name in `folder`, named as the window names it, that is neither an existing file
// nor in `taken` (the names of runs that have not written their file yet).
std::string FreeOutputName(const std::string& folder, const std::string& input,
                           const std::string& suffix, const std::set<std::string>& taken);

// The status a file's run ended with, from its terminate record: finished whole -> Done,
// finished with a warning -> Incomplete, stopped by the user or ended unfinished without an
// error -> Stopped, an error -> Failed.
TBatchStatus RunStatus(const TTerminateInfo& end, bool stop_asked);

namespace batch_detail {
bool IsFile(const std::string& path);
}  // namespace batch_detail

// Where a run kept its output, from how its end is reported (a terminate record or the
// window's outcome): the part's own name when the end names one, else the name it was given;
// empty when no file is there (failed, or stopped before anything was written).
template <class TEnd>
std::string KeptOutputOf(const TEnd& end, TBatchStatus status, const std::string& planned) {
    if (status == TBatchStatus::Failed) return {};
    std::string kept = end.PartialFile;
    if (kept.empty()) kept = planned;
    return !kept.empty() && batch_detail::IsFile(kept) ? kept : std::string();
}

// Each file's weight in the batch: its duration, or for a file of unknown duration the mean of
// the known ones (1 each when none is known).
std::vector<double> BatchWeights(const std::vector<TBatchFile>& files);
// How much of the batch is done, 0..1, by those weights: an ended file counts whole, a running
// one by its Fraction.
double BatchFraction(const std::vector<TBatchFile>& files);
// The time left in milliseconds after `elapsed_ms` for `fraction` of the work; -1 while it
// cannot be told (nothing done yet).
int64_t BatchTimeLeftMs(double fraction, int64_t elapsed_ms);

// "5 files: 2 done, 1 failed, 1 stopped, 1 not started" (only the counts above 0; "1 file: …").
std::string BatchCountsText(const std::vector<TBatchFile>& files);
// The summary: the counts, then each file with what happened to it (done with its output,
// failed with its reason and the libraries' lines indented below, incomplete with what is
// missing, stopped with where its part is, not started), and the folder of the outputs when one
// was written.
std::string BatchSummaryText(const std::vector<TBatchFile>& files);
