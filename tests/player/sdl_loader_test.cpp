/*
 * Checks that the SDL library can be held by only one loader at a time. The loader that holds it
 * gets success from further Load calls. Any other loader is refused with an error that names the
 * full path, and its entry table stays null. After Unload, the second loader can take the library.
 * A missing library fails with a message that starts with the path that was tried.
 */
#include "src/player/SDLLoad.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(SDLLoader, OnePathPerLoaderAtATime) {
    const std::string folder = "/nonexistent/velloran/LibAV";  // falls back to the system
    const std::string full = folder + "/" + SDLLibraryFileName;
    TSDLLoader first, second;
    ASSERT_TRUE(first.Load(folder)) << first.LastErrorMessage();
    EXPECT_TRUE(first.Loaded());
    EXPECT_EQ(first.LoadedPath(), full);
    // A real call through this loader's entries.
    ASSERT_NE(first.sdl().SDL_setenv, nullptr);
    // Reading the variable back with getenv shows that the entry calls a live function, not just a
    // non-null pointer.
    first.sdl().SDL_setenv("VELLORAN_SDL_PROBE", "set by SDL", 1);
    EXPECT_STREQ(std::getenv("VELLORAN_SDL_PROBE"), "set by SDL");

    EXPECT_FALSE(second.Load(folder));
    EXPECT_EQ(second.LastErrorMessage(), full + " alreay loaded in another instance.");
    EXPECT_FALSE(second.Loaded());
    EXPECT_EQ(second.sdl().SDL_Init, nullptr);

    EXPECT_TRUE(first.Load(folder));  // the same loader again: at once
    EXPECT_TRUE(first.Loaded());

    first.Unload();
    EXPECT_FALSE(first.Loaded());
    // Unload clears the entry table, so no pointer into the released library remains callable.
    EXPECT_EQ(first.sdl().SDL_setenv, nullptr);
    EXPECT_TRUE(second.Load(folder)) << second.LastErrorMessage();
}

TEST(SDLLoader, MissingLibraryFailsWithTheFullPath) {
    TSDLLoader loader;
    EXPECT_FALSE(loader.Load("/nonexistent/velloran", "libvelloran-no-such-sdl.so.0"));
    const std::string msg = loader.LastErrorMessage();
    EXPECT_EQ(
        msg.rfind("Load library /nonexistent/velloran/libvelloran-no-such-sdl.so.0 error: ", 0), 0u)
        << msg;
    EXPECT_FALSE(loader.Loaded());
}
