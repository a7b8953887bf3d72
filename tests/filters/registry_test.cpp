// The program's filter registry.
#include "src/filters/FilterRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Registering a second definition under a name already taken keeps the first. The name is listed
// once with the description "first", and a name never registered is not found.
TEST(FilterRegistry, RegisterFilterOnceKeepsTheFirstDefinition) {
    TFilterDef first{"velloran_test_filter", "first", {AV_PIX_FMT_YUV420P}, {}};
    TFilterDef second{"velloran_test_filter", "second", {}, {}};
    register_filter_once(first);
    register_filter_once(second);
    auto names = ProgramFilterNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "velloran_test_filter"), 1);
    const TFilterDef* found = FindProgramFilter("velloran_test_filter");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->description, "first");
    EXPECT_EQ(FindProgramFilter("velloran_no_such_filter"), nullptr);
}

}  // namespace
