// Shared by the fuzz targets: the media libraries loaded once, and the library-wide settings
// an input may change (log level, allocation limit) put back after each input, so that every
// input starts from the same state.
#pragma once

#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"

#include <climits>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

namespace fuzz {

inline void ResetLibraryGlobals() {
    ff::av_log_set_level(AV_LOG_QUIET);
    FFLogger().SetLogLevel(llQuiet);
    ff::av_max_alloc(INT_MAX);
}

inline int LoadLibraries() {
    if (!FFLoader().Load(LibSetAll)) {
        std::fprintf(stderr, "fuzz: %s\n", FFLoader().LastErrorMessage().c_str());
        return 1;
    }
    ResetLibraryGlobals();
    return 0;
}

}  // namespace fuzz
