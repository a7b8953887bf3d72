// The queue of videos through the real main window (offscreen): adding files, folders and
// drops, previewing an entry with the set placed on it, removing and reordering; "Convert" on
// a queue of good, damaged and silent files (the set on every good file, the damaged ones in
// the summary with their reasons and without a file), and "Stop" during the third of five.
#include "BatchFiles.h"
#include "TestFolders.h"

#include "app/QueueList.h"
#include "app/QueueSummary.h"
#include "app/progress.h"
#include "app/winmain.h"
#include "platform/MainThread.h"
#include "src/encoder/FFEncode.h"

#include <QComboBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using batch_files::TInput;
using media::Ffmpeg;
using media::Quote;

bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QTest::qWait(10);
    }
    return true;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        out_dir = folders.home + "/out";
        fs::create_directories(out_dir);
        fs::create_directories(folders.home + "/in");
        // MP4 (the seventh format) at the source's size.
        folders.WriteSettings("[settings]\nOutPutDir=" + out_dir + "\noutputformatindex=6\n");
        window = std::make_unique<TfrmMain>();
        frmProgress = new TfrmProgress(window.get());
        W().MessageBox = [this](const std::string& text, const std::string&, TMsgButtons,
                                TMsgIcon) {
            messages.push_back(text);
            return int(mrOk);
        };
        W().ExecuteDialog = [this](QFileDialog& dialog) {
            modes.push_back(dialog.fileMode());
            return chosen;
        };
        W().ShellOpen = [this](const std::string& target) {
            opened.push_back(target);
            return true;
        };
        // The progress window runs; the summary is read and answered "Open folder".
        W().ShowModal = [this](QDialog& dialog) {
            if (auto* summary = qobject_cast<TfrmQueueSummary*>(&dialog)) {
                summaries.push_back(summary->Text());
                counts = summary->lblCounts->text().toStdString();
                return TfrmQueueSummary::mrOpenFolder;
            }
            return dialog.exec();
        };
        // Each report, as the progress window shows it after the window's own handler.
        E().OnProgress = [this, handler = E().OnProgress](TObject* sender, TProgressInfo* info) {
            handler(sender, info);
            file_lines.push_back(frmProgress->lblFile->text().toStdString());
            if (OnReport) OnReport();
        };
        W().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_EQ(W().cboVideoFormat->currentText(), "MP4");
    }

    void TearDown() override {
        window.reset();
        frmProgress = nullptr;
    }

    TfrmMain& W() { return *window; }
    TFFEncoder& E() { return *W().FFEncoder; }
    TQueueList& Q() { return *W().grpQueue; }

    std::vector<std::string> Inputs() {
        std::vector<std::string> files;
        for (const TBatchFile& f : Q().Files())
            files.push_back(f.Input);
        return files;
    }
    std::string Cell(int row, int column) {
        return Q().lstQueue->topLevelItem(row)->text(column).toStdString();
    }
    std::vector<std::string> OutputFiles() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out_dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The set of the batch tests: the logo at the top left, the text box at the bottom right.
    void SetMarks(const std::string& logo) {
        TWatermark image;
        image.Kind = wkImage;
        image.File = logo;
        image.Anchor = TAnchor::TopLeft;
        image.MarginX = image.MarginY = 5;
        image.WidthPercent = 20;
        TWatermark text;
        text.Text = "WM";
        text.Anchor = TAnchor::BottomRight;
        text.MarginX = text.MarginY = 3;
        text.Size = 15;
        text.Color = qRgb(255, 255, 255);
        text.Background = qRgb(0, 255, 0);
        W().Watermarks().Reset({image, text});
    }

    // "Convert", until the queue's summary has been shown.
    void Convert() {
        const size_t before = summaries.size();
        W().btnStartClick();
        ASSERT_TRUE(WaitFor([&] { return summaries.size() > before; }, 180));
        ASSERT_FALSE(W().QueueRunning());
        ASSERT_TRUE(WaitFor([&] { return !E().Working() && E().TaskCount() == 0; }));
    }

    TTestFolders folders;
    std::string out_dir, chosen;
    std::unique_ptr<TfrmMain> window;
    std::vector<std::string> messages, opened, summaries, file_lines;
    std::vector<QFileDialog::FileMode> modes;
    std::string counts;
    std::function<void()> OnReport;
};

TEST_F(QueueTest, FilesFoldersAndDropsJoinThePreviewShowsTheSelectedOne) {
    const std::vector<TInput> in = batch_files::MakeInputs(folders.home + "/in");
    // A free item at its pixels and one anchored to the bottom right.
    TWatermark free_item;
    free_item.Text = "free";
    free_item.X = 10;
    free_item.Y = 12;
    TWatermark corner;
    corner.Text = "corner";
    corner.Anchor = TAnchor::BottomRight;
    corner.MarginX = corner.MarginY = 3;
    W().Watermarks().Reset({free_item, corner});

    // Add Video: files (several may be chosen).
    chosen = in[0].Path;
    W().btnAddVideoClick();
    ASSERT_EQ(modes.back(), QFileDialog::ExistingFiles);
    ASSERT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(W().VideoFileName(), in[0].Path);
    ASSERT_EQ(Q().Count(), 1);
    EXPECT_EQ(Cell(0, 0), "a_wide.mp4");
    EXPECT_EQ(Cell(0, 1), "0:01");
    EXPECT_EQ(Cell(0, 2), "320\u00d7180");
    EXPECT_EQ(Cell(0, 3), "Waiting");
    // The first video took the set along (the free item in proportion to its frame).
    const double free_x = W().Watermarks().At(0).X, free_y = W().Watermarks().At(0).Y;

    // Add Folder: its video files, the one already there not again; the preview stays.
    chosen = folders.home + "/in";
    W().btnQueueFolderClick();
    EXPECT_EQ(modes.back(), QFileDialog::Directory);
    EXPECT_EQ(Inputs(), (std::vector<std::string>{in[0].Path, in[1].Path, in[2].Path, in[3].Path,
                                                  in[4].Path}));
    EXPECT_EQ(W().VideoFileName(), in[0].Path);
    EXPECT_EQ(Cell(3, 3), "Unreadable") << "the damaged file";
    EXPECT_EQ(Cell(4, 2), "") << "no video, no size";

    // A file dropped onto the window.
    const std::string extra = folders.home + "/extra.mkv";
    fs::copy_file(in[1].Path, extra);
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString(extra))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&W(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&W(), &drop);
    ASSERT_TRUE(WaitFor([&] { return Q().Count() == 6; }));
    delete data;
    // One file added to a queue is shown, as Add Video shows it.
    EXPECT_EQ(W().VideoFileName(), extra);

    // Selecting the portrait file previews it: the free item keeps its pixels, the anchored
    // one sits at its corner of that picture.
    Q().lstQueue->setCurrentItem(Q().lstQueue->topLevelItem(1));
    EXPECT_EQ(W().VideoFileName(), in[1].Path);
    ASSERT_TRUE(WaitFor([&] { return W().ImgView->FrameSize() == QSize(180, 320); }));
    EXPECT_EQ(W().Watermarks().At(0).X, free_x);
    EXPECT_EQ(W().Watermarks().At(0).Y, free_y);
    EXPECT_EQ(W().Item(0)->Layer->Location().topLeft(), QPointF(free_x, free_y));
    const QRectF at = W().Item(1)->Layer->Location();
    EXPECT_NEAR(at.right(), 180 - 0.03 * 180, 1.5);
    EXPECT_NEAR(at.bottom(), 320 - 0.03 * 320, 1.5);

    // Remove, up and down.
    Q().SetCurrent(5);
    W().btnQueueRemoveClick();
    EXPECT_EQ(Q().Count(), 5);
    Q().SetCurrent(4);
    W().btnQueueUpClick();
    EXPECT_EQ(Inputs()[3], in[4].Path);
    EXPECT_EQ(Q().Current(), 3);
    W().btnQueueDownClick();
    EXPECT_EQ(Inputs()[4], in[4].Path);
    EXPECT_TRUE(messages.empty()) << messages.front();
}

// Delete goes with the focus: in the queue's list it takes the selected video off the queue,
// in the watermark list or the preview the selected watermark; in another control it is that
// control's key and removes neither.
TEST_F(QueueTest, DeleteGoesWithTheFocus) {
    const std::string a = folders.home + "/in/one.mp4", b = folders.home + "/in/two.mp4";
    for (const std::string& f : {a, b})
        ASSERT_TRUE(Ffmpeg(batch_files::Picture(160, 90, 0.5) + " -c:v mpeg4 " + Quote(f)));
    W().AddVideos({a, b});
    ASSERT_EQ(Q().Count(), 2);
    TWatermark one, two;
    one.Text = "one";
    two.Text = "two";
    W().Watermarks().Reset({one, two});
    W().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    Q().SetCurrent(1);
    W().cboFit->setFocus();
    QTest::keyClick(W().cboFit, Qt::Key_Delete);
    EXPECT_EQ(Q().Count(), 2);
    EXPECT_EQ(W().Watermarks().Count(), 2);

    Q().lstQueue->setFocus();
    QTest::keyClick(Q().lstQueue, Qt::Key_Delete);
    EXPECT_EQ(Inputs(), std::vector<std::string>{a});
    EXPECT_EQ(W().Watermarks().Count(), 2);

    W().lsbox->setCurrentRow(0);
    W().lsboxClick();
    W().lsbox->setFocus();
    QTest::keyClick(W().lsbox, Qt::Key_Delete);
    ASSERT_EQ(W().Watermarks().Count(), 1);
    EXPECT_EQ(W().Watermarks().At(0).Text, "two");
    W().ImgView->setFocus();
    QTest::keyClick(W().ImgView, Qt::Key_Delete);
    EXPECT_EQ(W().Watermarks().Count(), 0);
    EXPECT_EQ(Q().Count(), 1);
}

TEST_F(QueueTest, ConvertRunsTheQueueGoodFilesGetTheSetFailuresAreSummed) {
    const std::vector<TInput> in = batch_files::MakeInputs(folders.home + "/in");
    SetMarks(batch_files::MakeLogo(folders.home));
    chosen = folders.home + "/in";
    W().btnQueueFolderClick();
    ASSERT_EQ(Q().Count(), 5);
    ASSERT_EQ(W().VideoFileName(), in[0].Path);

    Convert();
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(counts, "5 files: 3 done, 2 failed");
    const std::vector<std::string> expected_files = {"a_wide_(new).mp4", "b_portrait_(new).mp4",
                                                     "c_square_(new).mp4"};
    EXPECT_EQ(OutputFiles(), expected_files) << "no file of the failed ones, no partial file";
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Q().At(int(i)).Status, TBatchStatus::Done);
        EXPECT_EQ(Q().At(int(i)).Output, out_dir + "/" + expected_files[i]);
        batch_files::CheckMarks(out_dir + "/" + expected_files[i], in[i]);
    }
    // The damaged file: the component's text and the library's own line; the silent one.
    const TBatchFile& damaged = Q().At(3);
    EXPECT_EQ(damaged.Status, TBatchStatus::Failed);
    EXPECT_NE(damaged.Reason.find("Invalid data found when processing input"), std::string::npos)
        << damaged.Reason;
    ASSERT_FALSE(damaged.LibraryLines.empty());
    EXPECT_NE(damaged.LibraryLines.back().find("moov atom not found"), std::string::npos);
    EXPECT_EQ(Q().At(4).Status, TBatchStatus::Failed);
    EXPECT_NE(Q().At(4).Reason.find("no video stream"), std::string::npos);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_NE(summaries[0].find("moov atom not found"), std::string::npos) << summaries[0];
    EXPECT_EQ(Cell(3, 3), "Failed");
    // The progress window told the file and its place.
    EXPECT_NE(std::find_if(file_lines.begin(), file_lines.end(),
                           [](const std::string& l) {
                               return l.rfind("File 3 of 5: c_square.avi", 0) == 0;
                           }),
              file_lines.end());
    EXPECT_FALSE(frmProgress->isVisible());
    EXPECT_FALSE(frmProgress->lblFile->isVisible()) << "one file's window again";
    // "Open folder" in the summary.
    EXPECT_EQ(opened, std::vector<std::string>{out_dir});

    // "Convert" again: only what is not done yet.
    Convert();
    EXPECT_EQ(counts, "2 files: 2 failed");
    EXPECT_EQ(OutputFiles(), expected_files);
}

TEST_F(QueueTest, StopDuringTheThirdOfFive) {
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(Ffmpeg(batch_files::Picture(160, 120, i == 3 ? 60 : 1) + " -c:v mpeg4 -q:v 5 " +
                           Quote(folders.home + "/in/clip" + std::to_string(i) + ".avi")));
    chosen = folders.home + "/in";
    W().btnQueueFolderClick();
    ASSERT_EQ(Q().Count(), 5);
    W().cboVideoFormat->setCurrentText("AVI");
    bool stopped = false;
    OnReport = [&] {
        if (stopped || frmProgress->lblFile->text().indexOf("File 3 of 5") != 0) return;
        stopped = true;
        QTimer::singleShot(0, [] { QTest::mouseClick(frmProgress->btnStop, Qt::LeftButton); });
    };
    Convert();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(counts, "5 files: 2 done, 1 stopped, 2 not started");
    const auto status = [&](int i) { return Q().At(i).Status; };
    EXPECT_EQ(status(0), TBatchStatus::Done);
    EXPECT_EQ(status(1), TBatchStatus::Done);
    EXPECT_EQ(status(2), TBatchStatus::Stopped);
    EXPECT_EQ(status(3), TBatchStatus::NotStarted);
    EXPECT_EQ(status(4), TBatchStatus::NotStarted);
    const auto frames = [](const std::string& path) {
        if (!media::Output("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null - 2>&1")
                 .empty())
            return -1;
        return std::atoi(media::Output("ffprobe -v error -count_frames -select_streams v:0 "
                                       "-show_entries stream=nb_read_frames -of csv=p=0 " +
                                       Quote(path))
                             .c_str());
    };
    EXPECT_EQ(frames(out_dir + "/clip1_(new).avi"), 25);
    EXPECT_EQ(frames(out_dir + "/clip2_(new).avi"), 25);
    const std::string third = out_dir + "/clip3_(new).avi";
    if (fs::exists(third)) {
        EXPECT_EQ(Q().At(2).Output, third);
        const int n = frames(third);
        // Whole up to where it stopped: a stop that lands after the last picture keeps all.
        EXPECT_GT(n, 0);
        EXPECT_LE(n, 1500);
    }
    for (const std::string& name : OutputFiles())
        EXPECT_TRUE(name == "clip1_(new).avi" || name == "clip2_(new).avi" ||
                    name == "clip3_(new).avi")
            << name;
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_NE(summaries[0].find("Not started: " + folders.home + "/in/clip4.avi"),
              std::string::npos)
        << summaries[0];
}

}  // namespace
