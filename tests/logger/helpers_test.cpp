#include "src/core/FFLoad.h"
#include "src/core/FFUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

class HelpersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(FFLoader().Load({liAVUtil, liAVCodec, liAVFormat, liSwScale}))
            << FFLoader().LastErrorMessage();
    }
};

// The share of the codec options an encoder of one stream gets: names with a stream specifier
// apply where it matches, a type letter is dropped when the rest is a codec option (also one of
// the codec's own), names nobody knows are left out, and an invalid specifier ends the
// filtering.
TEST_F(HelpersTest, CodecOptionsForOneStream) {
    const AVCodec* x264 = ff::avcodec_find_encoder_by_name("libx264");
    ASSERT_NE(x264, nullptr);
    AVFormatContext* oc = nullptr;
    ASSERT_GE(ff::avformat_alloc_output_context2(&oc, nullptr, "matroska", "out.mkv"), 0);
    AVStream* st = ff::avformat_new_stream(oc, nullptr);
    ASSERT_NE(st, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;

    TDictionary opts;
    for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
             {"b:v", "1M"},              // applies to video: "b"
             {"ab:a", "64k"},            // audio only
             {"vstrict", "unofficial"},  // "strict", a generic option
             {"vpreset", "fast"},        // "preset", one of libx264's own
             {"apreset", "slow"},        // another type's letter
             {"nosuchoption", "1"},
             {"g:zz", "5"},  // an invalid specifier: nothing after it is taken
             {"qmax", "20"}})
        ff::av_dict_set(opts.ptr(), name, value, 0);

    const TDictionary got = filter_codec_opts(opts.get(), x264, oc, st);
    EXPECT_STREQ(got.value("b"), "1M");
    EXPECT_STREQ(got.value("strict"), "unofficial");
    EXPECT_STREQ(got.value("preset"), "fast");
    EXPECT_EQ(ff::av_dict_count(got.get()), 3);

    // The caller's own matching decides the specifiers.
    const TDictionary none =
        filter_codec_opts(opts.get(), x264, oc, st, [](const std::string&) { return 0; });
    EXPECT_EQ(none.value("b"), nullptr);
    EXPECT_STREQ(none.value("qmax"), "20");
    ff::avformat_free_context(oc);
}

TEST_F(HelpersTest, CodecDescription) {
    struct TRow {
        AVCodecID id;
        uint32_t tag;
        bool encoder;
        const char* expected;
    } rows[] = {
        {AV_CODEC_ID_MPEG4, 0, false, "mpeg4(MPEG-4 part 2)"},
        {AV_CODEC_ID_MPEG4, 0, true, "mpeg4(MPEG-4 part 2)"},
        {AV_CODEC_ID_PCM_S16LE, 0, false, "pcm_s16le(PCM signed 16-bit little-endian)"},
        // A decoder without an encoder: the encoder flag finds nothing, so the tag is used.
        {AV_CODEC_ID_VP6, MKTAG('V', 'P', '6', '0'), false, "vp6(On2 VP6)"},
        {AV_CODEC_ID_VP6, MKTAG('V', 'P', '6', '0'), true, "VP60 / 0x30365056"},
        {AV_CODEC_ID_NONE, MKTAG('X', 'V', 'I', 'D'), false, "XVID / 0x44495658"},
        {AV_CODEC_ID_NONE, 0x12, false, "0x0012"},
        {AV_CODEC_ID_NONE, 0xABCDEF12, true, "0xABCDEF12"},
        {AV_CODEC_ID_NONE, MKTAG('a', 'b', 'c', 0x7F), false, "0x7F636261"},
        {AV_CODEC_ID_MPEG2TS, MKTAG('X', 'V', 'I', 'D'), false, "mpeg2ts"},
    };
    for (const TRow& r : rows) {
        AVCodecContext* ctx = ff::avcodec_alloc_context3(nullptr);
        ASSERT_NE(ctx, nullptr);
        ctx->codec_id = r.id;
        ctx->codec_tag = r.tag;
        EXPECT_EQ(codec_description(ctx, r.encoder), r.expected)
            << "codec " << r.id << " tag " << r.tag << (r.encoder ? " encoder" : " decoder");
        ff::avcodec_free_context(&ctx);
    }
}

TEST_F(HelpersTest, CodecDescriptionFallsBackToTheContextsCodec) {
    // A context allocated for a codec keeps it: when the default codec of the asked direction
    // is missing, that codec's name comes before the tag.
    const AVCodec* vp6 = ff::avcodec_find_decoder(AV_CODEC_ID_VP6);
    ASSERT_NE(vp6, nullptr);
    AVCodecContext* ctx = ff::avcodec_alloc_context3(vp6);
    ASSERT_NE(ctx, nullptr);
    ctx->codec_tag = MKTAG('X', 'V', 'I', 'D');
    EXPECT_EQ(codec_description(ctx, true), "vp6");
    ff::avcodec_free_context(&ctx);
}

TEST_F(HelpersTest, MetadataValue) {
    TDictionary dict;
    ff::av_dict_set(dict.ptr(), "title", "The Title", 0);
    ff::av_dict_set(dict.ptr(), "encoder", "", 0);
    struct TRow {
        const char* key;
        const char* expected;
    } rows[] = {
        {"title", "The Title"}, {"TITLE", "The Title"}, {"tit", "fallback"},
        {"titles", "fallback"}, {"encoder", ""},        {"artist", "fallback"},
    };
    for (const TRow& r : rows)
        EXPECT_EQ(metadata_value(dict.get(), r.key, "fallback"), r.expected) << "key " << r.key;
    EXPECT_EQ(metadata_value(nullptr, "title", "fallback"), "fallback");
}

TEST_F(HelpersTest, MakeScalerOptionsReplacesTheContext) {
    TSwsContextPtr ctx;
    for (int flags : {SWS_BICUBIC, SWS_BILINEAR | SWS_ACCURATE_RND}) {
        make_scaler_options(ctx, flags);  // frees the previous one (checked by the sanitizer)
        ASSERT_NE(ctx, nullptr);
        int64_t value = 0;
        ASSERT_GE(ff::av_opt_get_int(ctx.get(), "sws_flags", 0, &value), 0);
        EXPECT_EQ(value, flags);
        ASSERT_GE(ff::av_opt_get_int(ctx.get(), "srcw", 0, &value), 0);
        EXPECT_EQ(value, 16);
        ASSERT_GE(ff::av_opt_get_int(ctx.get(), "src_format", 0, &value), 0);
        EXPECT_EQ(value, 0);
    }
}

}  // namespace
