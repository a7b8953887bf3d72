// Inside the player: the media state of one open file, its queues, and the component's private
// state. Not for the host (tests include it for the pieces that are pure arithmetic).
//
// Every field below sits under a heading that names its owner: the one thread that writes it
// (and reads it without a lock), or the lock that guards it. Fields other threads read without
// a lock are atomics with one writer each. The owners:
//   host   the thread that calls the component's operations (normally the main thread)
//   play   the play thread: SDL's window and renderer, the commands, the clocks, the display,
//          and the file it plays (it closes and frees it)
//   reader, video, subtitle, audio   the file's reader, its decoding threads and SDL's audio
//          thread
#pragma once

#include "src/player/FFPlay.h"
#include "src/player/SDLLoad.h"
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFOwners.h"
#include "platform/SyncObjs.h"
#include "platform/Thread.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---- arithmetic with no state (tested on its own) ----

// Channel count the audio device is asked for: 3 -> 2, 5 -> 4, 7 or more -> 6; others stay.
int DeviceChannelCount(int channels);

// Delay before the next picture (seconds) given the last frame duration `delay` and, with
// audio, how far the video clock is ahead of the master clock (`diff`, seconds).
double TargetDelay(double delay, bool has_audio, double diff);

// Picture rectangle inside a surface of surface_w x surface_h for a display aspect.
struct TFitRect {
    int x = 0, y = 0, w = 0, h = 0;
};
TFitRect FitPicture(int surface_w, int surface_h, float aspect, int left_offset = 0,
                    int top_offset = 0);
// The aspect the fitting uses: `AspectRatio` > 0 as it is; < 0 the surface's own (when not
// empty); otherwise width x sample aspect / height (a sample aspect <= 0 counts as 1).
float DisplayAspect(float aspect_ratio, int surface_w, int surface_h, int width, int height,
                    AVRational sar);

// Container-time target of Seek (µs): duration clamp, start time, the half frame at 0.
int64_t SeekTarget(int64_t position, int flags, int64_t duration, int64_t start_time,
                   double frame_duration);
// Whether a seek with these flags aims at a time (and so lands on the picture at that time):
// not a byte position, not a frame number.
inline bool SeeksToATime(int flags) {
    return (flags & (AVSEEK_FLAG_BYTE | AVSEEK_FLAG_FRAME)) == 0;
}

// Palette entry 0xAARRGGBB -> 0xAAYYUUVV (studio range, 10-bit fixed point).
uint32_t RgbaToYuva(uint32_t argb);
// ((old << s) * (255 - a) + new * a) / (255 << s)
inline int SubtitleBlend(int a, int old_value, int new_value, int s) {
    return ((old_value << s) * (255 - a) + new_value * a) / (255 << s);
}
struct AVSubtitleRect;
// Blends a palettized rectangle (palette already YUVA) into a planar YUV 4:2:0 picture.
void BlendSubtitleRect(AVFrame* dst, const AVSubtitleRect* rect, int width, int height);

// The black bars around a picture drawn at `r` on a surface_w x surface_h surface: the parts of
// the surface outside it, as at most four rectangles (above, below, left, right); returns how many.
int BarsAround(int surface_w, int surface_h, const SDL_Rect& r, SDL_Rect bars[4]);

// The FFmpeg pixel format of SDL's packed 32- and 24-bit RGB formats; -1 for any other.
int PackedRgbFormat(uint32_t sdl_format);

// Whether an OpenGL renderer string names a rasteriser that runs on the processor (Mesa's
// llvmpipe, softpipe and swrast, and the like): textures then cost what converting the picture
// ourselves costs, and more.
bool IsSoftwareRasteriser(const char* gl_renderer);

// ---- converting pictures into a packed-RGB surface ----

// The scaler's vector code converts rows in whole blocks of this many pixels, so it writes up to
// one block past the end of a row whose width is not a multiple of it.
constexpr int ScalerBlockPixels = 16;
// A buffer the scaler writes into: rows aligned to 64 bytes, each with room for whole blocks,
// and one block of slack after the last row. Owned here; reused while the size stays.
class TScalerBuffer {
public:
    // Makes room for w x h pixels of `bytes_per_pixel`; false without memory.
    bool Reserve(int w, int h, int bytes_per_pixel);
    uint8_t* Data() const { return data_.get(); }
    int LineSize() const { return line_; }

private:
    struct TFree {
        void operator()(uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<uint8_t, TFree> data_;
    size_t size_ = 0;
    int line_ = 0;
};
// Whether the scaler may write a picture of r.w x r.h pixels straight into the surface at `r`:
// each row, made up to whole blocks, stays inside the surface's row (a row's overrun then lands
// in the next row, which is written after it, or in the bars, which are painted after it).
bool ScalerFitsInPlace(int pitch, int bytes_per_pixel, const TFitRect& r);
// Converts and scales `frame` (planar YUV 4:2:0, w x h) into the rectangle `r` of a surface
// (`pixels`, `pitch`, `bytes_per_pixel`, format `pix_fmt`) with the cached `scaler`, straight
// into the surface when ScalerFitsInPlace, else through `scratch` and a copy of the rows; the
// picture's matrix and range as the frame says (without them BT.601 up to 576 lines, BT.709
// above, limited range). `r` must lie inside the surface. False when no scaler could be made.
struct TSurfaceScaler {
    TSwsContextPtr context;
    const SwsContext* configured = nullptr;  // context has space and full_range
    int space = -1, full_range = -1;
    TScalerBuffer scratch;
};
bool ScaleIntoSurface(TSurfaceScaler& scaler, const AVFrame* frame, int w, int h, uint8_t* pixels,
                      int pitch, int bytes_per_pixel, int pix_fmt, const TFitRect& r);

// ---- the event ring between the player's threads and the event thread ----

enum TEventKind { ekNone, ekPosition, ekState, ekQuit };
struct TPlayerEvent {
    TEventKind kind = ekNone;
    TPlayState state = psStop;
    int64_t time = 0;
};

// Ten slots; consecutive entries of one kind collapse into the newest; a full ring drops its
// oldest entry. Posting never blocks on delivery.
class TEventRing {
public:
    static constexpr int Slots = 10;
    TEventRing() : not_empty_(true, false) {}
    void Post(const TPlayerEvent& e);
    // False when empty.
    bool Take(TPlayerEvent& e);
    void Clear();
    TWaitResult WaitNotEmpty(uint32_t timeout_ms) { return not_empty_.WaitFor(timeout_ms); }
    // Wakes a waiter without posting (used to end the event thread).
    void Wake() { not_empty_.SetEvent(); }

private:
    TPlainMutex m_;
    TPlayerEvent slots_[Slots] GUARDED_BY(m_);
    int read_ GUARDED_BY(m_) = 0;
    int write_ GUARDED_BY(m_) = 0;
    TEvent not_empty_;
};

// ---- commands from the host to the play thread ----

enum TCommandKind { cmPause, cmResume, cmSeek, cmQuit, cmRedisplay };
struct TCommand {
    TCommandKind kind = cmQuit;
    int64_t position = 0;          // cmSeek: µs from the file's start
    int flags = 0;                 // cmSeek
    uint64_t serial = 0;           // cmSeek
    std::shared_ptr<TEvent> done;  // set once carried out, or dropped; may be null
};

// ---- packet queues ----

struct AVPacket;

// One per stream kind. The flush marker is an empty packet whose data points at the text
// "FLUSH" (IsFlushPacket); it carries the seek that put it there: `pos` its serial, `pts` its
// target (container time, AV_TIME_BASE units; AV_NOPTS_VALUE when the seek aims at no time).
class TPacketQueue {
public:
    void Start();            // empties, clears abort, puts a flush marker of serial 0
    int Put(AVPacket* pkt);  // takes the packet's reference (moves it); -1 on no memory
    int PutFlush(uint64_t serial, int64_t target);
    // 1 with a packet (or the flush marker), 0 when empty and not blocking, -1 when aborted.
    int Get(TPacketPtr& pkt, bool block);
    void Flush();
    void Abort();
    int Count() const { return count_.load(); }
    int Size() const { return size_.load(); }
    bool Aborted() const { return abort_.load(); }

private:
    void Flush_locked() REQUIRES(m_);
    TPlainMutex m_;  // guards packets_ and the counters' updates
    std::condition_variable cv_;
    std::deque<TPacketPtr> packets_ GUARDED_BY(m_);
    std::atomic<int> count_{0};
    std::atomic<int> size_{0};
    std::atomic<bool> abort_{false};
};

// The flush marker's data pointer.
const uint8_t* FlushText();
inline bool IsFlushPacket(const AVPacket* p) {
    return p->data == FlushText();
}

// ---- pictures and subtitles ----

// A decoded picture waiting to be shown. The video thread fills the entry at the write index
// while the queue has room; the play thread reads the entry at the read index while the queue
// holds it. Handing over is the size's change under the picture queue's lock.
struct TPicture {
    TFramePtr frame;      // YUV 4:2:0, a reference to the filter's output
    double pts = 0;       // seconds
    double duration = 0;  // seconds
    int64_t pos = -1;
    uint64_t serial = 0;        // the seek it was decoded after (0: none yet)
    int width = 0, height = 0;  // even-rounded
};

struct TSubtitleEntry {
    double pts = 0;
    uint64_t number = 0;             // counts the subtitles decoded
    std::unique_ptr<TSubtitle> sub;  // null when free
};

constexpr int PictureQueueSize = 2;
constexpr int SubtitleQueueSize = 4;
constexpr int SampleArraySize = 131072;
constexpr int AudioBufferSize = 768000;

// Reads a local input that is not a regular file (a FIFO, a character device, a socket) for the
// demuxer without blocking in the system: the open does not wait for a writer, and each read
// waits in slices of 100 ms, asking `interrupted` between them.
class TPipeInput;
// The demuxer's context and what it reads through.
struct TOpenInput {
    std::unique_ptr<TPipeInput> pipe;  // freed after the context, which reads through it
    TInputFormatContext ic;
    TOpenInput();
    TOpenInput(TOpenInput&&) noexcept;
    TOpenInput& operator=(TOpenInput&&) noexcept;
    ~TOpenInput();
};

class TCustomPlayer;
struct TPlayerPrivate;

// The media state of one open file. Made by Open (host), run by the reader and the decoding
// threads it starts, played by the play thread, which owns it from its start and frees it when
// it closes the file (after every thread of the file has ended).
struct TVideoState {
    TVideoState();
    ~TVideoState();

    // ---- fixed before the reader starts ----
    TPlayerPrivate* player = nullptr;
    std::string filename;
    TDictionary format_opts;  // the component's sets as Open found them
    TDictionary codec_opts;
    int scaler_flags = SWS_BICUBIC;

    // ---- written by the reader while opening; fixed once open_state is 1 (the threads that read
    // them start after they are set, or read them after open_state) ----
    const AVInputFormat* iformat = nullptr;
    TOpenInput input;  // freed by the reader at its end, or handed to the host (RetireInput)
    AVFormatContext* ic = nullptr;
    bool image_sequence = false;
    bool capture = false;
    bool network_pausable = false;  // rtsp or mmsh: sleep while paused
    int64_t start_time = 0;         // µs
    int64_t duration = -1;
    int64_t audio_duration = -1;
    int audio_stream = -1, video_stream = -1, subtitle_stream = -1;
    AVStream* audio_st = nullptr;  // kept until the state is freed
    AVStream* video_st = nullptr;
    AVStream* subtitle_st = nullptr;
    double frame_duration = 0.04;
    std::atomic<int> show_mode{0};  // 0 none yet, 1 video, 2 waveform
    // The file has pictures to wait for: set before the sound starts (the video stream opens
    // after it), cleared when the video stream fails to open.
    std::atomic<bool> has_pictures{false};
    std::atomic<int> open_state{0};        // 0 opening, 1 open, -1 failed (cleaning up), -2 ended
    std::atomic<bool> reader_done{false};  // the reader's last step
    // The host's go-ahead to read packets (after it attached the decoder), or an abort.
    TEvent read_go{true, false};

    // ---- threads (SDL handles): started by the reader; the decoders are joined by the reader,
    // the reader by whoever frees the state ----
    SDL_Thread* read_tid = nullptr;
    SDL_Thread* video_tid = nullptr;
    SDL_Thread* subtitle_tid = nullptr;

    // ---- control: one writer each ----
    std::atomic<int> abort_request{0};  // play thread (host while opening); every thread polls
    std::atomic<int> paused{0};         // play thread (Open before it starts)
    std::atomic<int> start_paused_counter{0};     // video thread (Open before)
    std::atomic<int> read_pause_return{0};        // reader
    std::atomic<bool> quit_requested{false};      // reader or video thread: the play thread closes
    std::atomic<int> end_drained{0};              // reader
    std::atomic<bool> video_drained{false};       // video thread: its decoder gave its last picture
    std::atomic<bool> video_thread_ended{false};  // video thread: no picture comes any more

    // ---- seeks: the play thread asks (under seek_mutex), the reader carries out, the video
    // thread tells when the picture at the target is queued ----
    TPlainMutex seek_mutex;
    bool seek_req GUARDED_BY(seek_mutex) = false;
    int64_t seek_pos GUARDED_BY(seek_mutex) = 0;  // container time, µs
    int seek_flags GUARDED_BY(seek_mutex) = 0;
    uint64_t seek_serial GUARDED_BY(seek_mutex) = 0;
    std::atomic<uint64_t> seek_serial_requested{0};  // play thread: the newest accepted
    std::atomic<uint64_t> seek_serial_flushed{0};    // reader: the newest carried out
    // The newest seek whose first picture is queued, or that needs none (failed, no video):
    // raised (never lowered) by the reader and the video thread.
    std::atomic<uint64_t> seek_serial_settled{0};
    // A seek asked for is not yet settled: the decoders keep decoding while paused.
    bool SeekOutstanding() const { return seek_serial_settled < seek_serial_requested; }

    // ---- reader only ----
    int last_paused = 0;
    int eof = 0;
    int eof_logged = 0;
    int read_error_logged = 0;

    // ---- audio (the audio thread, once the device runs; the reader closes it) ----
    TCodecContextPtr audio_dec;
    TPacketQueue audioq;
    SDL_AudioDeviceID audio_dev = 0;
    int audio_hw_buf_size = 0;
    TFramePtr audio_frame;
    TAVMemoryPtr audio_buf1;  // conversion buffer, AudioBufferSize bytes
    uint8_t silence_buf[1024] = {};
    uint8_t* audio_buf = nullptr;
    int audio_buf_size = 0;
    int audio_buf_index = 0;
    bool audio_pkt_sent = false;  // a packet is in the decoder
    double audio_clock = 0;
    double audio_skip_until = NAN;  // after a seek: sound before this time is dropped
    uint64_t audio_serial = 0;      // the seek of the newest flush marker
    int64_t audio_wait_since = 0;   // µs: since when the sound waits for the first picture
    AVSampleFormat audio_src_fmt = AV_SAMPLE_FMT_NONE;
    AVChannelLayout audio_src_layout{};
    int audio_src_freq = 0;
    TSwrContextPtr swr;
    // The device's format (fixed once the device is open).
    AVSampleFormat audio_tgt_fmt = AV_SAMPLE_FMT_S16;
    AVChannelLayout audio_tgt_layout{};
    int audio_tgt_freq = 0;
    int audio_tgt_channels = 0;
    // Published by the audio thread for the clocks and the waveform.
    std::atomic<int> audio_write_buf_size{0};
    std::atomic<double> audio_current_time{0};
    std::atomic<double> audio_drift{0};

    // ---- video thread ----
    TCodecContextPtr video_dec;
    TPacketQueue videoq;
    double video_clock = 0;
    double frame_last_returned_time = 0;
    double frame_last_filter_delay = 0;
    AVFilterContext* out_video_filter = nullptr;
    // At a flush: the play thread resets the picture timing before it shows the next picture.
    std::atomic<bool> timing_reset{false};

    // ---- picture queue: entries as TPicture says; pictq_mutex guards pictq_size's changes and
    // the last dropped picture ----
    TPicture pictq[PictureQueueSize];
    std::atomic<int> pictq_size{0};
    int pictq_rindex = 0;  // play thread
    int pictq_windex = 0;  // video thread
    TPlainMutex pictq_mutex;
    std::condition_variable pictq_cond;  // room in the queue, or the queue aborted
    double frame_last_dropped_pts GUARDED_BY(pictq_mutex) = NAN;  // NAN: none
    int64_t frame_last_dropped_pos GUARDED_BY(pictq_mutex) = -1;

    // ---- play thread (the clocks: the video thread reads the video clock for its early drop)
    std::atomic<double> frame_timer{0};
    std::atomic<double> frame_last_pts{NAN};  // NAN: no picture shown since the start or a seek
    double frame_last_duration = 0;
    std::atomic<double> video_current_pts{0};
    std::atomic<double> video_current_pts_drift{0};
    int64_t video_current_pos = -1;
    // The seek (+ 1) after which a picture was last shown; 0: none since the start. The sound
    // starts (again) only with the first picture, so that the pictures do not start late.
    std::atomic<uint64_t> shown_after_seek{0};
    uint64_t end_reported_serial = UINT64_MAX;  // the seek after which psEnd was reported
    int width = 0, height = 0;                  // the display surface
    int xleft = 0, ytop = 0;
    int last_i_start = 0;

    // ---- subtitles: the subtitle thread fills the entry at the write index, the play thread
    // shows and frees the one at the read index; subpq_mutex guards subpq_size and
    // subtitle_stream_changed ----
    TCodecContextPtr subtitle_dec;
    TPacketQueue subtitleq;
    TSubtitleEntry subpq[SubtitleQueueSize];
    TPlainMutex subpq_mutex;
    int subpq_size GUARDED_BY(subpq_mutex) = 0;
    int subpq_rindex = 0;  // play thread
    int subpq_windex = 0;  // subtitle thread
    int subtitle_stream_changed GUARDED_BY(subpq_mutex) = 0;
    std::condition_variable subpq_cond;

    // ---- the waveform's samples: the audio thread writes, the play thread draws; sample_mutex
    // guards both ----
    TPlainMutex sample_mutex;
    int16_t sample_array[SampleArraySize] GUARDED_BY(sample_mutex) = {};
    int sample_array_index GUARDED_BY(sample_mutex) = 0;
};

// The component's private state.
struct TPlayerPrivate {
    explicit TPlayerPrivate(TCustomPlayer* owner);
    ~TPlayerPrivate();
    TCustomPlayer* const owner;

    // ---- host ----
    TSDLLoader sdl_loader;
    const TSDLEntries& sdl() const { return sdl_loader.sdl(); }
    bool use_sdl = false;
    TSwsContextPtr scaler_opts;
    TDictionary format_opts;
    TDictionary codec_opts;
    int scaler_flags = SWS_BICUBIC;
    void CreateOptionSets();
    void FreeOptionSets();
    std::unique_ptr<TThread> play_thread;   // ends by itself once its file is closed
    std::unique_ptr<TThread> event_thread;  // ends at psStop or a quit entry
    TVideoState* opening = nullptr;         // the file Open is opening (owned by Open)
    bool in_open = false;
    // The inputs of closed files, handed over by the play thread: the probing component may
    // still be attached to one; the host detaches it and frees them (ReapInputs).
    TPlainMutex retired_mutex;
    std::vector<std::unique_ptr<TOpenInput>> retired GUARDED_BY(retired_mutex);
    void RetireInput(TVideoState* is);  // play thread
    void ReapInputs();                  // host

    // ---- SDL, started by the host at Open and shut down by the play thread at its end (or by
    // Open when the file fails); the play thread's while it runs ----
    bool sdl_started = false;
    bool audio_started = false;  // SDL's audio subsystem runs
    bool video_started = false;  // SDL's video subsystem runs (pictures are drawn)
    uintptr_t screen_handle = 0;
    SDL_Window* window = nullptr;
    bool window_from_host = false;

    // ---- play thread ----
    SDL_Renderer* renderer = nullptr;
    // The picture on screen: a reference to it (for drawing it again), its size and time, and
    // what was last put into the texture (the picture and the subtitle drawn over it).
    TFramePtr shown_frame;
    int shown_w = 0, shown_h = 0;
    double shown_pts = 0;
    uint64_t shown_number = 0;  // counts the pictures shown
    AVRational shown_sar{0, 1};
    SDL_Texture* texture = nullptr;
    int texture_w = 0, texture_h = 0;
    uint64_t texture_number = 0;    // shown_number of the picture in the texture
    uint64_t texture_subtitle = 0;  // number of the subtitle blended into it (0: none)
    // The shown picture with its subtitle blended in (a copy: the picture itself stays as
    // decoded, however often it is drawn), and which picture and subtitle it holds.
    TFramePtr blended;
    uint64_t blended_number = 0, blended_subtitle = 0;
    // Instead of SDL's software renderer (or OpenGL on a software rasteriser), pictures are
    // converted and scaled straight into the window's surface, whose packed RGB format
    // rgb_pix_fmt names.
    bool draw_on_surface = false;
    int rgb_pix_fmt = -1;
    TSurfaceScaler surface_scaler;

    // ---- commands: the host posts, the play thread takes; loop_mutex guards commands,
    // accepting and wake_pending ----
    TPlainMutex loop_mutex;
    std::condition_variable loop_cv;
    std::deque<TCommand> commands GUARDED_BY(loop_mutex);
    bool accepting GUARDED_BY(loop_mutex) = false;  // a play thread runs and takes commands
    bool wake_pending GUARDED_BY(loop_mutex) = false;
    // Host: hands a command to the play thread; false (and `done` set) when none runs.
    bool Post(TCommand cmd);
    // Any thread: wakes the play thread's loop.
    void Wake();

    // ---- published for the host's queries ----
    std::atomic<bool> playing{false};     // play thread: a file is current
    std::atomic<bool> pub_paused{false};  // play thread
    std::atomic<bool> loop_entered{false};
    TEvent play_ended{true, true};
    std::atomic<uint64_t> seek_serial_posted{0};    // host
    std::atomic<uint64_t> seek_serial_finished{0};  // play, reader, video: raised only
    std::atomic<int64_t> io_start_time{TCustomDecoder::IoIdle};
    std::atomic<bool> cancel_io{false};  // Stop while opening: the opening call is cancelled
    std::atomic<int> surface_w{0}, surface_h{0};
    std::atomic<int64_t> audio_callback_time_us{0};
    std::atomic<int64_t> last_position{NoTimeValue};  // play thread (host at Open)
    // Counters of the current (or last) file; the host zeroes them at Open.
    std::atomic<int64_t> shown{0}, early_drops{0}, late_drops{0};
    std::atomic<int64_t> hook_cpu_ns{0}, upload_cpu_ns{0}, render_cpu_ns{0};
    mutable TPlainMutex rect_mutex;
    TCustomPlayer::TDisplayRect display_rect GUARDED_BY(rect_mutex);
    // How pictures are drawn: "textures (NAME)" or "window surface".
    std::string display_path GUARDED_BY(rect_mutex);
    mutable TPlainMutex error_mutex;
    std::string last_error GUARDED_BY(error_mutex);
    // Set by the destructor: no handler is called any more.
    std::atomic<bool> quiet{false};

    TEventRing ring;

    TFormatConverter converter;  // video thread (the host sets its format before Open)
    std::atomic<bool> video_hook_error_logged{false};

    void SetError(const std::string& msg);     // LastErrorMessage only
    void ReportError(const std::string& msg);  // log llError and LastErrorMessage
    // Logs; a handler that raises does not reach the player's threads.
    void Log(TLogLevel level, const std::string& msg) noexcept;

    // ---- component (FFPlay.cpp) ----
    void SetState(TPlayState state);
    void PostPosition(int64_t pts);
    bool StartSDL(uintptr_t handle, bool disable_audio, bool draw);
    void ShutDownSDL();
    void StartEventThread();
    void EndEventThread();
    // Host: asks the play thread to end and, with `wait`, joins it.
    void StopPlayThread(bool wait);
    void RunPlayThread(TVideoState* is) noexcept;  // the play thread's body
    static void RaiseFinished(std::atomic<uint64_t>& serial, uint64_t value);

    // ---- reading and streams (PlayerRead.cpp) ----
    // Host: starts the reader of `is` and waits until it opened the file or failed.
    bool OpenFile(TVideoState* is);
    void CloseFile(TVideoState* is);  // play thread
    int CheckInterrupt(TVideoState* is);
    void EventLoop(TVideoState* is);
    bool RunCommand(TVideoState* is, const TCommand& cmd);  // false: quit
    void RequestSeek(TVideoState* is, int64_t target, int flags, uint64_t serial);

    // ---- pictures, sound output and hooks (PlayerOutput.cpp) ----
    int OpenDisplay(TVideoState* is, bool force);
    void ChooseDisplayPath();
    void Display(TVideoState* is);
    void DisplayPicture(TVideoState* is);
    void DisplayAudio(TVideoState* is);
    void DrawOnSurface(TVideoState* is, const AVFrame* source);
    // Takes the picture at the read index as the one on screen.
    void TakeShownPicture(const TPicture& vp);
    // The shown picture with the subtitle due at its time blended into a copy (or the picture
    // itself), and that subtitle's number (0: none).
    const AVFrame* ShownWithSubtitle(TVideoState* is, uint64_t& subtitle);
    int QueuePicture(TVideoState* is, AVFrame* frame, double pts, int64_t pos, uint64_t serial);
    void AudioCallback(TVideoState* is, uint8_t* stream, int len);
    void RunHooks(TVideoState* is, TPicture& vp);
    void ShutDownDisplay();

    // ---- decoding and timing (PlayerTiming.cpp) ----
    double AudioClock(TVideoState* is) const;
    double VideoClock(TVideoState* is) const;
    double MasterClock(TVideoState* is) const;
    void UpdateVideoPts(TVideoState* is, double pts, int64_t pos);
    // Shows the picture that is due (dropping those too late) and reports the position;
    // returns the seconds until the next picture is due (at most the refresh period).
    double Refresh(TVideoState* is);
    void TogglePause(TVideoState* is);
    void ReportPosition(TVideoState* is);
    int AudioDecodeFrame(TVideoState* is, double* pts);
};

// Thread bodies (SDL threads).
int ReadThread(void* arg);
int VideoThread(void* arg);
int SubtitleThread(void* arg);

// Opens/closes the decoder of one stream of `is` (PlayerRead.cpp).
int StreamComponentOpen(TVideoState* is, int stream_index);
// Ends the stream's thread (or sound device) and frees its decoder.
void StreamComponentClose(TVideoState* is, int stream_index);

// CPU time of the calling thread, ns.
int64_t ThreadCpuNs();

inline double NowSeconds() {
    return ff::av_gettime_relative() / 1000000.0;
}
