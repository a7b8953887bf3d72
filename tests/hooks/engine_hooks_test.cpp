// Frame-hook modules and the preview in real conversions: the "vhook" option, modules shared by
// tasks, the pictures of the output, the preview kinds through the encoder component, and the
// command-line driver with the example module.
#include "encoder/encoder_fixture.h"
#include "hooks/hooks_fixture.h"
#include "src/encoder/FFEncode.h"
#include "src/hooks/FrameHook.h"
#include "src/preview/Previewer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

using encoder_test::WaitMainThread;
using hooks_test::CountingModule;
using hooks_test::ResetCountingModule;
using velloran_test::MadeClip;
using velloran_test::RunFFmpeg;
using velloran_test::TempPath;
using velloran_test::TLogCapture;

namespace {

// A lossless 96x64 clip, so decoded outputs compare exactly with the source.
std::string LosslessClip() {
    return MadeClip("lossless.mkv",
                    "-f lavfi -i testsrc=size=96x64:rate=25:d=0.6 -pix_fmt yuv420p -c:v ffv1");
}

// Every frame's luma plane of a 96x64 4:2:0 video (96 * 64 bytes each), decoded by the ffmpeg
// tool. (Not as "gray", which would rescale the samples to full range.)
std::vector<uint8_t> Luma(const std::string& path) {
    const std::string raw = path + ".yuv";
    if (!RunFFmpeg("-i \"" + path + "\" -f rawvideo -pix_fmt yuv420p \"" + raw + "\"")) return {};
    std::ifstream f(raw, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    std::remove(raw.c_str());
    const size_t luma = 96 * 64, frame = luma * 3 / 2;
    std::vector<uint8_t> planes;
    for (size_t at = 0; at + frame <= data.size(); at += frame)
        planes.insert(planes.end(), data.begin() + at, data.begin() + at + luma);
    return planes;
}

class EngineHooks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine_test::LoadLibraries()); }

    // Runs every task of `encoder` to its end, servicing the main thread; true when all
    // finished without error.
    static bool RunAll(TFFEncoder& encoder, int tasks) {
        std::atomic<int> good{0};
        std::atomic<bool> done{false};
        encoder.OnTerminate = [&](TObject*, const TTerminateInfo& t) {
            if (t.TaskIndex < 0)
                done = true;
            else if (t.Finished && !t.Exception)
                ++good;
            else
                ADD_FAILURE() << "task " << t.TaskIndex << ": " << t.ExceptionMsg;
        };
        encoder.Start(tasks);
        return WaitMainThread([&] { return done.load(); }) && good == tasks;
    }

    TLogCapture log;
};

}  // namespace

// Each kind of failure fails the option with its text, and the reason follows as a second line.
TEST_F(EngineHooks, VhookFailuresFailTheOption) {
    const std::string clip = LosslessClip();
    ASSERT_FALSE(clip.empty());
    struct TRow {
        std::string value;
        std::string reason;
    } rows[] = {
        {NO_PROCESS_MODULE,
         std::string("Failed to find Process entrypoint in ") + NO_PROCESS_MODULE},
        {"/nonexistent/hook.so", "/nonexistent/hook.so: cannot open shared object file"},
        {std::string(BOX_MODULE) + " 1 2", std::string("Failed to Configure ") + BOX_MODULE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        TFFEncoder encoder;
        const int task = encoder.AddTask(clip);
        ASSERT_GE(task, 0) << encoder.LastErrorMessage();
        TOutputOptions out;
        out.Options = " -vhook \"" + row.value + "\" -c:v ffv1";
        EXPECT_LT(encoder.SetOutput(task, TempPath("failed.mkv"), &out), 0);
        const std::string msg = encoder.LastErrorMessage();
        EXPECT_EQ(msg.rfind("Failed to add video hook function: " + row.value + "\r\n", 0), 0u)
            << msg;
        EXPECT_NE(msg.find(row.reason), std::string::npos) << msg;
        EXPECT_GE(log.CountContaining(row.reason, llError), 1) << log.All();
    }
}

// The option's value is split at "|" when it has one, else at spaces; the module gets all
// words, its own name first.
TEST_F(EngineHooks, VhookValueIsSplitIntoTheModulesArguments) {
    const std::string clip = LosslessClip();
    ASSERT_FALSE(clip.empty());
    struct TRow {
        std::string value;
        std::string args;  // as the module saw them, one per line
    } rows[] = {
        {std::string(COUNTING_MODULE) + "  -t 5 red",
         std::string(COUNTING_MODULE) + "\n-t\n5\nred"},
        {std::string(COUNTING_MODULE) + "|a b||c", std::string(COUNTING_MODULE) + "\na b\nc"},
    };
    for (const auto& row : rows) {
        TFFEncoder encoder;
        const int task = encoder.AddTask(clip);
        TOutputOptions out;
        out.Options = " -vhook \"" + row.value + "\" -c:v ffv1";
        ASSERT_GE(encoder.SetOutput(task, TempPath("split.mkv"), &out), 0)
            << encoder.LastErrorMessage();
        EXPECT_EQ(CountingModule().args, row.args);
    }
}

TEST_F(EngineHooks, VhookRefusesStreamCopy) {
    TFFEncoder encoder;
    const int task = encoder.AddTask(LosslessClip());
    TOutputOptions out;
    out.Options = std::string(" -vhook ") + PROCESS_ONLY_MODULE + " -vcodec copy";
    ASSERT_GE(encoder.SetOutput(task, TempPath("copy.mkv"), &out), 0);
    std::string why;
    encoder.OnTerminate = [&](TObject*, const TTerminateInfo& t) {
        if (t.TaskIndex >= 0) why = t.ExceptionMsg;
    };
    encoder.Start(1);
    ASSERT_TRUE(WaitMainThread([&] { return !why.empty(); }));
    EXPECT_NE(why.find("-vcodec copy and -vhook are incompatible (frames are not decoded)"),
              std::string::npos)
        << why;
}

// Two tasks name the same modules: one load, each task configures, processes and releases its
// own records, and every output frame shows the example module's box.
TEST_F(EngineHooks, TwoTasksShareTheModulesAndEveryFrameShowsTheBox) {
    const std::string clip = LosslessClip();
    ASSERT_FALSE(clip.empty());
    const std::vector<uint8_t> source = Luma(clip);
    const size_t frame = 96 * 64;
    ASSERT_EQ(source.size() % frame, 0u);
    ASSERT_GE(source.size() / frame, 10u);

    TFrameHookList warm;  // the counting module is in the cache from here on
    ASSERT_EQ(load_module(warm, {COUNTING_MODULE}), 0);
    release_modules(warm);
    ResetCountingModule();
    const int libraries = loaded_module_libraries();
    {
        TFFEncoder encoder;
        for (int i = 0; i < 2; ++i) {
            const int task = encoder.AddTask(clip);
            ASSERT_GE(task, 0) << encoder.LastErrorMessage();
            TOutputOptions out;
            out.Options = std::string(" -vhook \"") + COUNTING_MODULE + " T" + std::to_string(i) +
                          "\" -vhook \"" + BOX_MODULE + " 8 16 40 24\" -c:v ffv1";
            ASSERT_GE(encoder.SetOutput(task, TempPath("boxed" + std::to_string(i) + ".mkv"), &out),
                      0)
                << encoder.LastErrorMessage();
        }
        EXPECT_LE(loaded_module_libraries(), libraries + 1);  // the box module, once
        EXPECT_EQ(CountingModule().configures, 2);
        ASSERT_TRUE(RunAll(encoder, 2));
        EXPECT_EQ(CountingModule().processes, int(2 * source.size() / frame));
        EXPECT_EQ(CountingModule().releases, 2);  // the run released each task's record
        encoder.ClearTasks();
    }
    EXPECT_EQ(CountingModule().releases, 2);  // and not again when the tasks went away

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> out = Luma(TempPath("boxed" + std::to_string(i) + ".mkv"));
        ASSERT_EQ(out.size(), source.size());
        int wrong = 0;
        for (size_t at = 0; at < out.size(); ++at) {
            const int x = int(at % 96), y = int(at % frame / 96);
            const bool inside = x >= 8 && x < 48 && y >= 16 && y < 40;
            const uint8_t want = inside ? uint8_t(255 - source[at]) : source[at];
            wrong += out[at] != want;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// The command line of the driver, as a module writer tries the example (option strings group
// words with double quotes).
TEST_F(EngineHooks, DriverRunsTheExampleModule) {
    const std::string out = TempPath("driver.mkv");
    const std::string cmd = std::string(VELLORAN_CONVERT) + " '" + LosslessClip() +
                            "' --out-opts ' -vhook \"" + BOX_MODULE +
                            " 10 10 40 40\" -c:v ffv1' '" + out + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<uint8_t> source = Luma(LosslessClip());
    const std::vector<uint8_t> boxed = Luma(out);
    ASSERT_EQ(boxed.size(), source.size());
    const size_t last = source.size() - 96 * 64;  // the last frame too
    EXPECT_EQ(boxed[last + 20 * 96 + 20], 255 - source[last + 20 * 96 + 20]);
    EXPECT_EQ(boxed[last + 5 * 96 + 5], source[last + 5 * 96 + 5]);
}

namespace {

// A stand-in window for the preview through the encoder: counts windows and pictures and can
// close itself at its first picture, as a user would.
struct TWindows {
    std::atomic<int> made{0}, pictures{0};
    bool close_at_first = false;
};

class TCountingForm : public TPreviewForm {
public:
    TCountingForm(TWindows& w, std::function<void()> on_close)
        : w_(w), on_close_(std::move(on_close)) {}
    void Display(const TBitmap&, const std::string&) override {
        if (++w_.pictures == 1 && w_.close_at_first) on_close_();
    }

private:
    TWindows& w_;
    std::function<void()> on_close_;
};

class EnginePreview : public EngineHooks {
protected:
    void SetUp() override {
        EngineHooks::SetUp();
        SetPreviewFormFactory([this](int, int, std::function<void()> on_close) {
            ++windows.made;
            return std::make_unique<TCountingForm>(windows, std::move(on_close));
        });
        clip = encoder_test::Clip("preview.mkv", 3.0);
        ASSERT_FALSE(clip.empty());
    }
    void TearDown() override { SetPreviewFormFactory(nullptr); }

    int AddTask(TFFEncoder& encoder, const std::string& name) {
        const int task = encoder.AddTask(clip);
        TOutputOptions out;
        out.Options = " -c:v mpeg4";
        EXPECT_GE(encoder.SetOutput(task, TempPath(name), &out), 0) << encoder.LastErrorMessage();
        return task;
    }

    TWindows windows;
    std::string clip;
};

}  // namespace

TEST_F(EnginePreview, WithBothKindsOnlyTheBitmapEventIsRaised) {
    TFFEncoder encoder;
    encoder.SetPreview(true);
    encoder.SetPreviewBitmap(true);
    std::atomic<int> bitmaps{0};
    encoder.OnPreviewBitmap = [&](TObject*, const TPreviewInfo& info) {
        ++bitmaps;
        EXPECT_EQ(info.Bitmap->Width(), 160);
    };
    AddTask(encoder, "both.avi");
    ASSERT_TRUE(RunAll(encoder, 1));
    EXPECT_GT(bitmaps.load(), 0);
    EXPECT_EQ(windows.made.load(), 0);
}

// 75 pictures encoded as fast as the machine goes reach the preview at most every 0.1 s.
TEST_F(EnginePreview, PreviewsAreThrottledToTenPerSecond) {
    TFFEncoder encoder;
    encoder.SetPreviewBitmap(true);
    std::vector<int64_t> times;
    encoder.OnPreviewBitmap = [&](TObject*, const TPreviewInfo&) {
        times.push_back(ff::av_gettime());
    };
    AddTask(encoder, "throttled.avi");
    const int64_t start = ff::av_gettime();
    ASSERT_TRUE(RunAll(encoder, 1));
    const int64_t elapsed = ff::av_gettime() - start;
    ASSERT_GE(times.size(), 1u);
    EXPECT_LE(int64_t(times.size()), elapsed / 100000 + 1);
    EXPECT_LT(times.size(), 75u);
}

// The user closes the window at its first picture: the conversion goes on to the end, and
// that task opens no second window; another task keeps its own.
TEST_F(EnginePreview, ClosingTheWindowEndsOnlyThatTasksPreview) {
    windows.close_at_first = true;
    TFFEncoder encoder;
    encoder.SetPreview(true);
    AddTask(encoder, "closed.avi");
    ASSERT_TRUE(RunAll(encoder, 1));
    EXPECT_EQ(windows.made.load(), 1);
    EXPECT_EQ(windows.pictures.load(), 1);
    EXPECT_EQ(encoder_test::FramesRGB(TempPath("closed.avi"), 160, 120, -1).size(),
              size_t(160 * 120 * 3 * 75));
}

// Without a front end (the command-line tools) the window kind switches itself off.
TEST_F(EnginePreview, WithoutFrontEndTheWindowKindIsSwitchedOff) {
    SetPreviewFormFactory(nullptr);
    TFFEncoder encoder;
    encoder.SetPreview(true);
    AddTask(encoder, "headless.avi");
    ASSERT_TRUE(RunAll(encoder, 1));
    EXPECT_EQ(log.CountContaining("No preview window without a window front end", llWarning), 1);
}
