// Option strings, suffixes and frame size lists of the output formats.
#include "src/core/FFLoad.h"
#include "src/presets/Presets.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Builds a THasEncoder predicate from a fixed set of names, so a test decides which encoders exist
// without asking the media library. The set is moved into the lambda's capture, so each returned
// predicate owns its names.
THasEncoder Encoders(std::set<std::string> names) {
    return [names = std::move(names)](const std::string& name) { return names.count(name) > 0; };
}

// One expected BuildOutputOptions call. A bit rate of -1 or 0 adds nothing, as the MP4 rows show.
// A positive one is appended as " -ab N" or " -vb N" after the preset's own options.
struct TOptionsRow {
    const char* format;
    int size_index;
    const char* size_text;
    const char* aac;
    int64_t audio_bit_rate;
    int64_t video_bit_rate;
    bool amr_nb;  // the library has an AMR-NB encoder
    const char* options;
    const char* suffix;
};

// Strings are compared whole, so the doubled spaces around " -s", " -ab" and " -vb" are part of
// what each row pins down.
TEST(BuildOutputOptions, StringsAndSuffixes) {
    const TOptionsRow rows[] = {
        {"PSP", 0, "Auto - Original", "libfaac", -1, -1, false,
         " -f psp -ar 24000 -r 15000/1001 -c:a libfaac -c:v mpeg4  -s 320x240", "_psp.mp4"},
        // The frame size chosen does not matter for PSP.
        {"PSP", 28, "1920x1080 - hd1080", "aac", -1, -1, false,
         " -f psp -ar 24000 -r 15000/1001 -c:a aac -astrict experimental -c:v mpeg4  -s 320x240",
         "_psp.mp4"},
        {"iPod", 0, "Auto - Original", "aac", -1, -1, false,
         " -r 15000/1001 -c:a aac -astrict experimental -c:v mpeg4  -s 320x240", "_ipod.mp4"},
        // 3GP: H.263 and, without an AMR-NB encoder, AAC; the list's size never counts.
        {"3GP", 0, "128x96 - sqcif", "aac", -1, -1, false,
         " -b:a 12.2k -ac 1 -ar 8000 -c:a aac -astrict experimental -c:v h263  -s 128x96", ".3gp"},
        {"3GP", 2, "352x288 - cif", "aac", -1, -1, false,
         " -b:a 12.2k -ac 1 -ar 8000 -c:a aac -astrict experimental -c:v h263  -s 128x96", ".3gp"},
        {"3GP", 0, "128x96 - sqcif", "aac", -1, -1, true,
         " -b:a 12.2k -ac 1 -ar 8000 -c:v h263  -s 128x96", ".3gp"},
        // The source audio bit rate comes last, after the preset's "-b:a".
        {"3GP", 0, "128x96 - sqcif", "aac", 12000, -1, true,
         " -b:a 12.2k -ac 1 -ar 8000 -c:v h263  -s 128x96  -ab 12000", ".3gp"},
        {"MP4", 0, "Auto - Original", "aac", -1, -1, false, "", ".mp4"},
        {"MP4", 0, "Auto - Original", "aac", 128000, 2500000, false, "  -ab 128000  -vb 2500000",
         ".mp4"},
        {"MP4", 0, "Auto - Original", "aac", 0, 0, false, "", ".mp4"},
        {"MOV", -1, "", "aac", -1, 800000, false, "  -vb 800000", ".mov"},
        {"AVI", 7, "640x480 - vga", "aac", -1, -1, false, "  -s 640x480", ".avi"},
        {"AVI", 7, "640x480", "aac", -1, -1, false, "  -s 640x480", ".avi"},
        {"MKV", 28, "1920x1080 - hd1080", "aac", -1, -1, false, " -c:v libx264  -s 1920x1080",
         ".mkv"},
        {"FLV", 0, "Auto - Original", "aac", -1, -1, false, " -ar 44100", ".flv"},
        {"SWF", 0, "Auto - Original", "aac", -1, -1, false, " -ar 44100", ".swf"},
        {"OGG", 0, "Auto - Original", "aac", -1, -1, false, " -c:a libvorbis -c:v libtheora",
         ".ogg"},
        {"WebM", 3, "352x288 - cif", "aac", -1, -1, false,
         " -f webm -c:a libvorbis -c:v libvpx  -s 352x288", ".webm"},
        {"WMV", 0, "Auto - Original", "aac", -1, -1, false, " -c:a wmav2 -c:v wmv2", ".wmv"},
        {"RM10", 0, "Auto - Original", "aac", -1, -1, false, " -c:v rv10", "_rv10.rm"},
        {"RM20", 0, "Auto - Original", "aac", -1, -1, false, " -c:v rv20", "_rv20.rm"},
        {"M1V", 0, "Auto - Original", "aac", -1, -1, false, "", ".m1v"},
        {"M2V", 0, "Auto - Original", "aac", -1, -1, false, "", ".m2v"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.format) + " / " + r.size_text + " / " + r.aac);
        // Either a set that holds only libopencore_amrnb or an empty set. For 3GP this decides
        // whether the AAC codec options appear: the amr_nb rows drop "-c:a aac -astrict
        // experimental".
        const auto has = r.amr_nb ? Encoders({"libopencore_amrnb"}) : Encoders({});
        const TOutputPreset p = BuildOutputOptions(r.format, r.size_index, r.size_text, r.aac,
                                                   r.audio_bit_rate, r.video_bit_rate, has);
        EXPECT_EQ(p.Options, r.options);
        EXPECT_EQ(p.Suffix, r.suffix);
    }
}

// The order is checked as well as the contents, and it is not alphabetical: M1V and M2V come after
// WebM.
TEST(BuildOutputOptions, EveryListedFormatHasARow) {
    ASSERT_EQ(OutputFormatNames(), (std::vector<std::string>{
                                       "3GP", "AVI", "FLV", "iPod", "MKV", "MOV", "MP4", "OGG",
                                       "PSP", "RM10", "RM20", "SWF", "WMV", "WebM", "M1V", "M2V"}));
}

// libfaac is chosen when it is present, even alongside aac. Otherwise the result is "aac", even
// when only libfdk_aac is offered, so libfaac is the only external name preferred.
TEST(AacEncoderName, FollowsTheLibrary) {
    EXPECT_EQ(AacEncoderName(Encoders({"libfaac", "aac"})), "libfaac");
    EXPECT_EQ(AacEncoderName(Encoders({"aac"})), "aac");
    EXPECT_EQ(AacEncoderName(Encoders({"libfdk_aac"})), "aac");
}

// The default question goes to the loaded media library; this build has the built-in AAC
// encoder and none of the external ones.
TEST(AacEncoderName, AsksTheLoadedLibrary) {
    // Without a loaded avcodec every name is reported missing. The test therefore relies on no
    // earlier test in the process leaving the library loaded.
    EXPECT_FALSE(LibraryHasEncoder("aac")) << "avcodec is not loaded yet";
    ASSERT_TRUE(FFLoader().Load(TLibrarySet{liAVUtil, liAVCodec})) << FFLoader().LastErrorMessage();
    EXPECT_TRUE(LibraryHasEncoder("aac"));
    EXPECT_TRUE(LibraryHasEncoder("h263"));
    EXPECT_FALSE(LibraryHasEncoder("no-such-encoder"));
    // The expected name follows the loaded library, so the check holds whether or not the build
    // includes libfaac.
    EXPECT_EQ(AacEncoderName(), LibraryHasEncoder("libfaac") ? "libfaac" : "aac");
    FFLoader().Unload(TLibrarySet{liAVUtil, liAVCodec});
    EXPECT_FALSE(LibraryHasEncoder("aac")) << "unloaded again";
}

TEST(FrameSizes, ListsAndSelection) {
    EXPECT_EQ(FrameSizeEntries("3GP"),
              (std::vector<std::string>{"128x96 - sqcif", "176x144 - qcif", "352x288 - cif",
                                        "704x576 - 4cif"}));
    const auto general = FrameSizeEntries("MOV");
    // The general list has 29 entries: index 0 is "Auto - Original", index 15 is wvga and index 28
    // is hd1080.
    ASSERT_EQ(general.size(), 29u);
    EXPECT_EQ(general.front(), "Auto - Original");
    EXPECT_EQ(general[15], "852x480 - wvga");
    EXPECT_EQ(general.back(), "1920x1080 - hd1080");

    // Maps a stored index to the entry shown. For 3GP, an index past its four entries (4, 28) or
    // -1 falls back to 0. For the general list, 29 or -1 gives -1.
    struct Row {
        const char* format;
        int stored;
        int selected;
    } rows[] = {
        {"3GP", 0, 0},   {"3GP", 1, 1},   {"3GP", 3, 3},   {"3GP", 4, 0},
        {"3GP", 28, 0},  {"3GP", -1, 0},  {"3gp", 2, 2},   {"MOV", 0, 0},
        {"MOV", 28, 28}, {"AVI", 29, -1}, {"MP4", -1, -1}, {"WebM", 3, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.format) + " " + std::to_string(r.stored));
        EXPECT_EQ(FrameSizeSelection(r.format, r.stored), r.selected);
    }
}

}  // namespace
