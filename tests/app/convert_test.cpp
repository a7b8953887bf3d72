// Conversions with watermarks, checked on the decoded output: the compositing's edge cases
// through the command-line driver (lossless RGB, so untouched pixels must stay exact), and
// "Convert" through the real main window (offscreen).
#include "common/TestSupport.h"
#include "MediaFiles.h"
#include "TestFolders.h"

#include "compose/Compositing.h"
#include "app/progress.h"
#include "app/winmain.h"
#include "platform/MainThread.h"
#include "src/encoder/FFEncode.h"
#include "src/probe/FFDecode.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using media::Ffmpeg;
using media::Quote;

// Builds the command-line tool's path under VELLORAN_BUILD_DIR, or under the working folder when
// that variable is unset, so the tests run from a build tree or from anywhere the variable points
// to.
std::string Tool() {
    const char* build = std::getenv("VELLORAN_BUILD_DIR");
    return std::string(build ? build : ".") + "/tools/velloran-convert/velloran-convert";
}

// A solid opaque PNG of that colour and size.
std::string SolidPng(const std::string& folder, const std::string& colour, int w, int h) {
    // The file is named after the colour, so two calls with the same colour in one folder write
    // the same file; each colour here is used once.
    const std::string path = folder + "/" + colour + ".png";
    // The colour is produced by ffmpeg's color source and converted to rgba before it is saved as
    // one frame, so the PNG carries an alpha channel that is fully opaque; the expected colours
    // below use ffmpeg's values for the names, such as (0, 128, 0) for green.
    EXPECT_TRUE(Ffmpeg("-f lavfi -i color=c=" + colour + ":s=" + std::to_string(w) + "x" +
                       std::to_string(h) + ",format=rgba -frames:v 1 " + Quote(path)));
    return path;
}

// An expected frame, built by the blend rule from the source frame.
struct TExpected {
    // Width and Height give the frame's size; Rgb starts as the decoded source frame, three bytes
    // per pixel in red, green, blue order, and each blend below writes over it in place.
    int Width, Height;
    std::string Rgb;
    uint8_t* At(int x, int y) {
        // Rows are Width pixels wide with no padding, so the pixel at x = 2, y = 1 in a 160-wide
        // frame starts at byte (160 + 2) * 3 = 486.
        return reinterpret_cast<uint8_t*>(Rgb.data()) + (size_t(y) * Width + x) * 3;
    }
    // An opaque block of one colour at alpha 255, cut at the frame's edges.
    void Block(int left, int top, int w, int h, QRgb colour) {
        // A block is the picture rule at weight 255: (256 - 255) = 1 part of the frame to 255
        // parts of the colour, so red over black gives (0 + 255 * 255) >> 8 = 254, not 255.
        const int c[3] = {qRed(colour), qGreen(colour), qBlue(colour)};
        // Only the part inside the frame is written, so the red block at (-6, -4) of 20 by 16
        // covers x 0..13 and y 0..11, and blocks wholly outside write nothing.
        for (int y = std::max(0, top); y < std::min(Height, top + h); ++y)
            for (int x = std::max(0, left); x < std::min(Width, left + w); ++x)
                for (int k = 0; k < 3; ++k)
                    At(x, y)[k] = uint8_t((1 * At(x, y)[k] + 255 * c[k]) >> 8);
    }
    // A prepared picture (ARGB) at `opacity`: each pixel blended with its alpha times it.
    void Picture(const QImage& picture, int left, int top, int opacity) {
        // Pixels are walked in picture coordinates and moved by (left, top); any that fall outside
        // the frame are skipped one by one.
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const int fx = left + x, fy = top + y;
                if (fx < 0 || fy < 0 || fx >= Width || fy >= Height) continue;
                const QRgb s = picture.pixel(x, y);
                // The pixel's alpha is scaled by the opacity with rounding: at opacity 128 and
                // alpha 255 the weight is (32640 + 127) / 255 = 128, an even mix of frame and
                // colour.
                const int weight = (opacity * qAlpha(s) + 127) / 255;
                // A weight of 0 leaves the frame byte untouched, which is what a transparent glyph
                // background or an opacity of 0 must give.
                if (!weight) continue;
                const int c[3] = {qRed(s), qGreen(s), qBlue(s)};
                uint8_t* d = At(fx, fy);
                for (int k = 0; k < 3; ++k)
                    d[k] = uint8_t(((256 - weight) * d[k] + weight * c[k]) >> 8);
            }
    }
};

// Every watermark edge case goes through one tool run, and each decoded output frame is then
// compared with the source frame blended by TExpected in the order the arguments name the items.
TEST(WatermarkConversion, EdgeCasesOnDecodedFrames) {
    QTemporaryDir dir(QString::fromStdString(velloran_test::TempPath("conversion-XXXXXX")));
    ASSERT_TRUE(dir.isValid());
    const std::string root = dir.path().toStdString();
    const std::string source = root + "/source.mkv";
    const int w = 160, h = 120;
    // 12 s at 4 frames a second, lossless RGB in and out.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=4:d=12 -pix_fmt bgr0 -c:v ffv1 " +
                       Quote(source)));
    // Each image is solid and opaque, so its expected look is a Block of its colour rather than a
    // per-pixel picture.
    const std::string red = SolidPng(root, "red", 20, 16), green = SolidPng(root, "green", 20, 16),
                      blue = SolidPng(root, "blue", 20, 16),
                      yellow = SolidPng(root, "yellow", 30, 20),
                      magenta = SolidPng(root, "magenta", 10, 10),
                      cyan = SolidPng(root, "cyan", 12, 12), white = SolidPng(root, "white", 8, 8);
    const std::string output = root + "/out.mkv";
    // Blue lies wholly outside the frame and cyan has alpha 0; neither has an expected block
    // below, so any pixel they changed would fail the exact comparison.
    const std::string args[] = {
        "--image", "-6,-4," + red + "@5-10",  // partly above and left, 5..10 only
        "--image", "150,110," + green,        // partly right and below
        "--image", "160,10," + blue,          // entirely right
        "--image", "10,120," + blue,          // entirely below
        "--text",  "0,40,\"Wm\",DejaVu Sans:bold,16,FFFF00,128",  // at the left edge, alpha 128
        "--image", "60,60," + yellow,                             // covered in part by the next one
        "--image", "70,65," + magenta,                            //
        "--image", "100,20," + cyan + ",0",                       // alpha 0
        "--image", "120,80," + white + "@0-0",                    // the first second only
    };
    // The output options ask for lossless ffv1 in bgr0 again, so every pixel no watermark touches
    // must decode to the source's value.
    std::string cmd = Quote(Tool()) + " " + Quote(source) + " --out-opts ' -c:v ffv1 -pix_fmt " +
                      "bgr0' " + Quote(output);
    for (const std::string& a : args)
        cmd += " " + Quote(a);
    const std::string log = root + "/log.txt";
    // The tool's standard error goes to a log file, which is printed when the exit check fails.
    const int status = std::system((cmd + " 2>" + Quote(log)).c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << cmd << "\n"
        << media::Output("cat " + Quote(log));

    const media::TFrames in = media::DecodeFrames(source, w, h);
    const media::TFrames out = media::DecodeFrames(output, w, h);
    // 12 s at 4 frames a second gives 48 frames; the output must keep the same count so that frame
    // i compares with frame i.
    ASSERT_EQ(in.Pictures.size(), 48u);
    ASSERT_EQ(out.Pictures.size(), in.Pictures.size());
    TWatermark wm;
    wm.Text = "Wm";
    wm.Font = "DejaVu Sans";
    wm.Style = fsBold;
    wm.SizeInPoints = true;
    wm.Size = 16;
    wm.Color = qRgb(255, 255, 0);
    std::string error;
    // The text picture is rendered with the same font, style, size and colour as the --text
    // argument, so the expected glyph blend can match the tool's own.
    const QImage coverage = RenderTextPicture(wm, WholeFrame(w, h), error);
    ASSERT_FALSE(coverage.isNull()) << error;
    const QSize text = coverage.size();
    for (size_t i = 0; i < in.Pictures.size(); ++i) {
        // Frame i shows at i / 4 s: frame 20 is 5.0 s and frame 43 is 10.75 s, so the red period
        // "5-10" covers frames 20..43 and ends before frame 44 at 11.0 s.
        const double t = i / 4.0;
        SCOPED_TRACE(testing::Message() << "frame at " << t << " s");
        TExpected e{w, h, in.Pictures[i]};
        // The periods' end seconds count as whole seconds: "@5-10" runs until 11 s and "@0-0" at
        // 372 until 1 s.
        if (t >= 5.0 && t < 11.0) e.Block(-6, -4, 20, 16, qRgb(255, 0, 0));
        e.Block(150, 110, 20, 16, qRgb(0, 128, 0));
        e.Picture(coverage, 0, 40, 128);
        // Yellow is blended after the text and magenta after yellow, as on the command line, so
        // magenta's 10 by 10 square covers part of the yellow block.
        e.Block(60, 60, 30, 20, qRgb(255, 255, 0));
        e.Block(70, 65, 10, 10, qRgb(255, 0, 255));
        if (t < 1.0) e.Block(120, 80, 8, 8, qRgb(255, 255, 255));
        // Exact everywhere: the output blends the same prepared pictures by the same rule.
        int worst = 0, text_changed = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* o = out.Pixel(i, x, y);
                // A pixel is in the text's box when it lies within the rendered picture's size
                // placed at (0, 40); glyph marks those where the picture has some alpha.
                const bool in_text = x < text.width() && y >= 40 && y < 40 + text.height();
                const bool glyph = in_text && qAlpha(coverage.pixel(x, y - 40)) > 0;
                for (int k = 0; k < 3; ++k) {
                    const int d = std::abs(int(o[k]) - int(e.At(x, y)[k]));
                    if (!glyph) {
                        // Outside the glyphs a single wrong byte stops the frame at once with its
                        // coordinates; glyph pixels still feed worst, so a glyph difference fails
                        // at 389 without stopping the scan.
                        ASSERT_EQ(d, 0) << "pixel " << x << "," << y;
                    }
                    worst = std::max(worst, d);
                }
                // Counting text-box pixels that differ from the source shows the text was drawn at
                // all, not only that the expected picture happens to agree with it.
                if (in_text && std::memcmp(o, in.Pixel(i, x, y), 3) != 0) ++text_changed;
            }
        EXPECT_EQ(worst, 0);
        EXPECT_GT(text_changed, 20) << "the text shows";
    }
}

// Half of a valid PNG cannot be decoded; the tool must stop with status 1, name the file and write
// no output.
TEST(WatermarkConversion, UnreadableImageIsRefusedWithItsReason) {
    const velloran_test::TTempFolder dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string source = dir.File("source.mkv"), logo = dir.File("cut.png"),
                      output = dir.File("out.mkv"), log = dir.File("log.txt");
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=4:d=1 -c:v ffv1 " + Quote(source)));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=red:s=40x40 -frames:v 1 " + Quote(logo)));
    // Cutting the file to half its size leaves a PNG that cannot be decoded.
    std::filesystem::resize_file(logo, std::filesystem::file_size(logo) / 2);
    const std::string cmd = Quote(Tool()) + " " + Quote(source) + " " + Quote(output) +
                            " --text '1,1,\"A\",DejaVu Sans,10,FFFFFF' --image " +
                            Quote("2,2," + logo) + " 2>" + Quote(log);
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string said = media::Output("cat " + Quote(log));
    EXPECT_NE(said.find("Cannot read the image file \"" + logo + "\""), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(output));
}

// ---- velloran-convert's arguments, job files and text limits ----

struct TRun {
    // Stays -1 when the tool did not exit normally, for example when a signal ended it.
    int status = -1;
    std::string said;  // standard error and output
};

// Runs the tool through the shell with env in front of the command, so an assignment there applies
// to that run only; standard output and error share one log, read before the temporary folder goes
// away.
TRun RunTool(const std::string& args, const std::string& env = "") {
    const velloran_test::TTempFolder dir;
    const std::string log = dir.File("log.txt");
    const std::string cmd = env + " " + Quote(Tool()) + " " + args + " >" + Quote(log) + " 2>&1";
    const int status = std::system(cmd.c_str());
    TRun r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.said = media::Output("cat " + Quote(log));
    return r;
}

// Each row is a malformed argument that must give status 2 with the reason and the usage text,
// with no image-reading error and no output file.
TEST(ConvertArguments, WrongAlphasAndPeriodsAreUsageErrors) {
    const velloran_test::TTempFolder dir;
    const std::string source = dir.File("in.mkv"), logo = dir.File("logo.png");
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=4:d=1 -c:v ffv1 " + Quote(source)));
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=red:s=8x8 -frames:v 1 " + Quote(logo)));
    struct {
        std::string arg, says;
    } const rows[] = {
        {"--image " + Quote("1,2," + logo + ",256"), "bad alpha \"256\""},
        {"--image " + Quote("1,2," + logo + ",-1"), "bad alpha \"-1\""},
        {"--image " + Quote("1,2," + logo + ",abc"), "bad alpha \"abc\""},
        {"--image " + Quote("1,2," + logo + "@1-x"), "bad period \"1-x\""},
        {"--image " + Quote("1,2," + logo + ",100@3-1"), "before its start"},
        {"--text " + Quote("1,2,\"a\",DejaVu Sans,10,FFFFFF,300"), "bad alpha \"300\""},
        {"--text " + Quote("1,2,\"a\",DejaVu Sans,10,FFFFFF@soon"), "bad period \"soon\""},
        {"--fit squash --format MKV", "unknown fit \"squash\""},
        {"--fit fill", "--fit needs --format"},
    };
    for (const auto& r : rows) {
        // The same output path is used for every row, and 455 checks that none of them created it.
        const TRun run = RunTool(Quote(source) + " " + r.arg + " " + Quote(dir.File("out.mkv")));
        EXPECT_EQ(run.status, 2) << r.arg << "\n" << run.said;
        EXPECT_NE(run.said.find(r.says), std::string::npos) << r.arg << "\n" << run.said;
        EXPECT_NE(run.said.find("usage:"), std::string::npos) << r.arg;
        EXPECT_EQ(run.said.find("Cannot read the image file"), std::string::npos) << r.arg;
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.mkv")));
    }
}

// An unknown font is not an error: the run succeeds and the warning names both the requested font
// and the one drawn instead.
TEST(ConvertText, AMissingFontIsNamedWithTheOneDrawn) {
    const velloran_test::TTempFolder dir;
    const std::string source = dir.File("in.mkv");
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=4:d=1 -c:v ffv1 " + Quote(source)));
    const TRun run =
        RunTool(Quote(source) + " --out-opts ' -c:v ffv1' " + Quote(dir.File("out.mkv")) +
                " --text '1,2,\"a\",No Such Font Velloran,10,FFFFFF'");
    EXPECT_EQ(run.status, 0) << run.said;
    const std::string warning = "warning: the font \"No Such Font Velloran\" is not installed; \"";
    const size_t at = run.said.find(warning);
    ASSERT_NE(at, std::string::npos) << run.said;
    // The search starts one character after the warning's opening quote, so the substitute's name
    // must be at least one character long.
    EXPECT_NE(run.said.find("\" is used instead", at + warning.size() + 1), std::string::npos)
        << run.said;
}

// The text's picture would be far wider than the 64 by 48 frame; the tool must refuse with status
// 1 before it writes an output file.
TEST(ConvertText, LongerOrLargerThanAnyFrameIsRefusedAtOnce) {
    const velloran_test::TTempFolder dir;
    const std::string source = dir.File("in.mkv"), output = dir.File("out.mkv");
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=4:d=1 -c:v ffv1 " + Quote(source)));
    // 5,000 characters at 100 points: a picture of some 350,000 pixels' width.
    const TRun run =
        RunTool(Quote(source) + " --out-opts ' -c:v ffv1' " + Quote(output) + " --text " +
                Quote("0,0,\"" + std::string(5000, 'W') + "\",DejaVu Sans,100,FFFFFF"));
    EXPECT_EQ(run.status, 1) << run.said;
    EXPECT_NE(run.said.find("is too large to draw"), std::string::npos) << run.said;
    EXPECT_FALSE(std::filesystem::exists(output));
}

// Makes drawing fail at allocation time: the text's picture would need 1920 * 1080 * 4 = 8,294,400
// bytes, more than the 6 MB limit set for the allocator.
TEST(ConvertText, APictureThatCannotBeAllocatedFailsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's allocator refuses blocks above 6 MB (and says so with a null),
    // as a machine short of memory would.
    const std::string env =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:"
        "max_allocation_size_mb=6\"";
#else
    // Without the sanitizer there is no way to make the allocation fail, so the test is skipped.
    GTEST_SKIP() << "needs the address sanitizer's allocation limit to make an allocation fail";
    const std::string env;
#endif
    const velloran_test::TTempFolder dir;
    const std::string source = dir.File("in.mkv"), output = dir.File("out.mkv");
    // The frame is 1920 by 1080 so that a picture covering it exceeds the 6 MB limit.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=gray:s=1920x1080:r=4:d=1 -c:v mpeg4 " + Quote(source)));
    // Eight characters at 1000 points cover the whole 1920 x 1080 frame: 8 MB to draw.
    const TRun run = RunTool(Quote(source) + " --out-opts ' -c:v mpeg4' " + Quote(output) +
                                 " --text '0,0,\"WWWWWWWW\",DejaVu Sans,1000,FFFFFF'",
                             env);
    EXPECT_EQ(run.status, 1) << run.said;
    EXPECT_NE(run.said.find("cannot be allocated"), std::string::npos) << run.said;
    EXPECT_FALSE(std::filesystem::exists(output));
}

// A job file places one image at the bottom right, a quarter of the frame's width wide, from 0.5 s
// on; the same job runs on a landscape and a portrait source.
TEST(JobConversion, AnchoredRelativeItemsOnPicturesOfTwoShapes) {
    const velloran_test::TTempFolder dir;
    const std::string logo = dir.File("logo.png"), job = dir.File("set.json");
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=red:s=200x100,format=rgba -frames:v 1 " + Quote(logo)));
    {
        // The logo's file name is relative, so it is looked up next to the job file, in the same
        // folder.
        std::ofstream(job) << "{\"velloran\": 1, \"items\": [{\"type\": \"image\", "
                              "\"file\": \"logo.png\", \"anchor\": \"bottom-right\", "
                              "\"width\": 25, \"start\": 0.5}]}";
    }
    // 320 by 180 and 180 by 320 check that the size follows each frame's width, not a fixed size.
    for (const auto& [w, h] : {std::pair{320, 180}, std::pair{180, 320}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const std::string source = dir.File("in.mkv"), output = dir.File("out.mkv");
        // Removed first so that the second shape's run writes into a new file, not the first run's
        // output.
        std::filesystem::remove(output);
        ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=gray:s=" + std::to_string(w) + "x" +
                           std::to_string(h) + ":r=10:d=1 -c:v ffv1 " + Quote(source)));
        const TRun run = RunTool(Quote(source) + " --job " + Quote(job) +
                                 " --out-opts ' -c:v ffv1 -pix_fmt bgr0' " + Quote(output));
        ASSERT_EQ(run.status, 0) << run.said;
        const media::TFrames out = media::DecodeFrames(output, w, h);
        ASSERT_EQ(out.Pictures.size(), 10u);
        // A quarter of the width, the logo's shape, in the corner; from 0.5 s on.
        const int lw = (w + 2) / 4, lh = (lw + 1) / 2;
        auto red = [&](size_t f, int x, int y) {
            const uint8_t* p = out.Pixel(f, x, y);
            return p[0] > 200 && p[1] < 40 && p[2] < 40;
        };
        // At 10 frames a second, frame 2 is 0.2 s, before the start, and frame 7 is 0.7 s, after
        // it.
        for (size_t f : {size_t(2), size_t(7)}) {
            int hits = 0, all = 0;
            // One pixel is left out on every side of the expected rectangle, so rounding at the
            // logo's edges cannot fail the count.
            for (int y = h - lh + 1; y < h - 1; ++y)
                for (int x = w - lw + 1; x < w - 1; ++x, ++all)
                    hits += red(f, x, y);
            // All interior pixels must be red from frame 5 on, and not all of them before.
            EXPECT_EQ(hits == all, f >= 5) << "frame " << f << ": " << hits << " of " << all;
            // Points three pixels left of and above the logo must not be red, so the logo is not
            // larger or placed further in than expected.
            EXPECT_FALSE(red(f, w - lw - 3, h - lh / 2)) << "left of it";
            EXPECT_FALSE(red(f, w - lw / 2, h - lh - 3)) << "above it";
        }
    }
    // The job's output settings apply when the command line names none; --fit wins over them.
    {
        // This job has no items, only output settings: MKV, 640 by 480 and fit "fill".
        std::ofstream(job) << "{\"velloran\": 1, \"items\": [], \"output\": {\"format\": "
                              "\"MKV\", \"size\": \"640x480 - vga\", \"fit\": \"fill\"}}";
    }
    const std::string source = dir.File("wide.mkv");
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=gray:s=640x360:r=10:d=0.5 -c:v ffv1 " + Quote(source)));
    TRun run =
        RunTool(Quote(source) + " --job " + Quote(job) + " --verbose " + Quote(dir.File("o1.mkv")));
    EXPECT_EQ(run.status, 0) << run.said;
    // The 640 by 360 source filled into 640 by 480 must be cropped, which --verbose shows as the
    // crop filter.
    EXPECT_NE(run.said.find("crop=640:480"), std::string::npos) << run.said;
    // The same job with --fit fit must pad instead, so the command-line fit wins over the job's.
    run = RunTool(Quote(source) + " --job " + Quote(job) + " --fit fit --verbose " +
                  Quote(dir.File("o2.mkv")));
    EXPECT_EQ(run.status, 0) << run.said;
    EXPECT_NE(run.said.find("pad=640:480"), std::string::npos) << run.said;
    // A job file that is wrong: the usage status and the path, reason and line.
    {
        // The misspelled anchor sits on the third line of the file, which the message must report
        // with the item's path.
        std::ofstream(job) << "{\"velloran\": 1,\n\"items\": [{\"type\": \"text\",\n"
                              "\"anchor\": \"bottom-rihgt\"}]}";
    }
    run = RunTool(Quote(source) + " --job " + Quote(job) + " " + Quote(dir.File("o3.mkv")));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.said.find("items[0].anchor: \"bottom-rihgt\" is not an anchor (line 3)"),
              std::string::npos)
        << run.said;
}

// ---- "Convert" through the window ----

class WindowConversionTest : public ::testing::Test {
protected:
    // Each test gets its own settings and a 2 s clip; the saved format index must select MKV,
    // which 612 checks.
    void SetUp() override {
        out_dir = folders.home + "/out";
        QDir().mkpath(QString::fromStdString(out_dir));
        folders.WriteSettings("[settings]\nOutPutDir=" + out_dir + "\noutputformatindex=4\n");
        clip = folders.home + "/clip.avi";
        ASSERT_TRUE(
            Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=10:d=2 -f lavfi -i "
                   "sine=sample_rate=44100:d=2 -c:v mpeg4 -q:v 2 -c:a libmp3lame -b:a 128k " +
                   Quote(clip)));
        // The window is made before frmProgress, since the progress window takes it as its parent.
        window = std::make_unique<TfrmMain>();
        // Owned by the window, as in the program.
        frmProgress = new TfrmProgress(window.get());
        // The end of a run that wrote a file is answered "Open folder"; other messages are
        // kept apart.
        window->MessageBox = [this](const std::string& text, const std::string&,
                                    TMsgButtons buttons, TMsgIcon) {
            // Only the end of a run that wrote a file uses these buttons; answering mrOpenFolder
            // makes the window call ShellOpen, which is recorded in opened.
            if (buttons == TMsgButtons::OpenFolderPlay) {
                ends.push_back(text);
                return int(mrOpenFolder);
            }
            messages.push_back(text);
            return int(mrOk);
        };
        // Stands in for the file dialog, so adding an image takes chosen_file.
        window->ExecuteDialog = [this](QFileDialog&) { return chosen_file; };
        window->ShellOpen = [this](const std::string& target) {
            opened.push_back(target);
            return true;
        };
        // The real progress window runs the task; counted to tell whether a run started.
        window->ShowModal = [this](QDialog& dialog) {
            ++runs;
            return dialog.exec();
        };
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_EQ(W().cboVideoFormat->currentText(), "MKV");
        // What opening the video does for the items: the frame in the view, the bars' ranges.
        QImage frame(320, 240, QImage::Format_RGB32);
        frame.fill(Qt::black);
        W().ImgView->SetBitmap(frame);
        W().trcTextHoriz->setRange(0, 320);
        W().trcTextVert->setRange(0, 240);
        // 2,000,000 and a range of 20 match the clip's 2 s at 10 frames a second.
        W().SetVideoDuration(2'000'000);
        W().trcRange->SetMax(20);
        W().SetVideoFileName(clip);
    }

    void TearDown() override {
        // Destroying the window also destroys the progress window it owns, so the global is
        // cleared rather than left pointing at it.
        window.reset();
        frmProgress = nullptr;
    }

    TfrmMain& W() { return *window; }

    // Lists every entry in the output folder, including folders, so the refusal test can see a
    // folder that holds the output's name.
    std::vector<std::string> OutputFiles() const {
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(out_dir))
            files.push_back(e.path().string());
        return files;
    }

    // Moves the selected item's layer to (x, y) with the position bars.
    void Place(int x, int y) {
        // The bars move the selected item, which is the one added last.
        W().trcTextHoriz->setValue(x);
        W().trcTextVert->setValue(y);
    }

    TTestFolders folders;
    std::string out_dir, clip, chosen_file;
    std::unique_ptr<TfrmMain> window;
    std::vector<std::string> messages;
    std::vector<std::string> ends;  // the messages at the end of runs that wrote a file
    int runs = 0;
    std::vector<std::string> opened;  // what the window asked the desktop to open

    // "Convert", and the run's end handled (the progress window closes before it).
    void Convert() {
        // Clicking Convert runs the progress dialog through ShowModal; afterwards the event loop
        // is serviced until the encoder is idle with no tasks queued, or two minutes pass.
        W().btnStartClick();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        WaitServicing([&] {
            return (!W().FFEncoder->Working() && W().FFEncoder->TaskCount() == 0) ||
                   std::chrono::steady_clock::now() > give_up;
        });
        // Fails when the wait ended on the time limit rather than on the encoder finishing.
        EXPECT_FALSE(W().FFEncoder->Working());
    }
};

// Mean absolute difference of two decoded frames over a rectangle.
double MeanDifference(const media::TFrames& a, size_t fa, const media::TFrames& b, size_t fb,
                      const QRect& r) {
    // QRect's right() and bottom() are inclusive, so the loops cover width by height pixels;
    // QRect(0, 0, 320, 240) sums 76,800 pixels, or 230,400 channel values.
    double sum = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            for (int k = 0; k < 3; ++k)
                sum += std::abs(int(a.Pixel(fa, x, y)[k]) - int(b.Pixel(fb, x, y)[k]));
    return sum / (3.0 * r.width() * r.height());
}

TEST_F(WindowConversionTest, EmptyListConvertsWithoutWatermarks) {
    // With no items the job still runs and writes a clip close to the source, allowing for the
    // lossy re-encoding.
    Convert();
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ends, std::vector<std::string>{"The conversion is finished:\n" + out_dir +
                                             "/clip_(new).mkv"});
    // The end message was answered "Open folder", so the window must open the output folder
    // itself.
    EXPECT_EQ(opened, std::vector<std::string>{out_dir}) << "\"Open folder\" opens its folder";
    ASSERT_NE(W().Job(), nullptr);
    EXPECT_TRUE(W().Job()->Watermarks.empty());
    const std::string output = out_dir + "/clip_(new).mkv";
    ASSERT_TRUE(std::filesystem::exists(output));
    const media::TFrames in = media::DecodeFrames(clip, 320, 240);
    const media::TFrames out = media::DecodeFrames(output, 320, 240);
    ASSERT_GE(out.Pictures.size(), 19u);
    // Frame 10 is mid-clip; a mean of under 6 per channel allows for the lossy codecs.
    EXPECT_LT(MeanDifference(in, 10, out, 10, QRect(0, 0, 320, 240)), 6.0);
}

TEST_F(WindowConversionTest, TwoItemsLandAtTheirPlaces) {
    // A black text on a white background, fully opaque.
    W().trcTextTran->setValue(255);
    W().btnAddTextClick();
    W().edt1->setText("AB");
    W().rb1->setChecked(true);
    // Index 15 of the colour box is white and index 0 black, the list's order of standard colours.
    W().suiColorBoxbackground->setCurrentIndex(15);
    W().suiColorBoxbackgroundChange();
    W().suiColorBoxcmb->setCurrentIndex(0);
    W().suiColorBoxcmbChange();
    Place(20, 30);
    // A logo: left half opaque red, right half transparent.
    chosen_file = folders.home + "/logo.png";
    // geq sets alpha to 255 where X is below 30 and 0 elsewhere, so the logo's left half is opaque
    // red and its right half transparent.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i " +
                       Quote("color=c=red:s=60x40,format=rgba,geq=r=255:g=0:b=0:a=255*lt(X\\,30)") +
                       " -frames:v 1 " + Quote(chosen_file)));
    W().btnAddImageClick();
    ASSERT_EQ(W().ItemCount(), 2);
    Place(200, 150);
    const QRectF text_at = W().Item(0)->Layer->Location();
    ASSERT_EQ(text_at.topLeft(), QPointF(20, 30));
    // The image keeps its 60 by 40 size at the place set by the bars.
    ASSERT_EQ(W().Item(1)->Layer->Location(), QRectF(200, 150, 60, 40));

    Convert();
    ASSERT_TRUE(messages.empty()) << messages.front();
    ASSERT_EQ(runs, 1);
    // The job keeps copies of the items as they were at the start, so they can be checked after
    // the run.
    ASSERT_EQ(W().Job()->Watermarks.size(), 2u);
    const TWmRec& frozen = *W().Job()->Watermarks[0];
    EXPECT_EQ(frozen.Mark.Kind, wkText);
    EXPECT_EQ(frozen.Mark.Text, "AB");
    EXPECT_EQ(frozen.Left, 20);
    EXPECT_EQ(frozen.Mark.Opacity, 255);
    EXPECT_TRUE(frozen.Mark.Background);
    EXPECT_EQ(W().Job()->Watermarks[1]->Left, 200);
    EXPECT_EQ(W().Job()->Watermarks[1]->Mark.EndUs, -1) << "to the end";

    const media::TFrames in = media::DecodeFrames(clip, 320, 240);
    const media::TFrames out = media::DecodeFrames(out_dir + "/clip_(new).mkv", 320, 240);
    ASSERT_GE(out.Pictures.size(), 19u);
    for (size_t f : {size_t(2), size_t(12)}) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        // The text's box: mostly white, with dark glyphs.
        int white = 0, dark = 0, all = 0;
        // Two pixels are left out at each edge of the text's box so that its edges cannot blur the
        // counts.
        for (int y = 32; y < 30 + int(text_at.height()) - 2; ++y)
            for (int x = 22; x < 20 + int(text_at.width()) - 2; ++x, ++all) {
                const uint8_t* p = out.Pixel(f, x, y);
                white += p[0] > 200 && p[1] > 200 && p[2] > 200;
                dark += p[0] < 80 && p[1] < 80 && p[2] < 80;
            }
        EXPECT_GT(white, all / 2);
        EXPECT_GT(dark, all / 20);
        // The logo: red where it is opaque, the video where it is transparent.
        int red = 0;
        // x 203..225 and y 154..185 lie within the logo's opaque half, x 200..229, with a margin.
        for (int y = 154; y < 186; ++y)
            for (int x = 203; x < 226; ++x) {
                const uint8_t* p = out.Pixel(f, x, y);
                red += p[0] > 190 && p[1] < 70 && p[2] < 70;
            }
        // At least 90 percent of the 736 pixels, that is 662, must be red.
        EXPECT_GT(red, 23 * 32 * 9 / 10);
        // QRect(236, 154, 20, 32) lies in the transparent half, so the video must show through.
        EXPECT_LT(MeanDifference(in, f, out, f, QRect(236, 154, 20, 32)), 12.0);
        // Elsewhere the video.
        EXPECT_LT(MeanDifference(in, f, out, f, QRect(100, 60, 80, 60)), 8.0);
    }
}

TEST_F(WindowConversionTest, RefusalsTellWhyAndWriteNothing) {
    // The source cannot be probed.
    const std::string not_video = folders.home + "/notes.avi";
    // An empty file with a video extension cannot be probed, so the refusal names it.
    TTestFolders::Touch(not_video);
    W().SetVideoFileName(not_video);
    W().btnStartClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("notes.avi"), std::string::npos) << messages[0];
    EXPECT_TRUE(OutputFiles().empty());

    // The source goes away between the probe and the task.
    messages.clear();
    const std::string vanishing = folders.home + "/vanishing.avi";
    std::filesystem::copy_file(clip, vanishing);
    W().SetVideoFileName(vanishing);
    // The hook removes the file after the probe has opened it but before stream info is read, so
    // the file is gone when the task would open it.
    W().FFDecoder->OnBeforeFindStreamInfo = [&](TObject*, AVFormatContext*) {
        std::filesystem::remove(vanishing);
    };
    W().btnStartClick();
    // Cleared at once so that later cases probe normally.
    W().FFDecoder->OnBeforeFindStreamInfo = nullptr;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("vanishing.avi"), std::string::npos) << messages[0];
    EXPECT_EQ(W().FFEncoder->TaskCount(), 0);
    EXPECT_TRUE(OutputFiles().empty());

    // The output cannot be opened: a folder holds its name.
    messages.clear();
    W().SetVideoFileName(clip);
    const std::string taken = out_dir + "/clip_(new).mkv";
    // A folder with the output's name means the output cannot be opened; it must stay the only
    // entry.
    std::filesystem::create_directory(taken);
    W().btnStartClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("clip_(new).mkv"), std::string::npos) << messages[0];
    EXPECT_EQ(W().FFEncoder->TaskCount(), 0);
    EXPECT_EQ(OutputFiles(), std::vector<std::string>{taken});
    std::filesystem::remove(taken);

    // A format that cannot take the source: PSP needs sound.
    messages.clear();
    const std::string silent = folders.home + "/silent.avi";
    // A clip with no audio input has no sound, which PSP needs.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:d=0.5 -c:v mpeg4 " + Quote(silent)));
    W().SetVideoFileName(silent);
    W().cboVideoFormat->setCurrentText("PSP");
    ASSERT_EQ(W().cboVideoFormat->currentText(), "PSP");
    W().btnStartClick();
    EXPECT_EQ(messages,
              std::vector<std::string>{
                  "The conversion cannot start.\nPSP needs a video with sound; this file has no "
                  "sound."});
    EXPECT_EQ(W().FFEncoder->TaskCount(), 0);
    EXPECT_TRUE(OutputFiles().empty());
    // The format and source are put back for the next case.
    W().cboVideoFormat->setCurrentText("MKV");
    W().SetVideoFileName(clip);

    // An image watermark whose file went away after it was added.
    messages.clear();
    chosen_file = folders.home + "/logo.png";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=red:s=20x20 -frames:v 1 " + Quote(chosen_file)));
    W().btnAddImageClick();
    ASSERT_EQ(W().ItemCount(), 1);
    // Removing the image after it was added leaves an item whose file is missing at start.
    std::filesystem::remove(chosen_file);
    W().btnStartClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(chosen_file), std::string::npos) << messages[0];
    EXPECT_TRUE(OutputFiles().empty());
    // Shows that none of the five refused cases opened the progress window.
    EXPECT_EQ(runs, 0) << "nothing started";
}

}  // namespace
