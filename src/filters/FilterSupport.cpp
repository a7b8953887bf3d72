/*
 * Shared helpers for the program's filters: a fixed list of planar 8-bit YUV formats, a log class
 * named after each filter, printf-style logging through the loaded library's av_log, and parsers
 * that split argument text on ":" and read trimmed decimal integers.
 */
#include "src/filters/FilterSupport.h"

#include "src/core/FFLoad.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>

namespace filters_detail {

const std::vector<AVPixelFormat>& PlanarYuv8Formats() {
    static const std::vector<AVPixelFormat> formats = {
        AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV411P,
        AV_PIX_FMT_YUV410P, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ420P,
        AV_PIX_FMT_YUV440P, AV_PIX_FMT_YUVJ440P};
    return formats;
}

namespace {

// The context's first member is read as the AVClass pointer, which TFilterLog keeps first.
const char* ClassItemName(void* ctx) {
    return (*static_cast<const AVClass**>(ctx))->class_name;
}

}  // namespace

AVClass MakeFilterClass(const char* name) {
    AVClass cls{};
    cls.class_name = name;
    cls.item_name = ClassItemName;
    cls.version = LIBAVUTIL_VERSION_INT;
    cls.category = AV_CLASS_CATEGORY_FILTER;
    return cls;
}

void TFilterLog::Log(int level, const char* fmt, ...) const {
    // Logs nothing until the loader has bound av_log; text past 1023 bytes is cut off.
    if (!ff::av_log) return;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    ff::av_log(const_cast<TFilterLog*>(this), level, "%s", text);
}

std::string_view TrimView(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view TakePart(std::string_view& rest) {
    const size_t colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    // With no ":" the whole text is the part and rest becomes empty; "a:b" gives "a" and leaves
    // "b".
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    return part;
}

bool ParseInt(std::string_view text, int& value, std::string& error) {
    const std::string_view t = TrimView(text);
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The "+" is stripped because from_chars rejects it; "+-5" would leave "-5", which the last
    // test rejects because t is longer than digits.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        (t.size() > digits.size() && !digits.empty() && digits.front() == '-')) {
        error = "'" + std::string(t) + "' is not a valid integer value";
        return false;
    }
    value = v;
    return true;
}

}  // namespace filters_detail
