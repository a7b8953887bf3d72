/*
 * Turns a --box value into a box record and blends that box over a bitmap's pixels. ParseBox
 * splits the text at commas and checks each field. DrawBox clips the box to the bitmap and passes
 * the rows to BlendRows, chosen by pixel size, which mixes the box colour into each pixel by its
 * alpha. Bitmaps of other pixel formats are left as they are.
 */
#include "BoxDraw.h"

#include "ParseInt.h"

namespace {

// Returns -1 for anything that is not a hex digit, which ParseBox takes as a bad colour.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One row segment; `Stride` bytes per pixel, the first three B, G, R.
template <int Stride>
void BlendRows(TBitmap& bmp, int x0, int x1, int y0, int y1, const TBox& box) {
    // The blend is 8-bit fixed point: each channel becomes (inv * old + a * colour) >> 8. With
    // alpha 128, an old value of 200 and a colour of 0 give (128 * 200) >> 8 = 100.
    const unsigned a = unsigned(box.Alpha);
    const unsigned inv = 256u - a;
    const unsigned sb = a * box.B, sg = a * box.G, sr = a * box.R;
    const int count = x1 - x0;
    if (count <= 0) return;
    // The box's rows and columns at once: a frame mirrored on demand converts just those, in
    // one window rather than one per row.
    uint8_t* first = bmp.ScanLines(y0, y1 - y0, x0, x1);
    const ptrdiff_t row_bytes = bmp.RowBytes();
    for (int y = y0; y < y1; ++y) {
        uint8_t* p = first + (y - y0) * row_bytes + x0 * Stride;
        for (int i = 0; i < count; ++i, p += Stride) {
            p[0] = uint8_t((inv * p[0] + sb) >> 8);
            p[1] = uint8_t((inv * p[1] + sg) >> 8);
            p[2] = uint8_t((inv * p[2] + sr) >> 8);
        }
    }
}

}  // namespace

std::optional<TBox> ParseBox(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // When no comma is left, comma - start is npos minus start, which still reaches the end,
        // so the last part is whatever follows the final comma. A trailing comma gives an empty
        // last part, and ParseInt later refuses it.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Five fields are X, Y, W, H and the colour; a sixth field is the alpha.
    if (parts.size() != 5 && parts.size() != 6) return std::nullopt;
    TBox b;
    constexpr long big = 1L << 30;
    if (!ParseInt(parts[0], -big, big, b.X) || !ParseInt(parts[1], -big, big, b.Y) ||
        !ParseInt(parts[2], 1, big, b.W) || !ParseInt(parts[3], 1, big, b.H))
        return std::nullopt;
    const std::string& c = parts[4];
    // The colour must be exactly six hex digits, RRGGBB: "FF8000" gives R 255, G 128, B 0.
    if (c.size() != 6) return std::nullopt;
    int v[6];
    for (int i = 0; i < 6; ++i)
        if ((v[i] = HexDigit(c[size_t(i)])) < 0) return std::nullopt;
    b.R = uint8_t(v[0] * 16 + v[1]);
    b.G = uint8_t(v[2] * 16 + v[3]);
    b.B = uint8_t(v[4] * 16 + v[5]);
    if (parts.size() == 6 && !ParseInt(parts[5], 0, 255, b.Alpha)) return std::nullopt;
    return b;
}

void DrawBox(TBitmap& bmp, const TBox& box) {
    // 64-bit arithmetic: X + W may exceed int.
    const int x0 = int(std::max<int64_t>(box.X, 0));
    const int y0 = int(std::max<int64_t>(box.Y, 0));
    // The box is clipped to the bitmap. X -10 with W 30 on a bitmap 100 wide gives x0 0 and x1 20.
    const int x1 = int(std::min<int64_t>(int64_t(box.X) + box.W, bmp.Width()));
    const int y1 = int(std::min<int64_t>(int64_t(box.Y) + box.H, bmp.Height()));
    // A box that lies wholly off the bitmap, or has alpha 0, draws nothing.
    if (x0 >= x1 || y0 >= y1 || box.Alpha <= 0) return;
    switch (bmp.PixelFormat()) {
    case pf24bit:
        BlendRows<3>(bmp, x0, x1, y0, y1, box);
        break;
    case pf32bit:
        BlendRows<4>(bmp, x0, x1, y0, y1, box);
        break;
    default:
        break;
    }
}
