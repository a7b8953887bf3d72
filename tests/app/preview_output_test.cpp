// Preview equals output: the window's view rendered at the output's size and the decoded output
// frame agree, for anchored and free items, relative sizes, outline and shadow, and a fade's
// midpoint, at two output sizes and with pictures of two shapes (16:9 and 9:16).
#include "MediaFiles.h"
#include "TestFolders.h"

#include "compose/Compositing.h"
#include "app/progress.h"
#include "app/winmain.h"
#include "platform/MainThread.h"
#include "src/encoder/FFEncode.h"

#include <QComboBox>
#include <QDir>
#include <QPainter>
#include <QTest>

#include <chrono>
#include <cmath>
#include <filesystem>

namespace {

using media::Ffmpeg;
using media::Quote;

struct TCase {
    int src_w, src_h;
    const char* size_entry;
    int out_w, out_h;
};

// Mean absolute difference of the view's picture and a decoded frame over a rectangle.
double Mean(const QImage& view, const media::TFrames& out, size_t frame, const QRect& r) {
    double sum = 0;
    int n = 0;
    for (int y = std::max(0, r.top()); y <= std::min(r.bottom(), view.height() - 1); ++y)
        for (int x = std::max(0, r.left()); x <= std::min(r.right(), view.width() - 1); ++x) {
            const QRgb v = view.pixel(x, y);
            const uint8_t* o = out.Pixel(frame, x, y);
            sum +=
                std::abs(qRed(v) - o[0]) + std::abs(qGreen(v) - o[1]) + std::abs(qBlue(v) - o[2]);
            n += 3;
        }
    return n ? sum / n : 0;
}

TEST(PreviewEqualsOutput, AnchoredFreeRelativeOutlinedFading) {
    const TCase cases[] = {
        {640, 360, "1280x720 - hd720", 1280, 720},
        {640, 360, "640x480 - vga", 640, 480},
        {360, 640, "1280x720 - hd720", 1280, 720},
        {360, 640, "640x480 - vga", 640, 480},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src_w << "x" << c.src_h << " to " << c.size_entry);
        TTestFolders folders;
        const std::string out_dir = folders.home + "/out";
        QDir().mkpath(QString::fromStdString(out_dir));
        folders.WriteSettings("[settings]\nOutPutDir=" + out_dir + "\noutputformatindex=4\n");
        // 2 s of a still picture: a soft gradient, so the encoder's losses stay small.
        const std::string clip = folders.home + "/clip.mkv";
        const std::string size = std::to_string(c.src_w) + "x" + std::to_string(c.src_h);
        ASSERT_TRUE(Ffmpeg(
            "-f lavfi -i " +
            Quote("color=c=0x305070:s=" + size + ":r=10:d=2,geq=r='60+X/8':g='90+Y/8':b=120") +
            " -c:v ffv1 -pix_fmt yuv420p " + Quote(clip)));
        const std::string logo = folders.home + "/logo.png";
        ASSERT_TRUE(Ffmpeg("-f lavfi -i " +
                           Quote("color=c=red:s=120x60,format=rgba,geq=r=230:g='40+X':b=30:"
                                 "a='if(lt(hypot(X-30,Y-30),25)+gt(X,60),255,0)'") +
                           " -frames:v 1 " + Quote(logo)));

        auto window = std::make_unique<TfrmMain>();
        TfrmMain& w = *window;
        frmProgress = new TfrmProgress(window.get());
        std::vector<std::string> said;
        w.MessageBox = [&](const std::string& text, const std::string&, TMsgButtons, TMsgIcon) {
            said.push_back(text);
            return int(mrOk);
        };
        w.ShellOpen = [](const std::string&) { return true; };
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_EQ(w.cboVideoFormat->currentText(), "MKV");
        const int entry = w.cboFrameSize->findText(c.size_entry);
        ASSERT_GE(entry, 0);
        w.cboFrameSize->setCurrentIndex(entry);
        ASSERT_EQ(w.cboFit->currentText(), "Fit");

        // The video as opening it sets the window; its picture at 1.0 s through the preview's
        // own way (the player's hook, the hand-off, the view).
        int screen_w = 0, screen_h = 0;
        w.SetVideoFileName(clip);
        w.FFPlayerFileOpen(nullptr, 2'000'000, c.src_w, c.src_h, screen_w, screen_h);
        const media::TFrames source = media::DecodeFrames(clip, c.src_w, c.src_h);
        ASSERT_EQ(source.Pictures.size(), 20u);

        // Anchored bottom-right, relative size, outline and shadow.
        TWatermark corner;
        corner.Text = "Velloran";
        corner.Size = 9;
        corner.Color = qRgb(255, 255, 255);
        corner.HasOutline = true;
        corner.OutlineWidth = 6;
        corner.HasShadow = true;
        corner.ShadowColor = qRgb(20, 20, 20);
        corner.Anchor = TAnchor::BottomRight;
        corner.MarginX = corner.MarginY = 4;
        // Free at source pixels, a width relative to the picture.
        TWatermark image;
        image.Kind = wkImage;
        image.File = logo;
        image.WidthPercent = 30;
        image.Opacity = 220;
        image.X = c.src_w / 10;
        image.Y = c.src_h / 8;
        // Anchored at the top, fading in over 2 s: half its opacity at 1.0 s.
        TWatermark fading;
        fading.Text = "fade";
        fading.Size = 12;
        fading.Style = fsBold;
        fading.Color = qRgb(255, 230, 0);
        fading.Anchor = TAnchor::Top;
        fading.MarginY = 5;
        fading.FadeInUs = 2'000'000;
        w.Watermarks().Reset({corner, image, fading});
        ASSERT_EQ(w.ItemCount(), 3);
        ASSERT_TRUE(said.empty()) << said.front();

        TBitmap frame(c.src_w, c.src_h, pf24bit);
        for (int y = 0; y < c.src_h; ++y)
            for (int x = 0; x < c.src_w; ++x) {
                const uint8_t* p = source.Pixel(10, x, y);
                uint8_t* d = frame.ScanLine(y) + x * 3;
                d[0] = p[2], d[1] = p[1], d[2] = p[0];
            }
        bool update = true;
        w.FFPlayerVideoHook(nullptr, &frame, 1'000'000, update);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.ShownPicturePTS() == 1'000'000; }));
        EXPECT_EQ(w.Item(2)->Layer->MasterAlpha(), 128) << "the fade's midpoint";
        w.SelectLayer(nullptr);  // no selection frame over the picture

        // The view at the output's size: the picture where the output puts it, bars around.
        const TFitRect fit = FitPicture(c.src_w, c.src_h, c.out_w, c.out_h, TFrameFit::Fit);
        QImage view(c.out_w, c.out_h, QImage::Format_RGB32);
        view.fill(Qt::black);
        {
            QPainter p(&view);
            w.ImgView->RenderPicture(p, QRectF(fit.X, fit.Y, fit.Width, fit.Height),
                                     QRectF(0, 0, c.src_w, c.src_h));
        }

        // Convert, and decode the output's frame at 1.0 s.
        w.btnStartClick();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        WaitServicing([&] {
            return (!w.FFEncoder->Working() && w.FFEncoder->TaskCount() == 0) ||
                   std::chrono::steady_clock::now() > give_up;
        });
        // The one message is the finished run's, naming its file.
        ASSERT_EQ(said.size(), 1u);
        const std::string output = out_dir + "/clip_(new).mkv";
        ASSERT_EQ(said.front(), "The conversion is finished:\n" + output);
        said.clear();
        ASSERT_TRUE(std::filesystem::exists(output));
        const media::TFrames out = media::DecodeFrames(output, c.out_w, c.out_h);
        ASSERT_EQ(out.Pictures.size(), 20u);

        // Where each item lies in the output: its layer's place, scaled as the picture is.
        const double s = double(fit.Width) / c.src_w;
        auto in_output = [&](int index) {
            const QRectF at = w.Item(index)->Layer->Location();
            return QRect(int(fit.X + at.left() * s), int(fit.Y + at.top() * s), int(at.width() * s),
                         int(at.height() * s));
        };
        QImage plain(c.out_w, c.out_h, QImage::Format_RGB32);
        plain.fill(Qt::black);
        {
            for (int i = 0; i < 3; ++i)
                w.Item(i)->Layer->setVisible(false);
            QPainter p(&plain);
            w.ImgView->RenderPicture(p, QRectF(fit.X, fit.Y, fit.Width, fit.Height),
                                     QRectF(0, 0, c.src_w, c.src_h));
        }
        EXPECT_LT(Mean(view, out, 10, QRect(0, 0, c.out_w, c.out_h)), 2.5) << "whole frame";
        for (int i = 0; i < 3; ++i) {
            const QRect r = in_output(i);
            SCOPED_TRACE(testing::Message() << "item " << i << " at " << r.x() << "," << r.y()
                                            << " " << r.width() << "x" << r.height());
            ASSERT_TRUE(QRect(0, 0, c.out_w, c.out_h).contains(r));
            // The item is there (its box differs from the bare picture) and the output has it
            // as the view shows it.
            double bare = 0;
            {
                media::TFrames plain_frames;
                plain_frames.Width = c.out_w;
                plain_frames.Height = c.out_h;
                std::string rgb(size_t(c.out_w) * c.out_h * 3, '\0');
                for (int y = 0; y < c.out_h; ++y)
                    for (int x = 0; x < c.out_w; ++x) {
                        const QRgb v = plain.pixel(x, y);
                        char* d = rgb.data() + (size_t(y) * c.out_w + x) * 3;
                        d[0] = char(qRed(v)), d[1] = char(qGreen(v)), d[2] = char(qBlue(v));
                    }
                plain_frames.Pictures.push_back(rgb);
                bare = Mean(view, plain_frames, 0, r);
            }
            EXPECT_GT(bare, 10) << "the item shows";
            EXPECT_LT(Mean(view, out, 10, r), std::max(4.0, bare / 6)) << "view against output";
        }
        window.reset();
        frmProgress = nullptr;
    }
}

}  // namespace
