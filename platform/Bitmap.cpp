/*
 * Holds a picture as rows padded to an aligned stride in zeroed memory, with two optional
 * mechanisms on top. The first is lazy filling: a row filler callback is asked for unfilled cells,
 * in bands of rows and columns, before any access exposes them. The second is write tracking:
 * within a tracking epoch, each row's contents are saved the first time a mutable accessor hands
 * it out, so RowBefore can show them later. Changing the size, format or row layout reallocates
 * the bitmap and drops both the filler and the tracking state. The const accessors fill but never
 * mark rows as taken.
 */
#include "platform/Bitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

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
    // Values outside the enum fall back to 24 bits; pf15bit is stored in 16.
    return 24;
}

// calloc, not an aligned allocator: only calloc hands out untouched zero pages. The block is
// larger by the alignment, and the data starts at its first aligned byte.
TZeroedBytes::TZeroedBytes(size_t size, size_t align) : size_(size) {
    if (size == 0) return;
    // The alignment must be a nonzero power of two, or the mask below would be wrong.
    if (align == 0 || (align & (align - 1)) != 0) throw std::bad_alloc();
    if (size > SIZE_MAX - align) throw std::bad_alloc();
    block_ = std::calloc(size + align - 1, 1);
    if (!block_) throw std::bad_alloc();
    // This rounds up to the next multiple of align; for example, a block at 0x1003 with align 16
    // gives 0x1010, and the extra align - 1 bytes cover the shift.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block_) + align - 1) & ~uintptr_t(align - 1);
    data_ = reinterpret_cast<uint8_t*>(at);
}

TBitmap::TBitmap(int width, int height, TPixelFormat pf) {
    Reallocate(width, height, pf, layout_);
}

void TBitmap::SetSize(int width, int height) {
    // The comparison uses the clamped sizes, so a negative size whose clamped value is the current
    // one does not reallocate.
    if (std::max(width, 0) == width_ && std::max(height, 0) == height_) return;
    Reallocate(width, height, pf_, layout_);
}

void TBitmap::SetPixelFormat(TPixelFormat pf) {
    if (pf == pf_) return;
    Reallocate(width_, height_, pf, layout_);
}

void TBitmap::SetRowLayout(const TRowLayout& layout) {
    if (layout == layout_) return;
    // RowAlign must be a power of two of at least 4, because the stride is first a multiple of 4
    // and is then rounded up to RowAlign.
    if (layout.RowAlign < 4 || (layout.RowAlign & (layout.RowAlign - 1)) != 0 ||
        layout.SlackRows < 0 || layout.SlackBytes < 0)
        throw Exception(Format("Invalid bitmap row layout (alignment %d)", layout.RowAlign));
    Reallocate(width_, height_, pf_, layout);
}

// Commits the new layout only once the zeroed pixels exist, so a failed allocation leaves
// the bitmap as it was.
void TBitmap::Reallocate(int width, int height, TPixelFormat pf, const TRowLayout& layout) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    const int64_t align = layout.RowAlign;
    // The stride is the bits rounded up to 32-bit words, then up to RowAlign; for example, width 5
    // at 24 bits gives 120 bits, 16 bytes, and 64 with RowAlign 64.
    const int64_t row =
        ((int64_t(width) * PixelFormatBits(pf) + 31) / 32 * 4 + align - 1) / align * align;
    if (row > INT32_MAX) throw Exception(Format("Bitmap width %d too large", width));
    // An empty bitmap has no rows to pad; otherwise the slack follows the last row.
    const size_t bytes =
        row == 0 || height == 0
            ? 0
            : static_cast<size_t>(row) * (static_cast<size_t>(height) + size_t(layout.SlackRows)) +
                  size_t(layout.SlackBytes);
    // If this throws, nothing below has run, and the old pixels and fields stay.
    TZeroedBytes fresh(bytes, size_t(align));
    pixels_.swap(fresh);
    layout_ = layout;
    // The new pixels are unrelated to the old filler's cells and the old saved rows, so both are
    // dropped.
    tracking_ = false;
    filler_ = nullptr;
    taken_first_ = taken_last_ = -1;
    width_ = width;
    height_ = height;
    pf_ = pf;
    row_bytes_ = static_cast<int>(row);
}

uint8_t* TBitmap::ScanLine(int row) {
    return ScanLines(row, 1);
}

// The const path checks the row itself and fills it, but never marks it as taken.
const uint8_t* TBitmap::ScanLine(int row) const {
    if (row < 0 || row >= height_)
        throw EListError(Format("Scan line index out of range (%d)", row));
    Fill(row, 1);
    return pixels_.data() + static_cast<size_t>(row) * static_cast<size_t>(row_bytes_);
}

uint8_t* TBitmap::ScanLines(int first, int count) {
    CheckRows(first, count);
    Fill(first, count);
    // The row is saved before its pointer is returned, so the caller's writes land after the copy.
    if (tracking_) Take(first, count);
    return pixels_.data() + static_cast<size_t>(first) * static_cast<size_t>(row_bytes_);
}

uint8_t* TBitmap::Bits() {
    Fill(0, height_);
    // A bitmap with no rows skips Take, which would otherwise record taken_first_ 0 with no row
    // taken.
    if (tracking_ && height_ > 0) Take(0, height_);
    return pixels_.data();
}

const uint8_t* TBitmap::Bits() const {
    Fill(0, height_);
    return pixels_.data();
}

void TBitmap::SetRowFiller(TRowFiller filler, int band, int column_band) {
    filler_ = std::move(filler);
    band_ = std::max(band, 1);
    // Without a column band the whole width is one column, so filling works by rows only.
    column_band_ = column_band > 0 ? column_band : std::max(width_, 1);
    columns_ = std::max(1, (width_ + column_band_ - 1) / column_band_);
    // One flag byte per row per column band; for example, width 100 with column_band 32 gives 4
    // columns.
    filled_.assign(size_t(height_) * size_t(columns_), 0);
}

void TBitmap::ClearRowFiller() {
    // The cell flags are kept; a later SetRowFiller resets them.
    filler_ = nullptr;
}

void TBitmap::FillRows(int first, int count) const {
    const int from = std::max(first, 0), to = std::min(first + count, height_);
    if (from < to) Fill(from, to - from);
}

void TBitmap::FillRect(int left, int top, int right, int bottom) const {
    top = std::max(top, 0), bottom = std::min(bottom, height_);
    left = std::max(left, 0), right = std::min(right, width_);
    if (filler_ && top < bottom && left < right) FillSlow(top, bottom - top, left, right);
}

void TBitmap::CheckRows(int first, int count) const {
    // Comparing count with height_ - first avoids overflow in first + count; the message names the
    // first bad row.
    if (first < 0 || count < 1 || first >= height_ || count > height_ - first)
        throw EListError(
            Format("Scan line index out of range (%d)", first < 0 ? first : first + count - 1));
}

void TBitmap::CheckColumns(int left, int right) const {
    if (left < 0 || right <= left || right > width_)
        throw EListError(Format("Column range out of range (%d..%d)", left, right - 1));
}

uint8_t* TBitmap::ScanLines(int first, int count, int left, int right) {
    CheckRows(first, count);
    CheckColumns(left, right);
    // Only the cells under [left, right) are filled, while tracking still saves whole rows.
    if (filler_) FillSlow(first, count, left, right);
    if (tracking_) Take(first, count);
    return pixels_.data() + static_cast<size_t>(first) * static_cast<size_t>(row_bytes_);
}

const uint8_t* TBitmap::ScanLines(int first, int count, int left, int right) const {
    CheckRows(first, count);
    CheckColumns(left, right);
    if (filler_) FillSlow(first, count, left, right);
    return pixels_.data() + static_cast<size_t>(first) * static_cast<size_t>(row_bytes_);
}

// No filling and no tracking: the pixels are returned as they are held, filled or not.
const uint8_t* TBitmap::HeldScanLine(int row) const {
    CheckRows(row, 1);
    return pixels_.data() + static_cast<size_t>(row) * static_cast<size_t>(row_bytes_);
}

void TBitmap::FillSlow(int first, int count, int left, int right) const {
    if (count <= 0 || right <= left) return;
    // Rows are widened to whole bands; for example, band 16 with first 20 and count 5 covers rows
    // 16 to 31, clipped to the height.
    const int from = first / band_ * band_;
    const int to = std::min(height_, (first + count + band_ - 1) / band_ * band_);
    const int c0 = left / column_band_;
    const int c1 = std::min(columns_, (right + column_band_ - 1) / column_band_);
    // Rows in a row that need the same runs of cells go to the filler together.
    std::vector<int> runs, pending;
    int pending_first = -1, pending_count = 0;
    for (int row = from; row < to; ++row) {
        uint8_t* cells = filled_.data() + size_t(row) * size_t(columns_);
        runs.clear();
        for (int c = c0; c < c1;) {
            if (cells[c]) {
                ++c;
                continue;
            }
            int end = c;
            while (end < c1 && !cells[end])
                ++end;
            // runs holds pairs of column-cell indices, [start, end), of cells that were not yet
            // filled.
            runs.push_back(c);
            runs.push_back(end);
            // Marked first: a filler that raises leaves the cells as they are, and is not
            // asked for them again.
            std::fill(cells + c, cells + end, uint8_t(1));
            c = end;
        }
        // A row directly after the pending block, with identical runs, extends that block instead
        // of starting a call.
        if (pending_count > 0 && runs == pending && pending_first + pending_count == row) {
            ++pending_count;
            continue;
        }
        if (pending_count > 0) CallFiller(pending_first, pending_count, pending);
        pending.swap(runs);
        pending_first = row;
        // A row with nothing to fill leaves no pending block, so it is never passed to the filler.
        pending_count = pending.empty() ? 0 : 1;
    }
    if (pending_count > 0) CallFiller(pending_first, pending_count, pending);
}

void TBitmap::CallFiller(int first, int count, const std::vector<int>& runs) const {
    const size_t row_bytes = static_cast<size_t>(row_bytes_);
    const size_t bpp = static_cast<size_t>(PixelFormatBits(pf_) / 8);
    uint8_t* rows = pixels_.data() + static_cast<size_t>(first) * row_bytes;
    for (size_t i = 0; i + 1 < runs.size(); i += 2) {
        // Cell indices become pixel columns; the last cell is clipped to the width.
        const int left = runs[i] * column_band_;
        const int right = std::min(width_, runs[i + 1] * column_band_);
        filler_(first, count, left, right, rows);
        if (!tracking_) continue;
        // Rows already taken for writing get the filled pixels in their former contents too.
        for (int row = first; row < first + count; ++row) {
            // Only rows taken in the current epoch have saved copies that need the filled span.
            if (taken_[size_t(row)] != epoch_) continue;
            const size_t at = static_cast<size_t>(row) * row_bytes + size_t(left) * bpp;
            std::memcpy(before_.data() + at, pixels_.data() + at, size_t(right - left) * bpp);
        }
    }
}

void TBitmap::StartTracking() {
    const size_t rows = static_cast<size_t>(height_);
    // A change of height resets the marks and the epoch together, so no stale mark can match.
    if (taken_.size() != rows) {
        taken_.assign(rows, 0);
        epoch_ = 0;
    }
    // The saved copy mirrors the pixel buffer byte for byte, so offsets are the same in both.
    if (before_.size() != pixels_.size()) before_ = TZeroedBytes(pixels_.size());
    // Each call starts a new epoch, so marks from earlier epochs stop counting without clearing.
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
        // Each row is copied at most once per epoch, keeping its contents from before the first
        // write.
        if (taken_[size_t(row)] == epoch_) continue;
        taken_[size_t(row)] = epoch_;
        const size_t at = static_cast<size_t>(row) * row_bytes;
        std::memcpy(before_.data() + at, pixels_.data() + at, row_bytes);
    }
    // taken_first_ and taken_last_ span every row taken in this epoch, gaps included.
    if (taken_first_ < 0 || first < taken_first_) taken_first_ = first;
    if (first + count - 1 > taken_last_) taken_last_ = first + count - 1;
}

const uint8_t* TBitmap::RowBefore(int row) const {
    // Returns null for rows outside the picture, for bitmaps that have never tracked, and for rows
    // not taken in this epoch.
    if (row < 0 || row >= height_ || size_t(row) >= taken_.size() ||
        taken_[size_t(row)] != epoch_ || taken_first_ < 0)
        return nullptr;
    return before_.data() + static_cast<size_t>(row) * static_cast<size_t>(row_bytes_);
}
