// velloran-convert's --text and --image values.
#include "WatermarkArgs.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(WatermarkArgs, Text) {
    std::string error;
    auto w = ParseTextMark("10,-5,\"Hello, \\\"you\\\"\",DejaVu Sans:bold:italic,36,FF8000,160,"
                           "102030@5-10",
                           error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->Kind, 0);
    EXPECT_EQ(w->TextLeft, 10);
    EXPECT_EQ(w->TextTop, -5);
    EXPECT_EQ(w->Text, "Hello, \"you\"");
    EXPECT_EQ(w->Font, (TWmFont{"DejaVu Sans", 36, fsBold | fsItalic, qRgb(255, 128, 0)}));
    EXPECT_EQ(w->TextAlpha, 160);
    EXPECT_TRUE(w->HasBackColor);
    EXPECT_EQ(w->BackColor, qRgb(0x10, 0x20, 0x30));
    EXPECT_EQ(w->StartTime, 5);
    EXPECT_EQ(w->EndTime, 10);

    w = ParseTextMark("0,0,Mail@home,Sans,12,000000", error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->Text, "Mail@home") << "an '@' that is no period belongs to the text";
    EXPECT_EQ(w->TextAlpha, 255);
    EXPECT_FALSE(w->HasBackColor);
    EXPECT_EQ(w->StartTime, 0);
    EXPECT_EQ(w->EndTime, INT_MAX);

    for (const char* bad :
         {"", "1,2", "1,2,\"open,Sans,12,FFFFFF", "1,2,,Sans,12,FFFFFF", "1,2,x,Sans,0,FFFFFF",
          "1,2,x,Sans,12,FFFFF", "1,2,x,Sans,12,GGGGGG", "1,2,x,Sans,12,FFFFFF,256",
          "1,2,x,Sans:wide,12,FFFFFF", "1,2,x,:bold,12,FFFFFF", "a,2,x,Sans,12,FFFFFF",
          "1,2,x,Sans,12,FFFFFF@9-3", "1,2,\"x\"y,Sans,12,FFFFFF"})
        EXPECT_FALSE(ParseTextMark(bad, error)) << bad;
}

TEST(WatermarkArgs, Image) {
    std::string error;
    auto w = ParseImageMark("-20,30,/logos/a,b.png,200@0-0", error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->Kind, 1);
    EXPECT_EQ(w->ImageLeft, -20);
    EXPECT_EQ(w->ImageTop, 30);
    EXPECT_EQ(w->ImageFile, "/logos/a,b.png");
    EXPECT_EQ(w->ImageAlpha, 200);
    EXPECT_EQ(w->StartTime, 0);
    EXPECT_EQ(w->EndTime, 0);

    w = ParseImageMark("1,2,logo.png", error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->ImageAlpha, 255);
    EXPECT_EQ(w->EndTime, INT_MAX);

    for (const char* bad : {"", "1,2", "1,2,", "x,2,logo.png", "1,2,logo.png@4-1"})
        EXPECT_FALSE(ParseImageMark(bad, error)) << bad;
}

}  // namespace
