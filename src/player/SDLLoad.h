// Run-time binding of SDL 2 for the preview player.
//
// Like the media libraries, SDL is not linked: each TSDLLoader dlopens its own copy by path and
// resolves the entries below into a table of its own (`sdl().SDL_Init(...)`).
#pragma once

#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "src/core/FFOwners.h"

#include <cstdint>
#include <string>

#include <SDL.h>

// clang-format off
// SDL 2, resolved per TSDLLoader instance.
#define VELLORAN_SDL_ENTRIES(F) \
    F(SDL_Init) \
    F(SDL_InitSubSystem) \
    F(SDL_QuitSubSystem) \
    F(SDL_Quit) \
    F(SDL_getenv) \
    F(SDL_setenv) \
    F(SDL_GetHint) \
    F(SDL_SetHint) \
    F(SDL_SetHintWithPriority) \
    F(SDL_ResetHint) \
    F(SDL_GetError) \
    F(SDL_GetTicks) \
    F(SDL_Delay) \
    F(SDL_OpenAudioDevice) \
    F(SDL_PauseAudioDevice) \
    F(SDL_CloseAudioDevice) \
    F(SDL_LockAudioDevice) \
    F(SDL_UnlockAudioDevice) \
    F(SDL_MixAudioFormat) \
    F(SDL_GetCurrentAudioDriver) \
    F(SDL_WaitEvent) \
    F(SDL_WaitEventTimeout) \
    F(SDL_PollEvent) \
    F(SDL_PeepEvents) \
    F(SDL_PumpEvents) \
    F(SDL_PushEvent) \
    F(SDL_FlushEvent) \
    F(SDL_EventState) \
    F(SDL_RegisterEvents) \
    F(SDL_GetCurrentVideoDriver) \
    F(SDL_GetDesktopDisplayMode) \
    F(SDL_CreateWindow) \
    F(SDL_CreateWindowFrom) \
    F(SDL_DestroyWindow) \
    F(SDL_SetWindowTitle) \
    F(SDL_SetWindowSize) \
    F(SDL_GetWindowSize) \
    F(SDL_GetWindowID) \
    F(SDL_GetWindowSurface) \
    F(SDL_UpdateWindowSurface) \
    F(SDL_FillRect) \
    F(SDL_MapRGB) \
    F(SDL_RenderReadPixels) \
    F(SDL_ShowWindow) \
    F(SDL_CreateRenderer) \
    F(SDL_DestroyRenderer) \
    F(SDL_GetRendererOutputSize) \
    F(SDL_GetRendererInfo) \
    F(SDL_SetRenderDrawColor) \
    F(SDL_RenderClear) \
    F(SDL_RenderFillRect) \
    F(SDL_RenderFillRects) \
    F(SDL_RenderCopy) \
    F(SDL_RenderPresent) \
    F(SDL_CreateTexture) \
    F(SDL_DestroyTexture) \
    F(SDL_QueryTexture) \
    F(SDL_LockTexture) \
    F(SDL_UnlockTexture) \
    F(SDL_UpdateTexture) \
    F(SDL_UpdateYUVTexture) \
    F(SDL_SetTextureBlendMode) \
    F(SDL_GL_GetProcAddress) \
    F(SDL_CreateMutex) \
    F(SDL_LockMutex) \
    F(SDL_UnlockMutex) \
    F(SDL_DestroyMutex) \
    F(SDL_CreateCond) \
    F(SDL_DestroyCond) \
    F(SDL_CondSignal) \
    F(SDL_CondBroadcast) \
    F(SDL_CondWait) \
    F(SDL_CondWaitTimeout) \
    F(SDL_CreateThread) \
    F(SDL_WaitThread)

// clang-format on

// SDL 2 entries of one TSDLLoader.
struct TSDLEntries {
#define VELLORAN_SDL_DECLARE(name) decltype(&::name) name = nullptr;
    VELLORAN_SDL_ENTRIES(VELLORAN_SDL_DECLARE)
#undef VELLORAN_SDL_DECLARE
};

constexpr const char* SDLLibraryFileName = "libSDL2-2.0.so.0";

// Guards the process-wide list of loaded SDL paths; the player also holds it while SDL starts.
TCriticalSection& SDLCriticalSection();

// SDL loader, one per player. Two loaders never hold the same path at the same time.
// Main thread only.
class TSDLLoader {
public:
    TSDLLoader() = default;
    ~TSDLLoader();  // unloads
    TSDLLoader(const TSDLLoader&) = delete;
    TSDLLoader& operator=(const TSDLLoader&) = delete;

    // Full path = folder + "/" + file_name (file_name alone when folder is empty). True at
    // once when this loader holds that path; false with "%s alreay loaded in another
    // instance." when another loader holds it; otherwise loads and resolves every entry.
    bool Load(const std::string& folder, const std::string& file_name = SDLLibraryFileName);
    bool Loaded() const { return handle_ != nullptr && loaded_; }
    void Unload();
    std::string LastErrorMessage() const { return last_error_; }
    std::string LoadedPath() const { return loaded_path_; }

    // The entries; all null while not loaded.
    const TSDLEntries& sdl() const { return entries_; }

private:
    void Unload_locked() REQUIRES(SDLCriticalSection());

    std::string loaded_path_;
    TLibraryHandle handle_;
    bool loaded_ = false;
    std::string last_error_;
    TSDLEntries entries_;
};
