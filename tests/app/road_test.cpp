// The whole road through the real main window (offscreen): a video opened in the preview, a
// text item dragged with the mouse, an image item with a period, a format and a frame size
// chosen, "Convert", the progress window to its end; then the output file checked with the
// ffmpeg tools.
#include "MediaFiles.h"
#include "TestFolders.h"

#include "app/progress.h"
#include "app/winmain.h"
#include "platform/OSServices.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>

namespace {

using media::Ffmpeg;
using media::Output;
using media::Quote;

bool WaitFor(const std::function<bool()>& done, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(5);
    }
    return true;
}

// "name=value" lines of ffprobe for one stream, as one text.
std::string StreamInfo(const std::string& file, const char* stream) {
    return Output("ffprobe -v error -select_streams " + std::string(stream) +
                  " -show_entries stream=codec_name,width,height,duration -of default=nw=1 " +
                  Quote(file));
}

double Value(const std::string& info, const std::string& key) {
    const auto at = info.find(key + "=");
    return at == std::string::npos ? -1 : std::atof(info.c_str() + at + key.size() + 1);
}

// Share of the pixels inside `r` (inset by 2 pixels) for which `is` holds.
template <class Pred> double Share(const media::TFrames& f, size_t frame, QRectF r, Pred is) {
    const int x0 = int(std::ceil(r.left())) + 2, x1 = int(std::floor(r.right())) - 2;
    const int y0 = int(std::ceil(r.top())) + 2, y1 = int(std::floor(r.bottom())) - 2;
    int hits = 0, all = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x, ++all)
            hits += is(f.Pixel(frame, x, y));
    return all ? double(hits) / all : 0;
}

TEST(WholeRoad, VideoItemsDragPeriodConvert) {
    TTestFolders folders;
    const std::string out_dir = folders.home + "/out";
    QDir().mkpath(QString::fromStdString(out_dir));
    folders.WriteSettings("[settings]\nOutPutDir=" + out_dir + "\n");
    // 3 s of a grey 640 x 360 picture with sound; a red 80 x 60 logo.
    const std::string clip = folders.home + "/clip.mkv";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=gray:size=640x360:rate=25:d=3 -f lavfi -i "
                       "sine=frequency=440:sample_rate=44100:d=3 -c:v mpeg4 -q:v 2 "
                       "-c:a pcm_s16le " +
                       Quote(clip)));
    const std::string logo = folders.home + "/logo.png";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=red:size=80x60 -frames:v 1 " + Quote(logo)));

    auto window = std::make_unique<TfrmMain>();
    TfrmMain& w = *window;
    frmProgress = new TfrmProgress(window.get());
    std::vector<std::string> said, ends, opened;
    // The end of the run names the file and is answered "Open folder".
    w.MessageBox = [&](const std::string& text, const std::string&, TMsgButtons buttons, TMsgIcon) {
        if (buttons == TMsgButtons::OpenFolderPlay) {
            ends.push_back(text);
            return int(mrOpenFolder);
        }
        said.push_back(text);
        return int(mrOk);
    };
    std::string chosen;
    w.ExecuteDialog = [&](QFileDialog&) { return chosen; };
    w.ShellOpen = [&](const std::string& target) {
        opened.push_back(target);
        return true;
    };
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // The video.
    chosen = clip;
    w.btnAddVideoClick();
    ASSERT_TRUE(said.empty()) << said.front();
    ASSERT_TRUE(WaitFor([&] { return w.ShownPicturePTS() != NoTimeValue; }));
    ASSERT_EQ(w.ImgView->Bitmap().size(), QSize(640, 360));

    // A text item, opaque, blue on green, dragged up and left with the mouse.
    w.trcTextTran->setValue(255);
    w.btnAddTextClick();
    w.rb1->setChecked(true);
    ASSERT_TRUE(w.Watermarks().At(0).Background);
    const QRectF text_before = w.Item(0)->Layer->Location();
    QWidget* surface = w.ImgView->viewport();
    const QPoint start = w.ImgView->BitmapToControl(text_before.center());
    QTest::mousePress(surface, Qt::LeftButton, {}, start);
    QPoint at = start;
    for (int i = 0; i < 10; ++i) {
        at += QPoint(-17, -9);
        QTest::mouseMove(surface, at);
    }
    QTest::mouseRelease(surface, Qt::LeftButton, {}, at);
    const QRectF text_at = w.Item(0)->Layer->Location();
    ASSERT_LT(text_at.left(), text_before.left() - 100);
    ASSERT_LT(text_at.top(), text_before.top() - 50);
    ASSERT_EQ(text_at.topLeft(), QPointF(std::round(text_at.left()), std::round(text_at.top())));
    ASSERT_GE(text_at.left(), 0);
    ASSERT_GE(text_at.top(), 0);

    // An image item with the period 1..2.
    chosen = logo;
    w.btnAddImageClick();
    ASSERT_TRUE(said.empty()) << said.front();
    ASSERT_EQ(w.ItemCount(), 2);
    w.trcRange->SetPositions(10, w.trcRange->Max());
    ASSERT_EQ(w.Watermarks().At(1).StartUs, 1'000'000);
    ASSERT_EQ(w.Watermarks().At(1).EndUs, -1) << "to the end";
    ASSERT_EQ(w.Watermarks().At(0).EndUs, -1) << "the text keeps its period";
    const QRectF image_at = w.Item(1)->Layer->Location();

    // "MP4", "320x240", "Convert".
    w.cboVideoFormat->setCurrentIndex(w.cboVideoFormat->findText("MP4"));
    w.cboVideoFormatChange();
    const int size_index = w.cboFrameSize->findText("320x240 - qvga");
    ASSERT_GE(size_index, 0);
    w.cboFrameSize->setCurrentIndex(size_index);
    // The progress window while the run goes: shown over the main window, the preview
    // stopped.
    bool progress_shown = false, preview_stopped = true;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!frmProgress->isVisible()) return;
        progress_shown = true;
        preview_stopped = preview_stopped && w.FFPlayer->PlayState() == psStop;
    });
    watch.start(2);
    w.btnStartClick();
    ASSERT_TRUE(WaitFor([&] { return !opened.empty(); }, 120)) << "the run's end";
    watch.stop();
    EXPECT_TRUE(said.empty()) << said.front();
    EXPECT_EQ(ends, std::vector<std::string>{"The conversion is finished:\n" + out_dir +
                                             "/clip_(new).mp4"});
    EXPECT_EQ(opened, std::vector<std::string>{out_dir});
    EXPECT_TRUE(progress_shown);
    EXPECT_TRUE(preview_stopped);
    // It ran to its end: the last report's 100 %, then closed.
    EXPECT_EQ(frmProgress->progbarFile->value(), 100);
    EXPECT_FALSE(frmProgress->isVisible());
    EXPECT_EQ(w.btnPause->text(), "Play") << "the preview stays stopped";

    // The output: the format's codecs, the chosen size, sound as long as the input's.
    const std::string output = out_dir + "/clip_(new).mp4";
    ASSERT_TRUE(FileExists(output));
    const std::string video = StreamInfo(output, "v:0"), audio = StreamInfo(output, "a:0");
    EXPECT_NE(video.find("codec_name=h264"), std::string::npos) << video;
    EXPECT_EQ(Value(video, "width"), 320) << video;
    EXPECT_EQ(Value(video, "height"), 240) << video;
    EXPECT_NE(audio.find("codec_name=aac"), std::string::npos) << audio;
    EXPECT_NEAR(Value(audio, "duration"), 3.0, 0.1) << audio;

    // Every frame: the text's box at its dragged place, scaled to the output; the logo only
    // from second 1 on (the clip ends within second 2).
    const media::TFrames frames = media::DecodeFrames(output, 320, 240);
    ASSERT_GE(frames.Pictures.size(), 74u);
    ASSERT_LE(frames.Pictures.size(), 76u);
    // 16:9 into 4:3 fits with bars: the picture is 320 x 180, 30 lines down.
    const double s = 320.0 / 640, bar = 30;
    const auto scaled = [&](const QRectF& r) {
        return QRectF(r.left() * s, bar + r.top() * s, r.width() * s, r.height() * s);
    };
    // Green background and blue glyphs: no red in either, where the grey video has half.
    const auto text_colours = [](const uint8_t* p) { return p[0] < 60; };
    const auto red = [](const uint8_t* p) { return p[0] > 190 && p[1] < 70 && p[2] < 70; };
    const auto grey = [](const uint8_t* p) {
        return std::abs(p[0] - 128) < 20 && std::abs(p[1] - 128) < 20 && std::abs(p[2] - 128) < 20;
    };
    // Where the text was before the drag, left of the logo: the video.
    const QRectF left_behind(text_before.left(), text_before.top(), 16, text_before.height());
    ASSERT_FALSE(left_behind.intersects(image_at) || left_behind.intersects(text_at));
    for (size_t f = 0; f < frames.Pictures.size(); ++f) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        EXPECT_GT(Share(frames, f, scaled(text_at), text_colours), 0.9);
        EXPECT_GT(Share(frames, f, scaled(left_behind), grey), 0.9);
        // Frames 0..24 are second 0, 25.. seconds 1 and 2 (one frame of leeway at the edge).
        const double logo_red = Share(frames, f, scaled(image_at), red);
        if (f <= 23) {
            EXPECT_LT(logo_red, 0.02);
            EXPECT_GT(Share(frames, f, scaled(image_at), grey), 0.9);
        } else if (f >= 26) {
            EXPECT_GT(logo_red, 0.9);
        }
    }

    window.reset();
    frmProgress = nullptr;
}

}  // namespace
