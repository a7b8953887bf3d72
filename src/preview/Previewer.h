// The encoder's preview window: `TPreviewer` shows a task's outgoing pictures in a small
// window of its own.
//
// The window itself belongs to the front end: it installs a form factory at start (as it
// installs the main-thread hooks). Without one (the command-line tools) there is no window.
//
// Threads: `Show` may be called from any thread; the form is made, drawn and freed on the main
// thread (a worker waits while the main thread does it).
#pragma once

#include "platform/Bitmap.h"
#include "platform/SysUtils.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A preview window as the front end makes it. Everything runs on the main thread.
class TPreviewForm {
public:
    // Closes and frees the window.
    virtual ~TPreviewForm() = default;
    // Sets the caption and shows `bitmap` from the window's top-left corner. The form keeps
    // its own copy of the pixels: `bitmap` changes once the call returns.
    virtual void Display(const TBitmap& bitmap, const std::string& caption) = 0;
};

// Main thread. Makes a shown window that stays on top of other windows, centred on the screen,
// with a client area of `width` x `height` pixels; it calls `on_close` (main thread) when the
// user closes it, after which it is hidden but not freed.
using TPreviewFormFactory = std::function<std::unique_ptr<TPreviewForm>(
    int width, int height, std::function<void()> on_close)>;

// Installs the factory (an empty one removes it). Main thread, before any task runs.
void SetPreviewFormFactory(TPreviewFormFactory factory);
// Whether a factory is installed (any thread).
bool PreviewFormAvailable();

class TPreviewer : public TObject {
public:
    TPreviewer() = default;
    // Frees the form on the main thread (any thread may free the previewer; another thread
    // waits for the main thread).
    ~TPreviewer() override;
    TPreviewer(const TPreviewer&) = delete;
    TPreviewer& operator=(const TPreviewer&) = delete;

    // Shows `bitmap` (a frame at `pts_us`) unless the user has closed the window; the first
    // picture opens the window with the bitmap's size. False once the window was closed.
    bool Show(TBitmap* bitmap, int frame_number, int64_t pts_us);
    bool Closed() const { return FClosed.load(); }

private:
    // Main thread: makes the form on first use, then caption and picture.
    void display_step();

    std::unique_ptr<TPreviewForm> FForm;  // main thread only
    std::atomic<bool> FClosed{false};     // set on the main thread when the user closes it
    // The picture being shown: written by Show before the display step, read by it.
    TBitmap* FBitmap = nullptr;
    int FFrameNumber = 0;
    int64_t FPTS = 0;
};
