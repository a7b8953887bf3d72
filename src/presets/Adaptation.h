// The values of an output option string and their adaptation to a probed input. Internal to the
// presets component.
#pragma once

#include "src/presets/Presets.h"

#include <cstdint>
#include <string>

// The values of one option string before it is assembled. Empty texts set nothing.
struct TPresetValues {
    std::string leading, channels, sample_rate, frame_rate, audio_codec, video_codec, size;
    std::string pixel_format, max_rate, buffer_size;  // set only by the adaptation
    std::string video_filter;  // "-vf" chain putting the picture into the frame (fit, fill)
    int64_t audio_bit_rate = 0, video_bit_rate = 0;  // appended when above 0
};

// Changes `values` so that the format's encoders take the input described by `source`, or
// returns the text that refuses the input (empty when it is taken). `suffix` is the output
// file's suffix, which names the container together with the "-f" of the leading options.
// Needs avcodec and avformat loaded.
std::string AdaptToSource(const std::string& format, const std::string& suffix,
                          const TSourceInfo& source, TPresetValues& values);

// A picture size and what an encoder allows for it.
struct TPictureSize {
    int Width = 0, Height = 0;
};
struct TSizeRules {
    int AlignWidth = 1, AlignHeight = 1;  // the sides must be multiples of these
    int MinWidth = 1, MinHeight = 1;
    int MaxWidth = 0, MaxHeight = 0;  // 0: no limit
    int MaxMacroblocks = 0;           // 16 x 16 blocks per picture; 0: no limit
    bool No4096Multiples = false;     // neither side may be a multiple of 4096
};

bool SizeAllowed(TPictureSize size, const TSizeRules& rules);
// `want` when allowed; else the allowed size nearest to it (scaled down first when it is too
// large), the aspect kept as near as the rules let it.
TPictureSize FitSize(TPictureSize want, const TSizeRules& rules);
