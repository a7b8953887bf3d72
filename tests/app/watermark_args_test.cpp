// velloran-convert's --text and --image values.
#include "WatermarkArgs.h"

#include <gtest/gtest.h>

namespace {

// A text mark is X,Y,TEXT,FONT,SIZE,COLOUR, then an optional alpha and background colour, then an
// optional @START-END period. Quotes let the text hold commas, and a backslash lets it hold a
// quote.
TEST(WatermarkArgs, Text) {
    std::string error;
    // The quoted text is unquoted and unescaped to Hello, "you". The ":bold:italic" after the
    // family sets the style flags, and the family keeps only what comes before the first colon.
    auto w = ParseTextMark("10,-5,\"Hello, \\\"you\\\"\",DejaVu Sans:bold:italic,36,FF8000,160,"
                           "102030@5-10",
                           error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->Kind, wkText);
    EXPECT_EQ(w->X, 10);
    EXPECT_EQ(w->Y, -5);
    EXPECT_EQ(w->Anchor, TAnchor::None);
    EXPECT_EQ(w->Text, "Hello, \"you\"");
    EXPECT_EQ(w->Font, "DejaVu Sans");
    EXPECT_EQ(w->Style, fsBold | fsItalic);
    // A size given as a bare number is taken in points.
    EXPECT_TRUE(w->SizeInPoints);
    EXPECT_EQ(w->Size, 36);
    EXPECT_EQ(w->Color, qRgb(255, 128, 0));
    EXPECT_EQ(w->Opacity, 160);
    ASSERT_TRUE(w->Background);
    EXPECT_EQ(*w->Background, qRgb(0x10, 0x20, 0x30));
    // Whole seconds keep their meaning: 5..10 shows from 5.0 up to 11.0.
    EXPECT_EQ(w->StartUs, 5'000'000);
    EXPECT_EQ(w->EndUs, 11'000'000);

    // When the alpha, background and period are all left out, the opacity is 255, there is no
    // background, and the period runs from 0 with an EndUs of -1.
    w = ParseTextMark("0,0,Mail@home,Sans,12,000000", error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->Text, "Mail@home") << "an '@' inside the text belongs to it";
    EXPECT_EQ(w->Opacity, 255);
    EXPECT_FALSE(w->Background);
    EXPECT_EQ(w->StartUs, 0);
    EXPECT_EQ(w->EndUs, -1);

    // Tenths: the end is the moment it ends.
    w = ParseTextMark("0,0,x,Sans,12,000000@1.5-2.3", error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->StartUs, 1'500'000);
    EXPECT_EQ(w->EndUs, 2'300'000);

    // Each spec is rejected: empty, too few fields, an unclosed quote, empty text, size 0, a
    // colour with five digits or non-hex digits, an alpha above 255, below 0 or not a number, an
    // unknown style, an empty family, a non-numeric X, an end before its start, a non-numeric
    // period, a period with no end, an empty period, and text after a closing quote.
    for (const char* bad :
         {"", "1,2", "1,2,\"open,Sans,12,FFFFFF", "1,2,,Sans,12,FFFFFF", "1,2,x,Sans,0,FFFFFF",
          "1,2,x,Sans,12,FFFFF", "1,2,x,Sans,12,GGGGGG", "1,2,x,Sans,12,FFFFFF,256",
          "1,2,x,Sans,12,FFFFFF,-1", "1,2,x,Sans,12,FFFFFF,abc", "1,2,x,Sans:wide,12,FFFFFF",
          "1,2,x,:bold,12,FFFFFF", "a,2,x,Sans,12,FFFFFF", "1,2,x,Sans,12,FFFFFF@9-3",
          "1,2,x,Sans,12,FFFFFF@x-y", "1,2,x,Sans,12,FFFFFF@5", "1,2,x,Sans,12,FFFFFF@",
          "1,2,\"x\"y,Sans,12,FFFFFF"})
        EXPECT_FALSE(ParseTextMark(bad, error)) << bad;
}

// An image mark is X,Y,FILE, then an optional alpha and an optional @START-END period. Quoting
// lets the file name hold both commas and '@'.
TEST(WatermarkArgs, Image) {
    std::string error;
    // The period 0-0 is in whole seconds, so it covers 0 up to 1.0 s and EndUs is 1'000'000.
    auto w = ParseImageMark("-20,30,\"/logos/a,b@2x.png\",200@0-0", error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->Kind, wkImage);
    EXPECT_EQ(w->X, -20);
    EXPECT_EQ(w->Y, 30);
    EXPECT_EQ(w->File, "/logos/a,b@2x.png");
    EXPECT_EQ(w->Opacity, 200);
    EXPECT_EQ(w->StartUs, 0);
    EXPECT_EQ(w->EndUs, 1'000'000);

    w = ParseImageMark("1,2,logo.png", error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->Opacity, 255);
    EXPECT_EQ(w->EndUs, -1);

    // A wrong alpha or period is an error of the argument, never part of the file's name.
    struct {
        const char* spec;
        const char* says;
    } const bad[] = {
        {"", "expected X,Y,FILE"},
        {"1,2", "expected X,Y,FILE"},
        {"1,2,", "the file name is empty"},
        {"x,2,logo.png", "expected X,Y,FILE"},
        {"1,2,logo.png@4-1", "before its start"},
        {"1,2,logo.png,256", "bad alpha \"256\""},
        {"1,2,logo.png,-1", "bad alpha \"-1\""},
        {"1,2,logo.png,abc", "bad alpha \"abc\""},
        {"1,2,logo.png,200,7", "expected X,Y,FILE"},
        {"1,2,logo.png@soon", "bad period \"soon\""},
        {"1,2,logo.png,200@1-x", "bad period \"1-x\""},
    };
    // Clearing the error each round means any text found came from this spec alone.
    for (const auto& b : bad) {
        error.clear();
        EXPECT_FALSE(ParseImageMark(b.spec, error)) << b.spec;
        EXPECT_NE(error.find(b.says), std::string::npos) << b.spec << ": " << error;
    }
}

}  // namespace
