// velloran-convert's batch: one watermark set on many files.
//
//   velloran-convert [--job FILE] [--format NAME] [--size ENTRY] [--fit MODE] --out-dir DIR
//                    [--jobs N] INPUT...
//
// Every INPUT (a folder stands for its video files) is probed and planned first: its output
// options as the window builds them, the picture the watermarks go on. The watermarks are then
// prepared once per distinct picture, in a child process forked while this process still has
// one thread, and the files are converted, N at a time, each by an encoder of its own; a file
// that fails does not stop the others. Outputs go to DIR, named as the window names them, never
// over an existing file or an input. Ctrl+C stops: finished outputs stay, running ones end as a
// stopped single conversion does, the rest are not started.
//
// Standard error gets the progress (one line redrawn on a terminal, plain lines otherwise) and
// the summary; standard output gets "output: PATH" for every file written. Exit status 0 when
// every file was converted whole, 4 when some were not (the summary lists them with their
// reasons), 1 for a usage error or when nothing could be set up.
#include "BatchRun.h"

#include "batch/Batch.h"
#include "compose/Compositing.h"
#include "compose/FramePlanes.h"
#include "compose/JobFile.h"
#include "platform/MainThread.h"
#include "platform/OSServices.h"
#include "platform/SyncObjs.h"
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/RunLog.h"
#include "src/encoder/FFEncode.h"
#include "src/filters/ProgramFilters.h"
#include "src/presets/Presets.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Exit status 1 is shared by bad arguments and by set-up failures: the libraries, the job file and
// the output folder. ParseBatchArgs returns it to mean "stop now with this status".
constexpr int kUsageStatus = 1;
constexpr int kSomeNotDoneStatus = 4;
// ParseBatchArgs rejects any --jobs value outside 1..kMaxJobs.
constexpr int kMaxJobs = 64;

constexpr const char* kUsage =
    "usage: velloran-convert [--job FILE] [--format NAME] [--size ENTRY] "
    "[--fit fit|fill|stretch]\n"
    "                        --out-dir DIR [--jobs N] INPUT...\n";

constexpr const char* kHelp =
    "\nOne watermark set on many files. Every INPUT is a video file or a folder, which stands\n"
    "for its video files (not those of its subfolders). The job file's watermarks go on every\n"
    "file; --format, --size and --fit (or the job file's \"output\") say what the outputs are.\n"
    "Outputs are written to DIR, named as the window names them, never over an existing file.\n"
    "--jobs N converts N files at once (default: %d on this machine).\n"
    "Ctrl+C stops: finished outputs stay, running ones end as a stopped conversion does, the\n"
    "rest are not started.\n"
    "\nexit status:\n"
    "  0  every file was converted whole\n"
    "  4  some were not (failed, incomplete, stopped or not started): the summary at the end\n"
    "     lists them with their reasons\n"
    "  1  bad arguments, or nothing could be set up (the libraries, the job file, DIR)\n";

// Files converted at once when --jobs is not given: one more than the cores, up to 8. On 2
// cores bench/batch.sh measured --jobs 3 fastest (one file's single-threaded parts, reading,
// sound and writing, fill the time another's encoder leaves; docs/batch.md).
int DefaultJobs() {
    // hardware_concurrency() may report 0 when the count is unknown, so at least one core is
    // assumed. Worked values: 0 or 1 core gives 2 jobs, 4 cores give 5, and 16 cores are clamped
    // to 8.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return int(std::clamp<unsigned>(cores + 1, 1, 8));
}

// Holds the command line as parsed. ReadBatchJob and SettleOutput later complete it from the job
// file and turn the size text into an entry index.
struct TBatchArgs {
    std::string JobFile;
    TBatchOutput Output;
    // The size is kept as text because the format may only be known once the job file is read;
    // SettleOutput looks it up then.
    std::string SizeText;  // as given
    // Output.Fit always holds some value, so this flag is the only record that --fit was given. It
    // lets the job file's fit apply only when --fit is absent.
    bool HaveFit = false;
    std::string OutDir;
    int Jobs = 0;  // 0: the default
    std::vector<std::string> Inputs;
};

// Prints the reason and the usage lines to standard error and returns status 1, so callers can
// write "return Usage(...)".
int Usage(const std::string& why) {
    std::fprintf(stderr, "velloran-convert: %s\n%s", why.c_str(), kUsage);
    return kUsageStatus;
}

// 0 when parsed; else the exit status (or -1 for --help).
int ParseBatchArgs(int argc, char** argv, TBatchArgs& a, std::string& error) {
    // Arguments are read left to right, and a repeated option overwrites its earlier value. --help
    // returns as soon as it is reached, so arguments after it are not checked.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i past it. When the option is the last argument,
        // it sets the error and returns false.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") return -1;
        if (arg == "--job") {
            if (!value(a.JobFile)) return kUsageStatus;
        } else if (arg == "--format") {
            std::string name;
            if (!value(name)) return kUsageStatus;
            // An unknown name comes back as an empty string, which the next line tests; the error
            // then lists every accepted name.
            a.Output.Format = FindOutputFormat(name);
            if (a.Output.Format.empty()) {
                error = "unknown format \"" + name + "\" (one of:";
                for (const std::string& f : OutputFormatNames())
                    error += " " + f;
                error += ")";
                return kUsageStatus;
            }
        } else if (arg == "--size") {
            if (!value(a.SizeText)) return kUsageStatus;
        } else if (arg == "--fit") {
            std::string name;
            if (!value(name)) return kUsageStatus;
            if (!FrameFitFromName(name, a.Output.Fit)) {
                error = "unknown fit \"" + name + "\" (one of: fit fill stretch)";
                return kUsageStatus;
            }
            a.HaveFit = true;
        } else if (arg == "--out-dir") {
            if (!value(a.OutDir)) return kUsageStatus;
        } else if (arg == "--jobs") {
            std::string text;
            if (!value(text)) return kUsageStatus;
            char* end = nullptr;
            // The end pointer catches trailing text. For example, "3x" leaves end on 'x' and is
            // refused, while "0" and "65" fail the range check.
            const long n = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || n < 1 || n > kMaxJobs) {
                error = "--jobs takes a number from 1 to " + std::to_string(kMaxJobs) + ", not \"" +
                        text + "\"";
                return kUsageStatus;
            }
            a.Jobs = int(n);
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            error = "unknown option " + arg +
                    " (a batch takes --job, --format, --size, --fit, "
                    "--out-dir and --jobs)";
            return kUsageStatus;
        } else {
            a.Inputs.push_back(arg);
        }
    }
    // These checks come after the loop, so --out-dir and the inputs may appear in any order.
    if (a.OutDir.empty()) {
        error = "--out-dir needs a folder";
        return kUsageStatus;
    }
    if (a.Inputs.empty()) {
        error = "no INPUT given";
        return kUsageStatus;
    }
    return 0;
}

// The job file's watermarks; its output applies where the command line gives none. A missing
// image file refuses the file.
bool ReadBatchJob(TBatchArgs& a, TlvFilesRecord& job, std::string& error) {
    // Without --job there are no watermarks, and the output must come wholly from the command
    // line.
    if (a.JobFile.empty()) return true;
    TJobFile file;
    if (!ReadCommandJob(a.JobFile, file, error)) return false;
    // Each watermark gets a record of its own with only Mark filled; Prepare fills the rest per
    // picture.
    for (const TWatermark& w : file.Items) {
        job.Watermarks.push_back(std::make_unique<TWmRec>());
        job.Watermarks.back()->Mark = w;
    }
    // The job file's output is used only when --format was not given. Its size fills in only when
    // --size was empty, and its fit only when --fit was absent. A job format that FindOutputFormat
    // does not know leaves Format empty, which SettleOutput then reports.
    if (file.Output && a.Output.Format.empty()) {
        a.Output.Format = FindOutputFormat(file.Output->Format);
        if (a.SizeText.empty()) a.SizeText = file.Output->Size;
        if (!a.HaveFit && file.Output->Fit) a.Output.Fit = *file.Output->Fit;
    }
    return true;
}

bool SettleOutput(TBatchArgs& a, std::string& error) {
    if (a.Output.Format.empty()) {
        error = "--format is needed (or a job file with an \"output\")";
        return false;
    }
    // With no size given, entry 0 of the format's list is used. A negative index from
    // FindFrameSizeEntry means the text matched no entry.
    a.Output.SizeIndex = 0;
    if (!a.SizeText.empty()) {
        a.Output.SizeIndex = FindFrameSizeEntry(a.Output.Format, a.SizeText);
        if (a.Output.SizeIndex < 0) {
            error =
                "\"" + a.SizeText + "\" is not a frame size of " + a.Output.Format + " (one of:";
            for (const std::string& e : FrameSizeEntries(a.Output.Format))
                error += " \"" + e + "\"";
            error += ")";
            return false;
        }
    }
    // SizeText is replaced by the entry as listed, so later code sees the canonical text rather
    // than what was typed.
    a.Output.SizeText = FrameSizeEntries(a.Output.Format)[size_t(a.Output.SizeIndex)];
    return true;
}

// ---- the media libraries' error lines, told apart by the thread that logged them ----
// Files run side by side, so a failed file's lines are those of its own worker and of threads
// no other running file is known to own (codec threads); the main thread's lines belong to the
// set-up in progress there.
class TLibraryLines {
public:
    // OnLog is not routed through the main thread, so Collect may be called from several threads
    // at once; that is why every access takes FLock. Each call carries the logging thread's id,
    // and the line-selection rules depend on it.
    void Install() {
        TFFLogger& logger = FFLogger();
        logger.TriggerEventInMainThread = false;
        logger.OnLog = [this](TObject* sender, uint32_t thread, TLogLevel level,
                              const std::string& text) { Collect(sender, thread, level, text); };
    }
    // Returns the sequence number the next kept line will get, so Since(Mark(), ...) yields only
    // lines logged after this call.
    uint64_t Mark() {
        TLockGuard guard(FLock);
        return FSeq;
    }
    // The last kRunLogLines lines since `from` that `take` accepts by their thread.
    template <class F> std::vector<std::string> Since(uint64_t from, F take) {
        TLockGuard guard(FLock);
        std::vector<std::string> out;
        for (const TLine& l : FLines)
            if (l.Seq >= from && take(l.Thread) && (out.empty() || out.back() != l.Text))
                out.push_back(l.Text);
        if (out.size() > kRunLogLines) out.erase(out.begin(), out.end() - kRunLogLines);
        return out;
    }

private:
    struct TLine {
        uint64_t Seq;
        uint32_t Thread;
        std::string Text;
    };
    // Keeps only lines at error level or worse (level <= llError) that are not empty. A "Last
    // message repeated" line follows the decision made for the same thread's previous line: it is
    // kept after a kept error and dropped after a dropped warning. Because repeat lines never
    // update FLastKept, two repeat lines in a row both follow the original line.
    void Collect(TObject* sender, uint32_t thread, TLogLevel level, const std::string& text) {
        if (!dynamic_cast<TFFLogger*>(sender)) return;
        TLockGuard guard(FLock);
        // A folded repeat's count belongs to the thread's line before it.
        const bool repeat_count = text.rfind("    Last message repeated", 0) == 0;
        bool& last_kept = FLastKept[thread];
        const bool keep = repeat_count ? last_kept : level <= llError && !text.empty();
        if (!repeat_count) last_kept = keep;
        if (!keep) return;
        FLines.push_back({FSeq++, thread, text});
        // The oldest line is dropped at 4096. FSeq keeps rising regardless, so marks taken earlier
        // still compare correctly.
        if (FLines.size() > 4096) FLines.pop_front();
    }

    TPlainMutex FLock;
    uint64_t FSeq GUARDED_BY(FLock) = 0;
    std::deque<TLine> FLines GUARDED_BY(FLock);
    std::map<uint32_t, bool> FLastKept GUARDED_BY(FLock);
};

// A single history shared by the logger callback and the runner, since the logger has one OnLog.
TLibraryLines g_lines;
// Atomic because the signal handler sets it while the main loop, the slot callbacks' consumers and
// Finish read it.
std::atomic<bool> g_interrupted{false};

// Only stores the flag and resets the handlers to their defaults, so the process's default action
// handles any later signal.
void OnBatchSignal(int) {
    g_interrupted = true;
    // A second Ctrl+C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

// The picture the watermarks are prepared for.
using TGeometryKey = std::tuple<int, int, double, double, double, double>;
TGeometryKey KeyOf(const TFrameGeometry& g) {
    return {g.Width, g.Height, g.Visible.X, g.Visible.Y, g.Visible.Width, g.Visible.Height};
}

// Once Prepare has handled a key, exactly one of Job and Refusal is set. Both empty means the key
// has not been tried yet.
struct TPrepared {
    std::unique_ptr<TlvFilesRecord> Job;  // the watermarks prepared, or null
    std::string Refusal;                  // why they could not be
};

// One encoder and the file it converts.
struct TSlot {
    std::unique_ptr<TFFEncoder> Encoder;
    // The main loop, OnProgress and Finish use File >= 0 as "busy".
    int File = -1;  // index of the file, -1 while idle
    // Holds the output name reserved in FTaken when the file started; Finish releases it.
    std::string Planned;
    std::unique_ptr<TlvFilesRecord> Job;  // read by the worker while the file runs
    // Set by the frame hook and read and cleared by the video hook for the same frame, so
    // watermarks drawn on the planes are not drawn again on the bitmap.
    bool DrawnOnPlanes = false;           // worker only
    // Written on the encoder's thread in the frame hook and read on the main thread in Finish,
    // hence atomic. Hooks are off for files without watermarks, so Worker then stays 0.
    std::atomic<uint32_t> Worker{0};      // the worker's thread, once a hook ran there
    uint64_t StartMark = 0;
    // Ended is set by the terminate event with a negative task index. HaveEnd and End come from
    // the per-task terminate event, and Finish reads them once Ended is true.
    bool Ended = false;
    bool HaveEnd = false;
    TTerminateInfo End;
};

// Rounds to the nearest second and clamps negative values to zero. For example, 3 723 500 ms
// becomes 3724 s, which prints as "1:02:04".
std::string Clock(int64_t ms) {
    const int64_t s = std::max<int64_t>(0, (ms + 500) / 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(s / 3600),
                  int(s / 60 % 60), int(s % 60));
    return text;
}

// Plans and prepares every file, then keeps up to --jobs slots busy from the main thread. It
// collects each file's end through the encoders' events and returns the batch's exit status.
class TBatchRunner {
public:
    TBatchRunner(TBatchArgs& args, TlvFilesRecord& marks, int argc, char** argv)
        : FArgs(args), FMarks(marks), FArgc(argc), FArgv(argv) {
        // Chooses between a single progress line redrawn in place and plain progress lines.
        FTerminal = isatty(STDERR_FILENO) == 1;
    }

    int Run(const std::vector<std::string>& inputs);

private:
    void Plan();
    void Prepare();
    void StartOn(TSlot& slot, int index);
    void Finish(TSlot& slot);
    void Fail(int index, const std::string& why, std::vector<std::string> lines);
    void Event(const std::string& line);
    void ShowProgress(bool force);
    std::string ProgressText();
    int64_t ElapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - FStarted)
            .count();
    }

    TBatchArgs& FArgs;
    TlvFilesRecord& FMarks;
    int FArgc;
    char** FArgv;
    bool FTerminal = false;
    // True while a progress line sits on screen without a newline, so the next event line must
    // erase it first.
    bool FLineShown = false;
    std::vector<TBatchFile> FFiles;
    std::vector<TBatchPlan> FPlans;
    // True only for files that can be started. Plan sets it, and Prepare clears it for files whose
    // picture was refused; the main loop never starts a file whose flag is false.
    std::vector<bool> FPlanned;
    std::map<TGeometryKey, TPrepared> FPrepared;
    // Passed to FreeOutputName at each start; a name stays reserved until Finish erases it.
    std::set<std::string> FTaken;  // outputs of running files
    std::vector<std::unique_ptr<TSlot>> FSlots;
    // Counts every file handed to StartOn, including those that fail there, for the "file N of M"
    // text.
    int FStartedCount = 0;
    uint32_t FMainThread = 0;
    std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point FShownAt{};
    // Starts at -1 so the first plain progress line is always printed.
    int FShownPercent = -1;
};

// Erases a redrawn progress line before printing the event, so the event gets a line of its own.
// On a terminal the progress line is then redrawn at once, below it.
void TBatchRunner::Event(const std::string& line) {
    if (FTerminal && FLineShown) std::fputs("\r\x1b[K", stderr);
    std::fprintf(stderr, "%s\n", line.c_str());
    FLineShown = false;
    if (FTerminal) ShowProgress(true);
}

// The percentage is truncated, so a fraction of 0.497 shows as 49%. Before any file starts, the
// text reads "file 1 of N". The time left appears only when BatchTimeLeftMs returns 0 or more.
std::string TBatchRunner::ProgressText() {
    const double fraction = BatchFraction(FFiles);
    const int percent = int(fraction * 100);
    std::string text = std::to_string(percent) + "%, file " +
                       std::to_string(std::max(FStartedCount, 1)) + " of " +
                       std::to_string(FFiles.size());
    const int64_t left = BatchTimeLeftMs(fraction, ElapsedMs());
    if (left >= 0) text += ", about " + Clock(left) + " left";
    return text;
}

// On a terminal the line is redrawn at most every 250 ms unless forced.
void TBatchRunner::ShowProgress(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (FTerminal) {
        if (!force && now - FShownAt < std::chrono::milliseconds(250)) return;
        std::fprintf(stderr, "\r\x1b[K%s", ProgressText().c_str());
        std::fflush(stderr);
        FLineShown = true;
        FShownAt = now;
        return;
    }
    // Plain lines: one at every 10 % and at least every 10 s while something changes.
    const int percent = int(BatchFraction(FFiles) * 100);
    if (percent == FShownPercent) return;
    if (!force && percent / 10 == FShownPercent / 10 && now - FShownAt < std::chrono::seconds(10))
        return;
    std::fprintf(stderr, "progress: %s\n", ProgressText().c_str());
    FShownPercent = percent;
    FShownAt = now;
}

// Clears the output because nothing is kept for a failed file. The library lines follow the
// "failed:" line, each indented on its own line.
void TBatchRunner::Fail(int index, const std::string& why, std::vector<std::string> lines) {
    TBatchFile& f = FFiles[size_t(index)];
    f.Status = TBatchStatus::Failed;
    f.Reason = why;
    f.LibraryLines = std::move(lines);
    f.Output.clear();
    std::string line = "failed: " + f.Input + ": " + why;
    for (const std::string& l : f.LibraryLines)
        line += "\n  " + l;
    Event(line);
}

// Probes each file in turn on the main thread. The mark taken before each probe attaches only the
// main thread's error lines from that probe to that file. A plan that succeeds copies its duration
// and size into the file's entry for the progress and the summary.
void TBatchRunner::Plan() {
    const bool marks = !FMarks.Watermarks.empty();
    FPlans.resize(FFiles.size());
    FPlanned.assign(FFiles.size(), false);
    for (size_t i = 0; i < FFiles.size(); ++i) {
        const uint64_t mark = g_lines.Mark();
        std::string why;
        if (!PlanBatchFile(FFiles[i].Input, FArgs.Output, marks, FPlans[i], why)) {
            Fail(int(i), why, g_lines.Since(mark, [this](uint32_t t) { return t == FMainThread; }));
            continue;
        }
        FFiles[i].DurationUs = FPlans[i].DurationUs;
        FFiles[i].Width = FPlans[i].Source.Width;
        FFiles[i].Height = FPlans[i].Source.Height;
        FPlanned[i] = true;
    }
}

// Each distinct picture is tried only once, because a key that already holds a Job or a Refusal is
// skipped. The fresh job copies only each watermark's Mark and takes the picture's geometry. An
// empty reason from PrepareJobWatermarks is replaced by a generic one.
void TBatchRunner::Prepare() {
    if (FMarks.Watermarks.empty()) return;
    for (size_t i = 0; i < FFiles.size(); ++i) {
        if (!FPlanned[i]) continue;
        TPrepared& p = FPrepared[KeyOf(FPlans[i].Geometry)];
        if (p.Job || !p.Refusal.empty()) continue;
        auto job = std::make_unique<TlvFilesRecord>();
        for (const std::unique_ptr<TWmRec>& m : FMarks.Watermarks) {
            job->Watermarks.push_back(std::make_unique<TWmRec>());
            job->Watermarks.back()->Mark = m->Mark;
        }
        job->Geometry = FPlans[i].Geometry;
        std::string why;
        if (PrepareJobWatermarks(*job, FArgc, FArgv, why))
            p.Job = std::move(job);
        else
            p.Refusal = why.empty() ? "the watermarks could not be prepared" : why;
    }
    // In this second pass, every planned file whose picture was refused fails with that refusal
    // and no library lines.
    for (size_t i = 0; i < FFiles.size(); ++i)
        if (FPlanned[i] && !FPrepared[KeyOf(FPlans[i].Geometry)].Refusal.empty()) {
            FPlanned[i] = false;
            Fail(int(i), FPrepared[KeyOf(FPlans[i].Geometry)].Refusal, {});
        }
}

// Announces the file before setting it up, so a failure line from AddTask or SetOutput appears
// under its "file N of M" line.
void TBatchRunner::StartOn(TSlot& slot, int index) {
    TBatchFile& f = FFiles[size_t(index)];
    const TBatchPlan& plan = FPlans[size_t(index)];
    const uint64_t mark = g_lines.Mark();
    auto main_lines = [&] {
        return g_lines.Since(mark, [this](uint32_t t) { return t == FMainThread; });
    };
    ++FStartedCount;
    Event("file " + std::to_string(FStartedCount) + " of " + std::to_string(FFiles.size()) + ": " +
          f.Input);

    // The job of this file: the watermarks prepared for its picture, its duration.
    auto job = std::make_unique<TlvFilesRecord>();
    InitJob(*job, f.Input, plan.DurationUs);
    job->Geometry = plan.Geometry;
    if (!FMarks.Watermarks.empty()) {
        // Prepare has cleared FPlanned for every file whose key was refused, so a planned file's
        // key always holds a Job here.
        const TlvFilesRecord& prepared = *FPrepared[KeyOf(plan.Geometry)].Job;
        // Each file gets records of its own, built from the prepared ones' Mark, Picture, Left and
        // Top. Files on the same picture therefore do not share one job.
        for (const std::unique_ptr<TWmRec>& m : prepared.Watermarks) {
            job->Watermarks.push_back(std::make_unique<TWmRec>());
            TWmRec& r = *job->Watermarks.back();
            r.Mark = m->Mark;
            r.Picture = m->Picture;
            r.Left = m->Left;
            r.Top = m->Top;
        }
    }
    // The hooks are turned on only when there is something to draw.
    const bool marks = !job->Watermarks.empty();

    const std::string output = FreeOutputName(FArgs.OutDir, f.Input, plan.Preset.Suffix, FTaken);
    TFFEncoder& encoder = *slot.Encoder;
    TInputOptions in;
    const int task = encoder.AddTask(f.Input, &in);
    // On failure the slot stays idle with File still -1, so the loop in Run hands it the next
    // file.
    if (task < 0) return Fail(index, encoder.LastErrorMessage(), main_lines());
    TOutputOptions out;
    out.Options = plan.Preset.Options;
    out.VideoInputHook = marks;
    out.FrameInputHook = marks;
    if (encoder.SetOutput(task, output, &out) < 0) {
        const std::string why = encoder.LastErrorMessage();
        // Removes the task that was added, so the encoder is left with no half-set task.
        encoder.RemoveTask(task);
        return Fail(index, why, main_lines());
    }
    // Slot fields, the FTaken reservation and the Running status are set only after both AddTask
    // and SetOutput succeeded.
    slot.Job = std::move(job);
    slot.File = index;
    slot.Planned = output;
    slot.Worker = 0;
    slot.StartMark = mark;
    slot.Ended = slot.HaveEnd = false;
    slot.DrawnOnPlanes = false;
    FTaken.insert(output);
    f.Status = TBatchStatus::Running;
    f.Fraction = 0;
    f.Output = output;
    encoder.Start(1);
}

// Runs on the main thread once the slot's encoder reported Ended. Without per-task terminate info,
// the file counts as Stopped after a signal and as Failed otherwise. Fraction 1 makes a finished
// file count fully in the progress.
void TBatchRunner::Finish(TSlot& slot) {
    TBatchFile& f = FFiles[size_t(slot.File)];
    const bool stop_asked = g_interrupted;
    TBatchStatus status = slot.HaveEnd
                              ? RunStatus(slot.End, stop_asked)
                              : (stop_asked ? TBatchStatus::Stopped : TBatchStatus::Failed);
    f.Status = status;
    f.Fraction = 1;
    f.Output = slot.HaveEnd ? KeptOutputOf(slot.End, status, slot.Planned) : std::string();
    FTaken.erase(slot.Planned);
    std::string line;
    switch (status) {
    case TBatchStatus::Done:
        line = "done: " + f.Input + " -> " + f.Output;
        break;
    case TBatchStatus::Incomplete:
        f.Reason = slot.End.WarningMsg;
        line = "incomplete: " + f.Input + ": " + f.Reason +
               (f.Output.empty() ? "" : " (what could be converted is in " + f.Output + ")");
        break;
    case TBatchStatus::Stopped:
        line = "stopped: " + f.Input +
               (f.Output.empty() ? " (nothing was written)"
                                 : " (the part converted so far is in " + f.Output + ")");
        break;
    // Covers Failed and any other status RunStatus returns. Lines are kept from this file's worker
    // and from threads that neither the main thread nor another busy slot's worker owns. For
    // example, with this worker 7 and another slot's worker 9, lines from 7 and from an unowned
    // codec thread 12 are kept, while those from 9 and the main thread are not.
    default: {
        // This file's worker and the threads no other running file owns.
        std::set<uint32_t> others{FMainThread};
        for (const auto& s : FSlots)
            if (s.get() != &slot && s->File >= 0 && s->Worker) others.insert(s->Worker);
        const uint32_t worker = slot.Worker;
        f.Reason = slot.HaveEnd && !slot.End.ExceptionMsg.empty()
                       ? slot.End.ExceptionMsg
                       : std::string("the conversion failed");
        f.LibraryLines = g_lines.Since(slot.StartMark,
                                       [&](uint32_t t) { return t == worker || !others.count(t); });
        line = "failed: " + f.Input + ": " + f.Reason;
        for (const std::string& l : f.LibraryLines)
            line += "\n  " + l;
        break;
    }
    }
    // Written and flushed before the event line, so a process reading standard output sees each
    // output as soon as it is settled.
    if (!f.Output.empty()) {
        std::printf("output: %s\n", f.Output.c_str());
        std::fflush(stdout);
    }
    Event(line);
    // A failure while clearing is reported but does not end the batch; the slot is reset below
    // either way and can take another file.
    try {
        slot.Encoder->ClearTasks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velloran-convert: %s\n", e.what());
    }
    slot.Job.reset();
    slot.File = -1;
    slot.Ended = slot.HaveEnd = false;
}

int TBatchRunner::Run(const std::vector<std::string>& inputs) {
    FMainThread = CurrentThreadId();
    for (const std::string& input : inputs) {
        TBatchFile f;
        f.Input = input;
        FFiles.push_back(f);
    }
    Plan();
    // Still one thread: the probes leave none behind and no encoder exists yet.
    Prepare();

    const int jobs = FArgs.Jobs > 0 ? FArgs.Jobs : DefaultJobs();
    // Never more slots than files, and at least one. For example, --jobs 5 with 3 files makes 3
    // slots.
    const size_t slot_count = size_t(std::max(1, std::min<int>(jobs, int(FFiles.size()))));
    for (size_t i = 0; i < slot_count; ++i) {
        auto slot = std::make_unique<TSlot>();
        TSlot* s = slot.get();
        s->Encoder = std::make_unique<TFFEncoder>();
        TFFEncoder& e = *s->Encoder;
        // Events come to this thread, which services the main-thread queue while it waits.
        e.TriggerEventInMainThread = true;
        // Records this hook's thread as the slot's worker, then draws on the frame's planes when
        // that works, and notes whether it did.
        e.OnFrameInputHook = [s](TObject*, TFrameHookInfo* info) {
            s->Worker = CurrentThreadId();
            TPlanes planes;
            s->DrawnOnPlanes = s->Job && PlanesOf(info->Picture, planes) &&
                               DrawWatermarksOnPlanes(*s->Job, planes, info->PTS);
        };
        // The bitmap is the fallback: it is drawn on only when the frame hook did not already draw
        // this frame on its planes.
        e.OnVideoInputHook = [s](TObject*, THookInfo* info) {
            const bool done = s->DrawnOnPlanes;
            s->DrawnOnPlanes = false;
            if (!info->Bitmap || !s->Job || done) return;
            DrawWatermarks(*s->Job, *info->Bitmap, info->PTS);
        };
        e.OnProgress = [this, s](TObject*, TProgressInfo* p) {
            if (s->File < 0) return;
            TBatchFile& f = FFiles[size_t(s->File)];
            // Uses the encoder's total when it is positive and the planned duration otherwise.
            // When both are zero, the fraction is left as it was.
            const int64_t total = p->TotalDuration > 0 ? p->TotalDuration : f.DurationUs;
            if (total > 0) f.Fraction = std::clamp(double(p->CurrentDuration) / total, 0.0, 1.0);
        };
        // A negative task index marks the end of the whole run, and the main loop waits for that;
        // the per-task info is kept for Finish.
        e.OnTerminate = [s](TObject*, const TTerminateInfo& t) {
            if (t.TaskIndex < 0) {
                s->Ended = true;
            } else {
                s->End = t;
                s->HaveEnd = true;
            }
        };
        FSlots.push_back(std::move(slot));
    }

    // The handlers are installed only now, so a signal during planning or preparing ends the
    // program with the default action.
    std::signal(SIGINT, OnBatchSignal);
    std::signal(SIGTERM, OnBatchSignal);
    size_t next = 0;
    bool stop_sent = false;
    for (;;) {
        for (auto& slot : FSlots) {
            // A while rather than an if, because StartOn may leave the slot idle and unplanned
            // files are skipped. The slot keeps drawing files until it is busy, the list runs out,
            // or a stop is asked.
            while (slot->File < 0 && !g_interrupted && next < FFiles.size()) {
                const size_t index = next++;
                if (FPlanned[index]) StartOn(*slot, int(index));
            }
        }
        const bool busy =
            std::any_of(FSlots.begin(), FSlots.end(), [](const auto& s) { return s->File >= 0; });
        // Ends once nothing runs and either a stop was asked or every file has been handed out.
        if (!busy && (g_interrupted || next >= FFiles.size())) break;
        ShowProgress(false);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        // Wakes at least every 250 ms to update the progress, and earlier on a fresh stop request
        // or when a busy slot's encoder has ended.
        WaitServicing(
            [&] {
                if (g_interrupted && !stop_sent) return true;
                for (const auto& s : FSlots)
                    if (s->File >= 0 && s->Ended) return true;
                return std::chrono::steady_clock::now() >= until;
            },
            20);
        // Sent once: each busy encoder is asked to stop, and each then ends through OnTerminate
        // and Finish like any other run.
        if (g_interrupted && !stop_sent) {
            stop_sent = true;
            Event("stopping: the running files end as stopped conversions; the rest are not "
                  "started");
            for (auto& s : FSlots)
                if (s->File >= 0) s->Encoder->Stop(false);
        }
        for (auto& s : FSlots)
            if (s->File >= 0 && s->Ended) Finish(*s);
    }
    // Files still Waiting were never handed to a slot; failed files keep their status.
    for (TBatchFile& f : FFiles)
        if (f.Status == TBatchStatus::Waiting) f.Status = TBatchStatus::NotStarted;
    if (FTerminal && FLineShown) std::fputs("\r\x1b[K", stderr);
    std::fprintf(stderr, "velloran-convert: %s\n", BatchSummaryText(FFiles).c_str());
    // The encoders are destroyed here, before the status is returned.
    FSlots.clear();
    const bool all_done = std::all_of(FFiles.begin(), FFiles.end(), [](const TBatchFile& f) {
        return f.Status == TBatchStatus::Done;
    });
    return all_done ? 0 : kSomeNotDoneStatus;
}

}  // namespace

// Batch mode is chosen by --out-dir appearing anywhere among the arguments.
bool IsBatchCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--out-dir") == 0) return true;
    return false;
}

// Arguments, job file and output are all checked before the libraries load, so usage errors never
// depend on them. The log capture is installed before the runner, so Plan's marks see the probes'
// lines.
int BatchMain(int argc, char** argv) {
    InitMainThread();
    TBatchArgs args;
    std::string error;
    // A negative result means --help: the usage and help text go to standard output, and the
    // status is 0.
    if (const int r = ParseBatchArgs(argc, argv, args, error); r != 0) {
        if (r < 0) {
            std::fputs(kUsage, stdout);
            std::printf(kHelp, DefaultJobs());
            return 0;
        }
        return Usage(error);
    }
    TlvFilesRecord marks;
    // The job file is read first because its output may supply the format and size that
    // SettleOutput resolves.
    if (!ReadBatchJob(args, marks, error) || !SettleOutput(args, error)) return Usage(error);
    std::vector<std::string> problems;
    const std::vector<std::string> inputs = ExpandVideoInputs(args.Inputs, problems);
    // Inputs that could not be expanded are reported but are not fatal unless no input remains.
    for (const std::string& p : problems)
        std::fprintf(stderr, "velloran-convert: %s\n", p.c_str());
    if (inputs.empty()) return Usage("no video files to convert");
    if (!ForceDirectories(args.OutDir)) {
        std::fprintf(stderr, "velloran-convert: the folder \"%s\" cannot be made\n",
                     args.OutDir.c_str());
        return kUsageStatus;
    }
    if (!FFLoader().Load(LibSetAll)) {
        std::fprintf(stderr, "velloran-convert: %s\n", FFLoader().LastErrorMessage().c_str());
        return kUsageStatus;
    }
    RegisterNativeEq();
    RegisterNativeHue();
    g_lines.Install();

    TBatchRunner runner(args, marks, argc, argv);
    return runner.Run(inputs);
}

// Warnings are printed and do not refuse the file. Any missing image refuses the whole job file;
// the first missing image goes on the error's first line and each further one on its own indented
// line.
bool ReadCommandJob(const std::string& path, TJobFile& job, std::string& error) {
    TJobReport report;
    if (!ReadJobFile(path, job, error, report, OutputNameChecks())) return false;
    for (const std::string& w : report.Warnings)
        std::fprintf(stderr, "velloran-convert: warning: %s: %s\n", path.c_str(), w.c_str());
    if (!report.MissingImages.empty()) {
        error = "\"" + path + "\": " + report.MissingImages.front().second;
        for (size_t i = 1; i < report.MissingImages.size(); ++i)
            error += "\n  " + report.MissingImages[i].second;
        return false;
    }
    return true;
}
