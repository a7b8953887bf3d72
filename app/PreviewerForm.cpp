#include "app/PreviewerForm.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QWindow>

TPreviewerForm::TPreviewerForm(int width, int height, std::function<void()> on_close)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FOnClose(std::move(on_close)) {
    // The progress window keeps the focus; this one only shows.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowTitle(QStringLiteral("N/A"));
    const QSize size(std::max(width, 1), std::max(height, 1));
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen)
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size,
                                        screen->availableGeometry()));
    else
        resize(size);
    // The picture is not scaled: the window keeps the size it opened with.
    setFixedSize(size);
    show();
}

TPreviewerForm::~TPreviewerForm() {
    FOnClose = nullptr;  // freeing is no user's close
}

void TPreviewerForm::Display(const TBitmap& bitmap, const std::string& caption) {
    FPicture = BitmapToImage(bitmap);
    setWindowTitle(QString::fromStdString(caption));
    update();
}

void TPreviewerForm::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!FPicture.isNull()) painter.drawImage(QPoint(0, 0), FPicture);
}

// Dragging by the picture: the window manager moves the window where it can; otherwise the
// window follows the pointer itself.
void TPreviewerForm::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    event->accept();
    if (windowHandle() && windowHandle()->startSystemMove()) return;
    FDragging = true;
    FDragOffset = event->globalPosition().toPoint() - pos();
}

void TPreviewerForm::mouseMoveEvent(QMouseEvent* event) {
    if (!FDragging) return QWidget::mouseMoveEvent(event);
    event->accept();
    move(event->globalPosition().toPoint() - FDragOffset);
}

void TPreviewerForm::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) FDragging = false;
    QWidget::mouseReleaseEvent(event);
}

void TPreviewerForm::closeEvent(QCloseEvent* event) {
    event->accept();
    if (FOnClose) FOnClose();
}

QImage BitmapToImage(const TBitmap& bitmap) {
    const int w = bitmap.Width(), h = bitmap.Height();
    if (w <= 0 || h <= 0) return QImage();
    const uchar* bits = bitmap.Bits();
    const qsizetype row = bitmap.RowBytes();
    switch (bitmap.PixelFormat()) {
    case pf24bit:  // B, G, R bytes
        return QImage(bits, w, h, row, QImage::Format_BGR888).copy();
    case pf32bit:  // B, G, R, A bytes: a little-endian 0xAARRGGBB; the preview ignores alpha
        return QImage(bits, w, h, row, QImage::Format_RGB32).copy();
    case pf16bit:  // 5:6:5 with blue in the high bits
        return QImage(bits, w, h, row, QImage::Format_RGB16).rgbSwapped();
    case pf15bit:  // 5:5:5 with blue in the high bits
        return QImage(bits, w, h, row, QImage::Format_RGB555).rgbSwapped();
    case pf8bit: {  // 3:3:2 with blue in the high bits
        QImage image(bits, w, h, row, QImage::Format_Indexed8);
        QList<QRgb> table(256);
        for (int i = 0; i < 256; ++i)
            table[i] = qRgb((i & 7) * 255 / 7, ((i >> 3) & 7) * 255 / 7, (i >> 6) * 255 / 3);
        image.setColorTable(table);
        return image.convertToFormat(QImage::Format_RGB32);
    }
    }
    return QImage();
}

void InstallPreviewWindow() {
    SetPreviewFormFactory([](int width, int height, std::function<void()> on_close) {
        return std::unique_ptr<TPreviewForm>(
            new TPreviewerForm(width, height, std::move(on_close)));
    });
}
