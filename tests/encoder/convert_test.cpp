// The command-line driver: box parsing and blending, and whole runs of the built tool.
#include "BoxDraw.h"
#include "common/fifo_feeder.h"
#include "encoder/encoder_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace encoder_test;
namespace fs = std::filesystem;

TEST(ConvertBox, Parse) {
    const struct Row {
        const char* text;
        bool ok;
        TBox box;
    } rows[] = {
        {"1,2,3,4,ff0000", true, {1, 2, 3, 4, 255, 0, 0, 255}},
        {"-5,-6,10,11,00Fa80,128", true, {-5, -6, 10, 11, 0, 250, 128, 128}},
        {"0,0,1,1,000000,0", true, {0, 0, 1, 1, 0, 0, 0, 0}},
        {"1,2,3", false, {}},
        {"1,2,0,4,ff0000", false, {}},
        {"1,2,3,-4,ff0000", false, {}},
        {"1,2,3,4,ff00", false, {}},
        {"1,2,3,4,gg0000", false, {}},
        {"1,2,3,4,ff0000,256", false, {}},
        {"1,2,3,4,ff0000,-1", false, {}},
        {"a,2,3,4,ff0000", false, {}},
        {"1,2,3,4,ff0000,1,2", false, {}},
        {"1,,3,4,ff0000", false, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const auto b = ParseBox(r.text);
        ASSERT_EQ(b.has_value(), r.ok);
        if (!b) continue;
        EXPECT_EQ(b->X, r.box.X);
        EXPECT_EQ(b->Y, r.box.Y);
        EXPECT_EQ(b->W, r.box.W);
        EXPECT_EQ(b->H, r.box.H);
        EXPECT_EQ(b->R, r.box.R);
        EXPECT_EQ(b->G, r.box.G);
        EXPECT_EQ(b->B, r.box.B);
        EXPECT_EQ(b->Alpha, r.box.Alpha);
    }
}

// Every pixel of an 8x6 bitmap starts as B 10, G 20, R 30 (and 77 in a fourth byte); the box
// blends R 200, G 100, B 50 into the part that lies inside the bitmap.
TEST(ConvertBox, BlendsTheClippedRectangle) {
    const struct Row {
        const char* name;
        TPixelFormat pf;
        TBox box;
        int x0, y0, x1, y1;  // expected changed area
        uint8_t b, g, r;     // expected new value
    } rows[] = {
        {"inside, half", pf24bit, {2, 1, 3, 2, 200, 100, 50, 128}, 2, 1, 5, 3, 30, 60, 115},
        {"top-left outside", pf24bit, {-2, -3, 4, 5, 200, 100, 50, 128}, 0, 0, 2, 2, 30, 60, 115},
        {"bottom-right outside", pf24bit, {6, 4, 9, 9, 200, 100, 50, 128}, 6, 4, 8, 6, 30, 60, 115},
        // (d + 255 s) >> 8 falls one short of the colour.
        {"opaque", pf24bit, {0, 0, 8, 6, 200, 100, 50, 255}, 0, 0, 8, 6, 49, 99, 199},
        {"transparent", pf24bit, {0, 0, 8, 6, 200, 100, 50, 0}, 0, 0, 0, 0, 0, 0, 0},
        {"fully outside", pf24bit, {8, 0, 4, 4, 200, 100, 50, 255}, 0, 0, 0, 0, 0, 0, 0},
        {"32 bits", pf32bit, {1, 1, 2, 2, 200, 100, 50, 128}, 1, 1, 3, 3, 30, 60, 115},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TBitmap bmp(8, 6, row.pf);
        const int bpp = row.pf == pf32bit ? 4 : 3;
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                uint8_t* p = bmp.ScanLine(y) + x * bpp;
                p[0] = 10, p[1] = 20, p[2] = 30;
                if (bpp == 4) p[3] = 77;
            }
        DrawBoxes(bmp, {row.box});
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                const uint8_t* p = bmp.ScanLine(y) + x * bpp;
                const bool in = x >= row.x0 && x < row.x1 && y >= row.y0 && y < row.y1;
                const uint8_t want[3] = {in ? row.b : uint8_t(10), in ? row.g : uint8_t(20),
                                         in ? row.r : uint8_t(30)};
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(p[c], want[c]) << "x " << x << " y " << y << " channel " << c;
                if (bpp == 4) {
                    ASSERT_EQ(p[3], 77);
                }
            }
    }
}

struct TRun {
    int status = -1;
    std::string err;
};

std::string FileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

std::string ConvertExe() {
    const char* build = std::getenv("VELLORAN_BUILD_DIR");
    return std::string(build ? build : ".") + "/tools/velloran-convert/velloran-convert";
}

// Runs the built tool with `args` (already quoted) and the environment assignments `env`; its
// exit status and standard error.
TRun RunConvert(const std::string& args, const std::string& env = "") {
    const std::string err = TempPath("convert-stderr.txt");
    const int raw = std::system(
        (env + (env.empty() ? "" : " ") + Quote(ConvertExe()) + " " + args + " 2>" + Quote(err))
            .c_str());
    TRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream f(err);
    std::stringstream ss;
    ss << f.rdbuf();
    r.err = ss.str();
    return r;
}

// The container's duration in seconds, by ffprobe; -1 when it has none.
double ProbeDuration(const std::string& path) {
    const std::string out = TempPath("probe-duration.txt");
    const std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                            Quote(path) + " >" + Quote(out);
    if (std::system(cmd.c_str()) != 0) return -1;
    const std::string text = FileText(out);
    return text.empty() || text[0] == 'N' ? -1 : std::atof(text.c_str());
}

// "WIDTHxHEIGHT" of the first video stream, by ffprobe.
std::string ProbeSize(const std::string& path) {
    const std::string out = TempPath("probe.txt");
    const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries "
                            "stream=width,height -of csv=s=x:p=0 " +
                            Quote(path) + " >" + Quote(out);
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream f(out);
    std::string line;
    std::getline(f, line);
    return line;
}

class ConvertTool : public ::testing::Test {
protected:
    void SetUp() override {
        clip = Clip();
        ASSERT_FALSE(clip.empty()) << "fixture clip missing";
    }
    std::string clip;
};

TEST_F(ConvertTool, ConvertsWithOutputOptions) {
    const std::string out = TempPath("tool-small.avi");
    const TRun r = RunConvert(Quote(clip) + " --out-opts ' -c:v mpeg4 -s 80x60' " + Quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("progress: "), std::string::npos) << r.err;
    const std::string result = "terminated: task 0, finished: yes, exception: no, message: \"\"\n";
    ASSERT_GE(r.err.size(), result.size());
    EXPECT_EQ(r.err.substr(r.err.size() - result.size()), result) << "not the last line";
    EXPECT_EQ(ProbeSize(out), "80x60");
}

TEST_F(ConvertTool, BadArgumentsExitTwo) {
    const std::string out = Quote(TempPath("tool-bad.avi"));
    const std::string in = Quote(clip);
    const struct {
        const char* name;
        std::string args;
    } rows[] = {
        {"nothing", ""},
        {"input only", in},
        {"three files", in + " " + out + " " + out},
        {"unknown option", in + " " + out + " --fast"},
        {"value missing", in + " " + out + " --box"},
        {"bad box", in + " " + out + " --box 1,2,3,4,red"},
        {"options value missing", in + " " + out + " --out-opts"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TRun r = RunConvert(row.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("usage: velloran-convert"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(TempPath("tool-bad.avi")));
}

// Failures in set-up and in the run exit 1 with the reason (a run's failure after its
// terminate result); no output file is left, and a file that was at the output's name before
// keeps its contents.
TEST_F(ConvertTool, FailuresExitOneAndLeaveNoEmptyOutput) {
    // Subtitles only: nothing an AVI output takes.
    const std::string subtitles = TempPath("only-subtitles.srt");
    std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
    const struct {
        const char* name;
        std::string args;
        std::string out;
        bool existed;  // the output file holds data before the run
        std::string error;
        bool kept;  // the existing output is untouched
    } rows[] = {
        {"missing input", Quote(TempPath("absent.mkv")) + " ", TempPath("tool-absent.avi"), false,
         "absent.mkv", false},
        {"unknown output option", Quote(clip) + " --out-opts '-nosuchoption 1' ",
         TempPath("tool-badopt.avi"), false, "Unrecognized option \"nosuchoption\"", false},
        {"unknown encoder", Quote(clip) + " --out-opts '-c:v no-such-encoder' ",
         TempPath("tool-badenc.avi"), false, "no-such-encoder", false},
        {"unknown output option, output existed", Quote(clip) + " --out-opts '-nosuchoption 1' ",
         TempPath("tool-badopt-old.avi"), true, "Unrecognized option \"nosuchoption\"", true},
        // mpeg4 takes no time base finer than 1/65535: the encoder refuses when the run sets
        // it up, after the output was opened. The failure's first line gives the encoder's
        // own reason.
        {"encoder fails in the run", Quote(clip) + " --out-opts '-c:v mpeg4 -r 70000' ",
         TempPath("tool-runfail.avi"), false,
         "Error while opening encoder mpeg4 for output stream #0:0 (Video): timebase 1/70000 "
         "not supported",
         false},
        {"encoder fails in the run, output existed",
         Quote(clip) + " --out-opts '-c:v mpeg4 -r 70000' ", TempPath("tool-runfail-old.avi"), true,
         "timebase 1/70000 not supported", true},
        {"bad option value, output existed", Quote(clip) + " --out-opts '-b:v banana' ",
         TempPath("tool-banana-old.avi"), true, "Error setting option b to value banana", true},
        {"input without usable streams, output existed", Quote(subtitles) + " ",
         TempPath("tool-nostreams-old.avi"), true, "does not contain any stream", true},
    };
    const std::string old_data = "data of an earlier file";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.existed) std::ofstream(row.out) << old_data;
        const TRun r = RunConvert(row.args + Quote(row.out));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
        const size_t result =
            r.err.find("terminated: task 0, finished: no, exception: yes, message: \"");
        if (row.args.find("70000") != std::string::npos ||
            row.args.find("banana") != std::string::npos ||
            row.error == "does not contain any stream") {
            ASSERT_NE(result, std::string::npos) << r.err;
            // The first line of the failure after the result leads with the reason.
            const size_t line = r.err.find("\nvelloran-convert: ", result);
            ASSERT_NE(line, std::string::npos) << r.err;
            const std::string first = r.err.substr(line + 1, r.err.find('\n', line + 1) - line - 1);
            EXPECT_NE(first.find(row.error), std::string::npos) << first;
            EXPECT_EQ(first.find("Invalid data found"), std::string::npos) << first;
        } else {
            EXPECT_EQ(result, std::string::npos) << "a set-up failure ran the task";
        }
        if (row.kept) {
            std::ifstream f(row.out);
            std::stringstream data;
            data << f.rdbuf();
            EXPECT_EQ(data.str(), old_data) << "the earlier file was changed";
        } else {
            EXPECT_FALSE(fs::exists(row.out)) << "output left behind";
        }
    }
}

// Writes that fail for want of room end the run with the system's reason, and nothing is left
// where the output would have gone. The output is written through a hidden temporary file, so
// the listing of the folder shows that none stays either.
constexpr const char* kBigOutput = " --out-opts ' -c:v rawvideo -pix_fmt rgb24 -s 320x240' ";

TEST_F(ConvertTool, FullDiskEndsWithTheErrorAndLeavesNothing) {
    // A 1 MiB file system of the run's own: a tmpfs in a mount namespace.
    const std::string dir = TempPath("small-disk");
    fs::create_directories(dir);
    const std::string listing = TempPath("small-disk.txt");
    const std::string err = TempPath("small-disk-stderr.txt");
    const std::string script = "mount -t tmpfs -o size=1m tmpfs " + Quote(dir) + " || exit 99; " +
                               Quote(ConvertExe()) + " " + Quote(clip) + kBigOutput +
                               Quote(dir + "/out.avi") + " 2>" + Quote(err) + "; rc=\\$?; ls -A " +
                               Quote(dir) + " >" + Quote(listing) + "; exit \\$rc";
    const int raw = std::system(("unshare -m sh -c \"" + script + "\" 2>/dev/null").c_str());
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (status == 99 || !fs::exists(listing))
        GTEST_SKIP() << "this machine gives no tmpfs in a mount namespace (unshare -m)";
    EXPECT_EQ(status, 1);
    const std::string text = FileText(err);
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_EQ(FileText(listing), "") << "left on the full file system";
}

TEST_F(ConvertTool, FileSizeLimitEndsWithTheErrorAndLeavesNothing) {
    // A folder of its own: nothing else writes there.
    const velloran_test::TTempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string out = folder.File("limited.avi");
    const std::string err = TempPath("limited-stderr.txt");
    // The limit's signal is ignored so that the write fails with its error instead.
    const std::string script = "trap '' XFSZ; ulimit -f 512; exec " + Quote(ConvertExe()) + " " +
                               Quote(clip) + kBigOutput + Quote(out) + " 2>" + Quote(err);
    const int raw = std::system(("sh -c \"" + script + "\"").c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    const std::string text = FileText(err);
    EXPECT_NE(text.find("File too large"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::is_empty(folder.Path())) << "left in " << folder.Path();
}

// The tool reads a FIFO whose writer sent 10 s of a clip and then stalls with its end open.
// Once everything that came is converted, an interrupt (Ctrl+C) ends the tool within half a
// second, with the file finished.
TEST_F(ConvertTool, InterruptEndsAStalledFifoAtOnce) {
    const std::string stream = TempPath("stream10s.ts");
    ASSERT_TRUE(RunFFmpeg("-f lavfi -i testsrc=size=64x48:rate=25:d=10 -c:v mpeg4 -f mpegts " +
                          Quote(stream)));
    const std::string fifo_path = TempPath("tool.fifo");
    test_common::TFifoFeeder fifo(fifo_path, FileText(stream));
    ASSERT_TRUE(fifo.Made());
    const std::string out = TempPath("tool-fifo.mkv");
    const std::string err = TempPath("tool-fifo-stderr.txt");
    const std::string exe = ConvertExe();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::execl(exe.c_str(), exe.c_str(), fifo_path.c_str(), out.c_str(), nullptr);
        ::_exit(127);
    }
    using Clock = std::chrono::steady_clock;
    // The tool has taken everything out of the FIFO and converted it; its read now waits for
    // the writer.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!fifo.Drained() && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(fifo.Fed());
    const auto interrupted = Clock::now();
    ::kill(pid, SIGINT);
    // The task has ended when its terminate result is printed (the process exit comes later:
    // the leak check of the sanitizer build runs then).
    auto ended = interrupted;
    int raw = 0;
    bool exited = false;
    while (!exited) {
        exited = ::waitpid(pid, &raw, WNOHANG) == pid;
        if (ended == interrupted && FileText(err).find("terminated: ") != std::string::npos)
            ended = Clock::now();
        if (!exited && Clock::now() - interrupted > std::chrono::seconds(40)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(ended, interrupted) << "no terminate result";
    EXPECT_LT(std::chrono::duration<double>(ended - interrupted).count(), 0.5);
    const std::string text = FileText(err);
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1) << text;
    EXPECT_NE(text.find("finished: no, exception: no"), std::string::npos) << text;
    EXPECT_NE(text.find("stopped before the end"), std::string::npos) << text;
    const std::string check = TempPath("tool-fifo-check.txt");
    EXPECT_EQ(
        std::system(
            ("ffmpeg -nostdin -v error -i " + Quote(out) + " -f null - 2>" + Quote(check)).c_str()),
        0);
    EXPECT_EQ(FileText(check), "");
    EXPECT_GT(ProbeDuration(out), 9.0);
}

// A file cut short converts what it holds; the tool prints where the input ended and exits 3
// (documented in --help), and no progress line claims more than was read.
TEST_F(ConvertTool, TruncatedInputExitsThreeWithTheWarning) {
    const std::string whole = TempPath("six.mkv");
    ASSERT_TRUE(
        RunFFmpeg("-f lavfi -i testsrc=size=160x120:rate=25:d=6 -c:v mpeg4 " + Quote(whole)));
    const std::string bytes = FileText(whole);
    const std::string half = TempPath("six-half.mkv");
    std::ofstream(half, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const std::string out = TempPath("six-half.avi");
    const TRun r = RunConvert(Quote(half) + " " + Quote(out));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("terminated: task 0, finished: yes, exception: no"), std::string::npos)
        << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.err, m,
        std::regex("velloran-convert: incomplete: The input ended at 0:00:(\\d\\d\\.\\d\\d) of "
                   "0:00:06\\.\\d\\d(; the media libraries reported 1 error while reading or "
                   "decoding)?\\.\n")))
        << r.err;
    const double reached = std::atof(m[1].str().c_str());
    EXPECT_GT(reached, 2.0);
    EXPECT_LT(reached, 4.0);
    EXPECT_NEAR(ProbeDuration(out), reached, 0.2);
    // The final report at least gives a progress line; none may claim more than was read.
    std::istringstream lines(r.err);
    std::string line;
    int reports = 0;
    while (std::getline(lines, line)) {
        int percent = 0;
        if (std::sscanf(line.c_str(), "progress: %d%%", &percent) == 1) {
            ++reports;
            EXPECT_LE(percent, int(reached / 6.0 * 100) + 1) << line;
        }
    }
    EXPECT_GE(reports, 1) << r.err;

    // The help tells what the exit status means.
    std::string help;
    if (FILE* p = ::popen((Quote(ConvertExe()) + " --help").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
            help.append(buf, n);
        ::pclose(p);
    }
    EXPECT_NE(help.find("exit status:"), std::string::npos) << help;
    EXPECT_NE(help.find("  3  finished but incomplete"), std::string::npos) << help;
}

// The tool started on `args` reading `fifo` (a stalled source), with stderr into `err`; waits
// until everything the FIFO had was taken and converted. The process id, or -1.
pid_t StartOnStalledFifo(const std::vector<std::string>& args, test_common::TFifoFeeder& fifo,
                         const std::string& err) {
    const std::string exe = ConvertExe();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fifo.Drained() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return pid;
}

// The exit status of `pid` after `sig`; -1 when it did not exit within 60 s (then killed).
int SignalAndWait(pid_t pid, int sig) {
    ::kill(pid, sig);
    int raw = 0;
    for (int i = 0; i < 6000; ++i) {
        if (::waitpid(pid, &raw, WNOHANG) == pid)
            return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
    return -1;
}

std::vector<std::string> FolderListing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A run that did not convert its whole input (stopped with Ctrl+C, or exit 3 for an input cut
// short) never replaces a file at its output's name: its part goes beside it under a name that
// says it is partial, and the tool says where.
TEST_F(ConvertTool, StoppedOrIncompleteRunsNeverReplaceAnEarlierFile) {
    const velloran_test::TTempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string out = folder.File("result.mkv");
    const std::string earlier = "an earlier conversion";
    std::ofstream(out) << earlier;

    // Cut short: exit 3.
    const std::string whole = TempPath("six-for-partial.mkv");
    ASSERT_TRUE(
        RunFFmpeg("-f lavfi -i testsrc=size=160x120:rate=25:d=6 -c:v mpeg4 " + Quote(whole)));
    const std::string bytes = FileText(whole);
    const std::string half = TempPath("six-for-partial-half.mkv");
    std::ofstream(half, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const TRun cut = RunConvert(Quote(half) + " " + Quote(out));
    EXPECT_EQ(cut.status, 3) << cut.err;
    const std::string first = folder.File("result.partial.mkv");
    EXPECT_NE(cut.err.find("velloran-convert: what could be converted is in " + first + "\n"),
              std::string::npos)
        << cut.err;
    EXPECT_TRUE(FileText(out) == earlier) << "the earlier file was replaced";
    EXPECT_GT(ProbeDuration(first), 2.0);

    // Stopped with Ctrl+C: exit 1, the next partial name.
    const std::string stream = TempPath("stream-for-partial.ts");
    ASSERT_TRUE(RunFFmpeg("-f lavfi -i testsrc=size=64x48:rate=25:d=4 -c:v mpeg4 -f mpegts " +
                          Quote(stream)));
    test_common::TFifoFeeder fifo(TempPath("partial.fifo"), FileText(stream));
    ASSERT_TRUE(fifo.Made());
    const std::string err = TempPath("partial-stderr.txt");
    const pid_t pid = StartOnStalledFifo({TempPath("partial.fifo"), out}, fifo, err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(SignalAndWait(pid, SIGINT), 1) << FileText(err);
    const std::string second = folder.File("result.partial-2.mkv");
    EXPECT_NE(FileText(err).find("stopped before the end; the part converted so far is in " +
                                 second + "\n"),
              std::string::npos)
        << FileText(err);
    EXPECT_TRUE(FileText(out) == earlier) << "the earlier file was replaced";
    EXPECT_GT(ProbeDuration(second), 3.0);
    EXPECT_EQ(
        FolderListing(folder.Path()),
        (std::vector<std::string>{"result.mkv", "result.partial-2.mkv", "result.partial.mkv"}));
}

// A conversion that dies (killed, crashed) leaves its hidden temporary file; the next run in
// that folder removes it, and leaves alone the one a live task holds.
TEST_F(ConvertTool, LeftoversOfADeadRunAreRemovedByTheNextRunThere) {
    const velloran_test::TTempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string stream = TempPath("stream-for-kill.ts");
    ASSERT_TRUE(RunFFmpeg("-f lavfi -i testsrc=size=64x48:rate=25:d=2 -c:v mpeg4 -f mpegts " +
                          Quote(stream)));
    test_common::TFifoFeeder fifo(TempPath("kill.fifo"), FileText(stream));
    ASSERT_TRUE(fifo.Made());
    const std::string err = TempPath("kill-stderr.txt");
    const pid_t pid =
        StartOnStalledFifo({TempPath("kill.fifo"), folder.File("killed.mkv")}, fifo, err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(SignalAndWait(pid, SIGKILL), 128 + SIGKILL);
    const std::vector<std::string> left = FolderListing(folder.Path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(std::regex_match(left[0], std::regex("\\.killed\\.mkv\\.[A-Za-z0-9]{6}\\.part")))
        << left[0];

    // A temporary file of a task that is still running: a process holds its lock.
    const std::string held = folder.File(".running.mkv.Ab12Cd.part");
    std::ofstream(held) << "being written";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(held.c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);

    const TRun next =
        RunConvert(Quote(clip) + " --out-opts ' -c:v mpeg4' " + Quote(folder.File("next.mkv")));
    EXPECT_EQ(next.status, 0) << next.err;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(FolderListing(folder.Path()),
              (std::vector<std::string>{".running.mkv.Ab12Cd.part", "next.mkv"}));
}

// Files cut short whose container states no more than is there (AVI without its index, MPEG-TS):
// their duration cannot tell that they were cut, but the libraries report the damage (a packet
// the demuxer marks corrupt, a frame decoded with errors, an error line of a demuxer or
// decoder). Wherever the ffmpeg tool prints error lines for such a file, the conversion ends
// incomplete (exit 3, saying what was damaged); the whole files convert clean.
TEST_F(ConvertTool, CutAviAndTransportStreamsEndIncomplete) {
    const struct {
        const char* name;
        const char* codecs;
        int percent;  // of the file kept
    } rows[] = {
        {"mpeg4-mp3.avi", "-c:v mpeg4 -c:a libmp3lame", 30},
        {"h264-aac.avi", "-c:v libx264 -c:a aac", 40},
        {"mjpeg-pcm.avi", "-c:v mjpeg -c:a pcm_s16le", 70},
        {"msmpeg4-ac3.avi", "-c:v msmpeg4v2 -c:a ac3", 40},
        {"h264-aac.ts", "-c:v libx264 -c:a aac", 50},
        {"mpeg4-aac.ts", "-c:v mpeg4 -c:a aac", 40},
        {"h264-mp2.ts", "-c:v libx264 -c:a mp2", 40},
        {"mpeg2-mp2.ts", "-c:v mpeg2video -c:a mp2", 80},
    };
    const std::string opts = " --out-opts ' -c:v mpeg4 -c:a mp2' ";
    int reported = 0;  // cut files the ffmpeg tool reports errors for
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string whole = TempPath(std::string("whole-") + row.name);
        ASSERT_TRUE(RunFFmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:duration=6 -f lavfi -i "
                              "sine=duration=6 " +
                              std::string(row.codecs) + " " + Quote(whole)));
        const std::string bytes = FileText(whole);
        const std::string cut = TempPath(std::string("cut-") + row.name);
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * row.percent / 100);

        const TRun clean = RunConvert(Quote(whole) + opts + Quote(TempPath("whole-out.mkv")));
        EXPECT_EQ(clean.status, 0) << clean.err;
        const std::string tool_errors = TempPath("tool-errors.txt");
        std::system(
            ("ffmpeg -nostdin -v error -i " + Quote(cut) + " -f null - 2>" + Quote(tool_errors))
                .c_str());
        fs::remove(TempPath("cut-out.mkv"));
        const TRun r = RunConvert(Quote(cut) + opts + Quote(TempPath("cut-out.mkv")));
        if (FileText(tool_errors).empty()) continue;
        ++reported;
        EXPECT_EQ(r.status, 3) << r.err << "\nthe ffmpeg tool said:\n" << FileText(tool_errors);
        EXPECT_TRUE(std::regex_search(r.err, std::regex("velloran-convert: incomplete: .*(damaged|"
                                                        "decoded with errors|reported \\d+ "
                                                        "errors?)")))
            << r.err;
    }
    EXPECT_GE(reported, 5) << "the fixtures no longer show what this test is about";
}

// The processes whose parent is `pid` (from /proc).
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = FileText(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            children.push_back(pid_t(std::atoi(name.c_str())));
    }
    return children;
}

// Whether process `pid` is still there and not a zombie.
bool Alive(pid_t pid) {
    const std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// An --image that is a FIFO nobody writes to: the process that prepares the watermarks waits
// in its read. Killing the tool ends that process too, and without a kill the tool gives up
// after its time limit with the reason.
TEST_F(ConvertTool, WatermarkPreparationEndsWithTheToolAndInTime) {
    const std::string fifo = TempPath("image.fifo");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = TempPath("never-written.mkv");
    const std::string err = TempPath("image-fifo-stderr.txt");
    const std::string exe = ConvertExe();
    const std::string image = "0,0," + fifo;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::execl(exe.c_str(), exe.c_str(), clip.c_str(), "--image", image.c_str(), out.c_str(),
                nullptr);
        ::_exit(127);
    }
    std::vector<pid_t> children;
    for (int i = 0; i < 500 && children.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        children = ChildrenOf(pid);
    }
    ASSERT_EQ(children.size(), 1u) << "no process preparing the watermarks";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // it waits in the FIFO now
    EXPECT_TRUE(Alive(children[0]));
    EXPECT_EQ(SignalAndWait(pid, SIGKILL), 128 + SIGKILL);
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
        ended = !Alive(children[0]);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended) << "the preparing process outlived the tool";
    if (!ended) ::kill(children[0], SIGKILL);

    // Left alone, it is ended at the time limit.
    const auto start = std::chrono::steady_clock::now();
    const TRun r = RunConvert(Quote(clip) + " --image " + Quote(image) + " " + Quote(out),
                              "VELLORAN_PREPARE_SECONDS=2");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the watermarks could not be prepared: it took longer than 2 s"),
              std::string::npos)
        << r.err;
    EXPECT_LT(took, 30.0);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ConvertTool, BoxesShowInTheOutput) {
    const std::string out = TempPath("tool-boxes.avi");
    const TRun r = RunConvert(Quote(clip) + " --out-opts '-c:v mpeg4 -q:v 2' " + Quote(out) +
                              " --box 10,10,40,30,00ff00 --box 100,60,40,40,0000ff,255"
                              " --box -20,-20,30,30,ff0000 --box 150,110,40,40,ffffff,0");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rgb = FirstFrameRGB(out, 160, 120);
    ASSERT_FALSE(rgb.empty());
    const auto plain = FirstFrameRGB(clip, 160, 120);
    ASSERT_FALSE(plain.empty());
    // Inner parts of the boxes (codec blocks blur the edges).
    EXPECT_LT(MeanDistance(rgb, 160, 14, 14, 46, 36, 0, 255, 0), 12);
    EXPECT_LT(MeanDistance(rgb, 160, 104, 64, 136, 96, 0, 0, 255), 12);
    EXPECT_LT(MeanDistance(rgb, 160, 0, 0, 7, 7, 255, 0, 0), 12);
    // Outside every box (and under the transparent one) the picture is the source's.
    const struct { int x0, y0, x1, y1; } untouched[] = {{10, 100, 90, 120}, {150, 110, 160, 120}};
    for (const auto& a : untouched) {
        double diff = 0;
        int n = 0;
        for (int y = a.y0; y < a.y1; ++y)
            for (int x = a.x0; x < a.x1; ++x)
                for (int c = 0; c < 3; ++c, ++n) {
                    const size_t i = (size_t(y) * 160 + size_t(x)) * 3 + size_t(c);
                    diff += std::abs(rgb[i] - plain[i]);
                }
        EXPECT_LT(diff / n, 12) << "area at " << a.x0 << "," << a.y0;
    }
}

}  // namespace
