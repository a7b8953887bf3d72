// Output formats, their frame sizes and encoder option strings. Used by the window, the
// command-line tools and the tests.
#pragma once

#include "src/presets/FrameFit.h"
#include "src/probe/FFDecode.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// True when the media library has an encoder of that name.
using THasEncoder = std::function<bool(const std::string& name)>;

// The 16 formats of the format list, in list order.
const std::vector<std::string>& OutputFormatNames();

// Entries of the frame size list for a format (the 3GP sizes or the general list).
std::vector<std::string> FrameSizeEntries(const std::string& format);
// Index to select in that list for the stored "framesizeindex"; -1 selects nothing.
int FrameSizeSelection(const std::string& format, int stored_index);

// Builds an option string: each option is appended after one blank, so the string starts
// with a blank and an option that starts with a blank itself is preceded by two.
class TOptionString {
public:
    void AppendOption(const std::string& option) { FOptions += " " + option; }
    const std::string& Text() const { return FOptions; }

private:
    std::string FOptions;
};

struct TOutputPreset {
    std::string Options;  // encoder option string of the output
    std::string Suffix;   // what follows the output file's base name, e.g. "_psp.mp4"
    // Not empty when the input cannot be converted to the format: what the user is told, and
    // nothing may start.
    std::string Refusal;
    // The output picture's size, when the source's size is known (the probed builder only).
    int Width = 0, Height = 0;
};

// What the probe found in the input: its first video and first audio stream.
struct TSourceInfo {
    bool HasVideo = false;
    int Width = 0, Height = 0;
    int FrameRateNum = 0, FrameRateDen = 0;  // 0 when unknown
    int PixelFormat = -1;                    // AVPixelFormat; -1 when unknown
    bool HasAudio = false;
    int Channels = 0;
    int SampleRate = 0;
    int64_t AudioBitRate = -1, VideoBitRate = -1;  // bits/s; 0 or below when unknown
};

// The source from the probe's records of the default streams (a record left empty by a file
// without that kind of stream counts as no stream).
TSourceInfo SourceInfoOf(const TVideoStreamInfo& video, const TAudioStreamInfo& audio);

// Option string and suffix for a format and the frame size entry chosen (index and text of the
// frame size list; index 0 or below gives no size). Bit rates of the source are appended when
// above 0. `has_encoder` answers which encoders the media library has.
TOutputPreset BuildOutputOptions(const std::string& format, int frame_size_index,
                                 const std::string& frame_size_text, const std::string& aac_name,
                                 int64_t audio_bit_rate, int64_t video_bit_rate,
                                 const THasEncoder& has_encoder);
// The same, asking the media library.
TOutputPreset BuildOutputOptions(const std::string& format, int frame_size_index,
                                 const std::string& frame_size_text, const std::string& aac_name,
                                 int64_t audio_bit_rate, int64_t video_bit_rate);

// The same for a probed input: the string is adapted to what the format's encoders take (size,
// frame rate, pixel format, channels, sample rate, bit rates), or the preset's `Refusal` says
// why the input cannot be converted. An input that fits gets exactly the string above, except
// that a frame size of another shape than the picture gets a chain that puts the picture into
// it as `fit` says (scale and pad for fit, scale and crop for fill, square pixels written;
// stretch keeps the plain size). Asks the media library (avcodec and avformat must be loaded).
TOutputPreset BuildOutputOptions(const std::string& format, int frame_size_index,
                                 const std::string& frame_size_text, const std::string& aac_name,
                                 const TSourceInfo& source, TFrameFit fit = TFrameFit::Fit);

// The format of the list whose name is `name` in any letter case; empty when there is none.
std::string FindOutputFormat(const std::string& name);
// Index in FrameSizeEntries(format) of the entry `text` (the whole entry or its size part, e.g.
// "352x288"); -1 when there is none.
int FindFrameSizeEntry(const std::string& format, const std::string& text);

// Full path of a file that does not exist yet in `output_dir`: the base name of `input_file`
// (without folder and extension) + "_(new)" or "_(new_N)" (the first N free) + `suffix`. Only
// files count; a folder of that name does not block it.
std::string MakeOutputFileName(const std::string& output_dir, const std::string& input_file,
                               const std::string& suffix);
// The same, skipping also the names `taken` answers true for.
std::string MakeOutputFileName(const std::string& output_dir, const std::string& input_file,
                               const std::string& suffix,
                               const std::function<bool(const std::string& name)>& taken);

// "libfaac" when there is an encoder of that name, else "aac".
std::string AacEncoderName(const THasEncoder& has_encoder);
// The same, asking the media library.
std::string AacEncoderName();

// Asks the media library whether it has an encoder of that name; false while avcodec is not
// loaded.
bool LibraryHasEncoder(const std::string& name);
