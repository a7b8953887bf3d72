/*
 * Tests the loader that opens the FFmpeg libraries and libc and fills the `ff` function tables. It
 * covers loading from a folder or from the system search, the after-load work list, failures that
 * must leave no library or pointer behind, reloads that open nothing new, library log lines
 * reaching the logger, and resolving single symbols. LoaderTest tests share the process-wide
 * `FFLoader()` and the `ff` tables, so each one starts and ends by unloading everything and
 * clearing the base folder. Because of that reset, the fixture tests do not depend on the order
 * they run in.
 */
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/filters/FilterRegistry.h"

#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using velloran_test::TTempFolder;

// Every test starts and ends with nothing loaded and the system search only.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        // Unloading everything first means that a test which failed halfway still leaves the next
        // one with empty tables.
        FFLoader().Unload(LibSetAll);
        FFLoader().SetBaseFolder("");
    }
    // Checks the per-library flags and one entry from the avcodec, avutil, swscale and libc
    // tables. The libc `fopen` goes through `ff` as well, so an unload must clear that table too.
    static void ExpectNothingLoaded() {
        for (int i = 0; i < LibraryCount; ++i)
            EXPECT_FALSE(FFLoader().IsLoaded(i)) << TFFLoader::LibraryName(i);
        EXPECT_EQ(ff::avcodec_open2, nullptr);
        EXPECT_EQ(ff::av_log, nullptr);
        EXPECT_EQ(ff::sws_getContext, nullptr);
        EXPECT_EQ(ff::fopen, nullptr);
    }
};

TEST_F(LoaderTest, FileNamesFollowTheHeaderMajorVersions) {
    // The expected names pin both the row order of the library indices, with avcodec first and
    // libc last, and the major version suffix that the headers give each file.
    const char* expected[LibraryCount] = {
        "libavcodec.so.59", "libavdevice.so.59",  "libavfilter.so.8", "libavformat.so.59",
        "libavutil.so.57",  "libswresample.so.4", "libswscale.so.6",  "libc.so.6"};
    for (int i = 0; i < LibraryCount; ++i)
        EXPECT_EQ(FFLoader().LibraryFileName(i), expected[i]) << "row " << i;
}

TEST_F(LoaderTest, LoadsAllFromTheSystemWhenTheFolderLacksThem) {
    // A base folder that does not exist is not an error. Each library falls back to the system
    // search, so the load still succeeds.
    FFLoader().SetBaseFolder("/nonexistent/velloran/LibAV");
    ASSERT_TRUE(FFLoader().Load(LibSetAll)) << FFLoader().LastErrorMessage();
    EXPECT_TRUE(FFLoader().Loaded(LibSetAll));
    // Real calls through the tables.
    EXPECT_EQ(int(ff::avutil_version() >> 16), LIBAVUTIL_VERSION_MAJOR);
    // The version functions pack the major number into the bits from 16 up, so shifting by 16
    // leaves the major, which must equal the one in the compiled-against header.
    EXPECT_EQ(int(ff::avcodec_version() >> 16), LIBAVCODEC_VERSION_MAJOR);
    EXPECT_STREQ(ff::av_get_pix_fmt_name(AV_PIX_FMT_BGR24), "bgr24");
    EXPECT_NE(ff::avcodec_find_decoder(AV_CODEC_ID_MPEG4), nullptr);
    // `strtol` is resolved from the libc row, so this shows the non-FFmpeg table is filled as
    // well.
    EXPECT_EQ(ff::strtol("42", nullptr, 10), 42);
    // After avfilter: the program's "rotate" definition, registered once.
    auto names = ProgramFilterNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "rotate"), 1);

    FFLoader().Unload(LibSetAll);
    // The unload must clear every table again, the libc one included.
    ExpectNothingLoaded();
}

int g_after_avfilter = 0;

// Work added to the after-load list runs after each load of its library, and only of that one.
TEST_F(LoaderTest, AfterLoadWorkRunsAfterEachLoadOfItsLibrary) {
    g_after_avfilter = 0;
    AddAfterLoadWork(liAVFilter, [] {
        ++g_after_avfilter;
        // The libraries are resolved by then.
        EXPECT_NE(ff::avfilter_get_by_name, nullptr);
    });
    // This set leaves avfilter out, so the work registered for avfilter must not have run yet.
    ASSERT_TRUE(FFLoader().Load(LibSetNoDeviceFilter)) << FFLoader().LastErrorMessage();
    EXPECT_EQ(g_after_avfilter, 0);
    // Loading the full set opens avfilter for the first time and runs the work once.
    ASSERT_TRUE(FFLoader().Load(LibSetAll)) << FFLoader().LastErrorMessage();
    EXPECT_EQ(g_after_avfilter, 1);
    FFLoader().Unload(LibSetAll);
    // After an unload, the next load counts as a new load of avfilter, so the work runs a second
    // time.
    ASSERT_TRUE(FFLoader().Load(LibSetAll)) << FFLoader().LastErrorMessage();
    EXPECT_EQ(g_after_avfilter, 2);
    FFLoader().Unload(LibSetAll);
}

TEST_F(LoaderTest, LibraryLackingAFunctionFailsAndLeavesNothingLoaded) {
    // This folder holds a libswscale.so.6 whose `sws_scale` entry is missing; the test expects the
    // failure to name that function.
    FFLoader().SetBaseFolder(VELLORAN_FAKE_LIBAV_DIR);
    EXPECT_FALSE(FFLoader().Load(LibSetAll));
    const std::string msg = FFLoader().LastErrorMessage();
    // `rfind(prefix, 0) == 0` is a starts-with check. The message must begin with the function
    // name, '@', the file name and 'error: ', followed by the dynamic loader's own text.
    EXPECT_EQ(msg.rfind("Load function sws_scale@libswscale.so.6 error: ", 0), 0u) << msg;
    // The system text names the stand-in that was opened from the folder.
    EXPECT_NE(msg.find(std::string(VELLORAN_FAKE_LIBAV_DIR) + "/libswscale.so.6"),
              std::string::npos)
        << msg;
    // The failure also undoes the libraries this same call had already opened, so the whole set
    // fails together.
    ExpectNothingLoaded();
    EXPECT_EQ(ff::sws_freeContext, nullptr);  // filled before the missing one, cleared again

    // A later load with a corrected folder starts clean.
    FFLoader().SetBaseFolder("");
    // Going back to the system search succeeds, so the failed attempt left nothing behind that
    // blocks a new load.
    EXPECT_TRUE(FFLoader().Load(LibSetAll)) << FFLoader().LastErrorMessage();
}

TEST_F(LoaderTest, FileThatIsNotALibraryFailsWithItsFullPath) {
    // The file has the expected name but is plain text, so opening it as a shared object fails.
    // The message must give the full path that was tried.
    TTempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string bogus = folder.Path() + "/libswresample.so.4";
    std::ofstream(bogus) << "not a shared object\n";

    FFLoader().SetBaseFolder(folder.Path());
    EXPECT_FALSE(FFLoader().Load(LibSetAll));
    const std::string msg = FFLoader().LastErrorMessage();
    EXPECT_EQ(msg.rfind("Load library " + bogus + " error: ", 0), 0u) << msg;
    // A message longer than the prefix shows that the system's error text follows it.
    EXPECT_GT(msg.size(), ("Load library " + bogus + " error: ").size()) << "no system text";
    ExpectNothingLoaded();
}

TEST_F(LoaderTest, SecondLoadOpensNothingAndRepeatsThePostLoadActions) {
    TFFLogger logger;
    logger.TriggerEventInMainThread = false;
    std::vector<std::string> lines;
    logger.OnLog = [&](TObject*, uint32_t, TLogLevel, const std::string& msg) {
        lines.push_back(msg);
    };
    ASSERT_TRUE(FFLoader().Load(LibSetAll)) << FFLoader().LastErrorMessage();
    // Kept so the test can show later that the second load did not resolve this entry again.
    auto* const av_log_before = ff::av_log;

    // Take the callback away, and point the folder at a broken library: a second load that
    // opened anything would fail on it.
    ff::av_log_set_callback(ff::av_log_default_callback);
    TTempFolder folder;
    std::ofstream(folder.Path() + "/libavutil.so.57") << "broken\n";
    FFLoader().SetBaseFolder(folder.Path());

    ASSERT_TRUE(FFLoader().Load(LibSetAll)) << FFLoader().LastErrorMessage();
    // The same address shows the table entry was left as it was rather than looked up again.
    EXPECT_EQ(ff::av_log, av_log_before);
    // The line feed ends the line, and the logger receives the text without it.
    ff::av_log(nullptr, AV_LOG_ERROR, "after reload\n");
    EXPECT_EQ(lines, std::vector<std::string>{"after reload"});  // callback installed again
    auto names = ProgramFilterNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "rotate"), 1);
}

TEST_F(LoaderTest, LibraryMessagesReachTheLoggerWithPrefixAndLevel) {
    TFFLogger logger;
    logger.TriggerEventInMainThread = false;
    logger.SetLogLevel(llDebug);
    struct TLine {
        TLogLevel level;
        std::string msg;
    };
    std::vector<TLine> lines;
    logger.OnLog = [&](TObject* Sender, uint32_t, TLogLevel level, const std::string& msg) {
        EXPECT_EQ(Sender, &logger);
        lines.push_back({level, msg});
    };
    // `av_log` lives in avutil and the MPEG-4 decoder in avcodec, so these two libraries are
    // enough here.
    ASSERT_TRUE(FFLoader().Load({liAVUtil, liAVCodec})) << FFLoader().LastErrorMessage();
    AVCodecContext* ctx = ff::avcodec_alloc_context3(ff::avcodec_find_decoder(AV_CODEC_ID_MPEG4));
    ASSERT_NE(ctx, nullptr);
    ff::av_log(ctx, AV_LOG_WARNING, "warned %d\n", 7);
    // Library levels from 16 to 23 map to `llError`, so level 20 arrives as an error.
    ff::av_log(ctx, 20, "error level %s\n", "twenty");
    ff::av_log(ctx, 56, "very verbose\n");  // above the library level set from llDebug
    // The prefix is the codec's name from the context's class, followed by its address. It is
    // built before `ctx` is freed, while the pointer still equals the one that was logged.
    const std::string prefix = Format("[mpeg4 @ %p]", static_cast<const void*>(ctx));
    ff::avcodec_free_context(&ctx);

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, llWarning);
    EXPECT_EQ(lines[0].msg, prefix + "warned 7");
    EXPECT_EQ(lines[1].level, llError);
    EXPECT_EQ(lines[1].msg, prefix + "error level twenty");
}

TEST_F(LoaderTest, CheckLoadedNamesTheFirstMissingLibrary) {
    try {
        // `CheckLoaded` throws for the first library of the set, in index order, that is not
        // loaded. With nothing loaded that is avcodec; once the reduced set is in, it is avdevice.
        FFLoader().CheckLoaded(LibSetAll);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Library avcodec not loaded.");
    }
    ASSERT_TRUE(FFLoader().Load(LibSetNoDeviceFilter)) << FFLoader().LastErrorMessage();
    EXPECT_NO_THROW(FFLoader().CheckLoaded(LibSetNoDeviceFilter));
    EXPECT_FALSE(FFLoader().Loaded(LibSetAll));
    try {
        FFLoader().CheckLoaded(LibSetAll);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Library avdevice not loaded.");
    }
}

// Each resolver looks a name up in an open handle and writes the address to `dest`. On a missing
// name it clears `dest` and throws a message: 'Load function' or 'Load variable', the name, '@',
// the library name, then the system text.
TEST(Resolve, MissingNamesRaiseTheFunctionOrVariableText) {
    const TLibraryHandle owner(dlopen("libc.so.6", RTLD_NOW));
    ASSERT_NE(owner, nullptr);
    void* libc = owner.get();
    struct TRow {
        bool variable;
        const char* name;
        const char* expected_prefix;  // null: resolves
    } rows[] = {
        {false, "strlen", nullptr},
        {true, "environ", nullptr},
        {false, "velloran_no_such_function",
         "Load function velloran_no_such_function@libc.so.6 error: "},
        {true, "velloran_no_such_data", "Load variable velloran_no_such_data@libc.so.6 error: "},
    };
    for (const TRow& r : rows) {
        // `dest` starts non-null so the test can see it was written, both on success and on
        // failure.
        void* dest = reinterpret_cast<void*>(1);
        try {
            if (r.variable)
                ResolveVariable("libc.so.6", libc, r.name, false, &dest);
            else
                ResolveFunction("libc.so.6", libc, r.name, false, &dest);
            EXPECT_EQ(r.expected_prefix, nullptr) << r.name << ": resolved";
            EXPECT_NE(dest, nullptr) << r.name;
        } catch (const Exception& e) {
            ASSERT_NE(r.expected_prefix, nullptr) << r.name << ": " << e.Message();
            EXPECT_EQ(e.Message().rfind(r.expected_prefix, 0), 0u) << e.Message();
            // Searching after the prefix shows that the system text itself also names the missing
            // symbol.
            EXPECT_NE(e.Message().find(r.name, strlen(r.expected_prefix)), std::string::npos)
                << "system text: " << e.Message();
            EXPECT_EQ(dest, nullptr) << r.name;
        }
    }
    // Optional: no exception, the destination is cleared.
    void* dest = reinterpret_cast<void*>(1);
    EXPECT_NO_THROW(ResolveFunction("libc.so.6", libc, "velloran_no_such_function", true, &dest));
    EXPECT_EQ(dest, nullptr);
}

}  // namespace
