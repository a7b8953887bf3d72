/*
 * Tests TIniFile against real files in a fresh temporary folder per test. The fixture writes raw
 * bytes, TIniFile reads them and rewrites the file on each write, and the fixture reads the bytes
 * back to check what was kept. The tests cover unrelated lines surviving a write, a leading
 * byte-order mark, zero bytes, case-insensitive names, quote stripping that stays stable through
 * rewrites, defaults for missing data, integer parsing, and refused writes. One TIniFile is
 * sometimes reused while the fixture rewrites the file, so reads must reflect the file as it is
 * now.
 */
#include "platform/IniFile.h"
#include "platform/SysUtils.h"

#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    // mkdtemp fills in the trailing XXXXXX in place, which is why the string's own buffer is
    // passed. On failure, ASSERT ends SetUp before dir_ is set.
    void SetUp() override {
        std::string templ = velloran_test::TempPath("ini-XXXXXX");
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        path_ = (dir_ / "velloran.ini").string();
    }
    // Removes the whole folder, including any file a test created or left behind.
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps "\r\n" and zero bytes exactly as given. The temporary stream closes at the
    // end of the statement, so the file is complete before TIniFile opens it.
    void WriteText(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    // Reads the whole file in binary mode so line ends and any leftover zero bytes can be compared
    // byte for byte.
    std::string ReadText() const {
        std::ifstream f(path_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    std::string path_;
};

// The file mixes a comment, CRLF line ends, a blank line, mixed-case names and a value padded with
// spaces. Only the named key may change, and a key in a new section must be added without
// disturbing the rest.
TEST_F(IniFileTest, WritingOneKeyKeepsEverythingElse) {
    WriteText("; settings of the program\r\n"
              "[settings]\r\n"
              "OutPutDir=/home/u/velloran\r\n"
              "outputformatindex=5\r\n"
              "\r\n"
              "[other]\r\n"
              "a=1\r\n"
              "b = two words \r\n");
    TIniFile ini(path_);
    ini.WriteInteger("settings", "outputformatindex", 7);
    ini.WriteString("new section", "key", "value");

    EXPECT_EQ(ini.ReadString("settings", "OutPutDir", "?"), "/home/u/velloran");
    EXPECT_EQ(ini.ReadInteger("settings", "outputformatindex", -1), 7);
    EXPECT_EQ(ini.ReadString("other", "a", "?"), "1");
    // The spaces around "=" and after the value are trimmed on read.
    EXPECT_EQ(ini.ReadString("other", "b", "?"), "two words");
    EXPECT_EQ(ini.ReadString("new section", "key", "?"), "value");
    const std::string text = ReadText();
    EXPECT_NE(text.find("; settings of the program"), std::string::npos) << text;
    EXPECT_NE(text.find("outputformatindex=7"), std::string::npos) << text;
    // The old line must be gone, which shows the key was replaced in place rather than appended a
    // second time.
    EXPECT_EQ(text.find("outputformatindex=5"), std::string::npos) << text;
}

// The UTF-8 byte-order mark at the start of a file is not part of its first name, and a name
// that starts with those bytes keeps them through a write.
TEST_F(IniFileTest, ByteOrderMarkAtTheStartSurvivesWrites) {
    const struct Row {
        const char* name;
        std::string text, section, key, value;
    } rows[] = {
        {"file with a mark", "\xEF\xBB\xBF[settings]\nOutPutDir=/home/u/v\n", "settings",
         "OutPutDir", "/home/u/v"},
        {"key named with the mark's bytes before any section", "  \xEF\xBB\xBF  =(\n", "",
         "\xEF\xBB\xBF", "("},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        WriteText(r.text);
        TIniFile ini(path_);
        EXPECT_EQ(ini.ReadString(r.section, r.key, "?"), r.value);
        // The write goes to another key, which makes the whole file be rewritten. The read after
        // it checks that the first line's name survived that rewrite.
        ini.WriteString("settings", "outputformatindex", "3");
        EXPECT_EQ(ini.ReadString(r.section, r.key, "?"), r.value) << ReadText();
        EXPECT_EQ(ini.ReadString("settings", "outputformatindex", "?"), "3");
    }
}

// A zero byte ends the text of its line: a value reads as what comes before it, the rest of
// that line is dropped when the file is written back, and the lines after it are kept.
TEST_F(IniFileTest, ZeroByteEndsItsLineOnly) {
    using namespace std::string_literals;
    const struct Row {
        const char* name;
        std::string text;
        std::string value;  // settings/OutPutDir as read
        std::string kept;   // the zero's line as written back
    } rows[] = {
        {"in a value", "[settings]\r\nOutPutDir=/home/u\0junk=1\r\nlang=en\r\n[other]\r\na=1\r\n"s,
         "/home/u", "OutPutDir=/home/u\n"},
        {"in a comment",
         "; note\0[junk]\r\n[settings]\r\nOutPutDir=/v\r\nlang=en\r\n[other]\r\na=1\r\n"s, "/v",
         "; note\n"},
        {"a run of zeros on a line of its own",
         "[settings]\nOutPutDir=/v\n\0\0\0\0\nlang=en\n[other]\na=1\n"s, "/v", "OutPutDir=/v\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        WriteText(r.text);
        TIniFile ini(path_);
        // Runs the same checks before and after a write. "junk" must never be found, neither as a
        // key nor as a section, because it sits after a zero byte.
        const auto expect_all = [&] {
            EXPECT_EQ(ini.ReadString("settings", "OutPutDir", "?"), r.value);
            EXPECT_EQ(ini.ReadString("settings", "lang", "?"), "en");
            EXPECT_EQ(ini.ReadString("other", "a", "?"), "1");
            EXPECT_EQ(ini.ReadString("settings", "junk", "?"), "?");
            EXPECT_EQ(ini.ReadString("junk", "a", "?"), "?");
        };
        expect_all();
        ini.WriteInteger("settings", "outputformatindex", 7);
        expect_all();
        EXPECT_EQ(ini.ReadInteger("settings", "outputformatindex", -1), 7);
        const std::string text = ReadText();
        // The rewritten file must hold no zero byte at all.
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_NE(text.find(r.kept), std::string::npos) << text;
        EXPECT_NE(text.find("lang=en\n"), std::string::npos) << text;
        EXPECT_NE(text.find("[other]\na=1\n"), std::string::npos) << text;
    }
}

// Section and key match in any case. One pair of quotes is removed, and the spaces inside the
// quotes are kept.
TEST_F(IniFileTest, NamesAreCaseInsensitiveAndQuotesAreStripped) {
    WriteText("[Settings]\nOutPutDir=\"  /spaced path  \"\n");
    TIniFile ini(path_);
    EXPECT_EQ(ini.ReadString("settings", "outputdir", "?"), "  /spaced path  ");
    ini.WriteString("SETTINGS", "OUTPUTDIR", " lead");
    // The leading space of the written value must survive the round trip through the file.
    EXPECT_EQ(ini.ReadString("Settings", "OutPutDir", "?"), " lead");
    // Updated in place, not added as a second key.
    const std::string text = ReadText();
    // The old value is gone from the file, so the key was updated rather than added again.
    EXPECT_EQ(text.find("  /spaced path  "), std::string::npos) << text;
}

// Reading takes one pair of quotes off; whatever was read must read the same after writes of
// other keys (found by the INI fuzz target: ""x"" lost a pair at every write).
TEST_F(IniFileTest, QuotedValuesKeepTheirQuotesThroughWrites) {
    WriteText("[s]\n"
              "two=\"\"x\"\"\n"
              "three=\"\"\"y\"\"\"\n"
              "empty=\"\"\"\"\n"
              "spaced=\" \"z\" \"\n"
              "one=\"w\"\n"
              "inner=a\"b\"c\n"
              "half=\"v\n");
    // Each read removes exactly one outer pair of quotes. A value with quotes only inside
    // ("inner") or only at the start ("half") is returned unchanged.
    const struct {
        const char* key;
        const char* value;
    } rows[] = {{"two", "\"x\""}, {"three", "\"\"y\"\""}, {"empty", "\"\""}, {"spaced", " \"z\" "},
                {"one", "w"},     {"inner", "a\"b\"c"},   {"half", "\"v"}};
    TIniFile ini(path_);
    // Three rounds of writes to another section: each rewrite must leave the raw lines so that
    // every value still reads the same.
    for (int write = 0; write < 3; ++write) {
        for (const auto& r : rows)
            EXPECT_EQ(ini.ReadString("s", r.key, "?"), r.value) << r.key << " after " << write;
        ini.WriteInteger("settings", "outputformatindex", write);
    }
    // A value written with quotes of its own reads back as written.
    ini.WriteString("settings", "OutPutDir", "\"/quoted dir\"");
    // This write comes after the quoted value was stored, so the read checks the value after a
    // full rewrite.
    ini.WriteInteger("settings", "framesizeindex", 1);
    EXPECT_EQ(ini.ReadString("settings", "OutPutDir", "?"), "\"/quoted dir\"");
}

TEST_F(IniFileTest, MissingFileSectionOrKeyGivesTheDefault) {
    // With no file, every read returns its default, and reading must not create the file.
    TIniFile missing((dir_ / "absent.ini").string());
    EXPECT_EQ(missing.ReadString("settings", "OutPutDir", "/home/u/velloran"), "/home/u/velloran");
    EXPECT_EQ(missing.ReadInteger("settings", "framesizeindex", 3), 3);
    EXPECT_FALSE(fs::exists(dir_ / "absent.ini"));  // reading creates nothing

    WriteText("[settings]\nempty=\nx=1\n");
    TIniFile ini(path_);
    EXPECT_EQ(ini.ReadString("nosection", "x", "def"), "def");
    EXPECT_EQ(ini.ReadString("settings", "nokey", "def"), "def");
    // A key that is present with an empty value returns "", not the default.
    EXPECT_EQ(ini.ReadString("settings", "empty", "def"), "");  // present, empty
}

// Accepted forms are a signed decimal with surrounding spaces and a hex number after 0x or 0X. Hex
// is read as a 32-bit pattern, so 0xFFFFFFFF gives -1. Out-of-range decimals, hex past 32 bits,
// trailing text, fractions, a "$" prefix, a lone sign and an empty value all give the default.
TEST_F(IniFileTest, IntegerParseRules) {
    struct Case {
        const char* text;
        int expected;
    };
    const int def = -99;
    const Case cases[] = {
        {"12", 12},
        {"-7", -7},
        {"+3", 3},
        {"  42  ", 42},
        {"0x1F", 31},
        {"0XfF", 255},
        {"0xFFFFFFFF", -1},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", def},
        {"0x123456789", def},
        {"0x", def},
        {"12abc", def},
        {"1.5", def},
        {"abc", def},
        {"$1F", def},
        {"-", def},
        {"", def},
    };
    // One object serves every case while the file is rewritten underneath it, so each read must
    // see that case's file.
    TIniFile ini(path_);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("value \"") + c.text + "\"");
        WriteText(std::string("[s]\nk=") + c.text + "\n");
        EXPECT_EQ(ini.ReadInteger("s", "k", def), c.expected);
    }
}

// A path in a missing folder and one under /proc must both fail. The exception text names the
// exact path.
TEST_F(IniFileTest, UnwritablePathRaisesAndLeavesTheFileAlone) {
    for (const std::string& path :
         {(dir_ / "no-such-folder" / "x.ini").string(), std::string("/proc/velloran.ini")}) {
        SCOPED_TRACE(path);
        TIniFile ini(path);
        try {
            ini.WriteString("settings", "OutPutDir", "/x");
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Unable to write to " + path);
        }
    }

    // A line break would smuggle a key of its own into the file.
    WriteText("[settings]\noutputformatindex=1\n");
    TIniFile ini(path_);
    // A value containing a line break must be refused before anything is written, so the file
    // keeps its exact bytes.
    EXPECT_THROW(ini.WriteString("settings", "OutPutDir", "/x\n[settings]\noutputformatindex=9"),
                 Exception);
    EXPECT_EQ(ReadText(), "[settings]\noutputformatindex=1\n");
}

// A new file gets "\n" line ends, no spaces around "=", and its keys in the order they were
// written.
TEST_F(IniFileTest, WrittenFileIsPlainKeyEqualsValue) {
    TIniFile ini(path_);
    ini.WriteString("settings", "OutPutDir", "/home/u/v");
    ini.WriteInteger("settings", "outputformatindex", -3);
    EXPECT_EQ(ReadText(), "[settings]\nOutPutDir=/home/u/v\noutputformatindex=-3\n");
}

}  // namespace
