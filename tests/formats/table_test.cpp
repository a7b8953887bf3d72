// Every output format against the kinds of input people have. Each pair goes through the
// command-line driver with --format, which probes and builds the options as the window's
// Convert does (with a watermark, so the pictures pass the video hook as in the window), and
// either converts into a file of the format's codecs that decodes cleanly and lasts as long as
// the input, or is refused before anything starts with its message. Nothing may fail once the
// conversion has started. Inputs are generated with the ffmpeg tool, outputs checked with
// ffprobe.
#include "app/MediaFiles.h"
#include "common/TestSupport.h"
#include "src/core/FFLoad.h"
#include "src/presets/Presets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using media::Quote;

struct TFixture {
    const char* name;
    const char* args;  // ffmpeg arguments that make it (before the output name)
};

// Half a second each: enough pictures and sound frames to tell a length within one picture.
const TFixture kFixtures[] = {
    {"odd.mkv",
     "-f lavfi -i testsrc=size=321x241:rate=25:d=0.5 -f lavfi -i sine=sample_rate=44100:d=0.5 "
     "-ac 2 -pix_fmt yuv420p -c:v ffv1 -c:a pcm_s16le"},
    {"transparent.gif",
     "-f lavfi -i \"testsrc=size=200x150:rate=10:d=0.5,format=rgba,"
     "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,100),0,255)',split[a][b];"
     "[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128\" -c:v gif"},
    // A PNG-like picture with transparency, as screen recordings and exported animations have.
    {"alpha.mov", "-f lavfi -i \"testsrc=size=160x120:rate=25:d=0.5,format=rgba,"
                  "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,80),0,255)'\" "
                  "-f lavfi -i sine=sample_rate=44100:d=0.5 -c:v png -c:a pcm_s16le"},
    {"tall10fps.mp4",
     "-f lavfi -i testsrc=size=451x657:rate=10:d=0.5 -f lavfi -i sine=sample_rate=22050:d=0.5 "
     "-c:v mpeg4 -c:a aac"},
    // Noise on a detailed pattern: the RM encoders' first picture alone is over 64 kB.
    {"detailed720.mp4",
     "-f lavfi -i testsrc2=size=1280x720:rate=20:d=0.5,noise=alls=12:allf=t "
     "-f lavfi -i sine=sample_rate=48000:d=0.5 -ac 2 -c:v libx264 -preset ultrafast -crf 30 "
     "-pix_fmt yuv420p -c:a aac"},
    {"ntsc.mp4", "-f lavfi -i testsrc=size=320x240:rate=30000/1001:d=0.5 -f lavfi -i "
                 "sine=sample_rate=48000:d=0.5 "
                 "-ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"},
    {"silent.mp4", "-f lavfi -i testsrc=size=320x240:rate=25:d=0.5 -c:v libx264 -preset ultrafast "
                   "-pix_fmt yuv420p"},
    {"deep422.mov",
     "-f lavfi -i testsrc=size=320x240:rate=25:d=0.5 -f lavfi -i sine=sample_rate=48000:d=0.5 "
     "-c:v libx264 -preset ultrafast -pix_fmt yuv422p10le -c:a pcm_s24le"},
    {"six.mkv",
     "-f lavfi -i testsrc=size=320x240:rate=25:d=0.5 -f lavfi -i sine=sample_rate=48000:d=0.5 "
     "-filter_complex \"[1:a]pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0[a]\" -map 0:v "
     "-map \"[a]\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3"},
    {"two-tracks.mkv",
     "-f lavfi -i testsrc=size=320x240:rate=25:d=0.5 -f lavfi -i sine=sample_rate=48000:d=0.5 "
     "-f lavfi -i sine=sample_rate=22050:frequency=880:d=0.5 -map 0 -map 1 -map 2 -ac:a:0 2 "
     "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a:0 aac -c:a:1 libvorbis"},
    {"tiny1x1.mkv",
     "-f lavfi -i testsrc=size=16x16:rate=25:d=0.5 -f lavfi -i sine=sample_rate=44100:d=0.5 "
     "-vf scale=1:1 -pix_fmt yuv420p -c:v ffv1 -c:a pcm_s16le"},
    {"voice.wav", "-f lavfi -i sine=sample_rate=22050:d=0.5"},
    // For the frame size lists: a short, small clip.
    {"small.mkv",
     "-f lavfi -i testsrc=size=64x48:rate=25:d=0.12 -f lavfi -i sine=sample_rate=44100:d=0.12 "
     "-ac 2 -c:v ffv1 -c:a pcm_s16le"},
};

// The codecs each format's file holds with these libraries; no audio codec: the format has no
// sound.
struct TFormatCodecs {
    const char* format;
    const char* video;
    const char* audio;
};
const TFormatCodecs kCodecs[] = {
    {"3GP", "h263", "aac"},    {"AVI", "mpeg4", "mp3"},     {"FLV", "flv1", "mp3"},
    {"iPod", "mpeg4", "aac"},  {"MKV", "h264", "vorbis"},   {"MOV", "h264", "aac"},
    {"MP4", "h264", "aac"},    {"OGG", "theora", "vorbis"}, {"PSP", "mpeg4", "aac"},
    {"RM10", "rv10", "ac3"},   {"RM20", "rv20", "ac3"},     {"SWF", "flv1", "mp3"},
    {"WMV", "wmv2", "wmav2"},  {"WebM", "vp8", "vorbis"},   {"M1V", "mpeg1video", ""},
    {"M2V", "mpeg2video", ""},
};

const TFormatCodecs& CodecsOf(const std::string& format) {
    for (const TFormatCodecs& c : kCodecs)
        if (format == c.format) return c;
    throw std::runtime_error("no codecs for " + format);
}

// The pairs refused before the start, with the message word for word.
struct TRefusal {
    const char* format;
    const char* fixture;
    const char* message;
};
const TRefusal kRefusals[] = {
    {"PSP", "transparent.gif", "PSP needs a video with sound; this file has no sound."},
    {"PSP", "silent.mp4", "PSP needs a video with sound; this file has no sound."},
    {"PSP", "voice.wav", "PSP needs a video with sound; this file has no video."},
    {"M1V", "voice.wav", "M1V needs a video; this file has no video."},
    {"M2V", "voice.wav", "M2V needs a video; this file has no video."},
};

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

double RateOf(const std::string& text) {
    int num = 0, den = 1;
    if (std::sscanf(text.c_str(), "%d/%d", &num, &den) < 1 || den == 0) return 0;
    return double(num) / den;
}

// What ffprobe finds in a file: the first video and audio streams, decoded to the end.
struct TMedia {
    int VideoStreams = 0, AudioStreams = 0;
    std::string VideoCodec, AudioCodec;
    int Width = 0, Height = 0;
    double FrameRate = 0;      // the stream's base rate
    double VideoDuration = 0;  // as the container states it; 0 when it does not
    double VideoStart = 0;     // the first picture's time
    int64_t Frames = 0;
    int SampleRate = 0;
    int64_t Samples = 0;
    int64_t LargestAudioFrame = 0;  // samples
    std::string Errors;             // what the decoders complained about
};

TMedia Probe(const std::string& file) {
    TMedia m;
    const std::string streams =
        media::Output("ffprobe -v error -show_entries "
                      "stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,"
                      "start_time,duration "
                      "-of compact=p=0 " +
                      Quote(file) + " 2>&1");
    std::istringstream lines(streams);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> kv;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');)
            if (const auto eq = field.find('='); eq != std::string::npos)
                kv[field.substr(0, eq)] = field.substr(eq + 1);
        if (kv["codec_type"] == "video" && m.VideoStreams++ == 0) {
            m.VideoCodec = kv["codec_name"];
            m.Width = std::atoi(kv["width"].c_str());
            m.Height = std::atoi(kv["height"].c_str());
            m.FrameRate = RateOf(kv["r_frame_rate"]);
            m.VideoDuration = std::atof(kv["duration"].c_str());
            m.VideoStart = std::max(0.0, std::atof(kv["start_time"].c_str()));
        } else if (kv["codec_type"] == "audio" && m.AudioStreams++ == 0) {
            m.AudioCodec = kv["codec_name"];
            m.SampleRate = std::atoi(kv["sample_rate"].c_str());
        } else if (kv.empty()) {
            m.Errors += line + "\n";
        }
    }
    // Decoding every picture and every sound frame; anything but numbers is a complaint.
    auto numbers = [&m](const std::string& text, const std::function<void(int64_t)>& each) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Frames with side data get empty fields after the value.
            while (!line.empty() && line.back() == ',')
                line.pop_back();
            if (line.empty()) continue;
            if (line.find_first_not_of("0123456789") != std::string::npos)
                m.Errors += line + "\n";
            else
                each(std::atoll(line.c_str()));
        }
    };
    if (m.VideoStreams)
        numbers(media::Output("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                              "stream=nb_read_frames -of csv=p=0 " +
                              Quote(file) + " 2>&1"),
                [&m](int64_t n) { m.Frames = n; });
    if (m.AudioStreams)
        numbers(media::Output("ffprobe -v error -select_streams a:0 -show_entries "
                              "frame=nb_samples -of csv=p=0 " +
                              Quote(file) + " 2>&1"),
                [&m](int64_t n) {
                    m.Samples += n;
                    m.LargestAudioFrame = std::max(m.LargestAudioFrame, n);
                });
    return m;
}

struct TRun {
    int ExitStatus = -1;
    std::string Out, Err;
};

std::string Tool() {
    const char* build = std::getenv("VELLORAN_BUILD_DIR");
    return std::string(build ? build : ".") + "/tools/velloran-convert/velloran-convert";
}

TRun RunTool(const std::string& args, const std::string& dir) {
    TRun r;
    const int raw = std::system((Quote(Tool()) + " " + args + " >" + Quote(dir + "/stdout.txt") +
                                 " 2>" + Quote(dir + "/stderr.txt"))
                                    .c_str());
    r.ExitStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.Out = ReadFile(dir + "/stdout.txt");
    r.Err = ReadFile(dir + "/stderr.txt");
    std::filesystem::remove(dir + "/stdout.txt");
    std::filesystem::remove(dir + "/stderr.txt");
    return r;
}

// The value after `key` on the first line of `text` that starts with it.
std::string LineValue(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return {};
}

// The value of an option in an option string ("-r 24000/1001" -> "24000/1001").
std::string OptionOf(const std::string& options, const std::string& name) {
    const auto at = options.find(" " + name + " ");
    if (at == std::string::npos) return {};
    const auto begin = at + name.size() + 2;
    return options.substr(begin, options.find(' ', begin) - begin);
}

class FormatTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = velloran_test::TempPath("formats");
        std::filesystem::create_directories(root_);
        for (const TFixture& f : kFixtures) {
            const std::string clip = velloran_test::MadeClip(f.name, f.args);
            ASSERT_NE(clip, "") << f.name;
            inputs_[f.name] = Probe(clip);
            ASSERT_EQ(inputs_[f.name].Errors, "") << f.name;
        }
    }

    struct TResult {
        std::string Problems;  // empty when all is well, else what is wrong
        std::string Cell;      // for the table printed at the end: what came out
    };

    // Converts `fixture` to `format` (with the frame size entry `size`, empty for the
    // default) and checks the result.
    static TResult CheckPair(const std::string& format, const std::string& fixture,
                             const std::string& size, const std::string& refusal) {
        TResult result = Check(format, fixture, size, refusal);
        if (result.Problems.empty()) return result;
        result.Cell = "FAILED";
        return result;
    }

    static TResult Check(const std::string& format, const std::string& fixture,
                         const std::string& size, const std::string& refusal) {
        const std::string dir = root_ + "/" + format + "-" + fixture + "-" +
                                std::to_string(std::hash<std::string>()(size));
        std::filesystem::create_directories(dir);
        std::string args = Quote(velloran_test::TempPath(fixture)) + " --format " + Quote(format);
        if (!size.empty()) args += " --size " + Quote(size);
        args += " --verbose --box 0,0,4,4,FF0000 " + Quote(dir);
        const TRun run = RunTool(args, dir);
        std::string problems;
        auto problem = [&](const std::string& what) { problems += "\n  " + what; };

        if (!refusal.empty()) {
            if (run.ExitStatus != 1) problem("exit status " + std::to_string(run.ExitStatus));
            if (run.Err != "velloran-convert: " + refusal + "\n") problem("stderr: " + run.Err);
            if (!std::filesystem::is_empty(dir)) problem("something was written");
            return {problems, "refused"};
        }
        if (run.ExitStatus != 0)
            return {"\n  exit status " + std::to_string(run.ExitStatus) + ":\n" + run.Err, ""};
        const std::string output = LineValue(run.Out, "output: ");
        const std::string options = LineValue(run.Out, "options:");
        if (output.empty() || !std::filesystem::exists(output))
            return {"\n  no output file named: " + run.Out, ""};

        const TMedia& in = inputs_.at(fixture);
        const TMedia out = Probe(output);
        const TFormatCodecs& codecs = CodecsOf(format);
        if (!out.Errors.empty()) problem("decoding: " + out.Errors);

        double frame = 1.0 / 25;  // one picture of the output
        if (in.VideoStreams) {
            if (out.VideoStreams != 1 || out.VideoCodec != codecs.video)
                problem("video: " + std::to_string(out.VideoStreams) + " " + out.VideoCodec);
            // The picture has the size the options ask for (a frame of another shape: the size
            // the picture is padded or cropped to), or the input's.
            std::string want = OptionOf(options, "-s");
            for (const char* fit : {",pad=", ",crop="})
                if (const size_t at = options.find(fit); want.empty() && at != std::string::npos) {
                    int w = 0, h = 0;
                    if (std::sscanf(options.c_str() + at + std::strlen(fit), "%d:%d", &w, &h) == 2)
                        want = std::to_string(w) + "x" + std::to_string(h);
                }
            if (want.empty()) want = std::to_string(in.Width) + "x" + std::to_string(in.Height);
            const std::string got = std::to_string(out.Width) + "x" + std::to_string(out.Height);
            if (got != want) problem("size " + got + ", asked " + want);
            // Length in pictures at the rate asked for (the containers store rates in their own
            // ways). Within one picture; where the rate is lowered, the engine (as the ffmpeg
            // tool does) drops a picture only once it is 1.1 pictures ahead.
            const std::string asked_rate = OptionOf(options, "-r");
            const double rate = asked_rate.empty() ? in.FrameRate : RateOf(asked_rate);
            frame = 1.0 / rate;
            // The output starts at 0 and shows the first picture from there, so the input
            // lasts up to its last picture's end (a sound track with priming can make the
            // first picture start a little after 0).
            const double in_seconds = in.VideoStart + double(in.Frames) / in.FrameRate;
            const double slack = frame * (rate < in.FrameRate ? 2.1 : 1.0) + 1e-6;
            double out_seconds = double(out.Frames) / rate;
            // Theora stores no picture that repeats the one before: a still picture then has
            // fewer pictures than it lasts, which its container states.
            if (out_seconds < in_seconds - slack)
                out_seconds = std::max(out_seconds, out.VideoDuration);
            if (std::fabs(out_seconds - in_seconds) > slack)
                problem("video lasts " + std::to_string(out_seconds) + " s for " +
                        std::to_string(in_seconds) + " s");
        } else if (out.VideoStreams) {
            problem("a video stream from an input without one");
        }
        const bool sound = in.AudioStreams && *codecs.audio;
        if (sound) {
            if (out.AudioStreams != 1 || out.AudioCodec != codecs.audio)
                problem("audio: " + std::to_string(out.AudioStreams) + " " + out.AudioCodec);
            // Within one picture, besides the encoder's priming and padding (up to two of its
            // frames).
            const double in_seconds = double(in.Samples) / in.SampleRate;
            const double out_seconds = out.SampleRate ? double(out.Samples) / out.SampleRate : 0;
            const double slack =
                frame + (out.SampleRate ? 2.0 * double(out.LargestAudioFrame) / out.SampleRate : 0);
            if (std::fabs(out_seconds - in_seconds) > slack)
                problem("sound lasts " + std::to_string(out_seconds) + " s for " +
                        std::to_string(in_seconds) + " s");
        } else if (out.AudioStreams) {
            problem("a sound stream where none belongs");
        }
        if (!problems.empty()) return {"\n  options:" + options + problems, ""};
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::string cell = std::to_string(out.Width) + "x" + std::to_string(out.Height);
        if (!OptionOf(options, "-r").empty()) cell += "@" + OptionOf(options, "-r");
        if (out.VideoStreams == 0) cell = "sound";
        return {"", cell};
    }

    using TChecks = std::vector<std::pair<std::string, std::function<TResult()>>>;

    // Runs the checks two at a time (the machine's cores) and reports each failed one.
    static std::vector<TResult> RunChecks(const TChecks& checks) {
        std::vector<TResult> results(checks.size());
        std::atomic<size_t> next{0};
        auto worker = [&] {
            for (size_t i; (i = next++) < checks.size();)
                results[i] = checks[i].second();
        };
        std::thread a(worker), b(worker);
        a.join();
        b.join();
        for (size_t i = 0; i < checks.size(); ++i)
            if (!results[i].Problems.empty())
                ADD_FAILURE() << checks[i].first << ":" << results[i].Problems;
        return results;
    }

    static std::string root_;
    static std::map<std::string, TMedia> inputs_;
};

std::string FormatTable::root_;
std::map<std::string, TMedia> FormatTable::inputs_;

TEST_F(FormatTable, EveryFormatTakesEveryInputOrRefusesItBeforeTheStart) {
    TChecks checks;
    std::vector<std::string> fixtures;
    for (const std::string& format : OutputFormatNames())
        for (const TFixture& f : kFixtures) {
            const std::string fixture = f.name;
            if (fixture == "small.mkv") continue;
            if (format == OutputFormatNames().front()) fixtures.push_back(fixture);
            std::string refusal;
            for (const TRefusal& r : kRefusals)
                if (format == r.format && fixture == r.fixture) refusal = r.message;
            checks.emplace_back(format + " <- " + fixture,
                                [=] { return CheckPair(format, fixture, "", refusal); });
        }
    const std::vector<TResult> results = RunChecks(checks);
    // The table of what came out: the picture size (and a rate the options set), "sound" for
    // a file of sound only, "refused", or "FAILED".
    std::printf("%-5s", "");
    for (const std::string& fixture : fixtures)
        std::printf(" %-16s", fixture.c_str());
    std::printf("\n");
    for (size_t i = 0; i < results.size(); ++i) {
        if (i % fixtures.size() == 0)
            std::printf("%-5s", OutputFormatNames()[i / fixtures.size()].c_str());
        std::printf(" %-16s", results[i].Cell.c_str());
        if ((i + 1) % fixtures.size() == 0) std::printf("\n");
    }
}

// Each frame size of the list, for the formats whose encoders restrict sizes.
TEST_F(FormatTable, EveryFrameSizeOfTheList) {
    TChecks checks;
    for (const std::string format : {"3GP", "RM10", "RM20", "M1V", "M2V"})
        for (const std::string& entry : FrameSizeEntries(format))
            checks.emplace_back(format + " at " + entry,
                                [=] { return CheckPair(format, "small.mkv", entry, ""); });
    RunChecks(checks);
}

// The detailed clip is what it claims: without the rate rule its RM pictures overflow the
// muxer's packets. The failure comes with the libraries' own reason.
TEST_F(FormatTable, WithoutTheRateRuleDetailedRmFails) {
    ASSERT_TRUE(FFLoader().Load(TLibrarySet{liAVUtil, liAVCodec})) << FFLoader().LastErrorMessage();
    const TOutputPreset plain =
        BuildOutputOptions("RM10", 0, "Auto - Original", AacEncoderName(), 0, 0);
    FFLoader().Unload(TLibrarySet{liAVUtil, liAVCodec});
    ASSERT_EQ(plain.Options, " -c:v rv10");
    const std::string dir = root_ + "/plain-rm";
    std::filesystem::create_directories(dir);
    const TRun run = RunTool(Quote(velloran_test::TempPath("detailed720.mp4")) + " --out-opts " +
                                 Quote(plain.Options) + " " + Quote(dir + "/out.rm"),
                             dir);
    EXPECT_EQ(run.ExitStatus, 1);
    EXPECT_NE(run.Err.find("\nThe media libraries reported:\n"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("Muxing packets larger than 64 kB"), std::string::npos) << run.Err;
}

}  // namespace

namespace {

// The driver's format arguments: names in any case, sizes by entry or by size, a file or a
// folder as the output; wrong ones end it before anything is read or written.
TEST_F(FormatTable, DriverFormatArguments) {
    velloran_test::TTempFolder dir;
    ASSERT_NE(dir.Path(), "");
    const std::string input = Quote(velloran_test::TempPath("small.mkv"));
    struct TRow {
        std::string args;
        int exit_status;
        std::string err_start;  // what standard error starts with
    } const rows[] = {
        {input + " --format XYZ " + Quote(dir.Path()), 2,
         "velloran-convert: unknown format \"XYZ\" (one of: 3GP AVI FLV iPod MKV MOV MP4 OGG "
         "PSP RM10 RM20 SWF WMV WebM M1V M2V)\n"},
        {input + " --format MP4 --size 123x45 " + Quote(dir.Path()), 2,
         "velloran-convert: \"123x45\" is not a frame size of MP4 (one of: \"Auto - Original\""},
        {input + " --format MP4 --out-opts ' -c:v mpeg4' " + Quote(dir.Path()), 2,
         "velloran-convert: --format builds the output options: --out-opts cannot be given with "
         "it\n"},
        {input + " --size 352x288 " + Quote(dir.File("a.mp4")), 2,
         "velloran-convert: --size needs --format\n"},
        {Quote(dir.File("missing.mkv")) + " --format MP4 " + Quote(dir.Path()), 1,
         "velloran-convert: "},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.args);
        const TRun run = RunTool(r.args, dir.Path());
        EXPECT_EQ(run.ExitStatus, r.exit_status);
        EXPECT_EQ(run.Err.substr(0, r.err_start.size()), r.err_start) << run.Err;
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    }

    // A lower-case name and the size part of an entry; OUTPUT a file: no name is printed.
    const TRun run = RunTool(input + " --format mp4 --size 352x288 --fit stretch --verbose " +
                                 Quote(dir.File("out.mp4")),
                             dir.Path());
    ASSERT_EQ(run.ExitStatus, 0) << run.Err;
    EXPECT_EQ(run.Out.rfind("options:  -s 352x288  -ab ", 0), 0u) << run.Out;
    EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 1) << run.Out;
    const TMedia out = Probe(dir.File("out.mp4"));
    EXPECT_EQ(out.Errors, "");
    EXPECT_EQ(std::to_string(out.Width) + "x" + std::to_string(out.Height), "352x288");
}

}  // namespace
