// The watermark items of the main window's list: one TWmItemRec per entry, in list order.
// Created, changed and freed on the main thread; the preview's video thread reads the periods
// (StartTime, EndTime) while it holds the window's list-busy flag.
#pragma once

#include "app/TextRenderer.h"

#include <QColor>

#include <atomic>
#include <memory>
#include <string>

class TBitmapLayer;

enum TWmKind { wkText = 0, wkImage = 1 };

struct TWmItemRec {
    // The item's preview layer (owned; deleted with the item). Its location and master alpha
    // are the live placement and opacity; its Tag is the kind.
    TBitmapLayer* Layer = nullptr;
    // Text items: name, size, style and colour; none for image items.
    std::unique_ptr<TWmFont> Font;
    // Text items: placement and opacity when the item was created.
    int TextLeft = 0, TextTop = 0, TextWidth = 0, TextHeight = 0;
    int TextAlpha = 0;
    QRgb BackColor = 0xFF000000;
    bool HasBackColor = false;
    // Image items: the file, and placement and opacity when the item was created.
    std::string ImageFile;
    int ImageLeft = 0, ImageTop = 0, ImageWidth = 0, ImageHeight = 0;
    int ImageAlpha = 0;
    int Kind = wkText;
    // Whole seconds, both included.
    std::atomic<int> StartTime{0};
    std::atomic<int> EndTime{0};

    TWmItemRec() = default;
    ~TWmItemRec();
    TWmItemRec(const TWmItemRec&) = delete;
    TWmItemRec& operator=(const TWmItemRec&) = delete;
};

// "H:MM:SS" of whole seconds; negative counts as 0 (3725 -> "1:02:05").
std::string FormatSeconds(int seconds);

// Nearest integer, a half going to the even neighbour.
int RoundHalfEven(double value);
