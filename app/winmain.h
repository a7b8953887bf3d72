// The main window: preview, watermark list and its editing controls, output settings. The
// methods are split over files by concern: winmain.cpp (start-up), winmain_items.cpp,
// winmain_convert.cpp, winmain_preview.cpp, winmain_output.cpp, winmain_run.cpp.
// Main thread only, except where a handler says otherwise.
#pragma once

#include "batch/Batch.h"
#include "app/Controls.h"
#include "app/GlobalObject.h"
#include "app/ImageView.h"
#include "app/MessageBox.h"
#include "app/PreviewHandOff.h"
#include "app/WatermarkSet.h"
#include "app/WmItems.h"
#include "compose/JobFile.h"
#include "app/Shell.h"
#include "src/player/FFPlay.h"

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QStyle>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QBoxLayout;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGraphicsLineItem;
class QTabWidget;
class QToolButton;
class QEvent;
class QFileDialog;
class QFontComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QMouseEvent;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QRadioButton;
class QSlider;
class QVBoxLayout;

class QDragEnterEvent;
class QDropEvent;
class TFFDecoder;
class TFFEncoder;
class TQueueList;
struct TRunOutcome;
class TFFPlayer;
struct THookInfo;
struct TlvFilesRecord;
class TObject;
struct TProgressInfo;
struct TTerminateInfo;

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    // Runs FormCreate.
    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Message boxes go through here; tests replace it to answer without a modal loop.
    TMessageBoxFunc MessageBox;
    // File dialogs (OpenDialog1, dlgOpen1) run through here, for the same reason.
    TFileDialogFunc ExecuteDialog;
    // The progress window is shown modally through here.
    TShowModalFunc ShowModal;

    // The components the window owns: the encoder runs the conversions, the player plays the
    // preview, the probing component reads the source's bit rates.
    // (Each is freed in the file that makes it.)
    struct TEncoderFree {
        void operator()(TFFEncoder* encoder) const;
    };
    struct TPlayerFree {
        void operator()(TFFPlayer* player) const;
    };
    std::unique_ptr<TFFEncoder, TEncoderFree> FFEncoder;
    std::unique_ptr<TFFPlayer, TPlayerFree> FFPlayer;
    std::unique_ptr<TFFDecoder> FFDecoder;
    // Folders and web pages open through here; tests replace it to see what would open.
    TShellOpenFunc ShellOpen;

    TGlobalObject& Global() { return *FGlobal; }

    // The user guide "Help" shows (the one installed with the program, found from the
    // program's folder: ../share/velloran/user-guide.md).
    std::string UserGuideFile;

    // ---- controls (object names as the fields) ----
    QPushButton* btnAddVideo;
    QLineEdit* edtVideoFile;
    QLabel* lblDuration;
    QComboBox* cboFrameSize;
    QComboBox* cboVideoFormat;
    QLineEdit* edDirectory;
    QPushButton* btn_output;
    QPushButton* btnOpen;
    TImgView* ImgView;
    QWidget* imgPreview;
    QSlider* trcPreview;
    QLabel* lblPTS;
    QPushButton* btnPause;
    QListWidget* lsbox;
    QPushButton* btnAddText;
    QPushButton* btnAddImage;
    QPushButton* btnDelete;
    QPushButton* btnUp;
    QPushButton* btnDown;
    QSlider* trcTextHoriz;
    QSlider* trcTextVert;
    QLineEdit* edtTextHoriz;
    QLineEdit* edtTextVert;
    QSlider* trcTextTran;
    QLineEdit* edtTextTran;
    TTrackBar2* trcRange;
    QLineEdit* edtStart;
    QLineEdit* edtEnd;
    TArrowButton* btnStartUp;
    TArrowButton* btnStartDown;
    TArrowButton* btnEndUp;
    TArrowButton* btnEndDown;
    QRadioButton* rb1;
    QRadioButton* rb2;
    TColorBox* suiColorBoxbackground;
    TColorBox* suiColorBoxcmb;
    QFontComboBox* suiFontCmb;
    QComboBox* suiFontSizeCmb;
    QCheckBox* suiChkBold;
    QCheckBox* suiChkItalic;
    QCheckBox* suiChkUnderline;
    QCheckBox* suiChkStrikeOut;
    QLineEdit* edt1;
    QSlider* LayerOpacity;
    QPushButton* btnStart;
    QPushButton* btnCancel;
    QPushButton* btnHelp;
    QPlainTextEdit* mmoLog;
    QFileDialog* OpenDialog1;
    QFileDialog* dlgOpen1;
    QFileDialog* dlgOpenJob;
    QFileDialog* dlgSaveJob;
    // How a picture goes into a frame size of another shape ("Fit", "Fill", "Stretch").
    QComboBox* cboFit;
    // The editing pages: place, time, text.
    QTabWidget* tabItem;
    // Placement: the 3 x 3 anchor grid (row by row from the top-left) and "free".
    QToolButton* btnAnchor[9];
    QToolButton* btnAnchorFree;
    QButtonGroup* grpAnchor;
    QDoubleSpinBox* spnMarginX;
    QDoubleSpinBox* spnMarginY;
    // Image size: "Original", "Pixels", "% of width", and the width.
    QComboBox* cboImageSize;
    QDoubleSpinBox* spnImageWidth;
    // Text size unit ("points", "% of height") beside suiFontSizeCmb.
    QComboBox* cboSizeUnit;
    QCheckBox* chkOutline;
    TColorBox* cboOutlineColor;
    QDoubleSpinBox* spnOutlineWidth;
    QCheckBox* chkShadow;
    TColorBox* cboShadowColor;
    QDoubleSpinBox* spnShadowDx;
    QDoubleSpinBox* spnShadowDy;
    QDoubleSpinBox* spnFadeIn;
    QDoubleSpinBox* spnFadeOut;
    QList<QIcon> ImageList2;  // 0 text item, 1 image item
    // Share buttons.
    QToolButton* imgbtnfc;
    QToolButton* imgbtngoogle;
    QToolButton* imgbtntw;
    QToolButton* imgbtndelicious;
    QToolButton* imgbtndigg;
    QToolButton* imgbtnstumbleupon;
    QToolButton* imgbtnreddit;
    // The preview and the room beside it: a panel added to this splitter sits beside the
    // preview and shares its width.
    QSplitter* splPreview;
    // Menu entries (File: Add Video, watermark files, Convert, Exit; Edit: undo, redo, the
    // selected item; Play: play/pause).
    QAction* AddVideo1;
    QAction* OpenWatermarks1;
    QAction* SaveWatermarks1;
    QAction* Convert1;
    QAction* Exit1;
    QAction* Undo1;
    QAction* Redo1;
    QAction* DeleteItem1;
    QAction* PlayPause1;
    QLabel* lblShare;  // "Share:" before the buttons
    // Menus.
    QMenu* mnuRelatedSoftware;
    QMenu* mnuFreewareDownload;
    QAction* About1;
    QAction* Help1;
    QAction* WebSite1;
    QAction* VideoConverter1;
    QAction* FreeVideoTools1;

    // ---- start-up and settings ----
    void FormCreate();
    void FormShow();
    void cboVideoFormatChange();
    // The user chose a frame size: it is kept for the next start.
    void cboFrameSizeChange();
    // True when the window may close.
    bool FormCloseQuery();
    void btnCancelClick();
    void FormVCLEnabled(bool enabled);
    void FormButtonEnabled(bool enabled);

    // ---- watermark items ----
    // The document the list, the layers and the controls show; every edit goes through it.
    TWatermarkSet& Watermarks() { return *FSet; }
    void btnAddTextClick();
    void btnAddImageClick();
    void btnDeleteClick();
    void btnUpClick();
    void btnDownClick();
    void lsboxClick();
    void lsboxDblClick();
    void edt1Change();
    // The in-place editor closes: Enter or leaving it keeps the text (one command), Esc puts
    // back the text it had when it opened.
    void edt1Exit();
    void edt1Cancel();
    // The number boxes beside the place and opacity bars: Enter or leaving the box applies the
    // number typed, clamped to the bar's range; the bar follows.
    void edtTextHorizExit();
    void edtTextVertExit();
    void edtTextTranExit();
    // The period's start and end typed as times (H:MM:SS.T, M:SS or seconds), clamped to the
    // video; the period bar follows.
    void edtStartExit();
    void edtEndExit();
    // Undo and redo of the item operations (an open editor or a drag is finished first).
    void UndoClick();
    void RedoClick();
    // Moves the selected item by (dx, dy) pixels of the picture: a free item's place, an
    // anchored item's margins by as many pixels' worth.
    void NudgeSelected(int dx, int dy);
    void trcTextHorizChange();
    void trcTextVertChange();
    void trcTextTranChange();
    void LayerOpacityChange();
    void trcRangeChange();
    void btnStartUpClick();
    void btnStartDownClick();
    void btnEndUpClick();
    void btnEndDownClick();
    void rb1Click();
    void rb2Click();
    void suiColorBoxbackgroundChange();
    void suiColorBoxcmbChange();
    void suiFontCmbChange();
    void suiFontSizeCmbChange();
    void suiChkBoldClick();
    void suiChkItalicClick();
    void suiChkUnderlineClick();
    void suiChkStrikeOutClick();
    void AnchorClick(int id);
    void MarginChange();
    void SizeUnitChange();
    void ImageSizeChange();
    void OutlineChange();
    void ShadowChange();
    void FadeChange();
    void cboFitChange();
    void lsboxDrawItem(QPainter& painter, int index, const QRect& rect, QStyle::State state);
    // The selection frame was dragged: the item's place follows the layer.
    void ImgViewDragEnd();

    void SelectLayer(TBitmapLayer* layer);
    void LayerMouseDown(TBitmapLayer* layer);

    // ---- watermark files ----
    void OpenWatermarks1Click();
    void SaveWatermarks1Click();
    // Applies a read set: items whose image file is missing are left out and named. With
    // `with_output` (a set the user opens) the output's settings too, and the change is one
    // command of the history; without (the last session's set at start) the history begins.
    void ApplyJob(const TJobFile& job, const TJobReport& report, bool with_output);
    // The set as a job file, with the window's output format, size and fit.
    TJobFile CurrentJob() const;
    // Where the set is kept between runs (the settings folder).
    std::string LastSetFileName() const;

    // The items' layers, in list order (entry i has item i).
    int ItemCount() const { return int(FItems.size()); }
    TWmItemRec* Item(int index) const;
    TBitmapLayer* SelectedLayer() const { return FSelectedLayer; }
    TRubberbandLayer* RubberBand() const { return FRubberBand; }
    int64_t VideoDuration() const { return FVideoDuration; }
    void SetVideoDuration(int64_t duration_us) { FVideoDuration = duration_us; }
    // The picture the items are placed on: the video's frame (the view's without a video) and
    // what the chosen output size and fit show of it.
    TFrameGeometry Geometry() const;
    // The guide lines shown while a drag snaps an item to its anchor.
    bool GuideShown() const;

    // ---- conversion ----
    void btnStartClick();
    // Worker thread: draws the job's watermarks of the frame's second onto its bitmap.
    void FFEncoderVideoInputHook(TObject* Sender, THookInfo* AHookInfo);
    // The job of the last conversion started (null before the first).
    const TlvFilesRecord* Job() const { return FJob.get(); }
    const std::string& VideoFileName() const { return FVideoFileName; }

    // ---- conversion run ----
    // The encoder's events: the progress window follows the reports; the final terminate
    // record clears the tasks, closes the progress window and tells how the run went.
    void FFEncoderProgress(TObject* Sender, TProgressInfo* AProgressInfo);
    void FFEncoderTerminate(TObject* Sender, const TTerminateInfo& ATerminateInfo);

    // ---- the queue of videos (winmain_queue.cpp) ----
    // The videos the set goes on, beside the preview; "Convert" converts every one not done
    // yet, one after the other.
    TQueueList* grpQueue;
    QFileDialog* dlgOpenFolder;
    // Adds files, and folders as their video files, to the queue (a file already there is not
    // added again); the first one added is previewed.
    void AddVideos(const std::vector<std::string>& paths);
    void btnQueueFolderClick();
    void btnQueueRemoveClick();
    void btnQueueUpClick();
    void btnQueueDownClick();
    // The user selected an entry: the preview shows that video, the set placed on it.
    void lstQueueClick();
    // True while the queue converts.
    bool QueueRunning() const { return FQueueRun.Active; }

    // ---- preview ----
    void btnAddVideoClick();
    // Opens `path` in the preview as the video shown (and converted when it is alone); when it
    // cannot, says why (or, not `tell`ing, only notes it in mmoLog) and the window keeps the
    // video it had.
    bool OpenVideo(const std::string& path, bool tell = true);
    void btnPauseClick();
    void ShutDownPreview();
    // The player's events. FFPlayerVideoHook runs on the player's video thread: it copies the
    // picture and hands it to the main thread (PreviewPictures), where ShowPreviewPicture
    // shows it with the layers of its second and moves the position bar. The others run on
    // the main thread.
    void FFPlayerFileOpen(TObject* Sender, int64_t ADuration, int AFrameWidth, int AFrameHeight,
                          int& AScreenWidth, int& AScreenHeight);
    void FFPlayerVideoHook(TObject* Sender, TBitmap* ABitmap, int64_t APTS, bool& AUpdate);
    void FFPlayerPosition(TObject* Sender, int64_t APTS);
    void FFPlayerState(TObject* Sender, TPlayState APlayState);
    void ShowPreviewPicture();
    // The view's background stage (a checkerboard) and its mouse.
    void ImgViewPaintStage(QPainter& Buffer, const QRect& rect);
    void ImgViewMouseDown(QMouseEvent* event);
    void ImgViewMouseMove(QMouseEvent* event);
    void ImgViewMouseUp(QMouseEvent* event);
    // The position bar (left button): pressed, the pictures stop moving it; released, the
    // preview seeks.
    void trcPreviewMouseDown();
    void trcPreviewMouseUp();
    // The video the preview shows and the conversion reads (chosen with "Add Video").
    void SetVideoFileName(const std::string& file) { FVideoFileName = file; }
    // The pictures on their way from the player to the view, and the time of the one shown
    // (NoTimeValue before the first).
    const TPreviewHandOff& PreviewPictures() const { return *FPreviewPictures; }
    int64_t ShownPicturePTS() const { return FShownPicturePTS; }

    // ---- output folder and side windows ----
    void btn_outputClick();
    void btnOpenClick();
    void About1Click();
    void Help1Click();
    void btnHelpClick();
    // Shows the user guide in a window of its own; says why when it cannot.
    void ShowUserGuide();
    void WebSite1Click();
    void VideoConverter1Click();
    void FreeVideoTools1Click();
    void imgbtnfcClick();
    void imgbtngoogleClick();
    void imgbtntwClick();
    void imgbtndeliciousClick();
    void imgbtndiggClick();
    void imgbtnstumbleuponClick();
    void imgbtnredditClick();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Files and folders dropped onto the window go into the queue.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    // The parts CreateControls puts together (winmain.cpp).
    QVBoxLayout* CreatePreviewColumn();
    QGroupBox* CreateItemList();
    QWidget* CreatePlacePage();
    QWidget* CreateTimePage();
    QWidget* CreateTextPage();
    QHBoxLayout* CreateShareRow();
    void CreateDialogs();
    void CreateMenu();
    void ConnectHandlers();
    // The picture hand-off, the view's stage and mouse, the position bar's mouse.
    void CreatePreview();
    // Rebuilds cboFrameSize for the selected format with the stored "framesizeindex".
    void FillFrameSizes();
    // The font controls' look into the settings, and back at start.
    void RememberTextLook();
    void RestoreTextLook();
    void WriteSetting(const char* key, const std::string& value);
    void WriteSetting(const char* key, int value);
    // Opens the share page of a share button (by its object name).
    void OpenShareAddress(const char* button);
    // Shows the web site's menu entries and the share buttons only with a product address.
    void ShowWebEntries();
    // The end of a run (the encoder's final terminate record).
    void ConversionEnded();
    // Tells how a run ended; with the run's file there, offers to open its folder or play it.
    void TellOutput(const std::string& text, TMsgIcon icon, const std::string& output);
    // Opens a folder through the desktop; says so when it cannot.
    bool OpenFolder(const std::string& folder);
    // "Convert" shows a run whose progress window was closed by its title bar.
    void ShowRunState();
    // On exit during a run: stops it as "Stop" does and waits a while for its end.
    void StopRunForExit();

    // The frame pixel under the centre of the view's drawing area.
    QPointF ViewportCentre() const;
    // A new text item as the controls describe it.
    TWatermark TextFromControls() const;
    // The selected item (-1 for none).
    int Current() const;
    // Changes the selected item through the document (one command named `what`; edits of
    // one kind merge while the user goes on); nothing while the controls are synced.
    template <class F> void EditSelected(const char* what, TEditKind kind, F change);
    // The typing in the editor and a drag going on become their commands.
    void FinishLiveEdits();
    // An undo or redo changed item `index`: it is selected and the controls show it.
    void ItemRestored(int index);
    // The keys of the window: Enter presses the focused button, arrows nudge the selected
    // item in the preview, Space plays and pauses where it types nothing.
    bool WindowKey(QObject* watched, QEvent* event);
    // The tab order of the controls, as the window is read: video, preview, items, output.
    void SetTabOrder();
    // The window's size and place at start: the last session's, else a size that fits the
    // screen, centred.
    void RestoreWindowGeometry();
    // Before the list changes: an open editor and a drag in progress end.
    void ListChanging();
    // The list, the layers and the controls made anew from the document.
    void RebuildItems();
    // An item's entry and layer made, dropped or moved as the document's item was; the other
    // items keep theirs.
    void ItemInserted(int index);
    void ItemRemoved(int index);
    void ItemMoved(int from, int to);
    // One item's layer (picture, place, opacity) and list entry from the document.
    void RefreshLayer(int index);
    void RefreshAllLayers();
    // The controls show the selected item; enabled as its kind and anchor allow.
    void SyncControls();
    // Puts the item's dragged layer into the document (snapping an anchored item).
    void DragTo(int index, const QRectF& at);
    void ShowGuides(bool x_on, double x, bool y_on, double y);
    // Shades the parts of the picture that a fill crops away.
    void UpdateCropShade();
    // Makes `index` the list's current entry without running lsboxClick.
    void SetListIndex(int index);
    // A new bitmap layer at the top of the view, with the window's mouse-down handler.
    TBitmapLayer* NewLayer();
    // The preview player's video hook (switched off while the list changes).
    void SetPlayerVideoHook(bool on);
    // Before a conversion: the preview's video hook off, the player stopped (waiting).
    void StopPreviewForConversion();
    // Duration of the file open in the preview (0 when none is open).
    int64_t PreviewDurationUs();
    // Opens `file` in the preview (into imgPreview's window where it has one), playing.
    bool OpenPreview(const std::string& file);
    // Tells the user why the preview failed (the player's reason), and keeps it in mmoLog.
    void PreviewFailed();
    // Shows or hides each item's layer by whether its period holds the second of `pts_us`.
    void ShowLayersAt(int64_t pts_us);
    // Tells the user why the conversion does not start.
    void RefuseConversion(const std::string& reason);
    // The components with their handlers (at creation).
    void CreateEncoder();
    void CreatePlayer();

    // ---- the queue's run (winmain_queue.cpp) ----
    // The queue, its buttons and the folder dialog, in the right column; the drop target.
    void CreateQueue(QBoxLayout* column);
    // "Convert" with two or more videos in the queue: runs them; false leaves the conversion of
    // the one video to btnStartClick.
    bool StartQueue();
    // Sets up the queue's next file that can start (a file that cannot is failed with its
    // reason); starts it when `start_now` (else showing the progress window starts it). False
    // when none is left.
    bool StartNextQueued(bool start_now);
    bool SetUpQueuedFile(int index, std::string& why, std::vector<std::string>& lines);
    // The final terminate record of a queued file: its result, then the next file.
    void QueuedFileEnded();
    // The queue's run is over: the files left are not started, the summary is shown.
    void EndQueue();
    // A single conversion's end, written to its entry of the queue.
    void NoteRunInQueue(const TRunOutcome& outcome, const std::string& output);
    // The queue's running file follows a progress report.
    void QueueProgress(const TProgressInfo& info);
    // No video any more: the preview stopped and emptied.
    void ClearVideo();
    // The entries of the queue's run, in its order.
    std::vector<TBatchFile> QueueRunFiles() const;
    void PreviewQueueEntry(int index, bool scale_free_items);
    std::unique_ptr<TGlobalObject> FGlobal;
    class TfrmHelp* FHelp = nullptr;  // the user guide's window, made on first use

    int64_t FVideoDuration = 0;                 // microseconds
    std::atomic<bool> FDraggingPreview{false};  // read by the player's video thread
    // The in-place editor: the item it edits and that item before the typing.
    int FEditIndex = 0;
    bool FEditing = false;
    TWatermark FEditBefore;
    // A drag in the view: the item pressed and its value at the press.
    int FDragIndex = -1;
    std::optional<TWatermark> FDragBefore;
    TBitmapLayer* FSelectedLayer = nullptr;
    std::string FVideoFileName;
    std::unique_ptr<TlvFilesRecord> FJob;  // allocated on the first conversion
    // Set by the frame hook when it drew the watermarks into the picture's planes; read and
    // cleared by the bitmap hook that follows for the same picture (both on the worker).
    bool FDrawnOnPlanes = false;
    TRubberbandLayer* FRubberBand = nullptr;

    // The watermark set and the layers that show it (one per item, in its order).
    TWatermarkSet* FSet = nullptr;
    std::vector<std::unique_ptr<TWmItemRec>> FItems;
    int FSyncing = 0;                       // > 0 while code sets the controls from the document
    int FFrameWidth = 0, FFrameHeight = 0;  // of the open video; 0 before one is open
    std::string FLastRenderError;           // told once, not at every keystroke
    QGraphicsLineItem* FGuideX = nullptr;
    QGraphicsLineItem* FGuideY = nullptr;
    class QGraphicsPathItem* FCropShade = nullptr;
    int FSettingListIndex = 0;  // > 0 while code changes the list's current entry

    // Preview pictures from the player's video thread to the main thread.
    std::unique_ptr<TPreviewHandOff> FPreviewPictures;
    int64_t FShownPicturePTS = NoTimeValue;
    // False while the open video is shorter than two tenths: the period bar stays disabled.
    bool FRangeUsable = true;
    // The running conversion's last percentage (-1: unknown), for "Convert"'s caption.
    int FRunPercent = -1;
    // The user confirmed the exit: a run stopped for it ends without a message.
    bool FExiting = false;

    // Whether opening a video scales free items to its frame: a first video takes the set
    // along; while the queue holds other videos they share it as it is.
    bool FScaleFreeItems = true;
    // The queue's run: the entries it converts (indices, in order), the next of them, the one
    // running, what every output is and the running file's output name.
    struct TQueueRun {
        bool Active = false;
        std::vector<int> Order;
        size_t Next = 0;
        int Current = -1;
        TBatchOutput Output;
        std::string Planned;
    };
    TQueueRun FQueueRun;
};

// "HH:MM:SS.mmm" of microseconds; hours not limited to two digits (3 723 004 000 ->
// "01:02:03.004").
std::string FormatMicroseconds(int64_t t);

struct TRunOutcome;
// The messages at the end of a failed, of a stopped and of an incomplete run.
std::string RunFailedText(const TRunOutcome& outcome);
std::string RunStoppedText(const std::string& output);
std::string RunIncompleteText(const TRunOutcome& outcome, const std::string& output);
std::string RunFinishedText(const std::string& output);
// "Convert"'s caption while a run goes on behind a closed progress window (-1: no percentage).
std::string RunningCaption(int percent);

// The share page a share button (by its object name) opens for the product page's address.
std::string ShareAddress(const std::string& button, const std::string& page_url);
// Whether the service of a share button still takes shares (the others' buttons stay hidden).
bool ShareServiceOpen(const std::string& button);
// The product page's address the program was built with ("" when none was given).
std::string BuiltProductPageUrl();
// The user guide beside the running program: ../share/velloran/user-guide.md from its folder.
std::string InstalledUserGuideFile();

// The main window of the running program (set by main).
extern TfrmMain* frmMain;
