// Whole numbers in the command line's values.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

// True, with `out` set, when `s` is a whole decimal number from `min` to `max` and nothing else
// (no blanks, no trailing text).
inline bool ParseInt(const std::string& s, long min, long max, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = int(v);
    return true;
}
