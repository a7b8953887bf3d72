// The conversion run through the main window's encoder events and the progress window
// (offscreen): the bar, the caption and the time line, pause and resume, stop, the title
// bar's close, and how the end of a run is told (finished, failed, stopped).
#include "ChildProcess.h"
#include "TestFolders.h"

#include "app/progress.h"
#include "app/winmain.h"
#include "platform/IniFile.h"
#include "platform/OSServices.h"
#include "src/core/FFLoad.h"
#include "src/encoder/FFEncode.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

using child_process::IsChild;

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

// Standard output of a shell command; "<failed>" when it fails.
std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "<failed>";
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    return pclose(p) == 0 ? out : "<failed>";
}

bool MakeClip(const std::string& path, const std::string& sources) {
    return std::system(
               ("ffmpeg -nostdin -hide_banner -loglevel error -y " + sources + " " + Quote(path))
                   .c_str()) == 0;
}

// Frames of the first video stream that decode; -1 when the file does not decode cleanly.
int DecodedFrames(const std::string& path) {
    const std::string errors =
        Output("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null - 2>&1");
    if (errors != "") return -1;
    return std::atoi(Output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=nb_read_frames -of csv=p=0 " +
                            Quote(path))
                         .c_str());
}

struct TAsked {
    std::string text, caption;
    TMsgButtons buttons;
    TMsgIcon icon;
};

class ConversionRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(FFLoader().Load(LibSetAll)) << FFLoader().LastErrorMessage();
    }

    void SetUp() override {
        TTestFolders::Touch(folders.home + "/velloran");
        // 3 s at 25 frames per second with sound.
        clip = Clip("clip", "-f lavfi -i testsrc=size=320x240:rate=25:d=3 -f lavfi -i "
                            "sine=d=3 -c:v mpeg4 -q:v 5 -c:a pcm_s16le");
        window = std::make_unique<TfrmMain>();
        SetUpBoxes();
        window->show();
        progress = new TfrmProgress(window.get());
        frmProgress = progress;
        progress->Encoder = &E();
        // The window's own handlers stay in place; the test looks on after them.
        E().OnProgress = [this, handler = E().OnProgress](TObject* sender, TProgressInfo* info) {
            handler(sender, info);
            ++reports;
            if (reports == 1 && OnFirstReport) QTimer::singleShot(0, OnFirstReport);
        };
        E().OnVideoInputHook = [this, handler = E().OnVideoInputHook](TObject* sender,
                                                                      THookInfo* info) {
            handler(sender, info);
            std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
        };
    }

    void TearDown() override {
        window.reset();  // frees the encoder, then the progress window
        frmProgress = nullptr;
    }

    // Message boxes answer from `answers`; the desktop opens what `shell_opens` says.
    void SetUpBoxes() {
        window->MessageBox = [this](const std::string& text, const std::string& caption,
                                    TMsgButtons buttons, TMsgIcon icon) {
            asked.push_back({text, caption, buttons, icon});
            events.push_back("message");
            // The first answer for the first box, then "Close" (or "No").
            const int answer = answers.empty() ? int(mrOk) : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            return answer;
        };
        window->ShellOpen = [this](const std::string& target) {
            opened.push_back(target);
            events.push_back("open");
            return shell_opens;
        };
    }

    TFFEncoder& E() { return *window->FFEncoder; }

    // A clip made once per test program under this name.
    std::string Clip(const std::string& name, const std::string& sources) {
        const std::string path = clips.path().toStdString() + "/" + name + ".mkv";
        if (!FileExists(path) && !MakeClip(path, sources)) return "";
        return path;
    }

    std::string OutputFolder() const { return folders.home + "/velloranfree"; }

    // Sets up one task as "Convert" does and shows the progress window modally; returns when
    // the window closes. `slow_ms` holds every picture that long on the worker, so the run
    // takes a while.
    void Run(const std::string& input, const std::string& output, const std::string& options,
             int slow = 0, bool wait_end = true) {
        reports = 0;
        slow_ms = slow;
        ASSERT_EQ(E().AddTask(input), 0) << E().LastErrorMessage();
        TOutputOptions out;
        out.Options = options;
        out.VideoInputHook = slow > 0;
        ASSERT_GE(E().SetOutput(0, output, &out), 0) << E().LastErrorMessage();
        progress->OutputFileName = output;
        progress->exec();
        // After "Stop" the window closes before the encoder's final event has come.
        if (wait_end) {
            ASSERT_TRUE(WaitRunEnd());
        }
    }

    // "Convert" pressed with the video `input` open (as the preview leaves it) and `format`
    // chosen; returns once the run's end has been handled. The run's output file.
    std::string Convert(const std::string& input, const std::string& format, int slow = 0) {
        reports = 0;
        slow_ms = slow;
        window->SetVideoFileName(input);
        window->SetVideoDuration(3000000);
        window->cboVideoFormat->setCurrentIndex(
            window->cboVideoFormat->findText(QString::fromStdString(format)));
        EXPECT_EQ(window->cboVideoFormat->currentText().toStdString(), format);
        window->btnStartClick();
        EXPECT_TRUE(WaitRunEnd());
        return progress->OutputFileName;
    }

    // Serves events until `done` holds (false after 60 s).
    static bool WaitFor(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QTest::qWait(10);
        }
        return true;
    }

    // Serves events until the run's end has been handled.
    bool WaitRunEnd() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (E().Working() || E().TaskCount() > 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            QTest::qWait(10);
        }
        return true;
    }

    static std::string Caption(const QWidget* w) { return w->windowTitle().toStdString(); }

    inline static QTemporaryDir clips{
        QString::fromStdString(velloran_test::TempPath("clips-XXXXXX"))};
    TTestFolders folders;
    std::string clip;
    std::unique_ptr<TfrmMain> window;
    std::atomic<int> slow_ms{0};  // each picture is held this long on the worker
    TfrmProgress* progress = nullptr;
    std::vector<TAsked> asked;
    std::vector<std::string> opened;
    std::vector<std::string> events;  // "message" and "open", in order
    std::vector<int> answers;         // the message boxes' answers, in order
    bool shell_opens = true;          // what the desktop answers
    int reports = 0;
    std::function<void()> OnFirstReport;
};

TEST(ProgressWindow, BarCaptionAndTimeLine) {
    TfrmProgress w;
    EXPECT_EQ(w.windowTitle(), "Progress");
    EXPECT_EQ(w.size(), QSize(463, 93));
    EXPECT_EQ(w.minimumSize(), w.maximumSize()) << "fixed size";
    EXPECT_EQ(w.btnPause->text(), "Pause");
    EXPECT_EQ(w.btnStop->text(), "Stop");
    EXPECT_EQ(w.progbarFile->maximum(), 100);

    constexpr int64_t s = 1000000;
    const struct Row {
        int64_t current, total;
        int value;  // -1: busy
        const char* caption;
    } rows[] = {
        {30 * s, 120 * s, 25, "25% - Progress"},
        {0, 0, -1, "Progress"},
        {5 * s, -1, -1, "Progress"},
        {120 * s, 120 * s, 100, "100% - Progress"},
        {121 * s, 120 * s, 100, "100% - Progress"},
        {-1, 120 * s, 0, "0% - Progress"},
        {INT64_MAX, 1, 100, "100% - Progress"},
        {119 * s, 120 * s, 99, "99% - Progress"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.current) + " of " + std::to_string(r.total));
        TProgressInfo info;
        info.CurrentDuration = r.current;
        info.TotalDuration = r.total;
        w.ShowProgress(info);
        if (r.value < 0) {
            EXPECT_EQ(w.progbarFile->maximum(), 0) << "busy";
        } else {
            EXPECT_EQ(w.progbarFile->maximum(), 100);
            EXPECT_EQ(w.progbarFile->value(), r.value);
        }
        EXPECT_EQ(w.windowTitle().toStdString(), r.caption);
    }

    EXPECT_EQ(ClockText(0), "0:00:00");
    EXPECT_EQ(ClockText(3725), "1:02:05");
    EXPECT_EQ(ClockText(-5), "0:00:00");
    EXPECT_EQ(ProgressTimeText(12000, 37200000, 120000000),
              "0:00:12 of about 0:00:39 \u00b7 3.1\u00d7 real time");
    EXPECT_EQ(ProgressTimeText(12000, 37200000, -1), "0:00:12 \u00b7 3.1\u00d7 real time");
    EXPECT_EQ(ProgressTimeText(12000, 0, 120000000), "0:00:12");
    EXPECT_EQ(ProgressTimeText(0, 0, 0), "0:00:00");
}

// "Convert" shows the progress window, which starts the run; the end names the new file and
// offers to open its folder or to play it.
TEST_F(ConversionRunTest, ConvertRunsInTheProgressWindow) {
    bool shown = false;
    OnFirstReport = [&] { shown = progress->isVisible(); };
    const std::string out = Convert(clip, "MP4");

    EXPECT_EQ(out, OutputFolder() + "/clip_(new).mp4");
    EXPECT_TRUE(shown) << "the reports came while the window was up";
    EXPECT_FALSE(progress->isVisible());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "The conversion is finished:\n" + out);
    EXPECT_EQ(asked[0].caption, "Velloran");
    EXPECT_EQ(asked[0].buttons, TMsgButtons::OpenFolderPlay);
    EXPECT_EQ(asked[0].icon, TMsgIcon::Information);
    EXPECT_TRUE(opened.empty()) << "\"Close\" opens nothing";
    EXPECT_EQ(window->btnStart->text(), "Convert");
    EXPECT_EQ(DecodedFrames(out), 75);
}

// The answers to the end of a run: "Open folder" opens the file's folder, "Play" the file;
// when the desktop cannot, a second message says so.
TEST_F(ConversionRunTest, OpenFolderAndPlayAtTheEnd) {
    const std::string out = OutputFolder() + "/out.mkv";
    const struct Row {
        int answer;
        bool shell_opens;
        bool exists;  // the folder is there when the shell is asked
        std::string opens;
        const char* second;  // the second message, nullptr for none
    } rows[] = {
        {mrOpenFolder, true, true, OutputFolder(), nullptr},
        {mrPlay, true, true, out, nullptr},
        {mrOpenFolder, false, true, OutputFolder(),
         "could not be opened: no program to show it was found."},
        {mrOpenFolder, false, false, OutputFolder(), " does not exist."},
        {mrPlay, false, true, out, "No program could be started to play "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "answer " << r.answer << ", shell " << r.shell_opens
                                        << ", folder there " << r.exists);
        asked.clear();
        opened.clear();
        answers = {r.answer};
        shell_opens = r.shell_opens;
        const std::string moved = OutputFolder() + ".away";
        if (!r.exists) {
            // The folder goes away between the end of the run and the answer.
            window->MessageBox =
                [&, inner = window->MessageBox](const std::string& text, const std::string& caption,
                                                TMsgButtons buttons, TMsgIcon icon) {
                    if (buttons == TMsgButtons::OpenFolderPlay)
                        std::filesystem::rename(OutputFolder(), moved);
                    return inner(text, caption, buttons, icon);
                };
        }
        std::filesystem::remove(out);
        Run(clip, out, "-c:v mpeg4 -q:v 5 -c:a pcm_s16le");
        if (!r.exists) {
            std::filesystem::rename(moved, OutputFolder());
            SetUpBoxes();
        }
        EXPECT_EQ(opened, std::vector<std::string>{r.opens});
        ASSERT_EQ(asked.size(), r.second ? 2u : 1u);
        EXPECT_EQ(asked[0].buttons, TMsgButtons::OpenFolderPlay);
        if (r.second) {
            EXPECT_NE(asked[1].text.find(r.second), std::string::npos) << asked[1].text;
            EXPECT_NE(asked[1].text.find(r.opens), std::string::npos) << asked[1].text;
            EXPECT_EQ(asked[1].icon, TMsgIcon::Warning);
        }
    }
}

TEST_F(ConversionRunTest, PauseResumeAndAFinishedRun) {
    const std::string out = OutputFolder() + "/out.mkv";
    std::vector<std::string> captions;
    bool paused_seen = false;
    OnFirstReport = [&] {
        QTest::mouseClick(progress->btnPause, Qt::LeftButton);
        captions.push_back(progress->btnPause->text().toStdString());
        paused_seen = E().Paused();
        QTimer::singleShot(200, [&] {
            QTest::mouseClick(progress->btnPause, Qt::LeftButton);
            captions.push_back(progress->btnPause->text().toStdString());
        });
    };
    Run(clip, out, "-c:v mpeg4 -q:v 5 -c:a pcm_s16le", 20);

    EXPECT_EQ(captions, (std::vector<std::string>{"Resume", "Pause"}));
    EXPECT_TRUE(paused_seen);
    EXPECT_GT(reports, 1);
    // The end: tasks cleared, window closed, the new file named.
    EXPECT_FALSE(E().Working());
    EXPECT_EQ(E().TaskCount(), 0);
    EXPECT_FALSE(progress->isVisible());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "The conversion is finished:\n" + out);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(progress->progbarFile->value(), 100);
    EXPECT_EQ(Caption(progress), "100% - Progress");
    EXPECT_NE(progress->lblTime->text().toStdString().find("real time"), std::string::npos)
        << progress->lblTime->text().toStdString();
    EXPECT_EQ(DecodedFrames(out), 75);
}

TEST_F(ConversionRunTest, StopClosesTheWindowAndSaysWhereThePartIs) {
    OnFirstReport = [&] { QTest::mouseClick(progress->btnStop, Qt::LeftButton); };
    answers = {mrOpenFolder};
    const std::string out = Convert(clip, "AVI", 40);

    EXPECT_FALSE(progress->isVisible());
    EXPECT_FALSE(E().Working());
    EXPECT_EQ(E().TaskCount(), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "The conversion was stopped. The part converted so far is in " + out);
    EXPECT_EQ(asked[0].caption, "Velloran");
    EXPECT_EQ(asked[0].buttons, TMsgButtons::OpenFolderPlay) << "the part is there to look at";
    EXPECT_EQ(asked[0].icon, TMsgIcon::Information);
    EXPECT_EQ(events, (std::vector<std::string>{"message", "open"}));
    EXPECT_EQ(opened, std::vector<std::string>{OutputFolder()});
    const int frames = DecodedFrames(out);
    EXPECT_GT(frames, 0) << "the part written plays";
    EXPECT_LT(frames, 75);
}

// A stopped run never replaces a file at its output's name: its part goes beside it, and the
// message names that file.
TEST_F(ConversionRunTest, StoppedRunKeepsAnEarlierFileAndNamesWhereThePartIs) {
    const std::string out = OutputFolder() + "/earlier.mkv";
    const std::string earlier = "an earlier conversion";
    std::ofstream(out) << earlier;
    OnFirstReport = [&] { QTest::mouseClick(progress->btnStop, Qt::LeftButton); };
    Run(clip, out, "-c:v mpeg4 -c:a pcm_s16le", 40);

    const std::string part = OutputFolder() + "/earlier.partial.mkv";
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "The conversion was stopped. The part converted so far is in " + part);
    std::ifstream in(out, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(kept == earlier) << "the earlier file was replaced";
    const int frames = DecodedFrames(part);
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 75);
}

// A run stopped while paused leaves "Resume"; the next run's first press pauses.
TEST_F(ConversionRunTest, CaptionLeftAtResumePausesFirst) {
    OnFirstReport = [&] {
        QTest::mouseClick(progress->btnPause, Qt::LeftButton);
        QTest::mouseClick(progress->btnStop, Qt::LeftButton);
    };
    Run(clip, OutputFolder() + "/first.mkv", "-c:v mpeg4 -c:a pcm_s16le", 40);
    EXPECT_EQ(progress->btnPause->text(), "Resume");
    ASSERT_EQ(asked.size(), 1u) << "stopped";

    bool paused = false;
    std::string caption;
    OnFirstReport = [&] {
        QTest::mouseClick(progress->btnPause, Qt::LeftButton);
        paused = E().Paused();
        caption = progress->btnPause->text().toStdString();
        QTest::mouseClick(progress->btnPause, Qt::LeftButton);
    };
    Run(clip, OutputFolder() + "/second.mkv", "-c:v mpeg4 -c:a pcm_s16le", 20);
    EXPECT_TRUE(paused);
    EXPECT_EQ(caption, "Resume");
    EXPECT_EQ(progress->btnPause->text(), "Pause");
    EXPECT_EQ(DecodedFrames(OutputFolder() + "/second.mkv"), 75);
}

// Closed by its title bar, the progress window goes and the run goes on: "Convert" shows it
// with its percentage and brings the window back; the run's end is told as usual.
TEST_F(ConversionRunTest, TitleBarCloseLetsTheRunGoOn) {
    const std::string out = OutputFolder() + "/out.mkv";
    OnFirstReport = [&] { progress->close(); };
    Run(clip, out, "-c:v mpeg4 -c:a pcm_s16le", 20, false);
    // The modal showing is over; the run is not.
    EXPECT_FALSE(progress->isVisible());
    EXPECT_TRUE(E().Working());
    ASSERT_TRUE(WaitFor([&] { return window->btnStart->text().startsWith("Converting... "); }))
        << window->btnStart->text().toStdString();
    EXPECT_TRUE(window->btnStart->text().endsWith("%")) << window->btnStart->text().toStdString();
    EXPECT_TRUE(window->btnStart->isEnabled());

    // "Convert" shows the running run again: no new run starts, the job stays as it is.
    bool shown_again = false, still_working = false;
    auto* poll = new QTimer(window.get());
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        if (!progress->isVisible()) return;
        poll->stop();
        shown_again = true;
        still_working = E().Working();
        progress->close();
    });
    poll->start(5);
    window->SetVideoFileName(clip);
    QTest::mouseClick(window->btnStart, Qt::LeftButton);
    EXPECT_TRUE(shown_again);
    EXPECT_TRUE(still_working);
    EXPECT_TRUE(asked.empty()) << asked[0].text;
    EXPECT_EQ(window->Job(), nullptr) << "the running task's hook reads the job";

    ASSERT_TRUE(WaitRunEnd());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "The conversion is finished:\n" + out);
    EXPECT_EQ(window->btnStart->text(), "Convert");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(DecodedFrames(out), 75);
}

// Closing the main window while a run goes on behind a closed progress window asks first;
// "No" keeps both, "Yes" stops the run as "Stop" does and leaves without more messages.
TEST_F(ConversionRunTest, ExitDuringARunAsksToStopIt) {
    const std::string out = OutputFolder() + "/out.mkv";
    OnFirstReport = [&] { progress->close(); };
    Run(clip, out, "-c:v mpeg4 -c:a pcm_s16le", 40, false);
    ASSERT_TRUE(E().Working());

    answers = {mrNo};
    window->close();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "A conversion is running. Stop it and exit?");
    EXPECT_EQ(asked[0].caption, "Warning");
    EXPECT_EQ(asked[0].buttons, TMsgButtons::YesNo);
    EXPECT_EQ(asked[0].icon, TMsgIcon::Question);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(E().Working()) << "\"No\" lets the run go on";

    answers = {mrYes};
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(E().Working());
    EXPECT_EQ(E().TaskCount(), 0) << "the run's end was handled before leaving";
    EXPECT_EQ(asked.size(), 2u) << asked.back().text;
    EXPECT_TRUE(opened.empty());
    const int frames = DecodedFrames(out);
    EXPECT_LT(frames, 75) << "stopped before its end";
}

// The muxer refuses the first picture, after the file's header was made: no output file is
// left (the engine writes to a temporary file that takes the output's name only when the run
// has finished); the message has the task's error and the library's line.
TEST_F(ConversionRunTest, FailureBeforeAnyFrameLeavesNoOutput) {
    const std::string noisy =
        Clip("noisy", "-f lavfi -i testsrc=size=320x240:rate=25:d=0.2 -vf noise=alls=100:allf=t "
                      "-c:v mpeg4 -q:v 2");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "output named by a symbolic link" : "plain output file");
        asked.clear();
        opened.clear();
        const std::string out = OutputFolder() + (link ? "/link.rm" : "/out.rm");
        const std::string target = OutputFolder() + "/target.rm";
        if (link) {
            ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
        }
        Run(noisy, out, "-f rm -c:v rv20 -q:v 1 -an");

        EXPECT_FALSE(progress->isVisible());
        EXPECT_EQ(E().TaskCount(), 0);
        EXPECT_TRUE(opened.empty()) << "nothing to look at";
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].caption, "Velloran");
        EXPECT_EQ(asked[0].icon, TMsgIcon::Error);
        const std::string& text = asked[0].text;
        EXPECT_EQ(text.rfind("The conversion failed.\n\n", 0), 0u) << text;
        EXPECT_NE(text.find("The media libraries reported:\n[rm @ "), std::string::npos) << text;
        EXPECT_NE(text.find("Muxing packets larger than 64 kB"), std::string::npos) << text;
        // The run wrote to a temporary file, which went with the failure: there is no output
        // file to speak of, and a link at the output's name still names nothing.
        EXPECT_EQ(text.find(out), std::string::npos) << text;
        EXPECT_FALSE(FileExists(out));
        EXPECT_FALSE(FileExists(target));
        EXPECT_EQ(std::filesystem::is_symlink(out), link);
    }
}

// The output's file system fills up during the run (a small tmpfs of its own, or, where no
// file system can be mounted, a limit on the size of files).
TEST_F(ConversionRunTest, FailureInTheMiddleTellsWhy) {
    if (!IsChild()) {
        const std::string full = clips.path().toStdString() + "/full";
        ASSERT_TRUE(ForceDirectories(full));
        const std::vector<std::string> env = {"VELLORAN_TEST_CLIP=" + clip,
                                              "VELLORAN_TEST_OUT=" + full};
        const child_process::TTmpfs tmpfs{full.c_str(), "size=16k"};
        int code = child_process::RunTestInChild(child_process::MountTmpfs, &tmpfs, env);
        if (code == child_process::kSetUpRefused) {
            const rlim_t limit = 16 * 1024;
            std::vector<std::string> limited = env;
            limited.push_back("VELLORAN_TEST_REASON=File too large");
            code = child_process::RunTestInChild(child_process::LimitFileSize, &limit, limited);
        }
        EXPECT_TRUE(child_process::ChildPassed(code));
        return;
    }
    const char* reason = std::getenv("VELLORAN_TEST_REASON");
    const std::string folder = std::getenv("VELLORAN_TEST_OUT");
    TIniFile(folders.SettingsFile()).WriteString("settings", "OutPutDir", folder);
    const std::string out = Convert(std::getenv("VELLORAN_TEST_CLIP"), "MP4");
    EXPECT_EQ(out, folder + "/clip_(new).mp4");

    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(E().TaskCount(), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].icon, TMsgIcon::Error);
    const std::string& text = asked[0].text;
    EXPECT_EQ(text.rfind("The conversion failed.\n\n", 0), 0u) << text;
    EXPECT_NE(text.find(reason ? reason : "No space left on device"), std::string::npos) << text;
    // Pictures were written before the space ran out, but a file without its end is no use:
    // none is left, and the space is free again.
    EXPECT_EQ(text.find(out), std::string::npos) << text;
    EXPECT_FALSE(FileExists(out));
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "left in " << folder;
}

// A source cut short converts what it holds, and the end says so instead of a plain success:
// a warning with where the input ended, with "Open folder" and "Play" as after any finished
// run.
TEST_F(ConversionRunTest, IncompleteRunWarnsWhatIsMissing) {
    const std::string half = clips.path().toStdString() + "/half.mkv";
    {
        std::ifstream in(clip, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::ofstream(half, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    answers = {mrOpenFolder};
    const std::string out = Convert(half, "MP4");
    EXPECT_EQ(out, OutputFolder() + "/half_(new).mp4");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].icon, TMsgIcon::Warning);
    EXPECT_EQ(asked[0].buttons, TMsgButtons::OpenFolderPlay);
    EXPECT_EQ(asked[0].caption, "Velloran");
    const std::string& text = asked[0].text;
    EXPECT_EQ(text.rfind("The conversion finished, but the output is incomplete.\n\nThe input "
                         "ended at 0:00:0",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(" of 0:00:03."), std::string::npos) << text;
    EXPECT_NE(text.find("What could be converted is in " + out), std::string::npos) << text;
    EXPECT_EQ(events, (std::vector<std::string>{"message", "open"}));
    const int frames = DecodedFrames(out);
    EXPECT_GT(frames, 10);
    EXPECT_LT(frames, 60);
}

}  // namespace
