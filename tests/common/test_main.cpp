/*
 * Sets up the temporary folder and main thread, then runs the Google tests.
 */
#include "common/TestSupport.h"
#include "platform/MainThread.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    velloran_test::InitTestProcess();
    InitMainThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
