/*
 * Turns a list of paths into the files a batch converts, probes each file into a plan of output
 * options and a frame geometry, and maps a run's end to a file status. The status helpers feed the
 * weighted progress and time-left figures and the closing summary. An output folder is expanded
 * into its visible video files, sorted, and each file's plan rests on one probe that is opened and
 * closed within the call. Progress weights come from the probed durations, so files of unknown
 * length borrow the mean of the known ones.
 */
#include "batch/Batch.h"

#include "platform/OSServices.h"
#include "src/core/RunLog.h"
#include "src/encoder/FFEncode.h"
#include "src/probe/FFDecode.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The extensions of the video dialog's filter, and a few more the libraries read.
const char* const kVideoExtensions[] = {
    "avi",  "avm",  "asf", "wmv", "avs", "flv", "mkv",  "mov", "3gp", "3g2",  "m4v", "mp4",
    "mpg",  "mpeg", "dat", "ogm", "vob", "rm",  "rmvb", "ts",  "tp",  "nsv",  "swf", "webm",
    "m2ts", "mts",  "ogv", "mxf", "dv",  "f4v", "m2v",  "m1v", "mpe", "divx", "wtv", "y4m"};

// The cast to unsigned char keeps std::tolower defined for bytes above 127, which would otherwise
// arrive as negative chars.
std::string Lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Gives the KeptOutputOf template in the header its file check through an out-of-line call.
bool batch_detail::IsFile(const std::string& path) {
    return FileExists(path);
}

std::string BatchStatusText(TBatchStatus status) {
    switch (status) {
    case TBatchStatus::Waiting:
        return "Waiting";
    case TBatchStatus::Running:
        return "Converting";
    case TBatchStatus::Done:
        return "Done";
    case TBatchStatus::Incomplete:
        return "Incomplete";
    case TBatchStatus::Failed:
        return "Failed";
    case TBatchStatus::Stopped:
        return "Stopped";
    case TBatchStatus::NotStarted:
        return "Not started";
    }
    // Reached only by a value outside the enumerators, which gets an empty text.
    return {};
}

bool BatchStatusEnded(TBatchStatus status) {
    return status != TBatchStatus::Waiting && status != TBatchStatus::Running;
}

bool IsVideoFileName(const std::string& path) {
    const std::string name = ExtractFileName(path);
    const auto dot = name.rfind('.');
    // A dot at position 0 marks a hidden name such as ".mkv" with no base name, so it is refused;
    // "clip.MP4" gives "mp4" and passes, "notes.txt" does not.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = Lower(name.substr(dot + 1));
    return std::any_of(std::begin(kVideoExtensions), std::end(kVideoExtensions),
                       [&](const char* e) { return ext == e; });
}

std::vector<std::string> ExpandVideoInputs(const std::vector<std::string>& paths,
                                           std::vector<std::string>& problems) {
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        std::error_code ec;
        // With an error_code a missing or unreadable path gives false instead of throwing, so it
        // falls to the plain-file branch.
        if (fs::is_directory(path, ec)) {
            std::vector<std::string> found;
            // The listing stops at the first error, whether it comes from opening the folder or
            // from advancing.
            for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                // Hidden files, among them the partial outputs of runs in progress.
                if (name.empty() || name[0] == '.') continue;
                // A separate code, so a failed type check only skips this entry instead of ending
                // the listing.
                std::error_code kind;
                if (it->is_regular_file(kind) && IsVideoFileName(name))
                    found.push_back(it->path().string());
            }
            // Files already found before the error are dropped: the folder is reported as a whole
            // and adds nothing.
            if (ec) {
                problems.push_back(path + ": the folder cannot be read (" + ec.message() + ")");
                continue;
            }
            // An empty folder is reported but the loop goes on; sorting and inserting nothing is
            // harmless.
            if (found.empty()) problems.push_back(path + ": no video files in this folder");
            // Plain string order of full paths, so within one folder "B.mp4" comes before "a.mp4".
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            // A file that is not there is one the batch cannot convert: its probe says why.
            files.push_back(path);
        }
    }
    return files;
}

TJobNameChecks OutputNameChecks() {
    TJobNameChecks checks;
    // An empty text means the name is accepted; otherwise the text is the message to show.
    checks.Format = [](const std::string& name) {
        return FindOutputFormat(name).empty() ? "\"" + name + "\" is not an output format"
                                              : std::string();
    };
    // The format is looked up again from its name before the size entry is searched; a negative
    // index means no such size.
    checks.Size = [](const std::string& format, const std::string& size) {
        return FindFrameSizeEntry(FindOutputFormat(format), size) < 0
                   ? "\"" + size + "\" is not a frame size of " + format
                   : std::string();
    };
    return checks;
}

bool ProbeSourceFile(const std::string& input, TSourceInfo& source, int64_t& duration_us,
                     std::string& error) {
    TFFDecoder probe;
    if (!probe.LoadFile(input)) {
        error = probe.LastErrorMessage();
        return false;
    }
    TVideoStreamInfo video;
    TAudioStreamInfo audio;
    // A file without one of the kinds leaves that record empty.
    if (probe.VideoStreamCount() > 0) probe.GetVideoStreamInfo(video);
    if (probe.AudioStreamCount() > 0) probe.GetAudioStreamInfo(audio);
    TFileStreamInfo file;
    probe.GetFileStreamInfo(file);
    // The probe is closed once the three records are copied out, so nothing stays open after the
    // call.
    probe.CloseFile();
    // A negative container duration is clamped to 0, the value that means unknown.
    duration_us = std::max<int64_t>(file.Duration, 0);
    source = SourceInfoOf(video, audio);
    return true;
}

bool ProbeBatchFile(const std::string& input, int64_t& duration_us, int& width, int& height,
                    std::string& error) {
    // Outputs are reset first, so a failed probe or an audio-only file leaves 0 duration and size.
    duration_us = 0;
    width = height = 0;
    TSourceInfo source;
    if (!ProbeSourceFile(input, source, duration_us, error)) {
        // The probe's reason may be empty; this text names the file instead.
        if (error.empty()) error = "The file cannot be read: " + input;
        return false;
    }
    if (source.HasVideo) {
        width = source.Width;
        height = source.Height;
    }
    return true;
}

bool PlanBatchFile(const std::string& input, const TBatchOutput& output, bool needs_video,
                   TBatchPlan& plan, std::string& error) {
    if (!ProbeSourceFile(input, plan.Source, plan.DurationUs, error)) {
        if (error.empty()) error = "The file cannot be read: " + input;
        return false;
    }
    // Checked before building options, so a file without pictures fails with this reason rather
    // than a format refusal.
    if (needs_video && !plan.Source.HasVideo) {
        error = "It has no video stream, so there is no picture to put the watermarks on.";
        return false;
    }
    plan.Preset = BuildOutputOptions(output.Format, output.SizeIndex, output.SizeText,
                                     AacEncoderName(), plan.Source, output.Fit);
    // A non-empty refusal means the chosen format cannot take this source.
    if (!plan.Preset.Refusal.empty()) {
        error = plan.Preset.Refusal;
        return false;
    }
    // The picture the watermarks sit on, from the source size, the preset's size and the fit mode.
    plan.Geometry = OutputGeometry(plan.Source.Width, plan.Source.Height, plan.Preset.Width,
                                   plan.Preset.Height, output.Fit);
    return true;
}

std::string FreeOutputName(const std::string& folder, const std::string& input,
                           const std::string& suffix, const std::set<std::string>& taken) {
    // The callback counts a name as in use when another run already reserved it in `taken`.
    return MakeOutputFileName(folder, input, suffix,
                              [&](const std::string& name) { return taken.count(name) > 0; });
}

// Stop beats error for an unfinished run: unfinished with an exception gives Failed only when no
// stop was asked; finished with an exception also falls through to here.
TBatchStatus RunStatus(const TTerminateInfo& end, bool stop_asked) {
    if (end.Finished && !end.Exception)
        return end.WarningMsg.empty() ? TBatchStatus::Done : TBatchStatus::Incomplete;
    if (stop_asked || !end.Exception) return TBatchStatus::Stopped;
    return TBatchStatus::Failed;
}

// Example: durations 10 s, 30 s and unknown give weights 10 s, 30 s and their mean 20 s; with none
// known every weight is 1.
std::vector<double> BatchWeights(const std::vector<TBatchFile>& files) {
    double known = 0;
    int known_count = 0;
    for (const TBatchFile& f : files)
        if (f.DurationUs > 0) {
            known += double(f.DurationUs);
            ++known_count;
        }
    const double unknown_weight = known_count > 0 ? known / known_count : 1.0;
    std::vector<double> weights;
    for (const TBatchFile& f : files)
        weights.push_back(f.DurationUs > 0 ? double(f.DurationUs) : unknown_weight);
    return weights;
}

// Example with weights 10, 30 and 20: the first done and the second running at 0.5 give (10 + 15)
// / 60 = 0.42; a waiting file adds nothing, a not-started one counts whole.
double BatchFraction(const std::vector<TBatchFile>& files) {
    const std::vector<double> weights = BatchWeights(files);
    double total = 0, done = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const TBatchFile& f = files[i];
        total += weights[i];
        if (BatchStatusEnded(f.Status))
            done += weights[i];
        else if (f.Status == TBatchStatus::Running)
            done += weights[i] * std::clamp(f.Fraction, 0.0, 1.0);
    }
    // Total is 0 only for an empty list, which reads as nothing done.
    return total > 0 ? std::clamp(done / total, 0.0, 1.0) : 0.0;
}

int64_t BatchTimeLeftMs(double fraction, int64_t elapsed_ms) {
    // Below 0.1% the estimate would swing wildly, so none is given.
    if (fraction <= 0.001 || elapsed_ms <= 0) return -1;
    if (fraction >= 1) return 0;
    // Linear extrapolation: 0.25 done after 60000 ms leaves 60000 × 0.75 / 0.25 = 180000 ms,
    // rounded to the nearest.
    return int64_t(double(elapsed_ms) * (1 - fraction) / fraction + 0.5);
}

std::string BatchCountsText(const std::vector<TBatchFile>& files) {
    std::string text = std::to_string(files.size()) + (files.size() == 1 ? " file" : " files");
    // Ended statuses are listed first, then the running and waiting ones.
    const TBatchStatus order[] = {TBatchStatus::Done,       TBatchStatus::Incomplete,
                                  TBatchStatus::Failed,     TBatchStatus::Stopped,
                                  TBatchStatus::NotStarted, TBatchStatus::Running,
                                  TBatchStatus::Waiting};
    bool first = true;
    for (TBatchStatus s : order) {
        const auto n = std::count_if(files.begin(), files.end(),
                                     [s](const TBatchFile& f) { return f.Status == s; });
        if (n == 0) continue;
        std::string name = BatchStatusText(s);
        // Lowercases only the first letter, so three files with two done and one not started read
        // "3 files: 2 done, 1 not started".
        name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
        text += (first ? ": " : ", ") + std::to_string(n) + " " + name;
        first = false;
    }
    return text;
}

std::string BatchSummaryText(const std::vector<TBatchFile>& files) {
    std::string text = BatchCountsText(files);
    std::string folder;
    for (const TBatchFile& f : files) {
        // The folder named at the end is the one of the first file that kept an output.
        if (!f.Output.empty() && folder.empty()) folder = ExtractFilePath(f.Output);
        switch (f.Status) {
        case TBatchStatus::Done:
            text += "\nDone: " + f.Input + (f.Output.empty() ? "" : "\n  " + f.Output);
            break;
        case TBatchStatus::Incomplete:
            text += "\nIncomplete: " + f.Input + "\n  " + f.Reason;
            if (!f.Output.empty()) text += "\n  What could be converted is in " + f.Output;
            break;
        case TBatchStatus::Failed: {
            text += "\nFailed: " + f.Input;
            if (!f.Reason.empty()) text += "\n  " + f.Reason;
            const std::string lines = LibraryLinesText(f.LibraryLines);
            if (!lines.empty()) {
                text += "\n  ";
                // Each line break of the library lines gets four spaces after it, so every line
                // sits indented under the reason.
                for (char c : lines)
                    text += c == '\n' ? std::string("\n    ") : std::string(1, c);
            }
            break;
        }
        case TBatchStatus::Stopped:
            text += "\nStopped: " + f.Input +
                    (f.Output.empty() ? "\n  Stopped before anything was written."
                                      : "\n  The part converted so far is in " + f.Output);
            break;
        case TBatchStatus::NotStarted:
            text += "\nNot started: " + f.Input;
            break;
        case TBatchStatus::Running:
        // These texts come from BatchStatusText, so they match the list's own status column.
        case TBatchStatus::Waiting:
            text += '\n';
            text += BatchStatusText(f.Status);
            text += ": " + f.Input;
            break;
        }
    }
    if (!folder.empty()) {
        // A trailing '/' is dropped unless the folder is only "/".
        if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        text += "\nThe converted files are in " + folder;
    }
    return text;
}
