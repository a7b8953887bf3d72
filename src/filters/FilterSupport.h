// Pieces shared by the program's filters: the formats they take, their log context, argument
// parsing. Not for hosts (see ProgramFilters.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

namespace filters_detail {

// Planar YUV with 8-bit samples: what the three filters take.
const std::vector<AVPixelFormat>& PlanarYuv8Formats();

// A log context named after its filter, so library log lines read "[nativeeq @ 0x...] ...".
// Lines go through the library's log (and so through the logger) at the library's levels.
class TFilterLog {
public:
    explicit TFilterLog(const AVClass* cls) : cls_(cls) {}
    TFilterLog(const TFilterLog&) = delete;
    TFilterLog& operator=(const TFilterLog&) = delete;
    void Log(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

private:
    const AVClass* cls_;  // must stay the first member: av_log reads it through the context
};

// A class whose name is `name`; `name` must outlive it (the filters pass literals).
AVClass MakeFilterClass(const char* name);

std::string_view TrimView(std::string_view s);

// The text before the first ":" of `rest`, which keeps what follows that ":" (nothing when
// there is none).
std::string_view TakePart(std::string_view& rest);

// A decimal integer (sign allowed) filling the whole trimmed `text` and fitting 32 bits; on
// failure `error` is the conversion's message ("'x' is not a valid integer value").
bool ParseInt(std::string_view text, int& value, std::string& error);

}  // namespace filters_detail
