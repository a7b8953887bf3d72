#include "platform/Bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

namespace {

bool AllZero(const TBitmap& b) {
    const uint8_t* p = b.Bits();
    return std::all_of(p, p + size_t(b.RowBytes()) * b.Height(), [](uint8_t v) { return v == 0; });
}

TEST(Bitmap, RowsArePaddedTo32BitsForEveryFormat) {
    struct Case {
        TPixelFormat pf;
        int width;
        int bits;
        int row_bytes;
    };
    const Case cases[] = {
        {pf8bit, 1, 8, 4},   {pf8bit, 3, 8, 4},    {pf8bit, 5, 8, 8},    {pf8bit, 7, 8, 8},
        {pf15bit, 1, 16, 4}, {pf15bit, 3, 16, 8},  {pf15bit, 5, 16, 12}, {pf15bit, 7, 16, 16},
        {pf16bit, 1, 16, 4}, {pf16bit, 3, 16, 8},  {pf16bit, 5, 16, 12}, {pf16bit, 7, 16, 16},
        {pf24bit, 1, 24, 4}, {pf24bit, 3, 24, 12}, {pf24bit, 5, 24, 16}, {pf24bit, 7, 24, 24},
        {pf32bit, 1, 32, 4}, {pf32bit, 3, 32, 12}, {pf32bit, 5, 32, 20}, {pf32bit, 7, 32, 28},
        {pf24bit, 0, 24, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "format " << c.pf << " width " << c.width);
        TBitmap b(c.width, 3, c.pf);
        EXPECT_EQ(b.BitsPerPixel(), c.bits);
        EXPECT_EQ(b.RowBytes(), c.row_bytes);
        EXPECT_EQ(b.ScanLine(1) - b.ScanLine(0), c.row_bytes);
        EXPECT_EQ(b.ScanLine(2) - b.ScanLine(0), 2 * c.row_bytes);
        EXPECT_EQ(b.ScanLine(0), b.Bits());  // top-down: row 0 first
        EXPECT_TRUE(AllZero(b));
    }
}

// An owner's layout: rows start on its alignment, the block too, and the room after the last
// row is there and zeroed; it stays through resizing and new formats.
TEST(Bitmap, RowLayoutAlignsRowsAndLeavesZeroedRoomAfterTheLast) {
    TBitmap b;
    const TRowLayout layout{64, 1, 64};
    b.SetRowLayout(layout);
    for (const auto& [pf, width, height] : {std::tuple{pf24bit, 1, 1},
                                            {pf24bit, 21, 3},
                                            {pf32bit, 17, 5},
                                            {pf8bit, 100, 2},
                                            {pf16bit, 33, 4}}) {
        SCOPED_TRACE(::testing::Message() << "format " << pf << " " << width << "x" << height);
        b.SetPixelFormat(pf);
        b.SetSize(width, height);
        EXPECT_EQ(b.RowLayout(), layout);
        const int bytes = (width * b.BitsPerPixel() / 8 + 63) / 64 * 64;
        EXPECT_EQ(b.RowBytes(), bytes);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Bits()) % 64, 0u);
        EXPECT_EQ(b.ScanLine(height - 1) - b.ScanLine(0), ptrdiff_t(height - 1) * bytes);
        // One more row and 64 bytes after the last row, all zero.
        const uint8_t* room = b.Bits() + size_t(bytes) * height;
        EXPECT_TRUE(std::all_of(room, room + bytes + 64, [](uint8_t v) { return v == 0; }));
        EXPECT_TRUE(AllZero(b));
    }
    // The plain layout again: rows padded to 32 bits.
    b.SetRowLayout(TRowLayout{});
    EXPECT_EQ(b.RowBytes(), 68);
    EXPECT_THROW(b.SetRowLayout(TRowLayout{48, 0, 0}), Exception);
    EXPECT_THROW(b.SetRowLayout(TRowLayout{2, 0, 0}), Exception);
    EXPECT_EQ(b.RowBytes(), 68) << "a refused layout changes nothing";
}

TEST(Bitmap, ChangingSizeOrFormatZeroesPixelsOtherwiseKeepsThem) {
    TBitmap b(5, 4, pf24bit);
    auto fill = [&] { std::memset(b.Bits(), 0xAB, size_t(b.RowBytes()) * b.Height()); };

    fill();
    b.SetSize(5, 4);  // unchanged
    EXPECT_EQ(b.ScanLine(3)[0], 0xAB);
    b.SetPixelFormat(pf24bit);  // unchanged
    EXPECT_EQ(b.ScanLine(3)[0], 0xAB);

    b.SetWidth(9);
    EXPECT_EQ(b.Width(), 9);
    EXPECT_EQ(b.RowBytes(), 28);
    EXPECT_TRUE(AllZero(b));

    fill();
    b.SetHeight(2);
    EXPECT_EQ(b.Height(), 2);
    EXPECT_TRUE(AllZero(b));

    fill();
    b.SetPixelFormat(pf32bit);
    EXPECT_EQ(b.RowBytes(), 36);
    EXPECT_TRUE(AllZero(b));
}

TEST(Bitmap, ScanLineOutsideTheRowsRaisesListError) {
    TBitmap b(4, 3, pf8bit);
    for (int row : {-1, 3, 100})
        EXPECT_THROW(b.ScanLine(row), EListError) << "row " << row;
    const TBitmap& cb = b;
    EXPECT_THROW(cb.ScanLine(3), EListError);
    EXPECT_NO_THROW(b.ScanLine(2));

    TBitmap empty;
    EXPECT_EQ(empty.Width(), 0);
    EXPECT_THROW(empty.ScanLine(0), EListError);

    TBitmap negative(-5, -2, pf32bit);
    EXPECT_EQ(negative.Width(), 0);
    EXPECT_EQ(negative.Height(), 0);

    for (auto [first, count] : {std::pair{-1, 1}, {2, 2}, {0, 0}, {3, 1}})
        EXPECT_THROW(b.ScanLines(first, count), EListError) << first << "+" << count;
    EXPECT_NO_THROW(b.ScanLines(0, 3));
}

// While tracking, rows taken for writing keep their former contents; reads through the
// const accessors take nothing; a new round forgets the last one; resizing stops tracking.
TEST(Bitmap, TrackingKeepsTakenRowsAsTheyWere) {
    TBitmap b(4, 6, pf8bit);
    for (int y = 0; y < 6; ++y)
        b.ScanLine(y)[0] = uint8_t(10 + y);
    EXPECT_EQ(b.FirstTakenRow(), -1) << "nothing is tracked before StartTracking";

    b.StartTracking();
    const TBitmap& cb = b;
    EXPECT_EQ(cb.ScanLine(0)[0], 10);
    EXPECT_EQ(cb.Bits()[0], 10);
    EXPECT_EQ(b.FirstTakenRow(), -1);
    b.ScanLine(4)[0] = 99;
    b.ScanLine(4)[0] = 98;  // taken twice: the first contents stay
    uint8_t* two = b.ScanLines(1, 2);
    two[b.RowBytes()] = 77;  // row 2 through the pointer of row 1
    b.StopTracking();
    b.ScanLine(5)[0] = 55;  // not tracked any more
    EXPECT_EQ(b.FirstTakenRow(), 1);
    EXPECT_EQ(b.LastTakenRow(), 4);
    for (int y = 0; y < 6; ++y) {
        const uint8_t* before = b.RowBefore(y);
        if (y == 1 || y == 2 || y == 4) {
            ASSERT_NE(before, nullptr) << y;
            EXPECT_EQ(before[0], 10 + y) << y;
        } else {
            EXPECT_EQ(before, nullptr) << y;
        }
    }

    b.StartTracking();
    EXPECT_EQ(b.RowBefore(4), nullptr) << "a new round forgets the last";
    b.Bits()[0] = 1;
    EXPECT_EQ(b.FirstTakenRow(), 0);
    EXPECT_EQ(b.LastTakenRow(), 5);
    ASSERT_NE(b.RowBefore(5), nullptr);
    EXPECT_EQ(b.RowBefore(5)[0], 55);

    b.SetSize(4, 7);
    EXPECT_FALSE(b.Tracking());
    EXPECT_EQ(b.RowBefore(0), nullptr);
}

TEST(Bitmap, RowsAreFilledInBandsOnFirstAccess) {
    TBitmap b(4, 40, pf24bit);
    std::vector<std::pair<int, int>> calls;
    b.SetRowFiller(
        [&](int first, int count, int left, int right, uint8_t* rows) {
            EXPECT_EQ(left, 0);
            EXPECT_EQ(right, 4);
            calls.emplace_back(first, count);
            for (int i = 0; i < count; ++i)
                std::memset(rows + i * 12, first + i, 12);
        },
        8);
    EXPECT_TRUE(calls.empty()) << "nothing before an access";

    b.StartTracking();
    b.ScanLine(10)[0] = 99;  // band 8..15, then the write
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{8, 8}}));
    EXPECT_EQ(b.RowBefore(10)[0], 10) << "the row as filled, before the write";
    EXPECT_EQ(b.ScanLine(10)[0], 99);
    EXPECT_EQ(b.ScanLine(11)[5], 11);

    // Only the unfilled runs of the bands touched: 0..7 and 16..23.
    const TBitmap& read_only = b;
    EXPECT_EQ(read_only.ScanLine(20)[0], 20);
    b.ScanLines(4, 10);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{8, 8}, {16, 8}, {0, 8}}));
    // Everything else at once; no row twice.
    read_only.Bits();
    EXPECT_EQ(calls.back(), (std::pair<int, int>{24, 16}));
    for (int y = 0; y < 40; ++y)
        EXPECT_EQ(b.ScanLine(y)[3], y);
    EXPECT_EQ(calls.size(), 4u);

    // Cleared: rows left as they are, the filler no longer called.
    b.SetRowFiller(
        [&](int first, int count, int, int, uint8_t*) { calls.emplace_back(first, count); }, 8);
    b.ClearRowFiller();
    EXPECT_EQ(b.ScanLine(0)[0], 0);
    EXPECT_EQ(calls.size(), 4u);
    // A new size ends it too.
    b.SetRowFiller(
        [&](int first, int count, int, int, uint8_t*) { calls.emplace_back(first, count); }, 8);
    b.SetSize(4, 41);
    b.Bits();
    EXPECT_EQ(calls.size(), 4u);
}

// Cells of rows and columns: an access through the column accessors fills only the cells of
// its columns; any other access still gets correct pixels, and filling never shows as a change.
TEST(Bitmap, CellsAreFilledOnFirstAccessByColumns) {
    struct TCall {
        int first, count, left, right;
        bool operator==(const TCall&) const = default;
    };
    struct TCase {
        const char* what;
        TPixelFormat pf;
        int width, height, band, column_band;
    } cases[] = {
        {"24 bits, width a whole number of cells", pf24bit, 40, 20, 8, 8},
        {"32 bits, last cell narrower", pf32bit, 37, 19, 4, 16},
        {"16 bits, one-row bands", pf16bit, 21, 5, 1, 5},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TBitmap b(c.width, c.height, c.pf);
        const int bpp = b.BitsPerPixel() / 8;
        std::vector<TCall> calls;
        // Every byte of a filled pixel a function of its place, never 0.
        auto value = [&](int y, int x) { return uint8_t(1 + (y * 31 + x * 7) % 250); };
        b.SetRowFiller(
            [&](int first, int count, int left, int right, uint8_t* rows) {
                calls.push_back({first, count, left, right});
                for (int i = 0; i < count; ++i)
                    for (int x = left; x < right; ++x)
                        std::memset(rows + i * b.RowBytes() + x * bpp, value(first + i, x), bpp);
            },
            c.band, c.column_band);
        auto cell_left = [&](int x) { return x / c.column_band * c.column_band; };
        auto cell_right = [&](int x) {
            return std::min(c.width, (x + c.column_band) / c.column_band * c.column_band);
        };
        auto band_top = [&](int y) { return y / c.band * c.band; };
        auto band_end = [&](int y) { return std::min(c.height, (y + c.band) / c.band * c.band); };

        b.StartTracking();
        // A column span in the middle of the last band: its cells, in the band's rows only.
        const int y = c.height - 1, l = c.width / 2 - 1, r = c.width / 2 + 2;
        uint8_t* row = b.ScanLines(y, 1, l, r) + (l + 1) * bpp;
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0],
                  (TCall{band_top(y), band_end(y) - band_top(y), cell_left(l), cell_right(r - 1)}));
        EXPECT_EQ(row[0], value(y, l + 1));
        row[0] = 0;  // a drawing
        for (int x = 0; x < c.width; ++x) {
            const bool filled = x >= cell_left(l) && x < cell_right(r - 1);
            EXPECT_EQ(b.HeldScanLine(y)[x * bpp], x == l + 1 ? 0
                                                  : filled   ? value(y, x)
                                                             : 0)
                << "column " << x;
        }
        // A whole-row read fills the rest of the band's rows, left and right of the span, and
        // the row taken before keeps its former contents complete.
        const TBitmap& read_only = b;
        for (int x = 0; x < c.width; ++x)
            ASSERT_EQ(read_only.ScanLine(y)[x * bpp], x == l + 1 ? 0 : value(y, x)) << x;
        const size_t after_span = calls.size();
        EXPECT_EQ(after_span, 1u + (cell_left(l) > 0) + (cell_right(r - 1) < c.width));
        for (size_t i = 1; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].first, band_top(y));
        ASSERT_NE(b.RowBefore(y), nullptr);
        for (int x = 0; x < c.width; ++x)
            ASSERT_EQ(b.RowBefore(y)[x * bpp], value(y, x)) << "before, column " << x;
        // Rows of several bands, spans at both edges, then everything: never a cell twice.
        b.ScanLines(0, c.height, 0, 1);
        read_only.ScanLines(0, 1, c.width - 1, c.width);
        b.FillRect(-5, -5, c.width + 5, c.height + 5);
        int64_t filled_pixels = 0;
        for (const TCall& call : calls)
            filled_pixels += int64_t(call.count) * (call.right - call.left);
        EXPECT_EQ(filled_pixels, int64_t(c.width) * c.height) << "each pixel filled exactly once";
        for (int yy = 0; yy < c.height; ++yy)
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(b.HeldScanLine(yy)[x * bpp], yy == y && x == l + 1 ? 0 : value(yy, x))
                    << yy << "," << x;
        // Columns outside the bitmap are refused like rows.
        EXPECT_THROW(b.ScanLines(0, 1, -1, 2), EListError);
        EXPECT_THROW(b.ScanLines(0, 1, 2, c.width + 1), EListError);
        EXPECT_THROW(b.ScanLines(0, 1, 3, 3), EListError);
    }
}

}  // namespace
