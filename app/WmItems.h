// The preview's side of the watermark set: one TWmItemRec per item of the window's document
// (TWatermarkSet), in its order, holding the item's layer in the view. Main thread only.
#pragma once

#include "compose/Watermark.h"

#include <cstdint>
#include <string>

class TBitmapLayer;

struct TWmItemRec {
    // The item's preview layer (owned; deleted with the record): its picture is the item
    // rendered for the picture the output shows, its location where the output draws it.
    TBitmapLayer* Layer = nullptr;

    TWmItemRec() = default;
    ~TWmItemRec();
    TWmItemRec(const TWmItemRec&) = delete;
    TWmItemRec& operator=(const TWmItemRec&) = delete;
};

// "H:MM:SS" of whole seconds; negative counts as 0 (3725 -> "1:02:05").
std::string FormatSeconds(int seconds);
// "H:MM:SS.T" of microseconds, to the tenth below; negative counts as 0.
std::string FormatTenths(int64_t us);
