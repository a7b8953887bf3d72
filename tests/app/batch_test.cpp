// One watermark set on many files: the pieces the window's queue and velloran-convert's batch
// share, and the batch of velloran-convert on real files: statuses, exit codes and the summary,
// the set's items on every good file, a stop during the third of five files, and the GNU
// parallel recipe of docs/batch.md run with this machine as two hosts.
#include "BatchFiles.h"
#include "common/TestSupport.h"

#include "batch/Batch.h"
#include "platform/OSServices.h"
#include "src/encoder/FFEncode.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using batch_files::TInput;
using media::Ffmpeg;
using media::Quote;

std::string Tool() {
    const char* build = std::getenv("VELLORAN_BUILD_DIR");
    // Absolute: the recipe runs it from another folder.
    return fs::absolute(std::string(build ? build : ".") +
                        "/tools/velloran-convert/velloran-convert")
        .string();
}

struct TRun {
    int status = -1;
    std::string out, err;
};

// Runs the tool with `args` (already quoted); `on_line` sees each line of its standard error as
// it comes, with the child's pid.
TRun RunTool(const std::string& args,
             const std::function<void(const std::string&, pid_t)>& on_line = {}) {
    const velloran_test::TTempFolder dir;
    const std::string out = dir.File("out.txt");
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    const std::string cmd = "exec " + Quote(Tool()) + " " + args + " >" + Quote(out);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    TRun r;
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.err.append(buf, size_t(n));
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            if (on_line) on_line(pending.substr(0, nl), pid);
            pending.erase(0, nl + 1);
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = media::Output("cat " + Quote(out));
    return r;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---- the shared pieces ----

TEST(BatchPieces, FoldersStandForTheirVideoFiles) {
    const velloran_test::TTempFolder dir;
    fs::create_directories(dir.File("v/sub"));
    fs::create_directories(dir.File("empty"));
    for (const char* name : {"v/b.MP4", "v/a.mkv", "v/notes.txt", "v/.hidden.mp4",
                             "v/.clip.mp4.Xy12.part", "v/sub/c.mp4", "empty/readme"})
        std::ofstream(dir.File(name)) << "x";
    std::vector<std::string> problems;
    const std::vector<std::string> files = ExpandVideoInputs(
        {dir.File("v"), dir.File("empty"), dir.File("missing.mp4"), dir.File("v/notes.txt")},
        problems);
    // A folder's videos sorted by name, not its subfolders' nor hidden files; other paths as
    // they are (a missing one fails at its probe).
    EXPECT_EQ(files, (std::vector<std::string>{dir.File("v/a.mkv"), dir.File("v/b.MP4"),
                                               dir.File("missing.mp4"), dir.File("v/notes.txt")}));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], dir.File("empty") + ": no video files in this folder");
}

TEST(BatchPieces, StatusesNamesProgressAndSummary) {
    struct {
        bool finished, exception;
        const char* warning;
        bool stop_asked;
        TBatchStatus status;
    } const ends[] = {
        {true, false, "", false, TBatchStatus::Done},
        {true, false, "The input ended at 0:00:01.00 of 0:00:03.00.", false,
         TBatchStatus::Incomplete},
        {false, true, "", false, TBatchStatus::Failed},
        {false, false, "", false, TBatchStatus::Stopped},
        {false, true, "", true, TBatchStatus::Stopped},
        {true, false, "", true, TBatchStatus::Done},  // the stop came after the end
    };
    for (const auto& e : ends) {
        TTerminateInfo t;
        t.Finished = e.finished;
        t.Exception = e.exception;
        t.WarningMsg = e.warning;
        EXPECT_EQ(RunStatus(t, e.stop_asked), e.status) << BatchStatusText(e.status);
    }

    // Names no running file took and no file has.
    const velloran_test::TTempFolder dir;
    std::ofstream(dir.File("clip_(new).mp4")) << "x";
    const std::string taken = dir.File("clip_(new_1).mp4");
    EXPECT_EQ(FreeOutputName(dir.Path(), "/in/clip.mov", ".mp4", {taken}),
              dir.File("clip_(new_2).mp4"));

    // Where a run kept its output: the part its end names, else the name it was given, when a
    // file is there.
    struct TEndWithPart {
        std::string PartialFile;
    } part{dir.File("clip_(new).mp4")};
    struct TEndWithout {
        std::string PartialFile;
    } none;
    EXPECT_EQ(KeptOutputOf(part, TBatchStatus::Stopped, dir.File("other.mp4")),
              dir.File("clip_(new).mp4"));
    EXPECT_EQ(KeptOutputOf(none, TBatchStatus::Done, dir.File("clip_(new).mp4")),
              dir.File("clip_(new).mp4"));
    EXPECT_EQ(KeptOutputOf(none, TBatchStatus::Stopped, dir.File("nothing.mp4")), "");
    EXPECT_EQ(KeptOutputOf(none, TBatchStatus::Failed, dir.File("clip_(new).mp4")), "");

    // Progress by duration; a file of unknown duration weighs the mean of the known ones.
    std::vector<TBatchFile> files(4);
    files[0].DurationUs = 10'000'000;
    files[0].Status = TBatchStatus::Done;
    files[1].DurationUs = 30'000'000;
    files[1].Status = TBatchStatus::Running;
    files[1].Fraction = 0.5;
    files[2].DurationUs = 0;  // weighs 20 s
    files[2].Status = TBatchStatus::Failed;
    files[3].DurationUs = 20'000'000;
    EXPECT_DOUBLE_EQ(BatchFraction(files), (10 + 15 + 20) / 80.0);
    EXPECT_EQ(BatchTimeLeftMs(0.25, 30000), 90000);
    EXPECT_EQ(BatchTimeLeftMs(0, 30000), -1);

    files[0].Input = "/in/a.mp4";
    files[0].Output = "/out/a_(new).mp4";
    files[1].Input = "/in/b.mp4";
    files[1].Status = TBatchStatus::Stopped;
    files[2].Input = "/in/c.mp4";
    files[2].Reason = "/in/c.mp4: Invalid data found when processing input";
    files[2].LibraryLines = {"[mov,mp4 @ 0x1]moov atom not found"};
    files[3].Input = "/in/d.mp4";
    files[3].Status = TBatchStatus::NotStarted;
    EXPECT_EQ(BatchSummaryText(files),
              "4 files: 1 done, 1 failed, 1 stopped, 1 not started\n"
              "Done: /in/a.mp4\n  /out/a_(new).mp4\n"
              "Stopped: /in/b.mp4\n  Stopped before anything was written.\n"
              "Failed: /in/c.mp4\n  /in/c.mp4: Invalid data found when processing input\n"
              "  The media libraries reported:\n    [mov,mp4 @ 0x1]moov atom not found\n"
              "Not started: /in/d.mp4\n"
              "The converted files are in /out");
}

// ---- velloran-convert's batch ----

TEST(BatchCommand, UsageErrorsEndWithStatusOne) {
    const velloran_test::TTempFolder dir;
    const std::string clip = dir.File("a.mp4");
    ASSERT_TRUE(Ffmpeg(batch_files::Picture(64, 48, 0.2) + " -c:v mpeg4 " + Quote(clip)));
    const std::string bad_job = dir.File("bad.json");
    std::ofstream(bad_job) << "{\"velloran\": 1, \"items\": [{\"type\": \"txt\"}]}";
    const std::string out = Quote(dir.File("out"));
    const struct {
        std::string args, says;
    } cases[] = {
        {"--format MP4 --out-dir " + out, "no INPUT given"},
        {"--format MP4 --out-dir " + out + " --jobs 0 " + Quote(clip), "--jobs takes a number"},
        {"--format MP4 --out-dir " + out + " --jobs x " + Quote(clip), "--jobs takes a number"},
        {"--format MP5 --out-dir " + out + " " + Quote(clip), "unknown format \"MP5\""},
        {"--out-dir " + out + " " + Quote(clip), "--format is needed"},
        {"--format MP4 --size 1x1 --out-dir " + out + " " + Quote(clip), "\"1x1\" is not a frame"},
        {"--format MP4 --box 1,1,2,2,FFFFFF --out-dir " + out + " " + Quote(clip),
         "unknown option --box"},
        {"--job " + Quote(bad_job) + " --format MP4 --out-dir " + out + " " + Quote(clip),
         "items[0].type"},
        {"--format MP4 --out-dir " + out + " " + Quote(dir.File("empty")), "no video files"},
        {"--format MP4 --out-dir", "--out-dir needs a value"},
    };
    fs::create_directories(dir.File("empty"));
    for (const auto& c : cases) {
        const TRun run = RunTool(c.args);
        EXPECT_EQ(run.status, 1) << c.args << "\n" << run.err;
        EXPECT_TRUE(Has(run.err, c.says)) << c.args << "\n" << run.err;
        EXPECT_TRUE(Has(run.err, "usage:")) << c.args;
    }
    EXPECT_FALSE(fs::exists(dir.File("out")) && !fs::is_empty(dir.File("out")));
    const TRun help = RunTool("--out-dir x --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Has(help.out, "  4  some were not")) << help.out;
}

TEST(BatchCommand, GoodFilesGetTheSetDamagedOnesAreListedWithTheirReasons) {
    const velloran_test::TTempFolder dir;
    fs::create_directories(dir.File("in"));
    const std::vector<TInput> in = batch_files::MakeInputs(dir.File("in"));
    const std::string job = dir.File("set.json");
    std::ofstream(job) << batch_files::JobText(batch_files::MakeLogo(dir.Path()));
    // An output of the first file's name is there already: it is not written over.
    fs::create_directories(dir.File("out"));
    std::ofstream(dir.File("out/a_wide_(new).mp4")) << "earlier";

    // The folder stands for its five files; two at once.
    const TRun run = RunTool("--job " + Quote(job) + " --out-dir " + Quote(dir.File("out")) +
                             " --jobs 2 " + Quote(dir.File("in")));
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_TRUE(Has(run.err, "5 files: 3 done, 2 failed")) << run.err;
    // The damaged file: the component's text and the library's own line.
    EXPECT_TRUE(Has(run.err, "Failed: " + in[3].Path + "\n  " + in[3].Path +
                                 ": Invalid data found when processing input"))
        << run.err;
    EXPECT_TRUE(Has(run.err, "moov atom not found")) << run.err;
    EXPECT_TRUE(Has(run.err, "Failed: " + in[4].Path + "\n  It has no video stream")) << run.err;
    // Every good file, with its output on standard output.
    const std::vector<std::string> outputs = {dir.File("out/a_wide_(new_1).mp4"),
                                              dir.File("out/b_portrait_(new).mp4"),
                                              dir.File("out/c_square_(new).mp4")};
    for (const std::string& o : outputs) {
        EXPECT_TRUE(Has(run.out, "output: " + o + "\n")) << run.out;
        EXPECT_TRUE(Has(run.err, "  " + o + "\n")) << run.err;
    }
    // Nothing else is left in the folder: no file for the failed ones, no partial file.
    EXPECT_EQ(FilesIn(dir.File("out")),
              (std::vector<std::string>{"a_wide_(new).mp4", "a_wide_(new_1).mp4",
                                        "b_portrait_(new).mp4", "c_square_(new).mp4"}));
    EXPECT_EQ(media::Output("cat " + Quote(dir.File("out/a_wide_(new).mp4"))), "earlier");
    for (size_t i = 0; i < outputs.size(); ++i)
        batch_files::CheckMarks(outputs[i], in[i]);

    // The good ones alone, one at a time: all done, status 0.
    const TRun good = RunTool("--job " + Quote(job) + " --out-dir " + Quote(dir.File("again")) +
                              " --jobs 1 " + Quote(in[1].Path) + " " + Quote(in[2].Path));
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(Has(good.err, "2 files: 2 done")) << good.err;
    EXPECT_EQ(FilesIn(dir.File("again")),
              (std::vector<std::string>{"b_portrait_(new).mp4", "c_square_(new).mp4"}));
}

TEST(BatchCommand, CtrlCDuringTheThirdOfFiveStopsIt) {
    const velloran_test::TTempFolder dir;
    fs::create_directories(dir.File("in"));
    // The third is long enough to be stopped in its middle.
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(Ffmpeg(batch_files::Picture(320, 240, i == 3 ? 60 : 1) +
                           " -f lavfi -i sine=d=" + (i == 3 ? "60" : "1") +
                           " -c:v mpeg4 -c:a pcm_s16le " +
                           Quote(dir.File("in/clip" + std::to_string(i) + ".avi"))));
    bool sent = false;
    const TRun run = RunTool("--format AVI --out-dir " + Quote(dir.File("out")) + " --jobs 1 " +
                                 Quote(dir.File("in")),
                             [&](const std::string& line, pid_t pid) {
                                 if (!sent && line.rfind("file 3 of 5:", 0) == 0) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                     kill(pid, SIGINT);
                                     sent = true;
                                 }
                             });
    ASSERT_TRUE(sent) << run.err;
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_TRUE(Has(run.err, "5 files: 2 done, 1 stopped, 2 not started")) << run.err;
    EXPECT_TRUE(Has(run.err, "Not started: " + dir.File("in/clip4.avi") +
                                 "\nNot started: " + dir.File("in/clip5.avi")))
        << run.err;
    // Two whole outputs; the third whole up to where it stopped, or absent; the rest none.
    const auto frames = [](const std::string& path) {
        if (!media::Output("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null - 2>&1")
                 .empty())
            return -1;
        return std::atoi(media::Output("ffprobe -v error -count_frames -select_streams v:0 "
                                       "-show_entries stream=nb_read_frames -of csv=p=0 " +
                                       Quote(path))
                             .c_str());
    };
    EXPECT_EQ(frames(dir.File("out/clip1_(new).avi")), 25);
    EXPECT_EQ(frames(dir.File("out/clip2_(new).avi")), 25);
    const std::string third = dir.File("out/clip3_(new).avi");
    if (fs::exists(third)) {
        const int n = frames(third);
        EXPECT_GT(n, 0);
        EXPECT_LT(n, 1500);
        EXPECT_TRUE(Has(run.err, "Stopped: " + dir.File("in/clip3.avi") +
                                     "\n  The part converted so far is in " + third))
            << run.err;
    } else {
        EXPECT_TRUE(Has(run.err, "Stopped before anything was written")) << run.err;
    }
    for (const auto& name : FilesIn(dir.File("out")))
        EXPECT_TRUE(name == "clip1_(new).avi" || name == "clip2_(new).avi" ||
                    name == "clip3_(new).avi")
            << name;
}

// ---- the GNU parallel recipe of docs/batch.md, this machine as two hosts ----

// An sshd of the test's own on a free port of 127.0.0.1, with its own host key, a key for the
// client and a home of its own for the sessions; stopped and removed with the object.
class TLocalSshd {
public:
    explicit TLocalSshd(const std::string& folder) : FFolder(folder) {
        if (!fs::exists("/usr/sbin/sshd")) return;
        FPort = FreePort();
        fs::create_directories(folder + "/home");
        const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -f ";
        if (std::system((keygen + Quote(folder + "/host_key") + " && " + keygen +
                         Quote(folder + "/client_key") + " && cp " +
                         Quote(folder + "/client_key.pub") + " " +
                         Quote(folder + "/authorized_keys"))
                            .c_str()) != 0)
            return;
        std::ofstream(folder + "/sshd_config")
            << "Port " << FPort << "\nListenAddress 127.0.0.1\nHostKey " << folder
            << "/host_key\nAuthorizedKeysFile " << folder << "/authorized_keys\nPidFile " << folder
            << "/sshd.pid\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
            << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
            << "SetEnv HOME=" << folder << "/home\n";
        // As root, sshd wants its privilege separation folder.
        if (geteuid() == 0) fs::create_directories("/run/sshd");
        if (std::system(("/usr/sbin/sshd -f " + Quote(folder + "/sshd_config") + " -E " +
                         Quote(folder + "/sshd.log"))
                            .c_str()) != 0)
            return;
        FStarted = true;
        for (int i = 0; i < 50 && !FUp; ++i) {
            FUp = std::system((Ssh() + " 127.0.0.1 true 2>/dev/null").c_str()) == 0;
            if (!FUp) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~TLocalSshd() {
        if (!FStarted) return;
        const std::string pid = media::Output("cat " + Quote(FFolder + "/sshd.pid"));
        if (!pid.empty()) kill(pid_t(std::atoi(pid.c_str())), SIGTERM);
    }
    bool Up() const { return FUp; }
    // The ssh command that reaches it.
    std::string Ssh() const {
        return "ssh -p " + std::to_string(FPort) + " -i " + Quote(FFolder + "/client_key") +
               " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
               "-o LogLevel=ERROR";
    }
    std::string Home() const { return FFolder + "/home"; }

private:
    static int FreePort() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }
    std::string FFolder;
    int FPort = 0;
    bool FStarted = false, FUp = false;
};

TEST(BatchRecipe, GnuParallelOnTwoHosts) {
    ASSERT_TRUE(fs::exists("/usr/bin/parallel")) << "scripts/setup.sh installs parallel";
    const velloran_test::TTempFolder dir;
    fs::create_directories(dir.File("work/videos"));
    const std::vector<TInput> in = batch_files::MakeInputs(dir.File("work/videos"));
    {
        const std::string logo = batch_files::MakeLogo(dir.File("work"));
        // The job file names its logo relative to itself, so both travel together.
        std::string text = batch_files::JobText(logo);
        text.replace(text.find(logo), logo.size(), "logo.png");
        std::ofstream(dir.File("work/job.json")) << text;
    }
    const TLocalSshd sshd(dir.File("ssh"));
    // The recipe as docs/batch.md gives it, with two sshlogins that both reach this machine;
    // where no sshd can be started, parallel's local mode (":") runs the same commands.
    const bool remote = sshd.Up();
    std::printf("parallel recipe: %s\n",
                remote ? "two ssh hosts (localhost and 127.0.0.1 through a test sshd)"
                       : "local mode (no sshd could be started)");
    const std::string hosts = remote ? "1/localhost,1/127.0.0.1" : ":";
    // parallel keeps its own files under HOME: the test's.
    fs::create_directories(dir.File("local-home"));
    const std::string cmd =
        "cd " + Quote(dir.File("work")) +
        " && ls videos/* | HOME=" + Quote(dir.File("local-home")) + " " +
        (remote ? "PARALLEL_SSH=" + Quote(sshd.Ssh()) + " " : std::string()) +
        "parallel --sshlogin " + hosts +
        " --workdir ... --transferfile {} --transferfile job.json --transferfile logo.png"
        " --return {.}_wm.mp4 --cleanup --joblog jobs.log " +
        Quote(Tool()) + " {} --job job.json {.}_wm.mp4 >parallel.txt 2>&1";
    const int status = std::system(cmd.c_str());
    const std::string said = media::Output("cat " + Quote(dir.File("work/parallel.txt")));
    // parallel's status counts the jobs that failed: the damaged file and the silent one.
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 2) << said;
    const std::string log = media::Output("cat " + Quote(dir.File("work/jobs.log")));
    for (const TInput& i : in) {
        const std::string name = "videos/" + fs::path(i.Path).filename().string();
        const std::string output =
            dir.File("work/videos/" + fs::path(i.Path).stem().string() + "_wm.mp4");
        SCOPED_TRACE(name);
        EXPECT_TRUE(Has(log, name)) << log;
        if (i.Width > 0)
            batch_files::CheckMarks(output, i);
        else
            EXPECT_FALSE(fs::exists(output));
    }
    if (remote) {
        // Both hosts took files, and each session's folder is gone again.
        EXPECT_TRUE(Has(log, "\tlocalhost\t") && Has(log, "\t127.0.0.1\t")) << log;
        EXPECT_EQ(media::Output("find " + Quote(sshd.Home()) +
                                " -type f \\( -name '*.mp4' -o -name '*.json' -o -name "
                                "'*.png' \\)"),
                  "");
    }
}

}  // namespace
