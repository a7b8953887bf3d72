// Every output format's option string, as the main window builds it, converts a short clip
// with sound through the command-line driver.
#include "src/presets/Presets.h"
#include "src/core/FFLoad.h"

#include "common/TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

// Standard output of a shell command; empty when it fails.
std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    return pclose(p) == 0 ? out : std::string();
}

TEST(PresetConvert, EveryFormatConverts) {
    QTemporaryDir dir(QString::fromStdString(velloran_test::TempPath("convert-XXXXXX")));
    ASSERT_TRUE(dir.isValid());
    const std::string root = dir.path().toStdString();
    const std::string clip = root + "/clip.mkv";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y "
                           "-f lavfi -i testsrc=size=320x240:rate=25:d=1 "
                           "-f lavfi -i sine=sample_rate=44100:d=1 -ac 2 "
                           "-c:v mpeg4 -c:a pcm_s16le " +
                           Quote(clip))
                              .c_str()),
              0);
    const char* build = std::getenv("VELLORAN_BUILD_DIR");
    const std::string tool =
        std::string(build ? build : ".") + "/tools/velloran-convert/velloran-convert";

    ASSERT_TRUE(FFLoader().Load(TLibrarySet{liAVUtil, liAVCodec})) << FFLoader().LastErrorMessage();
    const std::string aac = AacEncoderName();
    struct TExpect {
        const char* format;
        const char* size;  // frame size the preset fixes; empty keeps the source's
    } const fixed[] = {{"3GP", "128x96"}, {"iPod", "320x240"}, {"PSP", "320x240"}};
    for (const std::string& format : OutputFormatNames()) {
        const TOutputPreset preset = BuildOutputOptions(format, 0, "Auto - Original", aac, 0, 0);
        const std::string out = root + "/out" + preset.Suffix;
        const std::string err = root + "/err.txt";
        const int raw = std::system((Quote(tool) + " " + Quote(clip) + " --out-opts " +
                                     Quote(preset.Options) + " " + Quote(out) + " 2>" + Quote(err))
                                        .c_str());
        std::ifstream f(err);
        std::stringstream text;
        text << f.rdbuf();
        ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0)
            << format << " \"" << preset.Options << "\":\n"
            << text.str();

        std::string size = "320x240";
        for (const TExpect& e : fixed)
            if (format == e.format) size = e.size;
        // Some muxers add side data fields after the size: only "WxH" at the start counts.
        int width = 0, height = 0;
        std::sscanf(Output("ffprobe -v error -select_streams v:0 -show_entries "
                           "stream=width,height -of csv=s=x:p=0 " +
                           Quote(out))
                        .c_str(),
                    "%dx%d", &width, &height);
        EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), size) << format;
        // One second of pictures at the source's or the preset's rate.
        const std::string frames = Output("ffprobe -v error -count_frames -select_streams v:0 "
                                          "-show_entries stream=nb_read_frames -of csv=p=0 " +
                                          Quote(out));
        EXPECT_GE(std::atoi(frames.c_str()), 14) << format;
        // Formats whose muxer takes sound keep it.
        if (format != "M1V" && format != "M2V") {
            EXPECT_EQ(Output("ffprobe -v error -select_streams a -show_entries stream=codec_type "
                             "-of csv=p=0 " +
                             Quote(out)),
                      "audio\n")
                << format;
        }
    }
    FFLoader().Unload(TLibrarySet{liAVUtil, liAVCodec});
}

}  // namespace
