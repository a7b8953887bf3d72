// The program's own video filters ("nativeeq", "nativehue", "rotate").
//
// The 5.1 filter library offers no way to add a filter from outside, so program-defined
// filters live in this process-wide registry and the program splices them into its filter
// chains itself: a chain description is split where a registered name appears, the library
// runs the parts between them as ordinary graphs, and each program filter instance turns the
// frames leaving one part into the frames entering the next. A registered name therefore takes
// precedence over a library filter of the same name in the program's chains.
//
// Threads: registration and look-up may happen on any thread; definitions are never removed,
// so a pointer from FindProgramFilter stays valid for the life of the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

struct AVFrame;

// Properties of the frames on one side of a program filter.
struct TFilterLinkProps {
    int width = 0;
    int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    AVRational sample_aspect_ratio{0, 1};
    AVRational time_base{1, 1};
    AVRational frame_rate{0, 1};  // 0/1 when unknown
};

// One instance of a program filter inside one chain; used by one thread at a time.
class TProgramFilter {
public:
    virtual ~TProgramFilter() = default;
    // Called once before the first frame with the input properties; fills `out` with the
    // output properties. Returns 0, or a negative media-library error code.
    virtual int ConfigureOutput(const TFilterLinkProps& in, TFilterLinkProps& out) = 0;
    // Filters one frame of the configured input size and format. `frame` holds the input on
    // entry and the output on return: a filter that works in place makes it writable first
    // (av_frame_make_writable copies only a picture that someone else still holds); one that
    // makes a new picture puts its reference in place of the input's. Returns 0 or a negative
    // media-library error code.
    virtual int FilterFrame(AVFrame* frame) = 0;
};

// Builds an instance from the filter's argument text (the part after "=" in a chain); on
// failure returns null and sets `error`.
using TFilterFactory =
    std::function<std::unique_ptr<TProgramFilter>(const std::string& args, std::string& error)>;

struct TFilterDef {
    std::string name;
    std::string description;
    // Accepted input pixel formats; a chain converts to the one nearest to what comes when
    // what comes is not among them.
    std::vector<AVPixelFormat> pix_fmts;
    // Empty for a filter that is declared but not available (a chain naming it fails).
    TFilterFactory create;
};

// Adds `def` unless a definition with the same name is registered. True when added.
bool RegisterProgramFilter(const TFilterDef& def);
// Registers a program-defined filter unless one of that name is registered already.
void register_filter_once(const TFilterDef& def);
// The definition of `name`, or null.
const TFilterDef* FindProgramFilter(std::string_view name);
// Registered names, in registration order.
std::vector<std::string> ProgramFilterNames();

// The "rotate" definition (see ProgramFilters.h), registered each time the loader has loaded
// avfilter (this library adds that work to the loader's after-load list when the program
// starts).
TFilterDef RotateFilterDef();
