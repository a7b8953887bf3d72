// Loading, running and releasing frame-hook modules.
#include "hooks/hooks_fixture.h"
#include "src/hooks/FrameHook.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace hooks_test;

namespace {

class FrameHook : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LoadLibraries()); }
    TLogCapture log;
};

int Length(const TFrameHookList& list) {
    int n = 0;
    for (auto* m = list.get(); m; m = m->Next.get())
        ++n;
    return n;
}

}  // namespace

// Each failure's result, the line it logs (at error level, through the media library's log)
// and the text handed back. (Lines differ from row to row: the log folds repeated lines.)
TEST_F(FrameHook, LoadFailuresGiveTheirResultAndLogLine) {
    const std::string missing = "/nonexistent/folder/hook.so";
    const std::string not_elf = TempPath("not-elf.so");
    std::ofstream(not_elf) << std::string(200, 'x');  // long enough to be read as a header
    struct TRow {
        std::vector<std::string> args;
        int result;
        std::string line;
    } rows[] = {
        {{}, -2, ""},
        {{missing}, -1, missing + ": cannot open shared object file"},
        {{not_elf}, -1, not_elf + ": invalid ELF header"},
        {{NO_PROCESS_MODULE},
         -2,
         std::string("Failed to find Process entrypoint in ") + NO_PROCESS_MODULE},
        {{PROCESS_ONLY_MODULE, "1"},
         -2,
         std::string("Failed to find Configure entrypoint in ") + PROCESS_ONLY_MODULE},
        {{BOX_MODULE, "1", "2"}, -22, std::string("Failed to Configure ") + BOX_MODULE},
        {{COUNTING_MODULE, "fail"}, -22, std::string("Failed to Configure ") + COUNTING_MODULE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.empty() ? "(none)" : row.args[0]);
        TFrameHookList list;
        std::string error;
        const int logged = row.line.empty() ? 0 : log.CountContaining(row.line, llError);
        EXPECT_EQ(load_module(list, row.args, &error), row.result);
        EXPECT_FALSE(list);
        if (!row.line.empty()) {
            EXPECT_NE(error.find(row.line), std::string::npos) << error;
            EXPECT_EQ(log.CountContaining(row.line, llError), logged + 1) << log.All();
        }
    }
}

TEST_F(FrameHook, ModuleWithoutConfigureLoadsWhenGivenNoArguments) {
    TFrameHookList list;
    ASSERT_EQ(load_module(list, {PROCESS_ONLY_MODULE}), 0);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->Process);
    EXPECT_FALSE(list->Configure);
    EXPECT_EQ(list->ModuleContext, nullptr);
    release_modules(list);
    EXPECT_FALSE(list);
}

// Two tasks name the same module: one load, a Configure each, records run in the order they
// were added with their own contexts, and one Release per record.
TEST_F(FrameHook, SameModuleOfTwoTasksIsLoadedOnce) {
    TFrameHookList task1, task2;
    ASSERT_EQ(load_module(task1, {COUNTING_MODULE, "A"}), 0);
    ResetCountingModule();
    const int libraries = loaded_module_libraries();
    ASSERT_EQ(load_module(task1, {COUNTING_MODULE, "B"}), 0);
    ASSERT_EQ(load_module(task2, {COUNTING_MODULE, "C"}), 0);
    EXPECT_EQ(loaded_module_libraries(), libraries);
    EXPECT_EQ(Length(task1), 2);
    EXPECT_EQ(Length(task2), 1);

    TFrame picture = MakePicture(AV_PIX_FMT_YUV420P, 16, 16);
    ASSERT_TRUE(picture);
    run_modules(task1.get(), picture.get(), picture->format, 16, 16, 0);
    run_modules(task2.get(), picture.get(), picture->format, 16, 16, 0);
    // A Configure that fails adds no record and has nothing released.
    EXPECT_EQ(load_module(task2, {COUNTING_MODULE, "fail"}), -22);

    TCounts c = CountingModule();
    EXPECT_EQ(c.loads, 1);
    EXPECT_EQ(c.configures, 3);
    EXPECT_EQ(c.processes, 3);
    EXPECT_EQ(c.order, "ABC");
    EXPECT_EQ(c.releases, 0);

    release_modules(task1);
    EXPECT_EQ(CountingModule().releases, 2);
    release_modules(task2);
    EXPECT_EQ(CountingModule().releases, 3);
    EXPECT_FALSE(task1);
    EXPECT_FALSE(task2);
    // Released modules stay loaded for the next task.
    EXPECT_EQ(loaded_module_libraries(), libraries);
    EXPECT_NE(dlopen(COUNTING_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// The module's library lies beside it and nowhere the dynamic loader looks.
TEST_F(FrameHook, ModuleWhoseLibraryLiesBesideItLoads) {
    const auto needed = needed_libraries(NEEDS_DEP_MODULE);
    ASSERT_NE(std::find(needed.begin(), needed.end(), "libhookdep.so"), needed.end());
    // Opened directly, the module does not find its library: the test would prove nothing else.
    ASSERT_EQ(dlopen(HOOKDEP_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
    ASSERT_EQ(dlopen(NEEDS_DEP_MODULE, RTLD_NOW | RTLD_LOCAL), nullptr);
    EXPECT_NE(std::string(dlerror()).find("libhookdep.so"), std::string::npos);

    TFrameHookList list;
    std::string error;
    EXPECT_EQ(load_module(list, {NEEDS_DEP_MODULE, "x"}, &error), 0) << error;
    release_modules(list);
}

TEST_F(FrameHook, NeededLibrariesOfFilesThatAreNoLibraries) {
    EXPECT_TRUE(needed_libraries("/nonexistent").empty());
    EXPECT_TRUE(needed_libraries("/proc/self/status").empty());
    const auto needed = needed_libraries(BOX_MODULE);
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
}

// A bare file name is found in the current directory, as a user who typed it expects.
TEST_F(FrameHook, BareNameIsLookedForInTheCurrentDirectory) {
    const std::filesystem::path module(PROCESS_ONLY_MODULE);
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(module.parent_path());
    TFrameHookList list;
    std::string error;
    const int r = load_module(list, {module.filename().string()}, &error);
    std::filesystem::current_path(before);
    EXPECT_EQ(r, 0) << error;
    release_modules(list);
}
