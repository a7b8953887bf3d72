// The preview step of a task, with a recording stand-in for the front end's window (the real
// window is tested in the front end's suite).
#include "hooks/hooks_fixture.h"
#include "platform/MainThread.h"
#include "src/preview/Preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace hooks_test;

namespace {

// What the windows made through the factory saw.
struct TForms {
    int made = 0, freed = 0;
    int width = 0, height = 0;
    std::vector<std::string> captions;
    std::vector<std::function<void()>> close;  // each window's on_close
    bool off_main_thread = false;              // a window was touched outside the main thread
    bool lock_held = false;                    // ... or while the preview lock was held
};

bool PreviewLockHeld() {
    if (!PreviewLock().TryEnter()) return true;
    PreviewLock().Leave();
    return false;
}

class TRecordingForm : public TPreviewForm {
public:
    explicit TRecordingForm(TForms& forms) : forms_(forms) {}
    ~TRecordingForm() override {
        ++forms_.freed;
        Check();
    }
    void Display(const TBitmap& bitmap, const std::string& caption) override {
        EXPECT_GT(bitmap.Width(), 0);
        forms_.captions.push_back(caption);
        Check();
    }

private:
    void Check() {
        forms_.off_main_thread |= !IsMainThread();
        forms_.lock_held |= PreviewLockHeld();
    }
    TForms& forms_;
};

class Preview : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadLibraries());
        SetPreviewFormFactory([this](int w, int h, std::function<void()> on_close) {
            ++forms.made;
            forms.width = w;
            forms.height = h;
            forms.close.push_back(std::move(on_close));
            return std::make_unique<TRecordingForm>(forms);
        });
        picture = MakePicture(AV_PIX_FMT_YUV420P, 64, 48);
        ASSERT_TRUE(picture);
        enc.reset(ff::avcodec_alloc_context3(nullptr));
        ASSERT_TRUE(enc);
        enc->pix_fmt = AV_PIX_FMT_YUV420P;
        enc->width = 64;
        enc->height = 48;
    }
    void TearDown() override { SetPreviewFormFactory(nullptr); }

    // One outgoing picture, not converted by an output hook.
    void Show(TTaskPreview& p, int64_t pts_us = 0, const TPreviewBitmapProc& cb = {},
              bool converted = false) {
        p.show_preview(picture.get(), enc.get(), converted, pts_us, 1, converter, cb);
    }
    static void PastInterval() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

    TLogCapture log;
    TForms forms;
    TFormatConverter converter;
    TFrame picture;
    TCodecContextPtr enc;
};

}  // namespace

TEST_F(Preview, WindowOpensWithThePictureSizeAndTheTimeAsCaption) {
    TTaskPreview p;
    p.SetFlags(TTaskPreview::WindowFlag);
    Show(p, 62500000);
    Show(p, 62540000);  // within 0.1 s: not shown
    PastInterval();
    Show(p, AV_NOPTS_VALUE);
    EXPECT_EQ(forms.made, 1);
    EXPECT_EQ(forms.width, 64);
    EXPECT_EQ(forms.height, 48);
    EXPECT_EQ(forms.captions, (std::vector<std::string>{"00:01:02.500", "N/A"}));
    EXPECT_EQ(p.Flags(), TTaskPreview::WindowFlag);
    // Clearing the window flag frees the window.
    p.SetFlags(0);
    EXPECT_EQ(forms.freed, 1);
    EXPECT_FALSE(forms.off_main_thread);
    EXPECT_FALSE(forms.lock_held);
}

TEST_F(Preview, CallbackKindWinsOverWindowKind) {
    TTaskPreview p;
    p.SetFlags(TTaskPreview::WindowFlag | TTaskPreview::BitmapFlag);
    int calls = 0;
    Show(p, 1000, [&](TBitmap* b, int n, int64_t pts) {
        ++calls;
        EXPECT_EQ(b->Width(), 64);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(pts, 1000);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(forms.made, 0);
    // Without a callback the window is served.
    PastInterval();
    Show(p);
    EXPECT_EQ(forms.made, 1);
}

TEST_F(Preview, PicturesFasterThanTenPerSecondAreThrottled) {
    TTaskPreview p;
    p.SetFlags(TTaskPreview::BitmapFlag);
    std::vector<int64_t> times;
    const auto cb = [&](TBitmap*, int, int64_t) { times.push_back(ff::av_gettime()); };
    const int64_t start = ff::av_gettime();
    int pictures = 0;
    while (ff::av_gettime() - start < 450000) {
        Show(p, 0, cb);
        ++pictures;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int64_t elapsed = ff::av_gettime() - start;
    ASSERT_GE(times.size(), 2u);
    EXPECT_LE(int64_t(times.size()), elapsed / 100000 + 1);
    EXPECT_GT(pictures, 3 * int(times.size()));
}

TEST_F(Preview, ClosingTheWindowStopsThatTasksPreviewsOnly) {
    TTaskPreview task1, task2;
    task1.SetFlags(TTaskPreview::WindowFlag);
    task2.SetFlags(TTaskPreview::WindowFlag);
    Show(task1);
    Show(task2);
    ASSERT_EQ(forms.made, 2);
    forms.close[0]();  // the user closes the first task's window
    for (int i = 0; i < 2; ++i) {
        PastInterval();
        Show(task1);
        Show(task2);
    }
    EXPECT_EQ(task1.Flags(), 0);
    EXPECT_EQ(task2.Flags(), TTaskPreview::WindowFlag);
    EXPECT_EQ(forms.made, 2);   // no second window for the first task
    EXPECT_EQ(forms.freed, 1);  // its window went away
    EXPECT_EQ(forms.captions.size(), 4u);
}

TEST_F(Preview, FailedConversionSwitchesThatKindOff) {
    enc->pix_fmt = AV_PIX_FMT_NONE;  // nothing can convert this
    struct TRow {
        uint8_t flags;
        bool callback;
        uint8_t left;
    } rows[] = {
        {TTaskPreview::BitmapFlag, true, 0},
        {TTaskPreview::WindowFlag, false, 0},
        {TTaskPreview::WindowFlag | TTaskPreview::BitmapFlag, true, TTaskPreview::WindowFlag},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.flags));
        TTaskPreview p;
        p.SetFlags(r.flags);
        int calls = 0;
        Show(p, 0,
             r.callback ? TPreviewBitmapProc([&](TBitmap*, int, int64_t) { ++calls; })
                        : TPreviewBitmapProc());
        EXPECT_EQ(p.Flags(), r.left);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(forms.made, 0);
    EXPECT_EQ(log.CountContaining(converter.ConversionError(), llError), 3) << log.All();
    EXPECT_FALSE(converter.ConversionError().empty());
}

TEST_F(Preview, WithoutFrontEndTheWindowKindSwitchesItselfOff) {
    SetPreviewFormFactory(nullptr);
    TTaskPreview p;
    p.SetFlags(TTaskPreview::WindowFlag);
    Show(p);
    EXPECT_EQ(p.Flags(), 0);
    EXPECT_EQ(log.CountContaining("No preview window without a window front end", llWarning), 1);
    EXPECT_EQ(converter.Conversions(), 0);
}

// A picture the output bitmap hook already converted is not converted again, unless the flags
// changed since the last preview.
TEST_F(Preview, ConvertedPictureIsReusedUntilTheFlagsChange) {
    TTaskPreview p;
    p.SetFlags(TTaskPreview::BitmapFlag);
    int calls = 0;
    const auto cb = [&](TBitmap*, int, int64_t) { ++calls; };
    Show(p, 0, cb, true);  // the flags just changed
    EXPECT_EQ(converter.Conversions(), 1);
    PastInterval();
    Show(p, 0, cb, true);
    EXPECT_EQ(converter.Conversions(), 1);
    PastInterval();
    Show(p, 0, cb, false);
    EXPECT_EQ(converter.Conversions(), 2);
    p.SetFlags(TTaskPreview::BitmapFlag);
    PastInterval();
    Show(p, 0, cb, true);
    EXPECT_EQ(converter.Conversions(), 3);
    EXPECT_EQ(calls, 4);
}

// From a worker: the window is made, drawn and freed on the main thread, and nothing waits for
// the main thread while holding the preview lock (the main thread may need it meanwhile).
TEST_F(Preview, WorkerHandsTheWindowToTheMainThreadWithoutHoldingTheLock) {
    TTaskPreview p;
    p.SetFlags(TTaskPreview::WindowFlag | TTaskPreview::BitmapFlag);
    std::atomic<bool> done{false};
    bool lock_free_in_callback = false;
    std::thread worker([&] {
        Show(p, 0, [&](TBitmap*, int, int64_t) {
            Synchronize([&] {
                lock_free_in_callback = !PreviewLockHeld();
                p.SetFlags(TTaskPreview::WindowFlag);  // the main thread changes the flags
            });
        });
        PastInterval();
        Show(p);        // the window kind now
        p.SetFlags(0);  // frees the window from the worker
        done = true;
    });
    WaitServicing([&] { return done.load(); });
    worker.join();
    EXPECT_TRUE(lock_free_in_callback);
    EXPECT_EQ(forms.made, 1);
    EXPECT_EQ(forms.freed, 1);
    EXPECT_EQ(forms.captions.size(), 1u);
    EXPECT_FALSE(forms.off_main_thread);
    EXPECT_FALSE(forms.lock_held);
}
