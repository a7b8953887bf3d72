// Program start: the application, the main window, the progress window and the about box,
// then the message loop.
#include "compose/AppIcon.h"
#include "app/CommandLine.h"
#include "app/QueueSummary.h"
#include "app/WinAbout.h"
#include "app/directory.h"
#include "app/progress.h"
#include "app/winmain.h"
#include "app/MainThreadHooks.h"
#include "app/PreviewerForm.h"
#include "src/encoder/FFEncode.h"

#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QTabWidget>
#include <QToolButton>
#include <QDir>
#include <QLineEdit>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The value of "NAME VALUE" on the command line, or null.
const char* Argument(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return nullptr;
}

// For pictures of a working state: "--video FILE" opens FILE in the preview; "--add-text
// TEXT" adds a text item and types TEXT into it, placed near the top left; "--add-image FILE"
// adds an image item, placed near the bottom right; "--look" gives the text an outline, a
// shadow and a fade-in and anchors it to the bottom right; "--tab NAME" shows the editing page
// "place", "time" or "text"; "--snap" holds the selected item near the top-left corner as a
// drag does, with its guide. All go through the window's own handlers, as a user's clicks do.
void AddVideo(TfrmMain& w, const std::string& file) {
    const TFileDialogFunc dialog = w.ExecuteDialog;
    w.ExecuteDialog = [file](QFileDialog&) { return file; };
    w.btnAddVideoClick();
    w.ExecuteDialog = dialog;
}

bool HasFlag(int argc, char** argv, const char* name) {
    return std::find_if(argv, argv + argc,
                        [name](const char* a) { return std::strcmp(a, name) == 0; }) != argv + argc;
}

void AddItems(TfrmMain& w, const char* text, const char* image, bool look, const char* tab,
              bool snap) {
    auto place = [&w](bool top_left) {
        TBitmapLayer* layer = w.SelectedLayer();
        if (!layer || !w.RubberBand()) return;
        const QSize frame = w.ImgView->FrameSize();
        const QSizeF size = layer->Location().size();
        const QPointF at = top_left ? QPointF(frame.width() * 0.06, frame.height() * 0.08)
                                    : QPointF(frame.width() * 0.94 - size.width(),
                                              frame.height() * 0.92 - size.height());
        // As a drag ends: the item's place goes into the set.
        w.RubberBand()->SetLocation(QRectF(at, size));
        w.ImgViewDragEnd();
    };
    if (text) {
        w.btnAddTextClick();
        w.edt1->setText(QString::fromUtf8(text));
        place(true);
        if (look) {
            w.edt1Exit();
            w.suiColorBoxcmb->SetSelected(Qt::white);
            w.suiColorBoxcmbChange();
            w.chkOutline->setChecked(true);
            w.chkShadow->setChecked(true);
            w.spnFadeIn->setValue(1.0);
            w.btnAnchor[8]->click();
        }
    }
    if (image) {
        const std::string file = image;
        const TFileDialogFunc dialog = w.ExecuteDialog;
        w.ExecuteDialog = [file](QFileDialog&) { return file; };
        w.btnAddImageClick();
        w.ExecuteDialog = dialog;
        place(false);
    }
    if (look && text && w.ItemCount() > 0) {
        w.lsbox->setCurrentRow(0);
        w.lsboxClick();
    }
    if (snap && w.SelectedLayer() && w.RubberBand()) {
        // Held near the top-left corner, as in a drag: the guide shows where it snaps.
        TRubberbandLayer* band = w.RubberBand();
        band->BeginDrag(band->Location().topLeft());
        band->DragMove(QPointF(6, 5));
        QMouseEvent move(QEvent::MouseMove, QPointF(), QPointF(), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        w.ImgViewMouseMove(&move);
    }
    if (tab) {
        const QString name = QString::fromUtf8(tab);
        for (int i = 0; i < w.tabItem->count(); ++i)
            if (w.tabItem->tabText(i).compare(name, Qt::CaseInsensitive) == 0)
                w.tabItem->setCurrentIndex(i);
    }
}

// For pictures of the other windows: "--window NAME" shows "progress" (a run a third done),
// "progress-busy" (a run of unknown length), "browse" (the folder dialog), "about" or
// "incomplete" (the message at the end of a run whose source was cut short) over the main
// window; the one to grab ("main": the main window itself; null: the modal box then up).
QWidget* ShowForScreenshot(const std::string& name, TfrmMain& main_window) {
    if (name == "progress" || name == "progress-busy") {
        frmProgress->show();
        TProgressInfo info;
        info.CurrentDuration = 37200000;
        info.TotalDuration = name == "progress" ? 120000000 : -1;
        frmProgress->ShowProgress(info);
        frmProgress->lblTime->setText(QString::fromStdString(
            ProgressTimeText(12000, info.CurrentDuration, info.TotalDuration)));
        return frmProgress;
    }
    if (name == "progress-queue") {
        // The third of five videos of a queue, a third through it.
        frmProgress->ShowQueueFile(3, 5, "holiday_day3_beach.mp4", 130.0, 60.0, 310.0);
        frmProgress->show();
        TProgressInfo info;
        info.CurrentDuration = 20000000;
        info.TotalDuration = 60000000;
        frmProgress->ShowProgress(info);
        frmProgress->lblTime->setText(
            QString::fromStdString(QueueTimeText(61000, (130.0 + 20.0) / 310.0)));
        return frmProgress;
    }
    if (name == "summary") {
        // The end of a queue's run with every kind of result.
        const std::string out = QDir::homePath().toStdString() + "/velloran/";
        std::vector<TBatchFile> files(6);
        files[0].Input = "/videos/holiday_day1.mp4";
        files[0].Status = TBatchStatus::Done;
        files[0].Output = out + "holiday_day1_(new).mp4";
        files[1].Input = "/videos/holiday_day2.mov";
        files[1].Status = TBatchStatus::Done;
        files[1].Output = out + "holiday_day2_(new).mp4";
        files[2].Input = "/videos/broken_card_copy.mp4";
        files[2].Status = TBatchStatus::Failed;
        files[2].Reason = "/videos/broken_card_copy.mp4: Invalid data found when processing input";
        files[2].LibraryLines = {"[mov,mp4,m4a,3gp,3g2,mj2 @ 55E1658B7FC0]moov atom not found"};
        files[3].Input = "/videos/cut_short.mkv";
        files[3].Status = TBatchStatus::Incomplete;
        files[3].Reason = "The input ended at 0:00:12.40 of 0:00:30.00.";
        files[3].Output = out + "cut_short_(new).mp4";
        files[4].Input = "/videos/holiday_day3.mp4";
        files[4].Status = TBatchStatus::Stopped;
        files[4].Output = out + "holiday_day3_(new).mp4";
        files[5].Input = "/videos/holiday_day4.mp4";
        files[5].Status = TBatchStatus::NotStarted;
        auto* summary = new TfrmQueueSummary(&main_window);
        summary->setAttribute(Qt::WA_DeleteOnClose);
        summary->ShowFiles(files);
        summary->show();
        return summary;
    }
    if (name == "browse") {
        if (!fmDirectory) fmDirectory = new TfmDirectory(&main_window);
        fmDirectory->show();
        return fmDirectory;
    }
    if (name == "about") {
        frmAbout1->show();
        return frmAbout1;
    }
    if (name == "file-menu") {
        // The File menu open under its title; the picture is of the screen around the window.
        QTimer::singleShot(0, &main_window, [&main_window] {
            QMenuBar* bar = main_window.menuBar();
            QAction* file = bar->actions().value(0);
            if (file && file->menu())
                file->menu()->popup(bar->mapToGlobal(bar->actionGeometry(file).bottomLeft()));
        });
        return nullptr;
    }
    if (name == "incomplete") {
        // The end of a run whose source was cut short, through the window's own message box;
        // the picture is taken of the box while it waits for its answer.
        QTimer::singleShot(0, &main_window, [&main_window] {
            TRunOutcome outcome;
            outcome.Message = "The input ended at 0:00:37.20 of 0:02:00.00; 3 damaged packets "
                              "were skipped.";
            main_window.MessageBox(RunIncompleteText(outcome, QDir::homePath().toStdString() +
                                                                  "/velloran/clip_(new).mp4"),
                                   "Velloran", TMsgButtons::Ok, TMsgIcon::Warning);
        });
        return nullptr;
    }
    return &main_window;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before any window system is needed.
    if (HasFlag(argc, argv, "--version")) {
        std::printf("Velloran %d.%d.%d.%d\n", VELLORAN_VERSION_MAJOR, VELLORAN_VERSION_MINOR,
                    VELLORAN_VERSION_PATCH, VELLORAN_VERSION_TWEAK);
        return 0;
    }
    if (HasFlag(argc, argv, "--help")) {
        std::printf("Usage: velloran [VIDEO]\n"
                    "Burns text and image watermarks into video files. VIDEO opens in the "
                    "window as with \"Add Video\".\n"
                    "  --version  print the version and exit\n"
                    "  --help     print this text and exit\n"
                    "User guide: %s\n",
                    InstalledUserGuideFile().c_str());
        return 0;
    }
    // The preview pane needs a native X11 window for the player's pictures: on a Wayland
    // desktop the window runs through XWayland. Only the pane itself is made native.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Velloran");
    // The desktop entry the window belongs to (packaging/velloran.desktop).
    QGuiApplication::setDesktopFileName("velloran");
    QApplication::setWindowIcon(AppIcon());
    InstallMainThreadHooks();
    InstallPreviewWindow();

    int result = 0;
    {
        TfrmMain main_window;
        frmMain = &main_window;
        TfrmProgress progress_window(&main_window);
        frmProgress = &progress_window;
        TfrmAbout1 about_box(&main_window);
        frmAbout1 = &about_box;

        main_window.show();
        // For pictures at a size: "--window-size WxH" sizes the main window ("least": the smallest
        // it goes), "--maximized" gives it the whole screen.
        // Done once the window manager has placed the window (it may size a new window).
        if (const char* geometry = Argument(argc, argv, "--window-size")) {
            int width = 0, height = 0;
            if (std::strcmp(geometry, "least") != 0 &&
                std::sscanf(geometry, "%dx%d", &width, &height) != 2)
                width = height = 0;
            QTimer::singleShot(200, &main_window, [&main_window, width, height] {
                main_window.resize(QSize(width, height).expandedTo(main_window.minimumSizeHint()));
            });
        }
        if (HasFlag(argc, argv, "--maximized"))
            QTimer::singleShot(200, &main_window, [&main_window] { main_window.showMaximized(); });
        // Files named on the command line ("Open with" of a file manager) open once the window
        // is up.
        const std::vector<std::string> files = CommandLineFiles(QCoreApplication::arguments());
        if (!files.empty())
            QTimer::singleShot(0, &main_window,
                               [&main_window, files] { OpenCommandLineFiles(main_window, files); });
        const char* video = Argument(argc, argv, "--video");
        const char* text = Argument(argc, argv, "--add-text");
        const char* image = Argument(argc, argv, "--add-image");
        // "--size ENTRY" and "--fit fit|fill|stretch": the output's frame size and fit.
        if (const char* size = Argument(argc, argv, "--size")) {
            main_window.cboVideoFormat->setCurrentText("MP4");
            main_window.cboVideoFormatChange();
            main_window.cboFrameSize->setCurrentText(QString::fromUtf8(size));
            main_window.cboFrameSizeChange();
        }
        if (const char* fit = Argument(argc, argv, "--fit")) {
            const int index =
                main_window.cboFit->findText(QString::fromUtf8(fit), Qt::MatchFixedString);
            if (index >= 0) main_window.cboFit->setCurrentIndex(index);
            main_window.cboFitChange();
        }
        const bool look = HasFlag(argc, argv, "--look");
        const char* tab = Argument(argc, argv, "--tab");
        const bool snap = HasFlag(argc, argv, "--snap");
        if (!video) AddItems(main_window, text, image, look, tab, snap);
        if (const char* file = Argument(argc, argv, "--screenshot")) {
            const std::string path = file;
            const char* window = Argument(argc, argv, "--window");
            QWidget* shown = ShowForScreenshot(window ? window : "main", main_window);
            if (!shown && window && std::strcmp(window, "file-menu") == 0) shown = &main_window;
            // Without a window of its own the picture is of the modal box then up.
            const bool screen = window && std::strcmp(window, "file-menu") == 0;
            auto grab = [shown, path, screen, &main_window] {
                if (screen) {
                    const QRect area = main_window.frameGeometry();
                    const bool saved =
                        QGuiApplication::primaryScreen()
                            ->grabWindow(0, area.x(), area.y(), area.width(), area.height() / 2)
                            .save(QString::fromStdString(path));
                    QCoreApplication::exit(saved ? 0 : 1);
                    return;
                }
                QWidget* grabbed = shown ? shown : QApplication::activeModalWidget();
                const bool saved = grabbed && grabbed->grab().save(QString::fromStdString(path));
                QCoreApplication::exit(saved ? 0 : 1);
            };
            if (!video) {
                // Give the window a moment to be laid out and painted, then grab it (menu bar
                // included) and leave without the exit question.
                QTimer::singleShot(500, &main_window, grab);
            } else {
                // With a video: open it, place the items once its first picture is shown,
                // then grab at "--at SECONDS" (default 1.5), paused there unless "--playing";
                // "--converting" presses "Convert" there and grabs during the run.
                AddVideo(main_window, video);
                // "--queue FOLDER": the folder's videos join the queue after it.
                if (const char* folder = Argument(argc, argv, "--queue"))
                    main_window.AddVideos({folder});
                const char* at_text = Argument(argc, argv, "--at");
                const int64_t at_us = int64_t((at_text ? std::atof(at_text) : 1.5) * 1e6);
                const bool playing = HasFlag(argc, argv, "--playing");
                const bool converting = HasFlag(argc, argv, "--converting");
                auto* poll = new QTimer(&main_window);
                bool placed = false;
                QObject::connect(poll, &QTimer::timeout, &main_window, [=, &main_window]() mutable {
                    const int64_t pts = main_window.ShownPicturePTS();
                    if (pts == NoTimeValue) return;
                    if (!placed) {
                        AddItems(main_window, text, image, look, tab, snap);
                        placed = true;
                    }
                    if (pts < at_us) return;
                    poll->stop();
                    if (converting) {
                        // "Convert": the progress window runs modally over the main window.
                        // The screen is grabbed a moment into the run, with both windows;
                        // with "--window finished" once the run's end is told; with "--window
                        // exit-running" after the progress window was closed by its title bar
                        // and the main window is asked to close.
                        const std::string which = window ? window : "";
                        QTimer::singleShot(0, &main_window,
                                           [&main_window] { main_window.btnStartClick(); });
                        auto grab_screen = [&main_window, path] {
                            const QRect area =
                                main_window.frameGeometry().adjusted(-40, -40, 40, 40);
                            const bool saved =
                                QGuiApplication::primaryScreen()
                                    ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                    .save(QString::fromStdString(path));
                            QCoreApplication::exit(saved ? 0 : 1);
                        };
                        if (which == "finished") {
                            auto* told = new QTimer(&main_window);
                            QObject::connect(told, &QTimer::timeout, &main_window,
                                             [told, grab_screen, &main_window] {
                                                 if (!qobject_cast<QMessageBox*>(
                                                         QApplication::activeModalWidget()))
                                                     return;
                                                 told->stop();
                                                 QTimer::singleShot(500, &main_window, grab_screen);
                                             });
                            told->start(20);
                        } else if (which == "exit-running") {
                            QTimer::singleShot(1000, &main_window, [&main_window, grab_screen] {
                                frmProgress->close();
                                QTimer::singleShot(700, &main_window, grab_screen);
                                QTimer::singleShot(200, &main_window,
                                                   [&main_window] { main_window.close(); });
                            });
                        } else {
                            QTimer::singleShot(1000, &main_window, grab_screen);
                        }
                        return;
                    }
                    if (!playing) main_window.btnPauseClick();
                    QTimer::singleShot(playing ? 0 : 400, shown, grab);
                });
                poll->start(5);
                // A video that never shows a picture still gives a picture of the window.
                QTimer::singleShot(30000, shown, grab);
            }
        }
        result = app.exec();

        frmAbout1 = nullptr;
        frmProgress = nullptr;
        frmMain = nullptr;
    }
    RemoveMainThreadHooks();
    return result;
}
