#include "platform/Bitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

int PixelFormatBits(TPixelFormat pf) {
    switch (pf) {
    case pf8bit:
        return 8;
    case pf15bit:
    case pf16bit:
        return 16;
    case pf24bit:
        return 24;
    case pf32bit:
        return 32;
    }
    return 24;
}

TBitmap::TBitmap(int width, int height, TPixelFormat pf) {
    Reallocate(width, height, pf);
}

void TBitmap::SetSize(int width, int height) {
    if (std::max(width, 0) == width_ && std::max(height, 0) == height_) return;
    Reallocate(width, height, pf_);
}

void TBitmap::SetPixelFormat(TPixelFormat pf) {
    if (pf == pf_) return;
    Reallocate(width_, height_, pf);
}

// Commits the new layout only once the zeroed pixels exist, so a failed allocation leaves
// the bitmap as it was.
void TBitmap::Reallocate(int width, int height, TPixelFormat pf) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    const int64_t row = (int64_t(width) * PixelFormatBits(pf) + 31) / 32 * 4;
    if (row > INT32_MAX) throw Exception(Format("Bitmap width %d too large", width));
    std::vector<uint8_t> fresh(static_cast<size_t>(row) * static_cast<size_t>(height), 0);
    pixels_.swap(fresh);
    tracking_ = false;
    taken_first_ = taken_last_ = -1;
    width_ = width;
    height_ = height;
    pf_ = pf;
    row_bytes_ = static_cast<int>(row);
}

uint8_t* TBitmap::ScanLine(int row) {
    return ScanLines(row, 1);
}

const uint8_t* TBitmap::ScanLine(int row) const {
    if (row < 0 || row >= height_)
        throw EListError(Format("Scan line index out of range (%d)", row));
    return pixels_.data() + static_cast<size_t>(row) * static_cast<size_t>(row_bytes_);
}

uint8_t* TBitmap::ScanLines(int first, int count) {
    if (first < 0 || count < 1 || first >= height_ || count > height_ - first)
        throw EListError(
            Format("Scan line index out of range (%d)", first < 0 ? first : first + count - 1));
    if (tracking_) Take(first, count);
    return pixels_.data() + static_cast<size_t>(first) * static_cast<size_t>(row_bytes_);
}

uint8_t* TBitmap::Bits() {
    if (tracking_ && height_ > 0) Take(0, height_);
    return pixels_.data();
}

void TBitmap::StartTracking() {
    const size_t rows = static_cast<size_t>(height_);
    if (taken_.size() != rows) {
        taken_.assign(rows, 0);
        epoch_ = 0;
    }
    if (before_.size() != pixels_.size()) before_.resize(pixels_.size());
    if (++epoch_ == 0) {  // wrapped: old marks could match again
        std::fill(taken_.begin(), taken_.end(), 0);
        epoch_ = 1;
    }
    taken_first_ = taken_last_ = -1;
    tracking_ = true;
}

void TBitmap::Take(int first, int count) {
    const size_t row_bytes = static_cast<size_t>(row_bytes_);
    for (int row = first; row < first + count; ++row) {
        if (taken_[size_t(row)] == epoch_) continue;
        taken_[size_t(row)] = epoch_;
        const size_t at = static_cast<size_t>(row) * row_bytes;
        std::memcpy(before_.data() + at, pixels_.data() + at, row_bytes);
    }
    if (taken_first_ < 0 || first < taken_first_) taken_first_ = first;
    if (first + count - 1 > taken_last_) taken_last_ = first + count - 1;
}

const uint8_t* TBitmap::RowBefore(int row) const {
    if (row < 0 || row >= height_ || size_t(row) >= taken_.size() ||
        taken_[size_t(row)] != epoch_ || taken_first_ < 0)
        return nullptr;
    return before_.data() + static_cast<size_t>(row) * static_cast<size_t>(row_bytes_);
}
