// velloran-convert: one conversion task through the encoder component, from the command line.
//
//   velloran-convert [--in-opts "OPTIONS"] INPUT [--out-opts "OPTIONS"] OUTPUT
//   velloran-convert [--in-opts "OPTIONS"] INPUT --format NAME [--size ENTRY] [--fit MODE]
//                    [--verbose] OUTPUT
//                    [--job FILE]
//                    [--box X,Y,W,H,RRGGBB[,ALPHA]]...
//                    [--text X,Y,"TEXT",FONT,SIZE,RRGGBB[,ALPHA[,BACKRGB]][@START-END]]...
//                    [--image X,Y,FILE[,ALPHA][@START-END]]...
//
// Boxes are drawn first, then the watermarks of the job file (docs/job-file.md) and the text and
// image watermarks in the order given, through the same compositing as the window's conversions
// (WatermarkArgs.h describes the values). Without boxes the watermarks are blended straight into
// the planes of the pictures that are planar YUV.
//
// --format takes one of the window's 16 output formats and --size an entry of its frame size
// list ("Auto - Original" by default; the entry's text or its size, e.g. "352x288"): the output
// options are built as the window builds them, adapted to the probed input, or the input is
// refused before anything starts. --fit says how a picture goes into a frame size of another
// shape: fit (black bars, the default), fill (cropped) or stretch. A job file's "output" gives
// them when neither --format nor --out-opts is given. OUTPUT may then be an existing folder, in
// which the file is named as the window names it; the name is printed as "output: PATH".
// --verbose prints the option string after "options:" (the string starts with its own blank).
//
// Text and image watermarks are prepared in a child process that may take
// VELLORAN_PREPARE_SECONDS (default 120) before the tool gives up on it.
//
// Standard error gets progress lines and, at the end of a run, the task's terminate result.
// Exit status: 0 the task converted its whole input; 1 it failed, was stopped (Ctrl+C) or
// could not be set up (the reason on stderr, followed by the media libraries'
// error lines of the task); 2 bad arguments (a job file that cannot be read among them); 3 it
// finished but is incomplete:
// the input ended before its known duration, a read failed or damaged packets were skipped (the
// warning on stderr). A failed run leaves a file that was at OUTPUT before as it was, and no
// partial file. A stopped or incomplete run never replaces a file that was at OUTPUT: its part
// goes to OUTPUT when nothing was there, else beside it as NAME.partial.EXT (NAME.partial-2.EXT,
// ...); stderr says where ("the part converted so far is in PATH", "what could be converted
// is in PATH").
#include "BatchRun.h"
#include "BoxDraw.h"
#include "WatermarkArgs.h"

#include "batch/Batch.h"
#include "compose/FramePlanes.h"
#include "compose/JobFile.h"
#include "platform/MainThread.h"
#include "platform/OSServices.h"
#include "src/core/FFLoad.h"
#include "src/core/RunLog.h"
#include "src/encoder/FFEncode.h"
#include "src/filters/ProgramFilters.h"
#include "src/presets/Presets.h"
#include "src/probe/FFDecode.h"

#include <QGuiApplication>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* Usage =
    "usage: velloran-convert [--in-opts \"OPTIONS\"] INPUT [--out-opts \"OPTIONS\"] OUTPUT\n"
    "       velloran-convert [--in-opts \"OPTIONS\"] INPUT --format NAME [--size ENTRY] "
    "[--fit fit|fill|stretch] [--verbose] OUTPUT\n"
    "         [--job FILE]\n"
    "         [--box X,Y,W,H,RRGGBB[,ALPHA]]...\n"
    "         [--text X,Y,\"TEXT\",FONT[:bold][:italic][:underline][:strikeout],SIZE,RRGGBB"
    "[,ALPHA[,BACKRGB]][@START-END]]...\n"
    "         [--image X,Y,FILE[,ALPHA][@START-END]]...\n"
    "       velloran-convert [--job FILE] --format NAME ... --out-dir DIR [--jobs N] INPUT...\n"
    "         (many files: velloran-convert --out-dir DIR --help)\n";

constexpr const char* ExitStatus =
    "\nexit status:\n"
    "  0  the whole input was converted\n"
    "  1  the conversion failed, was stopped (Ctrl+C) or could not be set up\n"
    "  2  bad arguments\n"
    "  3  finished but incomplete: the input ended before its known duration, a read\n"
    "     failed or damaged packets were skipped; the warning says what is missing and\n"
    "     where what could be converted is\n"
    "A stopped or incomplete run never replaces an existing OUTPUT: its part then goes\n"
    "beside it as NAME.partial.EXT.\n";

struct TArgs {
    std::string InOptions, OutOptions, Input, Output;
    bool HaveOutOptions = false;
    std::string Format;    // with --format: the format's name as the list has it
    std::string SizeText;  // --size as given
    int SizeIndex = 0;     // index of the frame size entry
    TFrameFit Fit = TFrameFit::Fit;
    bool HaveFit = false;
    bool Verbose = false;
    std::vector<TBox> Boxes;
    std::string JobFile;
    TlvFilesRecord Job;  // the watermarks: the job file's, then --text and --image in order
};

int BadArguments(const std::string& why) {
    std::fprintf(stderr, "velloran-convert: %s\n%s", why.c_str(), Usage);
    return 2;
}

// The job file's watermarks go first, in its order; its output applies when the command line
// names none. Warnings go to stderr; a missing image file is an error.
bool ReadJob(TArgs& a, std::string& error) {
    TJobFile job;
    if (!ReadCommandJob(a.JobFile, job, error)) return false;
    std::vector<std::unique_ptr<TWmRec>> marks;
    for (const TWatermark& w : job.Items) {
        marks.push_back(std::make_unique<TWmRec>());
        marks.back()->Mark = w;
    }
    for (std::unique_ptr<TWmRec>& m : a.Job.Watermarks)
        marks.push_back(std::move(m));
    a.Job.Watermarks = std::move(marks);
    if (job.Output && a.Format.empty() && !a.HaveOutOptions) {
        a.Format = FindOutputFormat(job.Output->Format);
        if (a.SizeText.empty()) a.SizeText = job.Output->Size;
        if (!a.HaveFit && job.Output->Fit) {
            a.Fit = *job.Output->Fit;
            a.HaveFit = true;
        }
    }
    return true;
}

// 0 when parsed; else the exit status (2, or -1 for --help).
int ParseArgs(int argc, char** argv, TArgs& a, std::string& error) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") return -1;
        if (arg == "--in-opts") {
            if (!value(a.InOptions)) return 2;
        } else if (arg == "--out-opts") {
            if (!value(a.OutOptions)) return 2;
            a.HaveOutOptions = true;
        } else if (arg == "--format") {
            std::string name;
            if (!value(name)) return 2;
            a.Format = FindOutputFormat(name);
            if (a.Format.empty()) {
                error = "unknown format \"" + name + "\" (one of:";
                for (const std::string& f : OutputFormatNames())
                    error += " " + f;
                error += ")";
                return 2;
            }
        } else if (arg == "--size") {
            if (!value(a.SizeText)) return 2;
        } else if (arg == "--fit") {
            std::string name;
            if (!value(name)) return 2;
            if (!FrameFitFromName(name, a.Fit)) {
                error = "unknown fit \"" + name + "\" (one of: fit fill stretch)";
                return 2;
            }
            a.HaveFit = true;
        } else if (arg == "--job") {
            if (!value(a.JobFile)) return 2;
        } else if (arg == "--verbose") {
            a.Verbose = true;
        } else if (arg == "--box") {
            std::string text;
            if (!value(text)) return 2;
            const auto box = ParseBox(text);
            if (!box) {
                error = "bad box \"" + text + "\"";
                return 2;
            }
            a.Boxes.push_back(*box);
        } else if (arg == "--text" || arg == "--image") {
            std::string text, why;
            if (!value(text)) return 2;
            const std::optional<TWatermark> mark =
                arg == "--text" ? ParseTextMark(text, why) : ParseImageMark(text, why);
            if (!mark) {
                error = "bad " + arg.substr(2) + " \"" + text + "\": " + why;
                return 2;
            }
            a.Job.Watermarks.push_back(std::make_unique<TWmRec>());
            a.Job.Watermarks.back()->Mark = *mark;
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            error = "unknown option " + arg;
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        error = "expected INPUT and OUTPUT";
        return 2;
    }
    a.Input = positional[0];
    a.Output = positional[1];
    if (!a.JobFile.empty() && !ReadJob(a, error)) return 2;
    if (a.Format.empty()) {
        if (a.HaveFit) {
            error = "--fit needs --format";
            return 2;
        }
        if (!a.SizeText.empty()) {
            error = "--size needs --format";
            return 2;
        }
        return 0;
    }
    if (a.HaveOutOptions) {
        error = "--format builds the output options: --out-opts cannot be given with it";
        return 2;
    }
    if (!a.SizeText.empty()) {
        a.SizeIndex = FindFrameSizeEntry(a.Format, a.SizeText);
        if (a.SizeIndex < 0) {
            error = "\"" + a.SizeText + "\" is not a frame size of " + a.Format + " (one of:";
            for (const std::string& e : FrameSizeEntries(a.Format))
                error += " \"" + e + "\"";
            error += ")";
            return 2;
        }
    }
    a.SizeText = FrameSizeEntries(a.Format)[size_t(a.SizeIndex)];
    return 0;
}

std::atomic<bool> g_interrupted{false};

void OnSignal(int) {
    g_interrupted = true;
}

// ---- watermarks prepared in a child process ----
// Texts are rendered and images read in a child process, so the GUI module's fonts, readers
// and code stay out of this one, which gets only the prepared pixels through a pipe. The child
// writes a status byte (0 prepared, 1 refused, followed by the reason) and, when prepared, per
// watermark its text size and its picture. The child ends with this process (PR_SET_PDEATHSIG)
// and is ended after PrepareSecondsAllowed().

void PutInt(std::string& out, int32_t v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

bool GetInt(const std::string& in, size_t& at, int32_t& v) {
    if (in.size() - at < sizeof v) return false;
    std::memcpy(&v, in.data() + at, sizeof v);
    at += sizeof v;
    return true;
}

// Prepares every watermark for the job's picture; per watermark its place and its picture.
// A font that is not installed is named with the one drawn instead; a preparation that takes
// longer than a second reports its progress.
[[noreturn]] void PrepareInChild(TlvFilesRecord& job, int argc, char** argv, int fd) {
    std::string out(1, '\0');
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication gui(argc, argv);
        const auto started = std::chrono::steady_clock::now();
        int last_percent = -1;
        const size_t count = job.Watermarks.size();
        for (size_t i = 0; i < count; ++i) {
            TWmRec& w = *job.Watermarks[i];
            if (w.Mark.Kind == wkText && !FontInstalled(w.Mark.Font))
                std::fprintf(stderr,
                             "velloran-convert: warning: the font \"%s\" is not installed; "
                             "\"%s\" is used instead\n",
                             w.Mark.Font.c_str(), UsedFontFamily(w.Mark.Font).c_str());
            auto progress = [&](int64_t done, int64_t total) {
                if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) return;
                const int percent =
                    int((double(i) + double(done) / double(std::max<int64_t>(total, 1))) * 100 /
                        double(count));
                if (percent == last_percent) return;
                last_percent = percent;
                std::fprintf(stderr, "velloran-convert: preparing the watermarks: %d%%\n", percent);
            };
            std::string why;
            if (!PrepareWatermark(w, job.Geometry, why, progress)) {
                out = std::string(1, '\1') + why;
                break;
            }
            const TWmPicture& p = w.Picture;
            for (int32_t v : {w.Left, w.Top, p.Left, p.Top, p.Width, p.Height})
                PutInt(out, v);
            PutInt(out, int32_t(p.Pixels.size()));
            out.append(reinterpret_cast<const char*>(p.Pixels.data()), p.Pixels.size());
        }
    }
    for (size_t done = 0; done < out.size();) {
        const ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(1);
        done += size_t(n);
    }
    _exit(0);
}

// How long the child may take (seconds): VELLORAN_PREPARE_SECONDS when set to a positive
// number, else 120. Reading an image that is a pipe nobody writes would wait for ever.
int PrepareSecondsAllowed() {
    const char* value = std::getenv("VELLORAN_PREPARE_SECONDS");
    const int seconds = value ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 120;
}

bool PrepareWatermarks(TlvFilesRecord& job, int argc, char** argv, std::string& error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot prepare the watermarks: ") + std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        error = std::string("cannot prepare the watermarks: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        // The child ends with this process, however that ends (killed too): it must not stay
        // behind, blocked in a read nobody will answer.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
        PrepareInChild(job, argc, argv, fds[1]);
    }
    close(fds[1]);
    const int allowed = PrepareSecondsAllowed();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(allowed);
    bool timed_out = false;
    std::string in;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, int(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buf, size_t(n));
    }
    close(fds[0]);
    if (timed_out) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        error = "the watermarks could not be prepared: it took longer than " +
                std::to_string(allowed) +
                " s (an image that is a pipe or device nobody writes to is never read to its end)";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || in.empty()) {
        error = WIFSIGNALED(status)
                    ? "the watermarks could not be prepared: the preparing process ended by "
                      "signal " +
                          std::to_string(WTERMSIG(status))
                    : std::string("the watermarks could not be prepared");
        return false;
    }
    if (in[0] != 0) {
        error = in.substr(1);
        return false;
    }
    size_t at = 1;
    for (const std::unique_ptr<TWmRec>& w : job.Watermarks) {
        int32_t v[7];
        for (int32_t& x : v)
            if (!GetInt(in, at, x)) {
                error = "the watermarks could not be prepared: short answer";
                return false;
            }
        if (v[6] < 0 || in.size() - at < size_t(v[6])) {
            error = "the watermarks could not be prepared: short answer";
            return false;
        }
        w->Left = v[0];
        w->Top = v[1];
        TWmPicture& p = w->Picture;
        p.Left = v[2], p.Top = v[3], p.Width = v[4], p.Height = v[5];
        p.Pixels.assign(in.begin() + ptrdiff_t(at), in.begin() + ptrdiff_t(at) + v[6]);
        at += size_t(v[6]);
    }
    return true;
}

// Prints the failure and the media libraries' error lines collected since the task was set up.
int Failed(const std::string& why) {
    std::fprintf(stderr, "velloran-convert: %s\n", why.c_str());
    const std::string lines = LibraryLinesText(EndRunLog());
    if (!lines.empty()) std::fprintf(stderr, "%s\n", lines.c_str());
    return 1;
}

// The input's first video and audio stream and its duration.
bool ProbeSource(const TArgs& a, TSourceInfo& source, int64_t& duration_us, std::string& error) {
    return ProbeSourceFile(a.Input, source, duration_us, error);
}

// Whether placing the watermarks needs the picture's size: anchors and relative sizes do; a
// regular file is probed for any watermarks, so that texts are drawn only where they land on
// the frame (a pipe or a device is read once only).
bool NeedsPictureSize(const TlvFilesRecord& job, const std::string& input) {
    struct stat st {};
    if (!job.Watermarks.empty() && stat(input.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return true;
    for (const std::unique_ptr<TWmRec>& r : job.Watermarks) {
        const TWatermark& w = r->Mark;
        if (w.Anchor != TAnchor::None || (w.Kind == wkText && !w.SizeInPoints) || w.WidthPercent ||
            w.FadeOutUs > 0)
            return true;
    }
    return false;
}

// With --format: the output options built for the probed input, and the output file's name
// when OUTPUT is a folder. Refusals end the program before any task exists. The output's size
// comes back in `width` and `height`.
bool BuildFormatOptions(TArgs& a, const TSourceInfo& source, int& width, int& height,
                        std::string& error) {
    const TOutputPreset preset =
        BuildOutputOptions(a.Format, a.SizeIndex, a.SizeText, AacEncoderName(), source, a.Fit);
    if (!preset.Refusal.empty()) {
        error = preset.Refusal;
        return false;
    }
    width = preset.Width;
    height = preset.Height;
    a.OutOptions = preset.Options;
    if (DirectoryExists(a.Output)) {
        a.Output = MakeOutputFileName(a.Output, a.Input, preset.Suffix);
        std::printf("output: %s\n", a.Output.c_str());
    }
    if (a.Verbose) std::printf("options:%s\n", a.OutOptions.c_str());
    std::fflush(stdout);
    return true;
}

std::string TerminateResult(const TTerminateInfo& t) {
    return "terminated: task " + std::to_string(t.TaskIndex) +
           ", finished: " + (t.Finished ? "yes" : "no") +
           ", exception: " + (t.Exception ? "yes" : "no") + ", message: \"" + t.ExceptionMsg + "\"";
}

}  // namespace

bool PrepareJobWatermarks(TlvFilesRecord& job, int argc, char** argv, std::string& error) {
    return PrepareWatermarks(job, argc, argv, error);
}

int main(int argc, char** argv) {
    // Many files to one folder: the batch (BatchRun.cpp).
    if (IsBatchCommand(argc, argv)) return BatchMain(argc, argv);
    InitMainThread();
    TArgs args;
    std::string error;
    if (const int r = ParseArgs(argc, argv, args, error); r != 0) {
        if (r < 0) {
            std::fputs(Usage, stdout);
            std::fputs(ExitStatus, stdout);
            return 0;
        }
        return BadArguments(error);
    }
    if (!FFLoader().Load(LibSetAll)) {
        std::fprintf(stderr, "velloran-convert: %s\n", FFLoader().LastErrorMessage().c_str());
        return 1;
    }
    // The program's own filters, for "-vf" chains ("rotate" comes with the libraries).
    RegisterNativeEq();
    RegisterNativeHue();
    InstallRunLog();

    // The picture the watermarks go on: the source's size and, with --format, what the output
    // shows of it.
    TSourceInfo source;
    int64_t duration_us = 0;
    const bool marks = !args.Job.Watermarks.empty();
    const bool probe = !args.Format.empty() || (marks && NeedsPictureSize(args.Job, args.Input));
    if (probe && !ProbeSource(args, source, duration_us, error)) {
        std::fprintf(stderr, "velloran-convert: %s\n", error.c_str());
        return 1;
    }
    // As a batch refuses it: watermarks need a picture.
    if (probe && marks && !source.HasVideo) {
        std::fprintf(stderr, "velloran-convert: the input has no video stream, so there is no "
                             "picture to put the watermarks on\n");
        return 1;
    }
    int out_width = 0, out_height = 0;
    if (!args.Format.empty() && !BuildFormatOptions(args, source, out_width, out_height, error)) {
        std::fprintf(stderr, "velloran-convert: %s\n", error.c_str());
        return 1;
    }
    InitJob(args.Job, args.Input, duration_us);
    args.Job.Geometry =
        OutputGeometry(source.Width, source.Height, out_width, out_height, args.Fit);
    // The probe leaves no thread behind and the encoder has made none yet: the child that
    // prepares the watermarks is forked from a process of one thread.
    if (marks && !PrepareWatermarks(args.Job, argc, argv, error)) {
        std::fprintf(stderr, "velloran-convert: %s\n", error.c_str());
        return 1;
    }

    TFFEncoder encoder;
    // Events come to this thread, which services the main-thread queue while it waits.
    encoder.TriggerEventInMainThread = true;

    BeginRunLog();
    TInputOptions in;
    in.Options = args.InOptions;
    const int task = encoder.AddTask(args.Input, &in);
    if (task < 0) return Failed(encoder.LastErrorMessage());
    TOutputOptions out;
    out.Options = args.OutOptions;
    out.VideoInputHook = !args.Boxes.empty() || marks;
    // Without boxes (which lie under the watermarks) the watermarks are blended into the
    // picture's planes where its format allows; the bitmap hook draws them on the others.
    out.FrameInputHook = marks && args.Boxes.empty();
    if (encoder.SetOutput(task, args.Output, &out) < 0) {
        const std::string why = encoder.LastErrorMessage();
        encoder.RemoveTask(task);
        return Failed(why);
    }

    bool drawn_on_planes = false;  // by the frame hook, for the picture the bitmap hook gets next
    if (out.FrameInputHook)
        encoder.OnFrameInputHook = [&args, &drawn_on_planes](TObject*, TFrameHookInfo* info) {
            TPlanes planes;
            drawn_on_planes = PlanesOf(info->Picture, planes) &&
                              DrawWatermarksOnPlanes(args.Job, planes, info->PTS);
        };
    if (out.VideoInputHook)
        encoder.OnVideoInputHook = [&args, &drawn_on_planes](TObject*, THookInfo* info) {
            const bool done = drawn_on_planes;
            drawn_on_planes = false;
            if (!info->Bitmap) return;
            DrawBoxes(*info->Bitmap, args.Boxes);
            if (!done) DrawWatermarks(args.Job, *info->Bitmap, info->PTS);
        };
    encoder.OnProgress = [](TObject*, TProgressInfo* p) {
        const int percent =
            p->TotalDuration > 0
                ? int(std::min<int64_t>(100, p->CurrentDuration * 100 / p->TotalDuration))
                : 0;
        std::fprintf(stderr, "progress: %d%% frames=%d fps=%d\n", percent, p->FrameNumber, p->FPS);
    };
    TTerminateInfo result;
    result.TaskIndex = -1;  // until the task's own event
    bool all_done = false;
    encoder.OnTerminate = [&](TObject*, const TTerminateInfo& t) {
        if (t.TaskIndex < 0)
            all_done = true;
        else
            result = t;
    };

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    encoder.Start(1);
    bool stop_sent = false;
    WaitServicing(
        [&] {
            if (g_interrupted && !stop_sent) {
                stop_sent = true;
                encoder.Stop(false);
            }
            return all_done;
        },
        50);
    encoder.ClearTasks();

    std::fprintf(stderr, "%s\n", TerminateResult(result).c_str());
    if (!result.WarningMsg.empty())
        std::fprintf(stderr, "velloran-convert: incomplete: %s\n", result.WarningMsg.c_str());
    if (result.Finished && !result.Exception) {
        if (!result.PartialFile.empty())
            std::fprintf(stderr, "velloran-convert: what could be converted is in %s\n",
                         result.PartialFile.c_str());
        return result.WarningMsg.empty() ? 0 : 3;
    }
    std::string why = result.ExceptionMsg;
    if (why.empty()) why = result.Finished ? "failed" : "stopped before the end";
    if (!result.Exception && !result.PartialFile.empty())
        why += "; the part converted so far is in " + result.PartialFile;
    return Failed(why);
}
