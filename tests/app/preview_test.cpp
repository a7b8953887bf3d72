// The main window's preview (offscreen) with the real player (SDL's dummy video driver, the
// paced disk audio driver) on generated clips: opening a video, the labels and bars, the
// layers shown by the picture's second, seeking with the position bar, play/pause and the
// end, an unreadable file, dragging an item, the checkerboard, and the hand-off of pictures
// to a main thread that is slow or blocked.
#include "common/TestSupport.h"
#include "MediaFiles.h"
#include "TestFolders.h"

#include "app/CommandLine.h"
#include "compose/Compositing.h"
#include "app/PreviewHandOff.h"
#include "app/QueueList.h"
#include "app/progress.h"
#include "app/winmain.h"
#include "src/core/FFLoad.h"
#include "src/encoder/FFEncode.h"
#include "src/filters/FilterRegistry.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <QGuiApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kSecond = 1000000;

// Serves the event loop until `done` holds; false after `seconds`.
bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() > end) return false;
        QTest::qWait(5);
    }
    return true;
}

struct TAsked {
    std::string text, caption;
    TMsgIcon icon;
};

class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The default output folder can never exist: its name is taken by a file.
        TTestFolders::Touch(folders.home + "/velloran");
        window = std::make_unique<TfrmMain>();
        window->MessageBox = [this](const std::string& text, const std::string& caption,
                                    TMsgButtons, TMsgIcon icon) {
            asked.push_back({text, caption, icon});
            return answer;
        };
        window->ExecuteDialog = [this](QFileDialog&) { return chosen_file; };
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override {
        window.reset();
        frmProgress = nullptr;
    }

    TfrmMain& W() { return *window; }

    // A clip made once per test program under this name; empty when ffmpeg failed.
    static std::string Clip(const std::string& name, const std::string& args) {
        return velloran_test::MadeClip(name, args);
    }
    // 95.4 s, 96 x 64 at 5 pictures per second, every picture a key frame, with sound.
    static std::string Clip95() {
        return Clip("long.mkv", "-f lavfi -i testsrc=size=96x64:rate=5:d=95.4 -f lavfi -i "
                                "sine=sample_rate=8000:d=95.4 -c:v mpeg4 -g 1 -q:v 8 "
                                "-c:a pcm_s16le");
    }
    // 2 s, 160 x 120 at 25 pictures per second, with sound.
    static std::string Clip2s() {
        return Clip("short.mkv", "-f lavfi -i testsrc=size=160x120:rate=25:d=2 -f lavfi -i "
                                 "sine=sample_rate=22050:d=2 -c:v mpeg4 -g 5 -q:v 5 "
                                 "-c:a pcm_s16le");
    }

    // "Add Video" with `file` chosen in the dialog.
    void AddVideo(const std::string& file) {
        chosen_file = file;
        W().btnAddVideoClick();
    }
    // Opens `file` and waits for its first picture in the view.
    void Open(const std::string& file) {
        ASSERT_FALSE(file.empty()) << "clip not made";
        AddVideo(file);
        ASSERT_TRUE(asked.empty()) << asked.front().text;
        ASSERT_EQ(W().VideoFileName(), file);
        ASSERT_TRUE(WaitFor([&] { return W().ShownPicturePTS() != NoTimeValue; }))
            << "no picture reached the view";
    }
    // Waits until the view shows a picture whose time is in [from, to) µs.
    bool WaitShown(int64_t from, int64_t to, int seconds = 20) {
        return WaitFor(
            [&] {
                const int64_t pts = W().ShownPicturePTS();
                return pts != NoTimeValue && pts >= from && pts < to;
            },
            seconds);
    }

    // Presses the position bar, lets `while_pressed` run, releases it.
    void PressAndRelease(const std::function<void()>& while_pressed) {
        QSlider* bar = W().trcPreview;
        const QPoint at(bar->width() / 2, bar->height() / 2);
        QTest::mousePress(bar, Qt::LeftButton, {}, at);
        while_pressed();
        QTest::mouseRelease(bar, Qt::LeftButton, {}, at);
    }

    TTestFolders folders;
    std::unique_ptr<TfrmMain> window;
    std::vector<TAsked> asked;
    int answer = mrOk;
    std::string chosen_file;
};

TEST(PreviewTimes, FormatMicroseconds) {
    const struct {
        int64_t t;
        const char* text;
    } rows[] = {{3'723'004'000, "01:02:03.004"}, {360'000'000'000, "100:00:00.000"},
                {95'400'000, "00:01:35.400"},    {0, "00:00:00.000"},
                {999, "00:00:00.000"},           {1'999'999, "00:00:01.999"},
                {86'399'999'999, "23:59:59.999"}};
    for (const auto& row : rows)
        EXPECT_EQ(FormatMicroseconds(row.t), row.text) << row.t;
}

// The hand-off never waits for the main thread: a producer puts many pictures while the main
// thread serves nothing; one picture waits, one wake-up is asked for, the newest is taken.
TEST(PreviewHandOff, NewestPictureWinsAndNothingQueues) {
    int ready = 0;
    TPreviewHandOff handoff([&] { ++ready; });
    std::mutex m;
    std::condition_variable cv;
    bool produced = false;
    std::thread producer([&] {
        for (int i = 1; i <= 500; ++i) {
            QImage image(64, 48, QImage::Format_BGR888);
            image.fill(QColor(i % 256, 0, 0));
            handoff.Put({image, i * 1000});
        }
        std::lock_guard lock(m);
        produced = true;
        cv.notify_all();
    });
    {
        // The main thread waits without serving its event loop: a producer that waited for
        // it would never finish.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return produced; }));
    }
    producer.join();
    TPreviewHandOff::TCounters c = handoff.Counters();
    EXPECT_EQ(c.Put, 500);
    EXPECT_EQ(c.Replaced, 499);
    EXPECT_EQ(c.PendingWakeUps, 1);
    EXPECT_EQ(c.MostPendingWakeUps, 1);
    EXPECT_EQ(ready, 0);

    // The one wake-up runs from the event loop.
    TPreviewHandOff::TPicture taken;
    int64_t taken_pts = -1;
    TPreviewHandOff handoff2([&] {
        if (handoff2.Take(taken)) taken_pts = taken.PTS;
    });
    for (int i = 1; i <= 3; ++i)
        handoff2.Put({QImage(8, 8, QImage::Format_BGR888), i});
    QCoreApplication::processEvents();
    EXPECT_EQ(taken_pts, 3);
    EXPECT_EQ(handoff2.Counters().Taken, 1);
    EXPECT_EQ(handoff2.Counters().PendingWakeUps, 0);
    EXPECT_FALSE(handoff2.Take(taken)) << "nothing left";
    handoff2.Put({QImage(8, 8, QImage::Format_BGR888), 4});
    handoff2.Clear();
    EXPECT_FALSE(handoff2.Take(taken));
}

TEST_F(PreviewTest, OpeningA95SecondVideo) {
    Open(Clip95());
    EXPECT_EQ(W().edtVideoFile->text().toStdString(), Clip95());
    EXPECT_EQ(W().lblDuration->text(), "00:01:35.400");
    EXPECT_EQ(W().VideoDuration(), 95'400'000);
    EXPECT_EQ(W().trcPreview->minimum(), 0);
    EXPECT_EQ(W().trcPreview->maximum(), 95);
    EXPECT_EQ(W().trcRange->Min(), 0);
    EXPECT_EQ(W().trcRange->Max(), 954) << "tenths";
    EXPECT_EQ(W().trcRange->PositionL(), 0);
    EXPECT_EQ(W().trcRange->PositionU(), 954);
    EXPECT_EQ(W().trcTextHoriz->maximum(), 96);
    EXPECT_EQ(W().trcTextVert->maximum(), 64);
    EXPECT_EQ(W().btnPause->text(), "Pause");
    for (QWidget* w :
         std::initializer_list<QWidget*>{W().btnStart, W().btnPause, W().trcPreview, W().trcRange,
                                         W().btnAddText, W().btnAddImage})
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    ASSERT_NE(W().Job(), nullptr);
    EXPECT_EQ(W().Job()->DurationSeconds, 95);
    EXPECT_EQ(W().Job()->FileName, Clip95());
    EXPECT_EQ(W().Job()->Brightness, 255);
    // The program's picture filters are registered with the libraries.
    EXPECT_NE(FindProgramFilter("nativeeq"), nullptr);
    EXPECT_NE(FindProgramFilter("nativehue"), nullptr);
    // The picture in the view, at the frame's size; drawn there only: the player times the
    // pictures and hands them over, but draws them nowhere itself.
    EXPECT_EQ(W().ImgView->Bitmap().size(), QSize(96, 64));
    EXPECT_TRUE(WaitFor([&] { return W().FFPlayer->Statistics().Shown > 2; }));
    EXPECT_EQ(W().FFPlayer->DisplayRect().Right, 0);
    // The position reaches the label.
    EXPECT_TRUE(WaitFor([&] { return W().lblPTS->text().startsWith("Time: 00:00:0"); }))
        << W().lblPTS->text().toStdString();
    // A new item covers the whole video.
    W().btnAddTextClick();
    EXPECT_EQ(W().Watermarks().At(0).StartUs, 0);
    EXPECT_EQ(W().Watermarks().At(0).EndUs, -1);
}

TEST_F(PreviewTest, AVideoUnderTwoTenthsLeavesNoPeriodToChoose) {
    const std::string clip = Clip("tiny.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:d=0.12 "
                                              "-c:v mpeg4");
    Open(clip);
    EXPECT_LT(W().VideoDuration(), 200'000);
    EXPECT_EQ(W().trcPreview->maximum(), 0);
    EXPECT_FALSE(W().trcRange->isEnabled());
    EXPECT_TRUE(W().btnStart->isEnabled());
    // Adding and deleting items switches the editing controls; the period bar stays off.
    W().btnAddTextClick();
    EXPECT_TRUE(W().trcTextHoriz->isEnabled());
    EXPECT_FALSE(W().trcRange->isEnabled());
    // A longer video gives it back.
    Open(Clip2s());
    W().FormVCLEnabled(true);
    EXPECT_TRUE(W().trcRange->isEnabled());
}

// Share of the pixels inside `r` (clipped to the frame) for which `is` holds.
template <class Pred> double Share(const media::TFrames& f, size_t frame, QRect r, Pred is) {
    r = r.intersected(QRect(0, 0, f.Width, f.Height));
    int hits = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            hits += is(f.Pixel(frame, x, y));
    return r.isEmpty() ? 0 : double(hits) / (r.width() * r.height());
}

// Files whose container gives no duration (a WebM written to a pipe, as a live recording is)
// or a short one (a GIF of 0.82 s): the duration is found, a new item covers the whole video,
// and the converted file has the watermark to its last picture.
TEST_F(PreviewTest, VideosOfUnknownOrShortLength) {
    const std::string webm = folders.home + "/live.webm";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "
                           "testsrc=size=320x240:rate=25:d=3.1 -c:v libvpx -b:v 300k -f webm - > " +
                           media::Quote(webm))
                              .c_str()),
              0);
    ASSERT_EQ(media::Output("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                            media::Quote(webm)),
              "N/A\n")
        << "the container says no duration";
    const std::string gif = Clip("short.gif", "-f lavfi -i testsrc=size=160x120:rate=50:d=0.82");
    ASSERT_FALSE(gif.empty());

    frmProgress = new TfrmProgress(window.get());
    const struct Row {
        std::string file;
        QSize size;
        int64_t least_us, most_us;
        int end_second;
    } rows[] = {
        {webm, QSize(320, 240), 3'050'000, 3'200'000, 3},
        {gif, QSize(160, 120), 820'000, 820'000, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        while (W().ItemCount() > 0)
            W().btnDeleteClick();
        // One file at a time: the one before leaves the queue.
        while (W().grpQueue->Count() > 0) {
            W().grpQueue->SetCurrent(0);
            W().btnQueueRemoveClick();
        }
        Open(r.file);
        EXPECT_GE(W().VideoDuration(), r.least_us);
        EXPECT_LE(W().VideoDuration(), r.most_us);
        EXPECT_EQ(W().lblDuration->text().toStdString(), FormatMicroseconds(W().VideoDuration()));
        ASSERT_NE(W().Job(), nullptr);
        EXPECT_EQ(W().Job()->DurationSeconds, r.end_second);

        // A new item covers the whole video: an opaque text on its green background.
        W().trcTextTran->setValue(255);
        W().btnAddTextClick();
        W().rb1->setChecked(true);
        ASSERT_EQ(W().ItemCount(), 1);
        EXPECT_EQ(W().Watermarks().Items()[0].StartUs, 0);
        // To the end of the video, whatever its length.
        EXPECT_EQ(W().Watermarks().Items()[0].EndUs, -1);
        const QRect at = W().Item(0)->Layer->Location().toAlignedRect();

        W().btnStartClick();
        ASSERT_TRUE(WaitFor(
            [&] { return !W().FFEncoder->Working() && W().FFEncoder->TaskCount() == 0; }, 120));
        ASSERT_EQ(asked.size(), 1u);
        const std::string prefix = "The conversion is finished:\n";
        ASSERT_EQ(asked[0].text.rfind(prefix, 0), 0u) << asked[0].text;
        const std::string output = asked[0].text.substr(prefix.size());
        asked.clear();
        const media::TFrames frames = media::DecodeFrames(output, r.size.width(), r.size.height());
        ASSERT_GE(frames.Pictures.size(), 2u);
        const auto green = [](const uint8_t* p) { return p[1] > 90 && p[0] < 60 && p[2] < 60; };
        // The box's middle, left of the glyphs: green in the first picture and in the last.
        const QRect probe(at.left() + 1, at.top() + 2, 3, at.height() - 4);
        for (const size_t f : {size_t(0), frames.Pictures.size() - 1})
            EXPECT_GT(Share(frames, f, probe, green), 0.8)
                << "picture " << f << " of " << frames.Pictures.size();
    }
}

// Deleting the last item leaves the preview's play button and position bar usable (the video
// is still open); the item controls and "Convert" go off.
TEST_F(PreviewTest, DeletingTheLastItemKeepsPlay) {
    Open(Clip2s());
    W().btnAddTextClick();
    W().btnDeleteClick();
    ASSERT_EQ(W().ItemCount(), 0);
    EXPECT_TRUE(W().btnPause->isEnabled());
    EXPECT_TRUE(W().trcPreview->isEnabled());
    EXPECT_FALSE(W().btnStart->isEnabled());
    EXPECT_FALSE(W().trcTextHoriz->isEnabled());
    W().btnPauseClick();
    EXPECT_EQ(W().btnPause->text(), "Resume");
}

// "Add Video" with an image item selected: the font and background controls stay off, as the
// selected item needs; a text item selected has them on.
TEST_F(PreviewTest, AddVideoKeepsTheSelectedItemsControls) {
    Open(Clip2s());
    const std::string logo = folders.home + "/logo.png";
    ASSERT_TRUE(
        media::Ffmpeg("-f lavfi -i color=c=red:size=40x30 -frames:v 1 " + media::Quote(logo)));
    W().btnAddTextClick();
    chosen_file = logo;
    W().btnAddImageClick();
    ASSERT_EQ(W().ItemCount(), 2);
    ASSERT_EQ(W().lsbox->currentRow(), 1);
    const std::vector<QWidget*> font_controls = {W().rb1,
                                                 W().rb2,
                                                 W().suiColorBoxcmb,
                                                 W().suiColorBoxbackground,
                                                 W().suiFontCmb,
                                                 W().suiFontSizeCmb,
                                                 W().suiChkBold,
                                                 W().suiChkItalic,
                                                 W().suiChkUnderline,
                                                 W().suiChkStrikeOut};
    for (QWidget* c : font_controls)
        EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString();

    Open(Clip95());
    for (QWidget* c : font_controls)
        EXPECT_FALSE(c->isEnabled()) << "after Add Video: " << c->objectName().toStdString();
    EXPECT_TRUE(W().trcTextHoriz->isEnabled());

    W().lsbox->setCurrentRow(0);
    for (QWidget* c : font_controls)
        if (c != W().suiColorBoxbackground) {  // on with "Background color" only
            EXPECT_TRUE(c->isEnabled()) << c->objectName().toStdString();
        }
}

// Files named on the command line join the queue as with "Add Video"; the first is shown, and
// one that cannot be read stays in the queue with its reason.
TEST_F(PreviewTest, FilesFromTheCommandLine) {
    OpenCommandLineFiles(W(), {Clip2s(), "/elsewhere/b.mp4", "/elsewhere/c.mkv"});
    EXPECT_EQ(W().VideoFileName(), Clip2s());
    EXPECT_EQ(W().edtVideoFile->text().toStdString(), Clip2s());
    EXPECT_TRUE(asked.empty()) << asked[0].text;
    ASSERT_EQ(W().grpQueue->Count(), 3);
    EXPECT_EQ(W().grpQueue->At(1).Input, "/elsewhere/b.mp4");
    EXPECT_FALSE(W().grpQueue->At(1).Reason.empty());
    EXPECT_TRUE(WaitFor([&] { return W().ShownPicturePTS() != NoTimeValue; }));

    // A file that is not there is said as "Add Video" says it.
    asked.clear();
    OpenCommandLineFiles(W(), {folders.home + "/gone.mp4"});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].caption, "Warning");
    EXPECT_NE(asked[0].text.find("gone.mp4"), std::string::npos) << asked[0].text;
    EXPECT_EQ(W().VideoFileName(), Clip2s());
}

// Under half a second the bar has no range: a release seeks to the start.
TEST_F(PreviewTest, ABarWithoutRangeSeeksToTheStart) {
    const std::string clip =
        Clip("half.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:d=0.44 -c:v mpeg4 -g 1");
    ASSERT_FALSE(clip.empty());
    // Paused before its end (a slow machine may need another try).
    bool paused = false;
    for (int attempt = 0; attempt < 5 && !paused; ++attempt) {
        AddVideo(clip);
        W().FFPlayer->Pause();
        paused = W().FFPlayer->PlayState() == psPause;
    }
    ASSERT_TRUE(paused);
    ASSERT_TRUE(asked.empty()) << asked.front().text;
    ASSERT_EQ(W().trcPreview->maximum(), 0);
    W().FFPlayer->Seek(320000, 0, true);
    ASSERT_TRUE(WaitShown(300000, 500000)) << W().ShownPicturePTS();
    PressAndRelease([] {});
    EXPECT_TRUE(WaitShown(0, 100000)) << W().ShownPicturePTS();
}

TEST_F(PreviewTest, ReleasingTheBarSeeksToItsShareOfTheDuration) {
    Open(Clip95());
    ASSERT_TRUE(WaitShown(0, 3 * kSecond));
    PressAndRelease([&] {
        W().trcPreview->setValue(30);
        // While the bar is held, pictures do not move it.
        QTest::qWait(500);
        EXPECT_EQ(W().trcPreview->value(), 30);
        // Paused, the seek shows the very picture it lands on (playing, pictures that are late
        // after a seek may be dropped).
        W().btnPauseClick();
    });
    // 30 / 95 of 95.4 s is 30.126 s: the picture at 30.0 s is the one shown at that time.
    ASSERT_TRUE(WaitShown(20 * kSecond, 96 * kSecond)) << W().ShownPicturePTS();
    const int64_t first = W().ShownPicturePTS();
    EXPECT_GE(first, 30'000'000);
    EXPECT_LE(first, 30'200'000);
    // Playing again, the pictures move the bar again.
    W().btnPauseClick();
    EXPECT_TRUE(WaitFor([&] { return W().trcPreview->value() >= 30; }));
}

// The layers follow the time of the picture shown: an item with the period 10.0..21.0 shows
// from 10.000 s to 20.999 s.
TEST_F(PreviewTest, LayersShowInTheirPeriodOnly) {
    Open(Clip95());
    W().btnAddTextClick();
    W().trcRange->SetPositions(100, 210);
    ASSERT_EQ(W().Watermarks().At(0).StartUs, 10'000'000);
    ASSERT_EQ(W().Watermarks().At(0).EndUs, 21'000'000);
    const TBitmapLayer* layer = W().Item(0)->Layer;
    ASSERT_NE(layer, nullptr);

    // Played across each edge of the period from 1.6 s before it (pictures right after a
    // seek may be dropped as late); each picture shown with the layer's state then.
    for (const int edge : {10, 21}) {
        SCOPED_TRACE(testing::Message() << "edge at " << edge << " s");
        const int64_t from = edge * kSecond - 1'600'000;
        W().FFPlayer->Seek(from, 0, true);
        ASSERT_TRUE(WaitShown(from - 300000, edge * kSecond - 300000)) << W().ShownPicturePTS();
        std::vector<std::pair<int64_t, bool>> seen;
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (W().ShownPicturePTS() < edge * kSecond + 700000 && Clock::now() < end) {
            if (seen.empty() || seen.back().first != W().ShownPicturePTS())
                seen.push_back({W().ShownPicturePTS(), layer->isVisible()});
            QTest::qWait(2);
        }
        std::string pictures;
        bool before = false, after = false;
        for (const auto& [pts, visible] : seen) {
            const int64_t second = pts / kSecond;
            EXPECT_EQ(visible, second >= 10 && second <= 20) << "picture at " << pts;
            before |= second == edge - 1;
            after |= second == edge;
            pictures += " " + std::to_string(pts / 1000) + (visible ? "+" : "-");
        }
        EXPECT_TRUE(before && after) << "pictures (ms, shown):" << pictures;
    }
}

TEST_F(PreviewTest, TheEndShowsPlayAndPlayStartsAgain) {
    Open(Clip2s());
    // The period of the selected item survives the file being opened again.
    W().btnAddTextClick();
    W().trcRange->SetPositions(10, 15);
    ASSERT_TRUE(WaitFor([&] { return W().btnPause->text() == "Play"; }, 30));
    ASSERT_TRUE(WaitFor([&] { return W().FFPlayer->PlayState() == psStop; }));
    EXPECT_TRUE(W().FFPlayer->IsPaused());
    const int64_t last = W().ShownPicturePTS();
    EXPECT_GE(last, 1'500'000);

    W().btnPauseClick();
    EXPECT_EQ(W().btnPause->text(), "Pause");
    EXPECT_TRUE(WaitShown(0, 500000)) << "played from the start";
    EXPECT_EQ(W().Watermarks().At(0).StartUs, 1'000'000);
    EXPECT_EQ(W().Watermarks().At(0).EndUs, 1'500'000);
    EXPECT_EQ(W().trcRange->PositionL(), 10);
    EXPECT_EQ(W().trcRange->PositionU(), 15);

    // Pause and resume, by the button's table.
    ASSERT_TRUE(WaitFor([&] { return W().FFPlayer->PlayState() == psPlay; }));
    W().btnPauseClick();
    EXPECT_EQ(W().btnPause->text(), "Resume");
    EXPECT_TRUE(W().FFPlayer->IsPaused());
    W().btnPauseClick();
    EXPECT_EQ(W().btnPause->text(), "Pause");
    EXPECT_FALSE(W().FFPlayer->IsPaused());
}

// A file that cannot be played: the player's reason in a "Warning" box and in the log, and
// the window as it was, with a video open before and without.
TEST_F(PreviewTest, AnUnreadableFileChangesNothing) {
    const std::string bad = folders.home + "/notes.mp4";
    { std::ofstream(bad) << "these are not pictures\n"; }
    AddVideo(bad);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].caption, "Warning");
    EXPECT_EQ(asked[0].icon, TMsgIcon::Warning);
    EXPECT_EQ(asked[0].text, W().FFPlayer->LastErrorMessage());
    EXPECT_NE(asked[0].text.find("notes.mp4"), std::string::npos) << asked[0].text;
    EXPECT_TRUE(W().mmoLog->toPlainText().contains(QString::fromStdString(asked[0].text)));
    EXPECT_FALSE(W().btnAddText->isEnabled());
    EXPECT_FALSE(W().btnStart->isEnabled());
    EXPECT_TRUE(W().edtVideoFile->text().isEmpty());
    EXPECT_EQ(W().lblDuration->text(), "00:00:00:");
    asked.clear();

    Open(Clip2s());
    W().btnAddTextClick();
    const QString duration = W().lblDuration->text();
    AddVideo(bad);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].caption, "Warning");
    EXPECT_EQ(W().VideoFileName(), Clip2s());
    EXPECT_EQ(W().edtVideoFile->text().toStdString(), Clip2s());
    EXPECT_EQ(W().lblDuration->text(), duration);
    EXPECT_EQ(W().trcPreview->maximum(), 2);
    EXPECT_EQ(W().trcTextHoriz->maximum(), 160);
    EXPECT_TRUE(W().btnAddText->isEnabled());
    EXPECT_TRUE(W().btnStart->isEnabled());
    EXPECT_EQ(W().ItemCount(), 1);
    // The old video was stopped for the new one; the button plays it again.
    EXPECT_EQ(W().btnPause->text(), "Play");
    ASSERT_TRUE(WaitFor([&] { return W().FFPlayer->PlayState() == psStop; }));
    W().btnPauseClick();
    EXPECT_EQ(W().btnPause->text(), "Pause");
    EXPECT_TRUE(WaitShown(0, 300000));
    EXPECT_EQ(asked.size(), 1u);
}

// Dragging the selected item with the mouse: it ends on whole pixels and the bars follow.
TEST_F(PreviewTest, DraggingAnItemSnapsToWholePixels) {
    Open(Clip2s());
    W().btnAddTextClick();
    TBitmapLayer* layer = W().SelectedLayer();
    ASSERT_NE(layer, nullptr);
    const QRectF before = layer->Location();
    QWidget* surface = W().ImgView->viewport();
    ASSERT_GT(W().ImgView->Scale(), 2.0) << "a frame pixel spans several control pixels";
    const QPoint start = W().ImgView->BitmapToControl(before.center());
    QTest::mousePress(surface, Qt::LeftButton, {}, start);
    // Steps of a few control pixels: each leaves the item between frame pixels on its own.
    QPoint at = start;
    for (int i = 0; i < 9; ++i) {
        at += QPoint(7, 5);
        QTest::mouseMove(surface, at);
        const QRectF now = W().SelectedLayer()->Location();
        EXPECT_EQ(now.left(), std::round(now.left())) << "step " << i;
        EXPECT_EQ(now.top(), std::round(now.top())) << "step " << i;
    }
    QTest::mouseRelease(surface, Qt::LeftButton, {}, at);
    layer = W().SelectedLayer();
    ASSERT_NE(layer, nullptr);
    const QRectF after = layer->Location();
    const QPointF moved = QPointF(at - start) / W().ImgView->Scale();
    EXPECT_NEAR(after.left(), before.left() + moved.x(), 1.0);
    EXPECT_NEAR(after.top(), before.top() + moved.y(), 1.0);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(W().trcTextHoriz->value(), int(after.left()));
    EXPECT_EQ(W().trcTextVert->value(), int(after.top()));
    EXPECT_EQ(W().edtTextHoriz->text(), QString::number(int(after.left())));
    EXPECT_EQ(W().edtTextVert->text(), QString::number(int(after.top())));
    EXPECT_EQ(W().lsbox->currentRow(), 0);

    // A press on the view resynchronises the controls with the selected item.
    W().trcTextTran->setValue(90);
    ASSERT_EQ(layer->MasterAlpha(), 90);
    W().lsbox->setCurrentRow(-1);
    QTest::mouseClick(surface, Qt::LeftButton, {}, W().ImgView->BitmapToControl(after.center()));
    EXPECT_EQ(W().lsbox->currentRow(), 0);
    EXPECT_EQ(W().trcTextHoriz->value(), int(after.left()));
    EXPECT_EQ(W().trcTextTran->value(), 90);
}

// Videos people have: each opens without a word, its pictures reach the view and the bars get
// the frame's size and the duration. (The player's pictures have even sizes: an odd size
// loses its last column and row in the view.)
TEST_F(PreviewTest, VideosPeopleHaveOpen) {
    // A 2 s clip cut to 60 % of its bytes.
    const std::string whole = Clip("whole.mkv", "-f lavfi -i testsrc=size=128x96:rate=25:d=2 "
                                                "-f lavfi -i sine=d=2 -c:v mpeg4 -g 5 -c:a "
                                                "pcm_s16le");
    ASSERT_FALSE(whole.empty());
    const std::string cut = folders.home + "/cut.mkv";
    std::filesystem::copy_file(whole, cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 6 / 10);
    const struct {
        std::string file;
        QSize frame, picture;
        int seconds;  // the position bar's maximum
    } rows[] = {
        {Clip("odd.mkv", "-f lavfi -i testsrc=size=161x97:rate=25:d=1.5 -c:v ffv1"),
         {161, 97},
         {160, 96},
         2},
        {Clip("422p10.mov", "-f lavfi -i testsrc=size=160x90:rate=25:d=1.2 -f lavfi -i "
                            "sine=d=1.2 -c:v prores -pix_fmt yuv422p10le -c:a pcm_s16le"),
         {160, 90},
         {160, 90},
         1},
        // Pictures 1/30 s and 2/30 s apart, 1.47 s.
        {Clip("vfr.mkv", "-f lavfi -i testsrc=size=96x64:rate=30:d=1 -vf "
                         "\"setpts='(N+N*N/60)/30/TB'\" -fps_mode vfr -c:v mpeg4"),
         {96, 64},
         {96, 64},
         1},
        {Clip("tracks.mkv", "-f lavfi -i testsrc=size=96x64:rate=25:d=1.5 -f lavfi -i "
                            "sine=f=440:d=1.5 -f lavfi -i sine=f=880:sample_rate=8000:d=1.5 "
                            "-map 0:v -map 1:a -map 2:a -c:v mpeg4 -c:a pcm_s16le"),
         {96, 64},
         {96, 64},
         2},
        {cut, {128, 96}, {128, 96}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        ASSERT_FALSE(row.file.empty()) << "clip not made";
        AddVideo(row.file);
        // From here on only the new file's pictures can be taken.
        const int64_t before = W().PreviewPictures().Counters().Taken;
        EXPECT_TRUE(asked.empty()) << asked.front().text;
        asked.clear();
        EXPECT_EQ(W().VideoFileName(), row.file);
        EXPECT_TRUE(WaitFor([&] { return W().PreviewPictures().Counters().Taken > before; }))
            << "no picture reached the view";
        EXPECT_EQ(W().ImgView->Bitmap().size(), row.picture);
        EXPECT_EQ(W().trcTextHoriz->maximum(), row.frame.width());
        EXPECT_EQ(W().trcTextVert->maximum(), row.frame.height());
        EXPECT_EQ(W().trcPreview->maximum(), row.seconds);
    }
}

TEST_F(PreviewTest, TheBackgroundIsACheckerboard) {
    const auto check = [&](const QImage& shot, int x0, int y0) {
        const QColor grey(176, 176, 176), white(Qt::white);
        EXPECT_EQ(shot.pixelColor(x0, y0), grey);
        EXPECT_EQ(shot.pixelColor(x0 + 12, y0 + 12), grey);
        EXPECT_EQ(shot.pixelColor(x0 + 13, y0), white);
        EXPECT_EQ(shot.pixelColor(x0, y0 + 13), white);
        EXPECT_EQ(shot.pixelColor(x0 + 13, y0 + 13), grey);
        EXPECT_EQ(shot.pixelColor(x0 + 26, y0 + 13), white);
    };
    // Before a video the whole view.
    check(W().ImgView->viewport()->grab().toImage(), 0, 0);
    // With one, beside the picture (a 4:3 frame in a wider view).
    Open(Clip2s());
    const QImage shot = W().ImgView->viewport()->grab().toImage();
    check(shot, 0, 0);
    const QPoint centre = W().ImgView->viewport()->rect().center();
    EXPECT_NE(shot.pixelColor(centre), QColor(176, 176, 176));
}

// A main thread that does not serve its event loop for a while: the player goes on, pictures
// skip, nothing piles up, and the view goes on with the current picture afterwards.
TEST_F(PreviewTest, ABlockedMainThreadMakesPicturesSkip) {
    Open(Clip95());
    ASSERT_TRUE(WaitShown(600000, 3 * kSecond));
    const TPreviewHandOff::TCounters before = W().PreviewPictures().Counters();
    const int64_t shown_before = W().ShownPicturePTS();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const TPreviewHandOff::TCounters during = W().PreviewPictures().Counters();
    EXPECT_GE(during.Put - before.Put, 3) << "the player went on";
    EXPECT_EQ(during.Taken, before.Taken) << "nothing was shown meanwhile";
    EXPECT_EQ(during.PendingWakeUps, 1);
    EXPECT_EQ(during.MostPendingWakeUps, 1);
    EXPECT_GE(during.Replaced - before.Replaced, during.Put - before.Put - 1);
    // The next picture shown is the current one, not the ones that came meanwhile.
    ASSERT_TRUE(WaitFor([&] { return W().PreviewPictures().Counters().Taken > during.Taken; }));
    EXPECT_GE(W().ShownPicturePTS() - shown_before, 1'000'000);
    EXPECT_EQ(W().PreviewPictures().Counters().MostPendingWakeUps, 1);
}

TEST_F(PreviewTest, TheExitQuestionShutsThePreviewDown) {
    Open(Clip95());
    answer = mrNo;
    W().close();
    EXPECT_TRUE(W().isVisible());
    EXPECT_EQ(W().FFPlayer->PlayState(), psPlay);
    // Paused first: the shut-down resumes and stops it.
    W().btnPauseClick();
    answer = mrYes;
    W().close();
    EXPECT_FALSE(W().isVisible());
    EXPECT_EQ(W().FFPlayer->PlayState(), psStop);
    EXPECT_FALSE(W().FFPlayer->VideoHook);
}

}  // namespace

namespace {

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Not run by the suites: bench/preview.sh runs it from a release build under Xvfb, with Qt on
// X11 (the view draws the pictures; the player only times them) and SDL's paced disk sound, on the
// clip named by VELLORAN_PREVIEW_CLIP, and judges the figures it prints. It checks only what does
// not depend on the machine's speed.
TEST(PreviewMeasure, DISABLED_RealWindow) {
    const char* clip = std::getenv("VELLORAN_PREVIEW_CLIP");
    if (!clip) GTEST_SKIP() << "VELLORAN_PREVIEW_CLIP is not set";
    // As the program does.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    TTestFolders folders;
    TTestFolders::Touch(folders.home + "/velloran");
    TfrmMain w;
    std::vector<std::string> said;
    w.MessageBox = [&](const std::string& text, const std::string&, TMsgButtons, TMsgIcon) {
        said.push_back(text);
        return int(mrOk);
    };
    w.ExecuteDialog = [&](QFileDialog&) { return std::string(clip); };
    std::atomic<int64_t> position{NoTimeValue};
    w.FFPlayer->OnPosition = [&, handler = w.FFPlayer->OnPosition](TObject* s, int64_t pts) {
        handler(s, pts);
        position = pts;
    };
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(QGuiApplication::platformName(), "xcb");

    const auto t0 = Clock::now();
    const auto now = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    struct TSample {
        double wall;
        int64_t pts;
    };
    // Samples each picture painted until the player leaves playing (or 30 s);
    // `at` runs once when the picture shown reaches `at_pts`, after one before it was shown
    // (the view still shows the last picture of the run before until the first new one).
    const auto play = [&](std::vector<TSample>& samples, int64_t at_pts,
                          const std::function<void()>& at) {
        bool done_at = !at, seen_before = false;
        int64_t painted = w.ImgView->PicturesPainted();
        const double end = now() + 30;
        while (now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (w.ImgView->PicturesPainted() != painted) {
                painted = w.ImgView->PicturesPainted();
                samples.push_back({now(), w.ShownPicturePTS()});
            }
            if (w.ShownPicturePTS() != NoTimeValue && w.ShownPicturePTS() < at_pts)
                seen_before = true;
            if (!done_at && seen_before && w.ShownPicturePTS() >= at_pts) {
                done_at = true;
                at();
            }
            if (w.btnPause->text() == "Play") break;  // the end
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };

    w.btnAddVideoClick();
    ASSERT_TRUE(said.empty()) << said.front();
    std::printf("preview window: Qt on %s, player draws %s, load %s\n",
                qPrintable(QGuiApplication::platformName()),
                w.FFPlayer->DrawPictures ? "into the pane too" : "nothing (the view only)",
                media::Output("cut -d' ' -f1-3 /proc/loadavg | tr -d '\\n'").c_str());

    // First run: the whole clip.
    std::vector<TSample> run1;
    play(run1, 0, nullptr);
    const TFFPlayer::TStatistics stats1 = w.FFPlayer->Statistics();
    ASSERT_GE(run1.size(), 2u);
    const double span1 = run1.back().wall - run1.front().wall;
    std::printf("run 1: pictures painted %zu in %.2f s = %.1f per second (player: shown %lld, "
                "dropped early %lld, late %lld)\n",
                run1.size(), span1, (run1.size() - 1) / span1, static_cast<long long>(stats1.Shown),
                static_cast<long long>(stats1.EarlyDrops),
                static_cast<long long>(stats1.LateDrops));

    // Second run: the main thread blocked for 2 s at 4 s.
    ASSERT_TRUE(WaitFor([&] { return w.FFPlayer->PlayState() == psStop; }));
    w.btnPauseClick();
    std::vector<TSample> run2;
    double block_start = 0, block_end = 0;
    int64_t pts_at_block = 0;
    TPreviewHandOff::TCounters c_before, c_after;
    TFFPlayer::TStatistics s_before, s_after;
    long rss_before = 0, rss_after = 0;
    play(run2, 4'000'000, [&] {
        pts_at_block = w.ShownPicturePTS();
        c_before = w.PreviewPictures().Counters();
        s_before = w.FFPlayer->Statistics();
        rss_before = ResidentKb();
        block_start = now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        block_end = now();
        c_after = w.PreviewPictures().Counters();
        s_after = w.FFPlayer->Statistics();
        rss_after = ResidentKb();
    });
    ASSERT_GT(block_end, 0) << "the clip ended before 4 s";
    EXPECT_EQ(c_after.PendingWakeUps, 1);
    EXPECT_EQ(c_after.MostPendingWakeUps, 1);
    EXPECT_EQ(c_after.Taken, c_before.Taken);
    std::printf("block: main thread blocked %.2f s at picture %.3f s: pictures from the player "
                "%lld, replaced in the slot %lld, waiting at most 1 (wake-ups pending at most "
                "%d); player meanwhile shown %lld, dropped early %lld, late %lld; resident "
                "memory %ld kB before, %ld kB after\n",
                block_end - block_start, pts_at_block / 1e6,
                static_cast<long long>(c_after.Put - c_before.Put),
                static_cast<long long>(c_after.Replaced - c_before.Replaced),
                c_after.MostPendingWakeUps, static_cast<long long>(s_after.Shown - s_before.Shown),
                static_cast<long long>(s_after.EarlyDrops - s_before.EarlyDrops),
                static_cast<long long>(s_after.LateDrops - s_before.LateDrops), rss_before,
                rss_after);

    // In step: the wall clock minus the picture's time (the sound runs with the wall clock)
    // before and after the block, and the first picture after it.
    std::vector<double> before, after;
    const TSample* first_after = nullptr;
    for (const TSample& s : run2) {
        if (s.wall >= block_start - 1.5 && s.wall < block_start)
            before.push_back(s.wall - s.pts / 1e6);
        if (s.wall >= block_end) {
            if (!first_after) first_after = &s;
            if (s.wall >= block_end + 0.3 && s.wall < block_end + 2.0)
                after.push_back(s.wall - s.pts / 1e6);
        }
    }
    ASSERT_NE(first_after, nullptr);
    const double expected = pts_at_block / 1e6 + (first_after->wall - block_start);
    int painted_outside = 0;
    for (const TSample& s : run2)
        painted_outside += s.wall < block_start || s.wall >= block_end;
    const double span2 = run2.back().wall - run2.front().wall - (block_end - block_start);
    std::printf("after the block: first picture %.3f s after %.3f s (expected by the clock "
                "%.3f s, off by %+.0f ms); wall minus picture time %.3f s before, %.3f s "
                "after (%+.0f ms); outside the block %.1f pictures per second\n",
                first_after->pts / 1e6, first_after->wall - block_end, expected,
                (first_after->pts / 1e6 - expected) * 1000, Median(before), Median(after),
                (Median(after) - Median(before)) * 1000, (painted_outside - 1) / span2);
    std::fflush(stdout);
}

}  // namespace
