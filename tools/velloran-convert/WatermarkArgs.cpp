/*
 * Parses --text and --image values into watermark records. Fields splits the spec at its commas,
 * keeping double-quoted fields whole, and cuts a trailing "@..." period off the last field.
 * ParseTextMark and ParseImageMark then check the fields in order. TakePeriod turns the period
 * into a start and an end time. Each failure sets `error` to a message and returns no record.
 */
#include "WatermarkArgs.h"

#include "ParseInt.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// strtoul would accept a sign, leading blanks or a "0x" prefix, so those characters are refused
// separately. The result is made opaque with alpha FF: "FF8000" becomes 0xFFFF8000.
bool ParseColour(const std::string& s, QRgb& out) {
    if (s.size() != 6) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, 16);
    if (*end != '\0' || s.find_first_of("+- xX") != std::string::npos) return false;
    out = 0xFF000000u | QRgb(v);
    return true;
}

// A time in seconds, tenths allowed: digits, optionally a point and more digits.
bool ParseSeconds(const std::string& s, double& out, bool& whole) {
    // The value must be digits with at most one point, and the point can be neither first nor
    // last. So "5" and "10.5" pass, while ".5", "5." and "1.2.3" fail. `whole` tells TakePeriod
    // whether a point was given.
    if (s.empty() || s.size() > 12) return false;
    size_t digits = 0, points = 0;
    for (const char c : s) {
        if (c == '.')
            ++points;
        else if (c >= '0' && c <= '9')
            ++digits;
        else
            return false;
    }
    if (digits == 0 || points > 1 || s.front() == '.' || s.back() == '.') return false;
    // strtod cannot meet a bad character here, because every character was checked above.
    out = std::strtod(s.c_str(), nullptr);
    whole = points == 0;
    return true;
}

// The argument split at its commas; a field in double quotes may hold commas and '@' (a backslash
// escapes a quote or a backslash). The last field's "@..." is the period, cut off into `period`.
bool Fields(const std::string& spec, std::vector<std::string>& fields, std::string& period,
            bool& has_period, std::string& error) {
    fields.clear();
    period.clear();
    size_t pos = 0;
    for (;;) {
        std::string field;
        bool quoted = false;
        if (pos < spec.size() && spec[pos] == '"') {
            quoted = true;
            ++pos;
            bool closed = false;
            while (pos < spec.size()) {
                const char ch = spec[pos++];
                if (ch == '\\' && pos < spec.size()) {
                    field += spec[pos++];
                } else if (ch == '"') {
                    closed = true;
                    break;
                } else {
                    field += ch;
                }
            }
            if (!closed) {
                error = "a closing quote is missing";
                return false;
            }
            // After the closing quote only a comma, an '@' or the end may follow, so "\"a\"b" is
            // refused.
            if (pos < spec.size() && spec[pos] != ',' && spec[pos] != '@') {
                error = "expected a comma after the quoted \"" + field + "\"";
                return false;
            }
        } else {
            // An unquoted field runs to the next comma, and pos stops on that comma.
            const size_t comma = spec.find(',', pos);
            field = spec.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            pos = comma == std::string::npos ? spec.size() : comma;
        }
        // A comma means more fields follow.
        if (pos < spec.size() && spec[pos] == ',') {
            fields.push_back(field);
            ++pos;
            continue;
        }
        // The last field: a period may follow it.
        if (quoted) {
            // For a quoted last field, the rest of the spec is the period, and the check above
            // makes it start with '@'. An '@' inside the quotes stays in the field.
            if (pos < spec.size()) period = spec.substr(pos);
        } else if (const size_t at = field.find('@'); at != std::string::npos) {
            period = field.substr(at);
            field.erase(at);
        }
        fields.push_back(field);
        break;
    }
    has_period = !period.empty();
    // The leading '@' is dropped, so "@5-10" becomes "5-10".
    if (has_period) period.erase(0, 1);
    return true;
}

bool TakePeriod(const std::string& period, bool given, TWatermark& w, std::string& error) {
    // With no period, the mark has start 0 and end -1, which the header describes as the whole
    // video.
    w.StartUs = 0;
    w.EndUs = -1;
    if (!given) return true;
    // The period splits at its first dash, so "5-10" gives START "5" and END "10".
    const size_t dash = period.find('-');
    double start = 0, end = 0;
    bool start_whole = false, end_whole = false;
    if (dash == std::string::npos || !ParseSeconds(period.substr(0, dash), start, start_whole) ||
        !ParseSeconds(period.substr(dash + 1), end, end_whole)) {
        error = "bad period \"" + period +
                "\": expected START-END in seconds (a name holding '@' goes in double quotes)";
        return false;
    }
    w.StartUs = TenthsToUs(start);
    // A whole END includes that second, as whole seconds always did.
    w.EndUs = end_whole ? TenthsToUs(end + 1) : TenthsToUs(end);
    // An end equal to the start is refused as well. "5-5" passes, because its whole END moves past
    // 5, but "5-5.0" fails.
    if (w.EndUs <= w.StartUs) {
        error = "the period's end lies before its start";
        return false;
    }
    return true;
}

bool ParsePlace(const std::string& x, const std::string& y, TWatermark& w) {
    // X and Y may lie within ±2^30, the same bound ParseBox uses.
    constexpr long big = 1L << 30;
    int left = 0, top = 0;
    if (!ParseInt(x, -big, big, left) || !ParseInt(y, -big, big, top)) return false;
    w.X = left;
    w.Y = top;
    return true;
}

}  // namespace

std::optional<TWatermark> ParseTextMark(const std::string& spec, std::string& error) {
    TWatermark w;
    w.Kind = wkText;
    w.SizeInPoints = true;
    std::vector<std::string> f;
    std::string period;
    bool has_period = false;
    if (!Fields(spec, f, period, has_period, error)) return std::nullopt;
    // Field 0 is X and field 1 is Y, so a spec with fewer than two fields is refused here.
    if (f.size() < 2 || !ParsePlace(f[0], f[1], w)) {
        error = "expected X,Y first";
        return std::nullopt;
    }
    if (f.size() < 3 || f[2].empty()) {
        error = "the text is empty";
        return std::nullopt;
    }
    w.Text = f[2];
    // The fields are X, Y, TEXT, FONT, SIZE and RRGGBB, then optionally ALPHA and BACKRGB, so six
    // to eight fields are allowed.
    if (f.size() < 6 || f.size() > 8) {
        error = "expected FONT,SIZE,RRGGBB[,ALPHA[,BACKRGB]] after the text";
        return std::nullopt;
    }
    // FONT[:style...]
    std::string font = f[3];
    // Styles are peeled off from the end, so their order does not matter and a repeated style sets
    // the same flag again. "Arial:italic:bold" leaves the font "Arial". Any other word after a
    // colon is refused.
    for (size_t colon; (colon = font.rfind(':')) != std::string::npos;) {
        const std::string bit = font.substr(colon + 1);
        if (bit == "bold")
            w.Style |= fsBold;
        else if (bit == "italic")
            w.Style |= fsItalic;
        else if (bit == "underline")
            w.Style |= fsUnderline;
        else if (bit == "strikeout")
            w.Style |= fsStrikeOut;
        else {
            error = "unknown font style \"" + bit + "\"";
            return std::nullopt;
        }
        font.erase(colon);
    }
    if (font.empty()) {
        error = "the font name is empty";
        return std::nullopt;
    }
    w.Font = font;
    int size = 0;
    if (!ParseInt(f[4], 1, 1000, size)) {
        error = "bad font size \"" + f[4] + "\" (points, 1..1000)";
        return std::nullopt;
    }
    w.Size = size;
    if (!ParseColour(f[5], w.Color)) {
        error = "bad colour \"" + f[5] + "\"";
        return std::nullopt;
    }
    // ALPHA is read only when seven or eight fields are given.
    if (f.size() >= 7 && !ParseInt(f[6], 0, 255, w.Opacity)) {
        error = "bad alpha \"" + f[6] + "\" (0..255)";
        return std::nullopt;
    }
    // BACKRGB is read only when all eight fields are given.
    if (f.size() == 8) {
        QRgb back = 0;
        if (!ParseColour(f[7], back)) {
            error = "bad background colour \"" + f[7] + "\"";
            return std::nullopt;
        }
        w.Background = back;
    }
    // The period is checked last, so its error appears only after every field has passed.
    if (!TakePeriod(period, has_period, w, error)) return std::nullopt;
    return w;
}

std::optional<TWatermark> ParseImageMark(const std::string& spec, std::string& error) {
    TWatermark w;
    w.Kind = wkImage;
    std::vector<std::string> f;
    std::string period;
    bool has_period = false;
    if (!Fields(spec, f, period, has_period, error)) return std::nullopt;
    // An image spec takes X, Y and FILE, plus an optional ALPHA: three or four fields.
    if (f.size() < 3 || f.size() > 4 || !ParsePlace(f[0], f[1], w)) {
        error = "expected X,Y,FILE[,ALPHA] (a file name holding ',' goes in double quotes)";
        return std::nullopt;
    }
    if (f[2].empty()) {
        error = "the file name is empty";
        return std::nullopt;
    }
    w.File = f[2];
    // The fourth field, when present, is the alpha, from 0 to 255.
    if (f.size() == 4 && !ParseInt(f[3], 0, 255, w.Opacity)) {
        error = "bad alpha \"" + f[3] + "\" (0..255)";
        return std::nullopt;
    }
    if (!TakePeriod(period, has_period, w, error)) return std::nullopt;
    return w;
}
