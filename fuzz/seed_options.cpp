// Writes the seed inputs of the option fuzzer into a folder: the option strings the window
// builds for every format and a few frame sizes, and hand-written strings that reach the other
// handlers, each followed by a NUL byte and preset text.
#include "src/presets/Presets.h"

#include <fstream>
#include <string>
#include <vector>

// The only argument is the output folder; any other count returns 2 without writing anything.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    // Each option string below is paired with each of these preset texts; the empty one stands for
    // an input without a preset part.
    const std::string presets[] = {
        "",
        "vcodec=mpeg4\nb=200k\n# a comment\nacodec=aac\n",
        "qscale=3<CRLF>flags=+qpel<CRLF>me_method=epzs",
        "bad line\n=value\nname=\n",
    };
    std::vector<std::string> options;
    // Accepting every encoder name lets each format build its options without a real encoder list.
    const auto any_encoder = [](const std::string&) { return true; };
    for (const std::string& format : OutputFormatNames()) {
        const std::vector<std::string> sizes = FrameSizeEntries(format);
        // Only the first three frame-size entries of each format are used, passed with their
        // index, so each format adds at most three strings.
        for (size_t i = 0; i < sizes.size() && i < 3; ++i)
            options.push_back(
                BuildOutputOptions(format, int(i), sizes[i], "aac", 128000, 800000, any_encoder)
                    .Options);
    }
    // These are written as they stand, quotes and backslashes included, so the parser gets quoting
    // and escapes to split.
    const char* hand[] = {
        "-map 0:v:0 -map 0:a -map -0:s -ss 00:00:01.5 -t 2 -frames:v 10 -r 25 -s 320x240",
        "-metadata title=x -metadata:s:a:0 language=ger -map_metadata 0:g -map_chapters -1",
        "-aspect 16:9 -force_key_frames 0.5,1,2 -vf \"scale=64:48,hflip\" -pix_fmt yuv420p",
        "-intra_matrix 8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,"
        "22,22,26,27,29,34,37,40,22,26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,"
        "46,56,69,27,29,35,38,46,56,69,83 -rc_override 0,10,2/11,20,-50",
        "-map_channel 0.1.0 -map_channel -1 -ac 2 -ar 44100 -sample_fmt s16 -rmvol 2.5",
        "-target pal-dvd -bsf:v h264_mp4toannexb -tag:v xvid -streamid 0:33 -copyinkf",
        "-loglevel debug -v 99 -y -n -itsoffset -2 -itsscale 1.5 -dts_delta_threshold 5",
        "-vcodec copy -acodec copy -scodec mov_text -dcodec copy -vn -an -sn -dn",
        "-b 200k -b:a 64k -qscale:v 3 -aq 4 -pass 1 -passlogfile x -vstats_file y",
        "\"quoted arg\" with\\\"escapes\\\\ and 'single' -top 1 -dc 9 -qphist -psnr",
        "-TimeStart 1.5 -TimeLength 3 -HookBitsPixel 32 -crop 10 -padtop 2",
    };
    for (const char* h : hand)
        options.push_back(h);
    int n = 0;
    // Every option string is crossed with all four presets, giving 4 files per string, numbered
    // seed-0 upward.
    for (const std::string& o : options)
        for (const std::string& p : presets) {
            // The stream is binary, so the NUL byte and the line breaks reach the file unchanged.
            std::ofstream f(dir + "/seed-" + std::to_string(n++), std::ios::binary);
            f << o;
            // An empty preset writes no NUL, so the fuzzer sees the whole file as the option
            // string.
            if (!p.empty()) f << '\0' << p;
        }
    return 0;
}
