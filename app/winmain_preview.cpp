// The main window's preview: choosing the video, the player's events, the pictures on their
// way from the player's video thread to the view, the view's background and mouse, seeking with
// the position bar, play and pause, and shutting the preview down when the window closes.
#include "app/winmain.h"

#include "compose/Compositing.h"
#include "src/encoder/FFEncode.h"
#include "src/filters/ProgramFilters.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QSlider>

#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

namespace {

// The video dialog's filter: the formats the program was made for, and those the media
// libraries read just as well.
const char* const kVideoFilter =
    "Video Files (*.AVI *.AVM *.ASF *.WMV *.AVS *.FLV *.MKV *.MOV *.3GP *.3G2 *.M4V *.MP4 *.MPG "
    "*.MPEG *.DAT *.OGM *.VOB *.RM *.RMVB *.TS *.TP *.IFO *.NSV *.SWF *.WEBM *.M2TS *.MTS *.OGV)";

constexpr int kCheckerSize = 13;
const QColor kCheckerGrey(176, 176, 176);

// A press anywhere on the position bar puts the thumb there and holds it, so a click on the
// groove seeks to where it was clicked, as a drag of the thumb does.
class TJumpToClickStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// The left button's press and release on a widget, seen before the widget handles them. The
// position bar's own signals would miss a bar without range (it ignores presses then).
class TLeftButtonWatch : public QObject {
public:
    TLeftButtonWatch(QWidget* widget, std::function<void()> pressed, std::function<void()> released)
        : QObject(widget), FPressed(std::move(pressed)), FReleased(std::move(released)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        const auto type = event->type();
        if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            (type == QEvent::MouseButtonPress ? FPressed : FReleased)();
        return false;
    }

private:
    std::function<void()> FPressed, FReleased;
};

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

std::string FormatMicroseconds(int64_t t) {
    const int64_t seconds = t / 1000000;
    char text[80];
    std::snprintf(text, sizeof text, "%.2lld:%.2lld:%.2lld.%.3lld",
                  static_cast<long long>(seconds / 60 / 60),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                  static_cast<long long>(t % 1000000 * 1000 / 1000000));
    return text;
}

void TfrmMain::TPlayerFree::operator()(TFFPlayer* player) const {
    delete player;
}

void TfrmMain::CreatePlayer() {
    FFPlayer.reset(new TFFPlayer);
    FFPlayer->VideoHook = true;
    FFPlayer->OnFileOpen = [this](TObject* sender, int64_t duration, int width, int height,
                                  int& screen_width, int& screen_height) {
        FFPlayerFileOpen(sender, duration, width, height, screen_width, screen_height);
    };
    FFPlayer->OnVideoHook = [this](TObject* sender, TBitmap* bitmap, int64_t pts, bool& update) {
        FFPlayerVideoHook(sender, bitmap, pts, update);
    };
    FFPlayer->OnPosition = [this](TObject* sender, int64_t pts) { FFPlayerPosition(sender, pts); };
    FFPlayer->OnState = [this](TObject* sender, TPlayState state) { FFPlayerState(sender, state); };
}

void TfrmMain::CreatePreview() {
    FPreviewPictures = std::make_unique<TPreviewHandOff>([this] { ShowPreviewPicture(); });

    ImgView->OnPaintStage = [this](QPainter& painter, const QRect& rect) {
        ImgViewPaintStage(painter, rect);
    };
    ImgView->OnMouseDown = [this](QMouseEvent* event) { ImgViewMouseDown(event); };
    ImgView->OnMouseMove = [this](QMouseEvent* event) { ImgViewMouseMove(event); };
    ImgView->OnMouseUp = [this](QMouseEvent* event) { ImgViewMouseUp(event); };

    auto* style = new TJumpToClickStyle;
    style->setParent(trcPreview);
    trcPreview->setStyle(style);
    new TLeftButtonWatch(
        trcPreview, [this] { trcPreviewMouseDown(); }, [this] { trcPreviewMouseUp(); });
}

// ---- choosing the video ----

void TfrmMain::btnAddVideoClick() {
    // Several files at once go into the queue.
    OpenDialog1->setFileMode(QFileDialog::ExistingFiles);
    OpenDialog1->setNameFilter(kVideoFilter);
    const std::string path = ExecuteDialog(*OpenDialog1);
    if (path.empty()) return;
    std::vector<std::string> files;
    const QStringList chosen = OpenDialog1->selectedFiles();
    if (!chosen.isEmpty() && chosen.first().toStdString() == path)
        for (const QString& file : chosen)
            files.push_back(file.toStdString());
    else
        files.push_back(path);
    AddVideos(files);
}

bool TfrmMain::OpenVideo(const std::string& path, bool tell) {
    const auto failed = [this, tell] {
        if (tell)
            PreviewFailed();
        else
            mmoLog->appendPlainText(Text(FFPlayer->LastErrorMessage()));
    };
    FFEncoder->Stop(true);
    FFPlayer->Stop(false);
    const bool had_video = !FVideoFileName.empty();

    if (!FFPlayer->LibrariesLoaded() || !FFPlayer->SDLLoaded()) {
        const std::string folder = QCoreApplication::applicationDirPath().toStdString() + "/LibAV";
        if (!FFPlayer->LoadLibraries(folder, true)) {
            failed();
            return false;
        }
    }
    // The program's picture filters, also when another component loaded the libraries first
    // (registering a name again keeps the first registration).
    RegisterNativeEq();
    RegisterNativeHue();

    if (!OpenPreview(path)) {
        // The window keeps the video it had; its preview was stopped for the new one, and
        // the play button starts it again.
        if (had_video) btnPause->setText("Play");
        failed();
        return false;
    }
    edtVideoFile->setText(Text(path));
    FVideoFileName = path;

    if (!FJob) FJob = std::make_unique<TlvFilesRecord>();
    InitJob(*FJob, FVideoFileName, PreviewDurationUs());

    FFPlayer->VideoHook = true;
    FormVCLEnabled(true);
    FormButtonEnabled(true);
    // The group switch enabled every control; those the selected item has no use for (the
    // font of an image item) go off again.
    if (Item(lsbox->currentRow())) lsboxClick();
    btnPause->setText("Pause");
    return true;
}

bool TfrmMain::OpenPreview(const std::string& file) {
    // The view shows the pictures (the hook hands them over), with the items over them: the
    // player times them and runs the hook but draws them nowhere else, so each picture is
    // drawn once.
    FFPlayer->DrawPictures = false;
    // The hook stays off until the new file's open event: no picture of the file before
    // reaches the view after it.
    FFPlayer->VideoHook = false;
    return FFPlayer->Open(file, 0, false);
}

void TfrmMain::PreviewFailed() {
    std::string reason = FFPlayer->LastErrorMessage();
    if (reason.empty()) reason = "The video cannot be played.";
    mmoLog->appendPlainText(Text(reason));
    MessageBox(reason, "Warning", TMsgButtons::Ok, TMsgIcon::Warning);
}

// ---- the player's events ----

void TfrmMain::FFPlayerFileOpen(TObject*, int64_t ADuration, int AFrameWidth, int AFrameHeight,
                                int&, int&) {
    // Pictures of the file shown before cannot reach the view any more (its threads have
    // ended); the new file's come once the hook is on.
    FPreviewPictures->Clear();
    FFPlayer->VideoHook = true;
    FVideoDuration = ADuration;

    lblDuration->setText(Text(FormatMicroseconds(ADuration)));
    const int rounded_seconds = RoundHalfEven(double(ADuration) / 1000000.0);
    lblPTS->setText(Text(FormatSeconds(rounded_seconds)));

    // Items placed on the picture before keep their place in proportion to the new one (not
    // while the queue's videos share the set: free items stay at their pixels on each); items
    // that ran to the old video's end run to the new one's (their end is "to the end").
    {
        const QSize old_frame =
            FFrameWidth > 0 ? QSize(FFrameWidth, FFrameHeight) : ImgView->FrameSize();
        FFrameWidth = AFrameWidth;
        FFrameHeight = AFrameHeight;
        if (FScaleFreeItems && old_frame.width() > 0 && old_frame.height() > 0 && AFrameWidth > 0 &&
            AFrameHeight > 0 && old_frame != QSize(AFrameWidth, AFrameHeight)) {
            const double kx = double(AFrameWidth) / old_frame.width();
            const double ky = double(AFrameHeight) / old_frame.height();
            // The history's places too: an undo after this puts an item back where it was
            // on this picture.
            FSet->TransformAll([kx, ky](TWatermark& w) {
                if (w.Anchor != TAnchor::None) return;
                w.X = std::round(w.X * kx);
                w.Y = std::round(w.Y * ky);
            });
        }
    }

    // The period bar (tenths of a second) shows the selected item's period: opening (or
    // playing again) must not write the whole video's period into that item.
    {
        const QSignalBlocker quiet(trcRange);
        trcRange->SetMin(0);
        const int64_t tenths = ADuration / kTenthUs;
        FRangeUsable = tenths >= 2;
        if (FRangeUsable) {
            trcRange->SetMax(int(std::min<int64_t>(tenths, INT32_MAX)));
            trcRange->SetPositions(0, trcRange->Max());
        } else {
            trcRange->setEnabled(false);
        }
    }
    trcRange->update();
    trcPreview->setMaximum(rounded_seconds);
    trcTextHoriz->setRange(0, AFrameWidth);
    trcTextVert->setRange(0, AFrameHeight);
    RefreshAllLayers();

    FDraggingPreview = true;
    trcPreview->setValue(0);
    FDraggingPreview = false;
}

void TfrmMain::FFPlayerVideoHook(TObject*, TBitmap* ABitmap, int64_t APTS, bool&) {
    if (!ABitmap) return;
    // Read through the const view: reading is no change the player would write back.
    const TBitmap& bitmap = *ABitmap;
    QImage::Format format;
    switch (bitmap.PixelFormat()) {
    case pf24bit:
        format = QImage::Format_BGR888;
        break;
    case pf32bit:
        format = QImage::Format_RGB32;
        break;
    default:
        return;
    }
    QImage image(bitmap.Width(), bitmap.Height(), format);
    if (image.isNull()) return;
    const uint8_t* rows = bitmap.Bits();
    const size_t row_bytes = size_t(bitmap.RowBytes());
    const size_t line = std::min(row_bytes, size_t(image.bytesPerLine()));
    for (int y = 0; y < bitmap.Height(); ++y)
        std::memcpy(image.scanLine(y), rows + size_t(y) * row_bytes, line);
    FPreviewPictures->Put({std::move(image), APTS});
}

void TfrmMain::ShowPreviewPicture() {
    TPreviewHandOff::TPicture picture;
    if (!FPreviewPictures->Take(picture)) return;
    if (!FDraggingPreview && FVideoDuration > 0)
        trcPreview->setValue(int(int64_t(trcPreview->maximum()) * picture.PTS / FVideoDuration));
    ShowLayersAt(picture.PTS);
    ImgView->SetBitmap(picture.Image);
    FShownPicturePTS = picture.PTS;
}

void TfrmMain::ShowLayersAt(int64_t pts_us) {
    if (!ImgView->isVisible()) return;
    // Each layer as the output draws its item at that time: hidden outside its period, its
    // opacity ramped during its fades.
    for (int i = 0; i < ItemCount() && i < FSet->Count(); ++i) {
        TBitmapLayer* layer = Item(i)->Layer;
        if (!layer) continue;
        const TWatermark& w = FSet->At(i);
        const int fade = FadeAt(w, pts_us, FVideoDuration);
        const bool shown = fade > 0;
        if (layer->isVisible() != shown) layer->setVisible(shown);
        const int alpha = fade >= 256 ? w.Opacity : (w.Opacity * fade + 128) >> 8;
        if (shown && layer->MasterAlpha() != alpha) layer->SetMasterAlpha(alpha);
    }
}

void TfrmMain::FFPlayerPosition(TObject*, int64_t APTS) {
    lblPTS->setText("Time: " + Text(FormatMicroseconds(APTS)));
}

void TfrmMain::FFPlayerState(TObject*, TPlayState APlayState) {
    if (APlayState != psEnd) return;
    FFPlayer->Stop(false);
    btnPause->setText("Play");
}

// ---- play, pause, stop ----

void TfrmMain::btnPauseClick() {
    if (FFPlayer->IsPaused()) {
        if (FFPlayer->PlayState() == psStop) {
            if (FVideoFileName.empty()) return;
            if (!OpenPreview(FVideoFileName)) {
                PreviewFailed();
                return;
            }
        } else {
            FFPlayer->Resume();
        }
        btnPause->setText("Pause");
    } else if (FFPlayer->PlayState() == psPlay || FFPlayer->PlayState() == psResume) {
        FFPlayer->Pause();
        btnPause->setText("Resume");
    }
}

void TfrmMain::ShutDownPreview() {
    if (FFPlayer->VideoHook) FFPlayer->VideoHook = false;
    if (FFPlayer->IsPaused()) FFPlayer->Resume();
    FFPlayer->Stop(true);
    FPreviewPictures->Clear();
}

void TfrmMain::SetPlayerVideoHook(bool on) {
    FFPlayer->VideoHook = on;
}

void TfrmMain::StopPreviewForConversion() {
    FFPlayer->VideoHook = false;
    FFPlayer->Stop(true);
    FPreviewPictures->Clear();
    // The preview stays stopped; the play button opens the video again.
    if (!FVideoFileName.empty()) btnPause->setText("Play");
}

int64_t TfrmMain::PreviewDurationUs() {
    // The player's duration: the container's, else the streams', else read from the file; the
    // last known one when no file plays.
    const int64_t duration = FFPlayer->Duration();
    if (duration < 0) return FVideoDuration > 0 ? FVideoDuration : 0;
    return duration;
}

// ---- seeking ----

void TfrmMain::trcPreviewMouseDown() {
    FDraggingPreview = true;
}

void TfrmMain::trcPreviewMouseUp() {
    // A bar without range (a video shorter than half a second) seeks to the start.
    const int maximum = trcPreview->maximum();
    const int64_t target =
        maximum > 0 ? int64_t(double(FVideoDuration) * (double(trcPreview->value()) / maximum)) : 0;
    FFPlayer->Seek(std::max<int64_t>(target, 0), 0, false);
    FDraggingPreview = false;
}

// ---- the view ----

void TfrmMain::ImgViewPaintStage(QPainter& Buffer, const QRect& rect) {
    // Squares of 13 x 13 from the top-left corner: grey where row and column are both even or
    // both odd, white elsewhere. One tile of four squares, repeated.
    static const QPixmap tile = [] {
        QPixmap p(2 * kCheckerSize, 2 * kCheckerSize);
        p.fill(Qt::white);
        QPainter painter(&p);
        painter.fillRect(0, 0, kCheckerSize, kCheckerSize, kCheckerGrey);
        painter.fillRect(kCheckerSize, kCheckerSize, kCheckerSize, kCheckerSize, kCheckerGrey);
        return p;
    }();
    Buffer.save();
    Buffer.setBrushOrigin(rect.topLeft());
    Buffer.fillRect(rect, QBrush(tile));
    Buffer.restore();
}
