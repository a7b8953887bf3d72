// The preview player: plays one media file at a time into a window, with sound, and tells the
// host where playback stands.
//
// Threads. Every operation (LoadLibraries, Open, Stop, Pause, Resume, Seek, the setters and
// queries) is called from one host thread, normally the main thread, never from a handler the
// player calls on one of its own threads. The operations that change playback hand a command to
// the play thread, which owns the playing file, and queries read what the play thread
// publishes; no operation touches the file's state itself, so none can meet a file that has
// just ended. Waits the player does on the host thread keep servicing the main-thread call
// queue (platform/MainThread.h), so handlers may run inside them. The player runs, per open
// file: a reader ("reader"), a video decoder ("video-dec"), a subtitle decoder ("subtitle-dec")
// and SDL's audio callback thread; per component: a play thread ("play": the commands, the
// timing of the pictures, all window and renderer work) and an event thread ("player-events",
// delivers OnPosition and OnState).
//
// Where the events arrive:
//   OnFileOpen             the thread that called Open, inside Open
//   OnBeforeFindStreamInfo the reader; on the main thread when TriggerEventInMainThread
//   OnPosition, OnState    the event thread; on the main thread when TriggerEventInMainThread
//                          (the event thread waits until the handler ran)
//   OnVideoHook, OnFrameHook  the video decoder thread, directly (never the main thread)
//   OnAudioHook            SDL's audio thread, directly
// Handlers must be assigned before Open and not changed while a file plays. Once the
// destructor has begun no handler is called; it returns when none runs any more.
//
// Ownership. The player owns its decoder (`Decoder`), its picture converter and every library
// and SDL handle it creates. Pointers handed to handlers (bitmap, picture, samples, format
// context) are valid only during the call.
//
// Times given to the host are microseconds from the file's start (the container's start time
// subtracted); a missing time is NoTimeValue.
#pragma once

#include "src/core/FFBaseComponent.h"
#include "src/probe/FFDecode.h"
#include "platform/Bitmap.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct AVFrame;
struct AVFormatContext;

enum TPlayState { psPlay, psPause, psResume, psStep, psStop, psEnd };
// The two named kinds of each map to Linux drivers: sound adDirectSound = "pulseaudio",
// adWaveOut = "alsa"; pictures vdDirectDraw = "x11", vdGDI = "wayland". The defaults leave
// SDL's own choice (including SDL_AUDIODRIVER / SDL_VIDEODRIVER from the environment).
enum TAudioDriver { adDefault, adDirectSound, adWaveOut };
enum TVideoDriver { vdDefault, vdDirectDraw, vdGDI };
using TAudioVolume = int;  // 0..128

// Parameters after Sender, in the order the component documents them. The three hook event
// types share their names with the encoder's (FFEncode.h), which have other parameters: they
// live in the player's namespace, so a unit can use both components.
namespace ffplay {
using TAudioHookEvent = std::function<void(TObject* Sender, int64_t APTS, uint8_t* ASample,
                                           int ASize, int ASampleRate, int AChannels)>;
// APicture: planar YUV 4:2:0 (APixFmt 0) picture about to be shown; may be changed in place.
using TFrameHookEvent = std::function<void(TObject* Sender, AVFrame* APicture, int APixFmt,
                                           int AWidth, int AHeight, int64_t APTS)>;
// ABitmap: the picture as RGB (the converter's format, 24 bits by default); drawing on it
// changes the shown picture unless the handler sets AUpdate to false. The canvas is locked
// during the call.
using TVideoHookEvent =
    std::function<void(TObject* Sender, TBitmap* ABitmap, int64_t APTS, bool& AUpdate)>;
}  // namespace ffplay
using TFileOpenEvent = std::function<void(TObject* Sender, int64_t ADuration, int AFrameWidth,
                                          int AFrameHeight, int& AScreenWidth, int& AScreenHeight)>;
using TPositionEvent = std::function<void(TObject* Sender, int64_t APTS)>;
using TPlayStateEvent = std::function<void(TObject* Sender, TPlayState APlayState)>;

struct TPlayerPrivate;

class TCustomPlayer : public TFFBaseComponent {
public:
    explicit TCustomPlayer(TObject* AOwner = nullptr);
    // Stops (waiting), ends the event thread, clears the handlers and frees everything.
    ~TCustomPlayer() override;
    TCustomPlayer(const TCustomPlayer&) = delete;
    TCustomPlayer& operator=(const TCustomPlayer&) = delete;

    // Loads the eight media libraries from `folder` (then the system's search) and, with
    // UseSDL, SDL 2. False with LastErrorMessage on failure.
    bool LoadLibraries(const std::string& folder, bool UseSDL = true);
    bool LibrariesLoaded() const;
    bool SDLLoaded() const;

    // Opens `FileName` (UTF-8) and starts playing it. `ScreenHandle` is a native window id
    // (an X11 window) to draw into, or 0 for an own window titled "FFPlayer". A file already
    // playing is stopped first (waiting). Returns when the play thread runs, False with
    // LastErrorMessage when the file cannot be played.
    bool Open(const std::string& FileName, uintptr_t ScreenHandle = 0, bool StartPaused = false);
    // Asks playback to end; with WaitForStop returns only when the play thread has closed the
    // file and ended. While Open waits for a file to open, the pending open is cancelled.
    void Stop(bool WaitForStop = false);
    // Pause and Resume return once the play thread has done it (IsPaused then tells).
    void Pause();
    void Resume();
    // Position in µs from the file's start; SeekFlags: bit 0 backward, 1 byte position, 2 any
    // frame, 3 frame number. A seek to a time shows the picture at that time: the file is
    // sought to the key picture at or before it and decoded up to it (also while paused). A
    // request made while another is pending is dropped. With WaitForSeek, returns once the
    // picture at the target is queued (or the seek failed or was dropped).
    void Seek(int64_t APosition, int SeekFlags = 0, bool WaitForSeek = false);
    // True when no file plays or playback is paused.
    bool IsPaused() const;

    TPlayState PlayState() const { return FPlayState.load(); }
    std::string LastErrorMessage() const;
    // The player's own probing component; the playing file is attached to it until the file
    // is closed (it is detached at the next operation after that). Host thread.
    TFFDecoder& Decoder();
    // The picture converter serving OnVideoHook (its BitsPixel chooses the bitmap's format).
    TFormatConverter& FormatConverter();

    // Frame size and duration of the playing file (-1 when there is none or no video).
    int FrameWidth() const { return FFrameWidth.load(); }
    int FrameHeight() const { return FFrameHeight.load(); }
    int64_t Duration() const { return FDuration.load(); }

    // Display rectangle of the last picture drawn, inside the display surface.
    struct TDisplayRect {
        int Left = 0, Top = 0, Right = 0, Bottom = 0;
    };
    TDisplayRect DisplayRect() const;

    // Counters of the playing file (or the last one): pictures shown, dropped before
    // filtering (early) and at display (late); CPU time (µs, of the threads doing it) spent in
    // the picture hooks, in uploading pictures to textures (or converting them into the
    // window's surface) and in drawing and presenting.
    struct TStatistics {
        int64_t Shown = 0, EarlyDrops = 0, LateDrops = 0;
        int64_t HookCpuUs = 0, UploadCpuUs = 0, RenderCpuUs = 0;
    };
    TStatistics Statistics() const;
    // How pictures are drawn, once the first was: "textures (RENDERER)", or "window surface
    // (instead of RENDERER)" where the renderer would draw on the processor. Empty before.
    std::string DisplayPath() const;

    // ---- properties (set before Open unless noted) ----
    float AspectRatio() const { return FAspectRatio.load(); }
    // > 0 this display aspect; 0 from the picture; < 0 fill the surface. Any time: a new
    // value redraws the current picture.
    void SetAspectRatio(float value);
    TAudioDriver AudioDriver = adDefault;
    std::atomic<TAudioVolume> AudioVolume{128};  // any time
    bool DisableAudio = false;
    bool DisableVideo = false;
    bool DisableDisplay = false;  // forces DisableVideo at Open
    // False: pictures are decoded, timed and handed to the hooks but not drawn (no window);
    // for a host that shows them itself. Set before Open.
    bool DrawPictures = true;
    std::atomic<bool> Mute{false};       // any time
    std::atomic<bool> FrameHook{false};  // any time
    std::atomic<bool> VideoHook{false};  // any time
    std::atomic<bool> AudioHook{false};  // any time
    // Display surface size: negotiated at Open (OnFileOpen may set it; with a window and 0,
    // the window's size), updated on resizes.
    std::atomic<int> ScreenWidth{0};
    std::atomic<int> ScreenHeight{0};
    bool TriggerEventInMainThread = true;
    TVideoDriver VideoDriver = vdDefault;

    // ---- events ----
    ffplay::TAudioHookEvent OnAudioHook;
    TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;
    TFileOpenEvent OnFileOpen;
    ffplay::TFrameHookEvent OnFrameHook;
    TPositionEvent OnPosition;
    TPlayStateEvent OnState;
    ffplay::TVideoHookEvent OnVideoHook;

private:
    friend struct TPlayerPrivate;

    std::unique_ptr<TFFDecoder> FDecoder;
    std::atomic<TPlayState> FPlayState{psStop};
    std::atomic<float> FAspectRatio{0.0f};
    std::atomic<int> FFrameWidth{-1};
    std::atomic<int> FFrameHeight{-1};
    std::atomic<int64_t> FDuration{-1};
    std::unique_ptr<TPlayerPrivate> d_;
};

class TFFPlayer : public TCustomPlayer {
public:
    explicit TFFPlayer(TObject* AOwner = nullptr) : TCustomPlayer(AOwner) {}
};
