// Job files: a round trip keeps every field, malformed files are refused with the key's path,
// the reason and the line, unknown keys are warnings, missing images are named, a file written
// by hand with a few keys works with defaults, and writing replaces a file whole.
#include "common/TestSupport.h"

#include "compose/JobFile.h"

#include <QImage>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Reads the whole file into a string, byte for byte; a path that cannot be opened gives an empty
// string, and the find checks on it then fail.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Four items between them set every field the test touches: a styled text item with outline,
// shadow, anchor, margins and a time range, a text item sized in points at an absolute X/Y, an
// image sized by width percent, and an image sized in pixels in a subfolder. They are written,
// read back and compared item by item.
TEST(JobFile, ARoundTripKeepsEveryField) {
    const velloran_test::TTempFolder dir;
    const std::string logo = dir.File("logo.png"), other = dir.File("sub/other.png");
    // QImage::save does not make folders, so "sub" must exist first; both images must exist or the
    // read-back would list them as missing images.
    std::filesystem::create_directories(dir.File("sub"));
    QImage(4, 4, QImage::Format_ARGB32).save(QString::fromStdString(logo));
    QImage(4, 4, QImage::Format_ARGB32).save(QString::fromStdString(other));

    TJobFile job;
    TWatermark text;
    // Quotes and a non-ASCII letter in the text cover the writer's escaping and its UTF-8 output.
    text.Text = "Hello, \"world\" \u00e9";
    text.Font = "DejaVu Serif";
    text.Size = 7.5;
    // Style is a set of flags; three at once checks that each one is kept on its own.
    text.Style = fsBold | fsUnderline | fsStrikeOut;
    text.Color = qRgb(0x12, 0x34, 0x56);
    text.Background = qRgb(1, 2, 3);
    text.HasOutline = true;
    text.OutlineColor = qRgb(9, 8, 7);
    text.OutlineWidth = 3.5;
    text.HasShadow = true;
    text.ShadowColor = qRgb(4, 5, 6);
    text.ShadowDx = -2;
    text.ShadowDy = 6.5;
    text.Opacity = 77;
    text.Anchor = TAnchor::BottomLeft;
    text.MarginX = 2.25;
    text.MarginY = -1;
    text.StartUs = 1'500'000;
    // EndUs is greater than StartUs, because the parser refuses an end that is not after the start
    // (see the "end: 2" row below).
    text.EndUs = 12'300'000;
    text.FadeInUs = 500'000;
    text.FadeOutUs = 2'000'000;
    TWatermark points;
    points.Text = "pt";
    // A second text item in points, so the points flag is round-tripped as well as the plain size
    // of the first item.
    points.SizeInPoints = true;
    points.Size = 36;
    points.X = -12;
    points.Y = 40.5;
    TWatermark image;
    image.Kind = wkImage;
    image.File = logo;
    image.WidthPercent = 12.5;
    image.Anchor = TAnchor::Center;
    TWatermark pixels;
    pixels.Kind = wkImage;
    pixels.File = other;
    pixels.WidthPx = 300;
    pixels.X = 5;
    pixels.Y = 6;
    job.Items = {text, points, image, pixels};
    // The output is compared whole with the read-back value: format name, frame-size name and fit
    // mode.
    job.Output = TJobOutput{"MP4", "640x480 - vga", TFrameFit::Fill};

    const std::string path = dir.File("set.json");
    std::string error;
    // ASSERT stops the test here if writing fails, since every later check reads the written file.
    ASSERT_TRUE(WriteJobFile(path, job, error)) << error;
    const std::string written = Read(path);
    // Both images lie under the job file's folder, so their "file" values are expected relative to
    // it: "logo.png" beside it and "sub/other.png" below it, with a forward slash.
    EXPECT_NE(written.find("\"file\": \"logo.png\""), std::string::npos)
        << "images beside the file are written relative to it:\n"
        << written;
    EXPECT_NE(written.find("\"file\": \"sub/other.png\""), std::string::npos) << written;
    TJobFile back;
    TJobReport report;
    ASSERT_TRUE(ReadJobFile(path, back, error, report)) << error;
    // gtest builds the failure message only when the expectation fails, that is when Warnings is
    // not empty, so front() is never taken on an empty vector.
    EXPECT_TRUE(report.Warnings.empty()) << report.Warnings.front();
    EXPECT_TRUE(report.MissingImages.empty());
    ASSERT_EQ(back.Items.size(), job.Items.size());
    // Items are compared in order, and the message names the index that differs.
    for (size_t i = 0; i < job.Items.size(); ++i)
        EXPECT_EQ(back.Items[i], job.Items[i]) << "item " << i;
    EXPECT_EQ(back.Output, job.Output);
    // Written again, the same text: nothing drifts.
    EXPECT_EQ(JobText(back, dir.Path()), written);
    // No temporary file is left beside it.
    int files = 0;
    // Only regular files are counted, so the "sub" folder is left out; the two expected are
    // set.json and logo.png.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 2);
}

// Each row is a whole job text and the start of the error it must give: the key's path, the
// reason, and in parentheses the line of the text. The name checks accept only the format "MP4"
// and the frame size "640x480 - vga", so the format and size rows are refused by the test's own
// lists.
TEST(JobFile, MalformedFilesSayWhereAndWhy) {
    TJobNameChecks checks;
    // An empty string accepts; anything else is the reason, which appears word for word after the
    // key's path in the expected error.
    checks.Format = [](const std::string& f) {
        return f == "MP4" ? std::string() : "\"" + f + "\" is not an output format";
    };
    checks.Size = [](const std::string&, const std::string& s) {
        return s == "640x480 - vga" ? std::string() : "\"" + s + "\" is not a frame size of MP4";
    };
    struct {
        const char* text;
        const char* error;
    } const rows[] = {
        {"{\"velloran\": 1,\n \"items\": [\n  {\"type\": \"text\", \"text\": \"a\"},\n"
         "  {\"type\": \"text\",\n   \"anchor\": \"bottom-rihgt\"}\n ]\n}",
         "items[1].anchor: \"bottom-rihgt\" is not an anchor (line 5)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": 5}]}",
         "items[0].type: 5 is not a text (line 1)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": \"video\"}]}",
         "items[0].type: \"video\" is not \"text\" or \"image\" (line 1)"},
        {"{\"velloran\": 1, \"items\": [{\"text\": \"x\"}]}",
         "items[0]: \"type\" is missing (\"text\" or \"image\") (line 1)"},
        {"{\"velloran\": 1,\n\"items\": [{\"type\": \"text\",\n\"color\": \"#GG0000\"}]}",
         "items[0].color: \"#GG0000\" is not a colour \"#RRGGBB\" (line 3)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": \"text\", \"opacity\": 300}]}",
         "items[0].opacity: 300 is outside 0..255 (line 1)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": \"text\", \"opacity\": 0.5}]}",
         "items[0].opacity: 0.5 is not a whole number (line 1)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": \"text\", \"margin\": [1]}]}",
         "items[0].margin: [1] is not a pair [x%, y%] (line 1)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": \"text\",\n\"margin\": [1, \"a\"]}]}",
         "items[0].margin[1]: \"a\" is not a number (line 2)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": \"text\", \"start\": 5,\n \"end\": 2}]}",
         "items[0].end: 2 is not after the start (5) (line 2)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": \"text\", \"size\": 5, \"sizePt\": 9}]}",
         "items[0].sizePt: \"size\" and \"sizePt\" cannot both be given (line 1)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": \"text\", \"bold\": \"yes\"}]}",
         "items[0].bold: \"yes\" is not true or false (line 1)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": \"text\", \"outline\": {\"width\": -1}}]}",
         "items[0].outline.width: -1 is outside 0..50 (line 1)"},
        {"{\"velloran\": 1, \"items\": [{\"type\": \"image\"}]}",
         "items[0]: \"file\" is missing (the image file) (line 1)"},
        {"{\"velloran\": 1, \"items\": [],\n\"output\": {\"fit\": \"squash\"}}",
         "output.fit: \"squash\" is not \"fit\", \"fill\" or \"stretch\" (line 2)"},
        {"{\"velloran\": 1, \"items\": [],\n\"output\": {\"format\": \"MP5\"}}",
         "output.format: \"MP5\" is not an output format (line 2)"},
        {"{\"velloran\": 1, \"items\": [],\n\"output\": {\"format\": \"MP4\",\n\"size\": \"1x1\"}}",
         "output.size: \"1x1\" is not a frame size of MP4 (line 3)"},
        {"{\"velloran\": 2, \"items\": []}",
         "velloran: version 2 is newer than this program reads (1) (line 1)"},
        {"{\"velloran\": 1}", "\"items\" is missing"},
        {"[1, 2]", "the file holds [1,2], not an object"},
        {"{\"velloran\": 1,\n\"items\": [\n{\"type\": \"text\",}\n]}",
         "not a JSON file: parse error at line 3"},
    };
    for (const auto& r : rows) {
        TJobFile job;
        // The job starts with one default item, so a parser that cleared it or appended to it
        // before refusing would fail the comparison with before.
        job.Items.push_back(TWatermark{});
        const TJobFile before = job;
        std::string error;
        TJobReport report;
        EXPECT_FALSE(ParseJobText(r.text, "/tmp", job, error, report, checks)) << r.text;
        // Only the prefix is compared, so the parser may add more after it; the last row, for
        // example, fixes only the line of the JSON parse error.
        EXPECT_EQ(error.substr(0, std::string(r.error).size()), r.error) << r.text;
        EXPECT_EQ(job, before) << "a refused file changes nothing";
    }
}

// A file with only type, text and anchor must equal a default TWatermark with Text and Anchor set,
// and with no "output" key job.Output must test false.
TEST(JobFile, HandWrittenDefaultsWarningsAndMissingImages) {
    // Only type, text and anchor: the rest takes its defaults.
    TJobFile job;
    std::string error;
    TJobReport report;
    // Called without name checks; the text has no output key for them to judge.
    ASSERT_TRUE(ParseJobText(
        "{\"velloran\": 1, \"items\": [{\"type\": \"text\", \"text\": \"Hi\", \"anchor\": "
        "\"bottom-right\"}]}",
        "/tmp", job, error, report))
        << error;
    ASSERT_EQ(job.Items.size(), 1u);
    TWatermark expected;
    expected.Text = "Hi";
    expected.Anchor = TAnchor::BottomRight;
    EXPECT_EQ(job.Items[0], expected);
    EXPECT_TRUE(report.Warnings.empty());
    EXPECT_FALSE(job.Output);

    // An unknown key is a warning with its path and line; a missing image is named with its
    // item, and the rest of the set is read.
    ASSERT_TRUE(ParseJobText("{\"velloran\": 1, \"items\": [\n"
                             "{\"type\": \"text\", \"colour\": \"#FF0000\"},\n"
                             "{\"type\": \"image\", \"file\": \"gone.png\"}]}",
                             "/nonexistent", job, error, report))
        << error;
    // The same job is reused and holds two items afterwards, not three, so a successful parse
    // replaces the items rather than adding to them.
    EXPECT_EQ(job.Items.size(), 2u);
    ASSERT_EQ(report.Warnings.size(), 1u);
    EXPECT_EQ(report.Warnings[0], "items[0].colour: unknown key, ignored (line 2)");
    ASSERT_EQ(report.MissingImages.size(), 1u);
    // The pair holds the item's index, here 1, and a message whose path is the "file" value joined
    // to the base folder passed to ParseJobText.
    EXPECT_EQ(report.MissingImages[0].first, 1);
    EXPECT_EQ(report.MissingImages[0].second,
              "items[1].file: the image file \"/nonexistent/gone.png\" does not exist (line 3)");
}

// Writing over an existing file replaces its content; writing into a folder that does not exist
// fails, names the path in the error and leaves no file behind.
TEST(JobFile, WritingReplacesWholeOrNotAtAll) {
    const velloran_test::TTempFolder dir;
    const std::string path = dir.File("set.json");
    { std::ofstream(path) << "old"; }
    TJobFile job;
    job.Items.push_back(TWatermark{});
    std::string error;
    ASSERT_TRUE(WriteJobFile(path, job, error)) << error;
    // The version key appears in what was written, so the new text has taken the place of "old".
    EXPECT_NE(Read(path).find("\"velloran\": 1"), std::string::npos);
    // A folder that cannot be written: the reason names the file, and nothing changes.
    const std::string missing = dir.File("no/such/folder/set.json");
    EXPECT_FALSE(WriteJobFile(missing, job, error));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
