// The encoder's preview window: a small window that stays on top, opens at the centre of the
// screen with the picture's size, shows the newest picture with its time as the caption and
// can be dragged by any point of the picture. Closing it ends the previews of its task only.
//
// The encoder asks for it through the preview seam (src/preview/Previewer.h); the front end
// installs the seam at start with `InstallPreviewWindow`. Main thread only.
#pragma once

#include "src/preview/Previewer.h"

#include <QImage>
#include <QPoint>
#include <QWidget>

#include <functional>
#include <string>

class TPreviewerForm : public QWidget, public TPreviewForm {
    Q_OBJECT
public:
    // A shown window whose client area is `width` x `height`; `on_close` runs when the user
    // closes it (the window is then hidden, not freed).
    TPreviewerForm(int width, int height, std::function<void()> on_close);
    ~TPreviewerForm() override;

    // Caption and picture; the picture is copied.
    void Display(const TBitmap& bitmap, const std::string& caption) override;
    const QImage& Picture() const { return FPicture; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QImage FPicture;
    std::function<void()> FOnClose;
    bool FDragging = false;
    QPoint FDragOffset;  // from the pointer to the window's top-left corner, while dragging
};

// A copy of `bitmap` as a Qt image (every bit depth of the bitmap).
QImage BitmapToImage(const TBitmap& bitmap);

// Makes the encoder's preview windows TPreviewerForm windows.
void InstallPreviewWindow();
