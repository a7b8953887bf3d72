#include "WatermarkArgs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

bool ParseInt(const std::string& s, long min, long max, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = int(v);
    return true;
}

bool ParseColour(const std::string& s, QRgb& out) {
    if (s.size() != 6) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, 16);
    if (*end != '\0' || s.find_first_of("+- xX") != std::string::npos) return false;
    out = 0xFF000000u | QRgb(v);
    return true;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// Cuts a trailing "@START-END" off `spec` into the record's period; whole video without one.
bool TakePeriod(std::string& spec, TWmRec& w, std::string& error) {
    w.StartTime = 0;
    w.EndTime = INT_MAX;
    const size_t at = spec.rfind('@');
    if (at == std::string::npos) return true;
    const std::string period = spec.substr(at + 1);
    const size_t dash = period.find('-');
    if (dash == std::string::npos || !ParseInt(period.substr(0, dash), 0, INT_MAX, w.StartTime) ||
        !ParseInt(period.substr(dash + 1), 0, INT_MAX, w.EndTime)) {
        // Not a period: the '@' belongs to the text or the file name.
        w.StartTime = 0;
        w.EndTime = INT_MAX;
        return true;
    }
    if (w.EndTime < w.StartTime) {
        error = "the period's end lies before its start";
        return false;
    }
    spec.erase(at);
    return true;
}

bool ParsePlace(const std::string& x, const std::string& y, int& left, int& top) {
    constexpr long big = 1L << 30;
    return ParseInt(x, -big, big, left) && ParseInt(y, -big, big, top);
}

}  // namespace

std::unique_ptr<TWmRec> ParseTextMark(const std::string& text_spec, std::string& error) {
    auto w = std::make_unique<TWmRec>();
    w->Kind = 0;
    std::string spec = text_spec;
    if (!TakePeriod(spec, *w, error)) return nullptr;

    // X and Y, then the text (quoted or up to the next comma), then the rest.
    const size_t c1 = spec.find(',');
    const size_t c2 = c1 == std::string::npos ? c1 : spec.find(',', c1 + 1);
    if (c2 == std::string::npos || !ParsePlace(spec.substr(0, c1), spec.substr(c1 + 1, c2 - c1 - 1),
                                               w->TextLeft, w->TextTop)) {
        error = "expected X,Y first";
        return nullptr;
    }
    size_t pos = c2 + 1;
    std::string text;
    if (pos < spec.size() && spec[pos] == '"') {
        ++pos;
        bool closed = false;
        while (pos < spec.size()) {
            const char ch = spec[pos++];
            if (ch == '\\' && pos < spec.size()) {
                text += spec[pos++];
            } else if (ch == '"') {
                closed = true;
                break;
            } else {
                text += ch;
            }
        }
        if (!closed) {
            error = "the text's closing quote is missing";
            return nullptr;
        }
        if (pos < spec.size() && spec[pos] != ',') {
            error = "expected a comma after the text";
            return nullptr;
        }
    } else {
        const size_t comma = spec.find(',', pos);
        text = spec.substr(pos, comma - pos);
        pos = comma == std::string::npos ? spec.size() : comma;
    }
    if (text.empty()) {
        error = "the text is empty";
        return nullptr;
    }
    w->Text = text;

    const std::vector<std::string> rest =
        pos < spec.size() ? Split(spec.substr(pos + 1)) : std::vector<std::string>{};
    if (rest.size() < 3 || rest.size() > 5) {
        error = "expected FONT,SIZE,RRGGBB[,ALPHA[,BACKRGB]] after the text";
        return nullptr;
    }
    // FONT[:style...]
    std::string font = rest[0];
    int style = 0;
    for (size_t colon; (colon = font.rfind(':')) != std::string::npos;) {
        const std::string bit = font.substr(colon + 1);
        if (bit == "bold")
            style |= fsBold;
        else if (bit == "italic")
            style |= fsItalic;
        else if (bit == "underline")
            style |= fsUnderline;
        else if (bit == "strikeout")
            style |= fsStrikeOut;
        else {
            error = "unknown font style \"" + bit + "\"";
            return nullptr;
        }
        font.erase(colon);
    }
    if (font.empty()) {
        error = "the font name is empty";
        return nullptr;
    }
    w->Font.Name = font;
    w->Font.Style = style;
    if (!ParseInt(rest[1], 1, 1000, w->Font.Size)) {
        error = "bad font size \"" + rest[1] + "\"";
        return nullptr;
    }
    if (!ParseColour(rest[2], w->Font.Color)) {
        error = "bad colour \"" + rest[2] + "\"";
        return nullptr;
    }
    w->TextAlpha = 255;
    if (rest.size() >= 4 && !ParseInt(rest[3], 0, 255, w->TextAlpha)) {
        error = "bad alpha \"" + rest[3] + "\"";
        return nullptr;
    }
    if (rest.size() == 5) {
        if (!ParseColour(rest[4], w->BackColor)) {
            error = "bad background colour \"" + rest[4] + "\"";
            return nullptr;
        }
        w->HasBackColor = true;
    }
    return w;
}

std::unique_ptr<TWmRec> ParseImageMark(const std::string& image_spec, std::string& error) {
    auto w = std::make_unique<TWmRec>();
    w->Kind = 1;
    std::string spec = image_spec;
    if (!TakePeriod(spec, *w, error)) return nullptr;
    const std::vector<std::string> parts = Split(spec);
    if (parts.size() < 3 || !ParsePlace(parts[0], parts[1], w->ImageLeft, w->ImageTop)) {
        error = "expected X,Y,FILE[,ALPHA]";
        return nullptr;
    }
    // The last field is the alpha when it is a number 0..255; the file name may hold commas.
    size_t end = parts.size();
    w->ImageAlpha = 255;
    if (parts.size() > 3 && ParseInt(parts.back(), 0, 255, w->ImageAlpha)) --end;
    std::string file = parts[2];
    for (size_t i = 3; i < end; ++i)
        file += "," + parts[i];
    if (file.empty()) {
        error = "the file name is empty";
        return nullptr;
    }
    w->ImageFile = file;
    return w;
}
