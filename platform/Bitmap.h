// Device-independent bitmap: top-down rows padded to 32 bits (or laid out as its owner asks,
// see TRowLayout), zeroed pixels, a canvas lock.
// 24-bit rows are B,G,R bytes; 32-bit rows B,G,R,A; 15/16-bit little-endian 555/565; 8-bit
// one byte per pixel.
#pragma once

#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

enum TPixelFormat { pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

// Bits of storage per pixel: 8, 16 (also for pf15bit), 16, 24, 32.
int PixelFormatBits(TPixelFormat pf);

// The drawing surface's lock (re-entrant); other threads that draw on the same bitmap take it
// too. Usable with std::lock_guard.
class CAPABILITY("mutex") TCanvas {
public:
    void Lock() ACQUIRE() { cs_.Enter(); }
    void Unlock() RELEASE() { cs_.Leave(); }
    bool TryLock() TRY_ACQUIRE(true) { return cs_.TryEnter(); }
    void lock() ACQUIRE() { cs_.Enter(); }
    void unlock() RELEASE() { cs_.Leave(); }

private:
    TCriticalSection cs_;
};

// Zeroed memory from calloc: large blocks come from the system as untouched zero pages, so
// rows nobody writes take no physical memory (a hook bitmap of which a drawer uses a band).
class TZeroedBytes {
public:
    TZeroedBytes() = default;
    // `size` bytes starting on a multiple of `align` (a power of two). Raises std::bad_alloc
    // when the memory cannot be had.
    explicit TZeroedBytes(size_t size, size_t align = 1);
    ~TZeroedBytes() { std::free(block_); }
    TZeroedBytes(TZeroedBytes&& other) noexcept { swap(other); }
    TZeroedBytes& operator=(TZeroedBytes&& other) noexcept {
        swap(other);
        return *this;
    }
    TZeroedBytes(const TZeroedBytes&) = delete;
    TZeroedBytes& operator=(const TZeroedBytes&) = delete;
    void swap(TZeroedBytes& other) noexcept {
        std::swap(block_, other.block_);
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void* block_ = nullptr;  // what calloc gave; data_ lies in it at the alignment asked for
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// How a bitmap lays its rows out in memory. The default is the plain device-independent
// bitmap: rows padded to 32 bits, nothing after the last row. An owner that hands the rows to
// code working on whole vectors (the media libraries' scaler) asks for rows starting on
// `RowAlign` bytes (a power of two, at least 4; the block starts there too) and zeroed room
// after the last row: `SlackRows` more rows and `SlackBytes` more bytes.
struct TRowLayout {
    int RowAlign = 4;
    int SlackRows = 0;
    int SlackBytes = 0;
    bool operator==(const TRowLayout&) const = default;
};

class TBitmap : public TObject {
public:
    TBitmap() = default;
    // Negative sizes count as 0.
    TBitmap(int width, int height, TPixelFormat pf);

    int Width() const { return width_; }
    int Height() const { return height_; }
    TPixelFormat PixelFormat() const { return pf_; }
    int BitsPerPixel() const { return PixelFormatBits(pf_); }
    // Bytes per row: padded to a multiple of 4, or of the layout's alignment.
    int RowBytes() const { return row_bytes_; }
    // The row layout; a new one reallocates and zeroes the pixels (an equal one keeps them).
    const TRowLayout& RowLayout() const { return layout_; }
    void SetRowLayout(const TRowLayout& layout);

    // Changing size or format reallocates and zeroes the pixels (unchanged values keep them).
    void SetSize(int width, int height);
    void SetWidth(int width) { SetSize(width, height_); }
    void SetHeight(int height) { SetSize(width_, height); }
    void SetPixelFormat(TPixelFormat pf);

    // Row `row` (0 = top); raises EListError outside 0..Height-1. The writable overload gives
    // write access to that row only; to write several rows through one pointer use ScanLines
    // or Bits (this matters while changes are tracked, see below).
    uint8_t* ScanLine(int row);
    const uint8_t* ScanLine(int row) const;
    // Writable access to `count` rows from `first` through one pointer (rows RowBytes apart);
    // raises EListError when the rows are not all inside the bitmap.
    uint8_t* ScanLines(int first, int count);
    // All rows.
    uint8_t* Bits();
    const uint8_t* Bits() const;

    // Pixels filled on first access, for owners that mirror a picture held elsewhere and
    // convert only what a drawer uses. The bitmap is cut into cells of `band` rows by
    // `column_band` columns (0: the whole width). While a filler is set, the first access to a
    // pixel whose cell was not filled yet (any of the accessors above, reading or writing;
    // ScanLine, ScanLines and Bits reach whole rows) first has the filler write the unfilled
    // cells the access touches: one call per run of rows that need the same runs of columns,
    // with the run's first row, its row count, the columns [left, right) to write and where
    // the run's rows go (rows RowBytes apart, from column 0). The filler writes only those
    // columns and must not call the bitmap. Resizing, a new pixel format or ClearRowFiller end
    // it; pixels not filled by then keep what they held.
    using TRowFiller =
        std::function<void(int first, int count, int left, int right, uint8_t* rows)>;
    void SetRowFiller(TRowFiller filler, int band, int column_band = 0);
    void ClearRowFiller();
    bool HasRowFiller() const { return bool(filler_); }
    // Fills rows first..first+count-1 now, when a filler is set (clipped to the bitmap).
    void FillRows(int first, int count) const;
    // Fills columns [left, right) of rows [top, bottom) now (clipped to the bitmap).
    void FillRect(int left, int top, int right, int bottom) const;
    // Like ScanLines, for a drawer that uses only columns [left, right) of the rows: only those
    // columns are filled. The pointer is still to column 0 of row `first`; touching other
    // columns through it is the caller's fault (use ScanLine for whole rows). Raises EListError
    // when the rows or the columns are not all inside the bitmap.
    uint8_t* ScanLines(int first, int count, int left, int right);
    const uint8_t* ScanLines(int first, int count, int left, int right) const;
    // Row `row` as held now, without filling anything, for owners that compare what they
    // filled (cells never filled hold what they held before the filler was set).
    const uint8_t* HeldScanLine(int row) const;

    // Change tracking, for owners that hand the bitmap to a drawer and then need to know what
    // it changed. While tracking, the first writable access to a row (ScanLine, ScanLines,
    // Bits) keeps a copy of the row as it was, so only the rows taken for writing need to be
    // compared afterwards. Resizing or a new pixel format stops tracking.
    void StartTracking();
    void StopTracking() { tracking_ = false; }
    bool Tracking() const { return tracking_; }
    // Rows taken for writing since StartTracking: first and last (-1, -1 when none).
    int FirstTakenRow() const { return taken_first_; }
    int LastTakenRow() const { return taken_last_; }
    // Row `row` as it was when first taken for writing; null when it was not taken.
    const uint8_t* RowBefore(int row) const;

    TCanvas& Canvas() { return canvas_; }

private:
    void Reallocate(int width, int height, TPixelFormat pf, const TRowLayout& layout);
    void Take(int first, int count);
    void CheckRows(int first, int count) const;
    void CheckColumns(int left, int right) const;
    void Fill(int first, int count) const {
        if (filler_) FillSlow(first, count, 0, width_);
    }
    void FillSlow(int first, int count, int left, int right) const;
    // One filler call for rows first..first+count-1, columns in cells [runs[i], runs[i+1]).
    void CallFiller(int first, int count, const std::vector<int>& runs) const;

    int width_ = 0;
    int height_ = 0;
    TPixelFormat pf_ = pf24bit;
    TRowLayout layout_;
    int row_bytes_ = 0;
    TZeroedBytes pixels_;
    TCanvas canvas_;

    // Change tracking: rows whose `taken_` entry equals `epoch_` were taken for writing and
    // have their former contents in `before_` (same layout as `pixels_`).
    bool tracking_ = false;
    uint32_t epoch_ = 0;
    std::vector<uint32_t> taken_;
    TZeroedBytes before_;
    int taken_first_ = -1, taken_last_ = -1;

    // Pixels filled on access: `filled_` marks the cells written since the filler was set,
    // `columns_` cells per row, row by row. Set by const accessors too (filling is not a
    // change of the picture the bitmap mirrors). A filled cell of a row taken for writing is
    // copied into `before_` as well, so filling never shows as a change.
    mutable TRowFiller filler_;
    mutable std::vector<uint8_t> filled_;
    int band_ = 1;
    int column_band_ = 1;
    int columns_ = 1;
};
