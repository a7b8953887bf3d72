// The front end's preview window, alone and as the encoder's previewer.
#include "app/PreviewerForm.h"
#include "encoder/encoder_fixture.h"
#include "src/encoder/FFEncode.h"
#include "src/preview/Previewer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>

namespace {

// A bitmap of one colour.
std::unique_ptr<TBitmap> Filled(int w, int h, TPixelFormat pf, uint8_t r, uint8_t g, uint8_t b) {
    // Each pixel is written in the byte order of its depth: blue, green, red for 24 and 32 bits,
    // with alpha set to 255 at 32 bits.
    auto made = std::make_unique<TBitmap>(w, h, pf);
    TBitmap& bmp = *made;
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.ScanLine(y);
        for (int x = 0; x < w; ++x) {
            switch (pf) {
            case pf24bit:
                p[3 * x] = b, p[3 * x + 1] = g, p[3 * x + 2] = r;
                break;
            case pf32bit:
                p[4 * x] = b, p[4 * x + 1] = g, p[4 * x + 2] = r, p[4 * x + 3] = 255;
                break;
            case pf16bit: {  // blue high, red low
                // Packs 5-6-5 with blue in the top bits, stored low byte first; for (224, 96, 192)
                // this gives 24<<11 | 24<<5 | 28 = 49948.
                const uint16_t v = uint16_t((b >> 3) << 11 | (g >> 2) << 5 | (r >> 3));
                p[2 * x] = uint8_t(v), p[2 * x + 1] = uint8_t(v >> 8);
                break;
            }
            case pf15bit: {
                // Same layout as 16 bits, but green keeps 5 bits and the top bit stays zero.
                const uint16_t v = uint16_t((b >> 3) << 10 | (g >> 3) << 5 | (r >> 3));
                p[2 * x] = uint8_t(v), p[2 * x + 1] = uint8_t(v >> 8);
                break;
            }
            case pf8bit:
                // Keeps 2 bits of blue and 3 each of green and red; for (224, 96, 192) this gives
                // 192 | 24 | 7 = 223.
                p[x] = uint8_t((b >> 6) << 6 | (g >> 5) << 3 | (r >> 5));
                break;
            }
        }
    }
    return made;
}

void SendMouse(QWidget* w, QEvent::Type type, QPoint global, Qt::MouseButton button) {
    // The event's local and window positions are both the global point mapped into the widget.
    const QPointF local = w->mapFromGlobal(QPointF(global));
    QMouseEvent e(type, local, local, QPointF(global), button,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button),
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

}  // namespace

TEST(PreviewerForm, OpensCentredOnTopWithThePictureSize) {
    bool closed = false;
    TPreviewerForm form(160, 120, [&] { closed = true; });
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.size(), QSize(160, 120));
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // A Manhattan distance of at most 2 leaves room for centres rounded to whole pixels.
    EXPECT_LE((form.geometry().center() - screen.center()).manhattanLength(), 2);

    // The bitmap matches the window's size, so (80, 60) is its centre.
    form.Display(*Filled(160, 120, pf24bit, 200, 100, 50), "00:01:02.500");
    EXPECT_EQ(form.windowTitle(), "00:01:02.500");
    const QImage shown = form.grab().toImage();
    EXPECT_EQ(shown.pixelColor(80, 60), QColor(200, 100, 50));
    EXPECT_FALSE(closed);
}

// Every bit depth of the hook bitmaps shows its colours (within the depth's precision).
TEST(PreviewerForm, ShowsEveryBitmapDepth) {
    struct TRow {
        TPixelFormat pf;
        int tolerance;
    } rows[] = {{pf24bit, 0}, {pf32bit, 0}, {pf16bit, 8}, {pf15bit, 8}, {pf8bit, 64}};
    for (const auto& row : rows) {
        SCOPED_TRACE(PixelFormatBits(row.pf));
        // With an odd width of 7, checking the last pixel of the last row shows any wrong row
        // stride.
        const QImage image = BitmapToImage(*Filled(7, 3, row.pf, 224, 96, 192));
        ASSERT_EQ(image.size(), QSize(7, 3));
        const QColor c = image.pixelColor(6, 2);
        EXPECT_NEAR(c.red(), 224, row.tolerance);
        EXPECT_NEAR(c.green(), 96, row.tolerance);
        EXPECT_NEAR(c.blue(), 192, row.tolerance);
    }
}

TEST(PreviewerForm, IsDraggedByAnyPointOfThePicture) {
    TPreviewerForm form(100, 80, [] {});
    const QPoint start = form.pos();
    const QPoint grip = form.mapToGlobal(QPoint(70, 50));
    SendMouse(&form, QEvent::MouseButtonPress, grip, Qt::LeftButton);
    // The window must move by exactly the pointer's offset from the press, (-30, 25).
    SendMouse(&form, QEvent::MouseMove, grip + QPoint(-30, 25), Qt::LeftButton);
    SendMouse(&form, QEvent::MouseButtonRelease, grip + QPoint(-30, 25), Qt::LeftButton);
    EXPECT_EQ(form.pos(), start + QPoint(-30, 25));
    // Moving without the button held does not drag.
    SendMouse(&form, QEvent::MouseMove, grip, Qt::NoButton);
    EXPECT_EQ(form.pos(), start + QPoint(-30, 25));
}

TEST(PreviewerForm, ClosingHidesTheWindowAndTellsTheOwner) {
    int closes = 0;
    TPreviewerForm form(40, 30, [&] { ++closes; });
    // close() must be accepted and the owner's callback run exactly once.
    EXPECT_TRUE(form.close());
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(form.isVisible());
}

// Installed as the encoder's window: the previewer opens one window for its pictures, with the
// time of each as the caption, and once the user has closed it shows nothing more.
TEST(PreviewerForm, InstalledAsThePreviewersWindow) {
    InstallPreviewWindow();
    auto previewer = std::make_unique<TPreviewer>();
    const auto bitmap = Filled(64, 48, pf24bit, 10, 20, 30);
    TBitmap& picture = *bitmap;
    // The time 62500000 is in microseconds, which is 62.5 s and gives the caption 00:01:02.500.
    ASSERT_TRUE(previewer->Show(&picture, 1, 62500000));
    auto windows = [] {
        std::vector<TPreviewerForm*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* f = qobject_cast<TPreviewerForm*>(w)) found.push_back(f);
        return found;
    };
    ASSERT_EQ(windows().size(), 1u);
    TPreviewerForm* form = windows()[0];
    EXPECT_EQ(form->windowTitle(), "00:01:02.500");
    EXPECT_EQ(form->size(), QSize(64, 48));
    // The smallest int64 value stands for an unknown time and shows as "N/A".
    EXPECT_TRUE(previewer->Show(&picture, 2, std::numeric_limits<int64_t>::min()));
    EXPECT_EQ(form->windowTitle(), "N/A");

    form->close();
    // Once the user has closed the window, Show returns false and no new window opens.
    EXPECT_FALSE(previewer->Show(&picture, 3, 0));
    EXPECT_EQ(windows().size(), 1u);
    // Destroying the previewer takes its window with it.
    previewer.reset();
    EXPECT_TRUE(windows().empty());
    // Clears the factory so later tests in this program start without the preview window.
    SetPreviewFormFactory(nullptr);
}

// A real conversion with the encoder's Preview on: the window opens on top, the user closes it
// at once, the conversion runs to its end and that task opens no second window.
TEST(PreviewerForm, ClosingTheWindowDuringAConversion) {
    ASSERT_TRUE(engine_test::LoadLibraries());
    const std::string clip = encoder_test::Clip("previewed.mkv", 2.0);
    ASSERT_FALSE(clip.empty());
    InstallPreviewWindow();
    std::set<TPreviewerForm*> seen;
    QTimer poll;
    // Each visible window is recorded and closed as soon as it appears. A second window opened by
    // the same task would add a second entry to seen.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* f = qobject_cast<TPreviewerForm*>(w); f && f->isVisible()) {
                EXPECT_TRUE(f->windowFlags() & Qt::WindowStaysOnTopHint);
                seen.insert(f);
                f->close();
            }
    });
    poll.start(5);
    TFFEncoder encoder;
    encoder.SetPreview(true);
    const int task = encoder.AddTask(clip);
    ASSERT_GE(encoder.SetOutput(task, encoder_test::TempPath("previewed.avi")), 0)
        << encoder.LastErrorMessage();
    bool done = false, finished = false;
    // A negative TaskIndex marks the end of the whole run; otherwise the event reports one task's
    // own result.
    encoder.OnTerminate = [&](TObject*, const TTerminateInfo& t) {
        if (t.TaskIndex < 0)
            done = true;
        else
            finished = t.Finished && !t.Exception;
    };
    encoder.Start(1);
    QElapsedTimer waited;
    waited.start();
    // The events are served for at most 120 s, so a run that never ends fails the assertion
    // instead of hanging.
    while (!done && waited.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    poll.stop();
    SetPreviewFormFactory(nullptr);
    ASSERT_TRUE(done);
    EXPECT_TRUE(finished);
    EXPECT_EQ(seen.size(), 1u);
    // The output must hold 50 pictures of 160×120 at 3 bytes each, which is 2880000 bytes, so
    // closing the window cost no frames.
    EXPECT_EQ(encoder_test::FramesRGB(encoder_test::TempPath("previewed.avi"), 160, 120, -1).size(),
              size_t(160 * 120 * 3 * 50));
}
