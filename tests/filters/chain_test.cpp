// The splice of program filters into library chains, on pictures made in memory: which texts
// are spliced, how set-up fails, where formats are converted, how frames and the end pass.
#include "filters/filters_fixture.h"

#include "src/filters/FilterValues.h"

#include <algorithm>

namespace {

using namespace filters_test;

// Loads the libraries together with the program's filters once for the whole suite, since every
// test here builds chains that name those filters.
class SplicedChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(LoadWithFilters()); }
};

// Per the rows, a program filter counts only where a filter name stands: at the start, after ","
// or ";", with spaces trimmed and an optional "@" instance. Label-only chains such as
// "[in]hflip[out]" name none.
TEST_F(SplicedChain, NamesProgramFilterOnlyWhereTheParserWouldSeeAFilterName) {
    const struct {
        const char* chain;
        bool names;
    } rows[] = {
        {"", false},
        {"hflip", false},
        {"scale=320:240,hflip", false},
        {"nativeeq=20", true},
        {"scale=320:240, nativehue=50 ,hflip", true},
        {"rotate", true},
        {"nativeeq@left=20", true},
        {"[in]hflip[out]", false},
        // Inside arguments, quoted or escaped, the names are text.
        {"drawtext=text='a,nativeeq'", false},
        {"drawtext=text=a\\,nativeeq", false},
        {"hflip;nativeeq", true},
    };
    // NamesProgramFilter is static, so no chain is built; the chain text is printed on failure.
    for (const auto& r : rows)
        EXPECT_EQ(TSplicedChain::NamesProgramFilter(r.chain), r.names) << r.chain;
}

// Each row pairs a chain with the exact text Build must leave in error. Parameter errors quote the
// offending field: "nativeeq=1:2:0:0:5" has a field too many, so the last field gets "0:5" and
// fails as an integer.
TEST_F(SplicedChain, SetUpFailuresSayWhy) {
    const struct {
        const char* chain;
        const char* error;
    } rows[] = {
        {"nativeeq=abc", "failed to parsing parameters: 'abc' is not a valid integer value"},
        {"hflip,nativehue=10:2x",
         "failed to parsing parameters: '2x' is not a valid integer value"},
        {"nativeeq=1:2:0:0:5", "failed to parsing parameters: '0:5' is not a valid integer value"},
        // A number where a value handle belongs names no memory: only live handles count.
        {"nativeeq=0:0:2147483000", "failed to parsing parameters: '2147483000' is not a live "
                                    "value handle"},
        {"nativehue=0:0:0:-7", "failed to parsing parameters: '-7' is not a live value handle"},
        {"rotate=4.5", "failed to parsing parameters: '4.5' is not a valid integer value"},
        {"rotate=ninety", "failed to parsing parameters: 'ninety' is not a valid integer value"},
        {"[a]nativeeq=20", "The filter \"nativeeq\" cannot take link labels"},
        {"nativeeq=20[x];[x]hflip", "The filter \"nativeeq\" cannot take link labels"},
        {"hflip;nativeeq", "The filter \"nativeeq\" must be joined to its neighbours by \",\""},
    };
    for (const auto& r : rows) {
        // Made per row so its counts cover only this row's Build.
        TLibraryLog log;
        TChainRun run;
        std::string error;
        EXPECT_LT(run.Build(64, 48, AV_PIX_FMT_YUV420P, r.chain, {AV_PIX_FMT_YUV420P}, error), 0)
            << r.chain;
        EXPECT_EQ(error, r.error) << r.chain;
        // Only parameter errors are also expected in the library log, exactly once at error level;
        // label and joining errors are checked in the returned text alone.
        if (std::string(r.error).starts_with("failed")) {
            EXPECT_EQ(log.Count(r.error, llError), 1) << r.chain << "\n" << log.All();
        }
    }
    // A library part that the library refuses fails with the library's code alone.
    TChainRun run;
    std::string error;
    EXPECT_EQ(run.Build(64, 48, AV_PIX_FMT_YUV420P, "nosuchfilter,nativeeq=20",
                        {AV_PIX_FMT_YUV420P}, error),
              AVERROR(EINVAL));
    // Empty here, unlike every row above, so a caller can tell a library refusal from the
    // program's own set-up errors.
    EXPECT_EQ(error, "");
}

// Filters of the caller's graph that the library added to convert formats.
int Conversions(AVFilterGraph* g) {
    // Counts filters of type "scale" whose instance name starts with "auto_scale", so a "scale"
    // written into the chain is not counted; each match adds the bool as 1.
    int n = 0;
    for (unsigned i = 0; i < g->nb_filters; ++i)
        n += std::string(g->filters[i]->filter->name) == "scale" &&
             std::string(g->filters[i]->name).starts_with("auto_scale");
    return n;
}

// In these rows nativeeq and nativehue take YUV420P, YUV422P and YUVJ420P unchanged, while RGB24
// becomes YUV444P and 10-bit YUV420P becomes 8-bit YUV420P. Each case costs one added scale.
TEST_F(SplicedChain, ConvertsOnlyWhereTheFilterCannotTakeWhatComes) {
    const struct {
        AVPixelFormat in;
        const char* chain;
        int conversions;
        AVPixelFormat at_filter;
    } rows[] = {
        {AV_PIX_FMT_YUV420P, "nativeeq=20", 0, AV_PIX_FMT_YUV420P},
        {AV_PIX_FMT_YUV422P, "hflip,nativeeq=20", 0, AV_PIX_FMT_YUV422P},
        {AV_PIX_FMT_YUVJ420P, "nativehue=20", 0, AV_PIX_FMT_YUVJ420P},
        {AV_PIX_FMT_RGB24, "nativeeq=20", 1, AV_PIX_FMT_YUV444P},
        {AV_PIX_FMT_YUV420P10LE, "nativeeq=20", 1, AV_PIX_FMT_YUV420P},
        // To the library's "format" filter, then to what "rotate" takes.
        {AV_PIX_FMT_YUV420P, "format=rgb24,rotate=90", 2, AV_PIX_FMT_YUV444P},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.chain);
        TChainRun run;
        std::string error;
        ASSERT_EQ(run.Build(64, 48, r.in, r.chain, {AV_PIX_FMT_YUV420P}, error), 0) << error;
        EXPECT_EQ(Conversions(run.Graph()), r.conversions) << ff::av_get_pix_fmt_name(r.in);
        // The input link of the graph's filter named "out" gives the format that reaches the
        // program filter.
        const AVFilterContext* head_sink = ff::avfilter_graph_get_filter(run.Graph(), "out");
        ASSERT_NE(head_sink, nullptr);
        EXPECT_EQ(head_sink->inputs[0]->format, r.at_filter);
        // Each sample is x + y, wrapped to a byte; the plane index is ignored.
        auto in = MakePicture(64, 48, r.in, [](int, int x, int y) { return uint8_t(x + y); });
        std::vector<TFramePtr> got;
        ASSERT_EQ(run.Push(in.get(), got, error), 0) << error;
        // Pushing nullptr ends the stream and flushes; exactly one frame must come out, in
        // YUV420P, the only format the sink allows, whatever went in.
        ASSERT_EQ(run.Push(nullptr, got, error), 0) << error;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->format, AV_PIX_FMT_YUV420P);
    }
}

TEST_F(SplicedChain, FramesAndTheEndPassInOrderWithTheirTimes) {
    TChainRun run;
    std::string error;
    ASSERT_EQ(run.Build(32, 16, AV_PIX_FMT_YUV420P, "nativeeq=10,nativehue=30,hflip,rotate=180",
                        {AV_PIX_FMT_YUV420P}, error),
              0)
        << error;
    // Lists only the program filters, in chain order; the library's hflip between them is left
    // out.
    EXPECT_EQ(run.Chain().ProgramFilterNames(),
              (std::vector<std::string>{"nativeeq", "nativehue", "rotate"}));
    std::vector<TFramePtr> got;
    for (int i = 0; i < 5; ++i) {
        auto in = MakePicture(32, 16, AV_PIX_FMT_YUV420P, [](int, int, int) { return 100; });
        in->pts = 10 * i;
        ASSERT_EQ(run.Push(in.get(), got, error), 0) << error;
    }
    ASSERT_EQ(run.Push(nullptr, got, error), 0) << error;
    ASSERT_EQ(got.size(), 5u);
    // Five pictures stamped 0, 10, 20, 30, 40 must come out in that order with the same stamps.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got[size_t(i)]->pts, 10 * i);
    // The sink's time base must have denominator 25.
    EXPECT_EQ(ff::av_buffersink_get_time_base(run.Chain().Sink()).den, 25);
    // After the end the sink stays at its end.
    TFramePtr f(ff::av_frame_alloc());
    // Asking the sink again after the flush keeps returning AVERROR_EOF, not a new frame or
    // another error.
    EXPECT_EQ(ff::av_buffersink_get_frame(run.Chain().Sink(), f.get()), AVERROR_EOF);
}

// nativeeq with both values zero and nativehue with no values change nothing.
TEST_F(SplicedChain, ZeroValuesLeaveThePictureUntouchedAndUncopied) {
    TChainRun run;
    std::string error;
    ASSERT_EQ(run.Build(32, 16, AV_PIX_FMT_YUV420P, "nativeeq=0:0,nativehue", {AV_PIX_FMT_YUV420P},
                        error),
              0);
    auto in = MakePicture(32, 16, AV_PIX_FMT_YUV420P,
                          [](int p, int x, int y) { return uint8_t(p * 50 + x * 3 + y); });
    std::vector<TFramePtr> got;
    // No end is pushed, so the frame passes straight through without being held back.
    ASSERT_EQ(run.Push(in.get(), got, error), 0) << error;
    ASSERT_EQ(got.size(), 1u);
    // The very picture that went in: passed by reference, not copied.
    EXPECT_EQ(got[0]->data[0], in->data[0]);
    EXPECT_EQ(got[0]->data[1], in->data[1]);
}

TEST_F(SplicedChain, APictureOfAnotherSizeNeverReachesAFilter) {
    TChainRun run;
    std::string error;
    // No library part in front: the source's pictures go to the filter as they come.
    ASSERT_EQ(run.Build(32, 16, AV_PIX_FMT_YUV420P, "rotate=30", {AV_PIX_FMT_YUV420P}, error), 0);
    auto small = MakePicture(8, 8, AV_PIX_FMT_YUV420P, [](int, int, int) { return 1; });
    std::vector<TFramePtr> got;
    // The 8x8 picture is refused with AVERROR(EINVAL). The error names the filter and both sizes
    // and formats, and no frame comes out.
    EXPECT_EQ(run.Push(small.get(), got, error), AVERROR(EINVAL));
    EXPECT_EQ(error, "The filter \"rotate\" was set up for 32x16 yuv420p pictures and got "
                     "8x8 yuv420p");
    EXPECT_TRUE(got.empty());
}

TEST_F(SplicedChain, HostSlotChangesTheNextPictureAndTakesTheClampedValueBack) {
    TFilterValue brightness(20);
    TFilterValue contrast(0);
    TChainRun run;
    std::string error;
    // The third and fourth nativeeq fields take TFilterValue handles, so the filter reads
    // brightness and contrast from those slots rather than from fixed numbers.
    const std::string chain = "nativeeq=0:0:" + std::to_string(brightness.Handle()) + ":" +
                              std::to_string(contrast.Handle());
    ASSERT_EQ(run.Build(16, 16, AV_PIX_FMT_YUV420P, chain, {AV_PIX_FMT_YUV420P}, error), 0)
        << error;
    std::vector<TFramePtr> got;
    auto picture = [] {
        return MakePicture(16, 16, AV_PIX_FMT_YUV420P, [](int, int, int) { return 16; });
    };
    auto first = picture();
    ASSERT_EQ(run.Push(first.get(), got, error), 0);
    // Set between pushes; the filter reads the slot when the next picture arrives.
    brightness.Set(250);  // clamped to 100 at the next picture, and in the slot
    auto second = picture();
    // Made after the first push, so the first picture's "brightness:20" debug line is not counted
    // below.
    TLibraryLog log;
    ASSERT_EQ(run.Push(second.get(), got, error), 0);
    brightness.Set(0);
    auto third = picture();
    ASSERT_EQ(run.Push(third.get(), got, error), 0);
    ASSERT_EQ(got.size(), 3u);
    // Luma starts at 16 everywhere; brightness 20 raises it to 66, and the clamped 100 saturates
    // it at 255.
    EXPECT_EQ(At(got[0].get(), 0, 3, 3), 66);   // 20
    EXPECT_EQ(At(got[1].get(), 0, 3, 3), 255);  // 100: B = 255
    EXPECT_EQ(At(got[2].get(), 0, 3, 3), 16);   // 0:0 processes nothing
    // The third picture reads 0 and leaves the slot at 0, so the clamped 100 written back earlier
    // does not stay.
    EXPECT_EQ(brightness.Get(), 0);
    EXPECT_EQ(log.Count("Invalid brightness value 250, force to 100", llError), 1) << log.All();
    EXPECT_EQ(log.Count("brightness:100, contrast:0", llDebug), 1) << log.All();
    EXPECT_EQ(log.Count("brightness:0, contrast:0", llDebug), 1) << log.All();
}

TEST_F(SplicedChain, ADroppedSlotKeepsRunningFiltersSafeAndIsRefusedAfterwards) {
    auto value = std::make_unique<TFilterValue>(50);
    const std::string chain = "nativehue=0:0:" + std::to_string(value->Handle());
    TChainRun run;
    std::string error;
    ASSERT_EQ(run.Build(16, 16, AV_PIX_FMT_YUV444P, chain, {AV_PIX_FMT_YUV444P}, error), 0);
    // The slot is destroyed after Build but before any picture; the running filter still works
    // with the value it holds, 50.
    value.reset();
    auto in = MakePicture(16, 16, AV_PIX_FMT_YUV444P, [](int p, int, int) {
        return p == 1 ? 200 : p == 2 ? 128 : 50;
    });
    std::vector<TFramePtr> got;
    ASSERT_EQ(run.Push(in.get(), got, error), 0);
    ASSERT_EQ(got.size(), 1u);
    // Hue 50 turns (u, v) = (72, 0) into (0, 72).
    EXPECT_EQ(At(got[0].get(), 1, 0, 0), 128);
    EXPECT_EQ(At(got[0].get(), 2, 0, 0), 200);

    TChainRun again;
    // The same handle is refused when building anew, because its slot is no longer live.
    EXPECT_LT(again.Build(16, 16, AV_PIX_FMT_YUV444P, chain, {AV_PIX_FMT_YUV444P}, error), 0);
    EXPECT_TRUE(error.ends_with("is not a live value handle")) << error;
}

}  // namespace
