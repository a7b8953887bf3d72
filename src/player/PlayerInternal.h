// Inside the player: the media state of one open file, its queues, and the component's private
// state. Not for the host (tests include it for the pieces that are pure arithmetic).
#pragma once

#include "src/player/FFPlay.h"
#include "src/player/SDLLoad.h"
#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/core/FFOwners.h"
#include "platform/SyncObjs.h"
#include "platform/Thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <cmath>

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

// Palette entry 0xAARRGGBB -> 0xAAYYUUVV (studio range, 10-bit fixed point).
uint32_t RgbaToYuva(uint32_t argb);
// ((old << s) * (255 - a) + new * a) / (255 << s)
inline int SubtitleBlend(int a, int old_value, int new_value, int s) {
    return ((old_value << s) * (255 - a) + new_value * a) / (255 << s);
}
struct AVSubtitleRect;
// Blends a palettized rectangle (palette already YUVA) into a planar YUV 4:2:0 picture.
void BlendSubtitleRect(AVFrame* dst, const AVSubtitleRect* rect, int width, int height);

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
    std::mutex m_;  // guards slots_, read_, write_
    TPlayerEvent slots_[Slots];
    int read_ = 0, write_ = 0;
    TEvent not_empty_;
};

// ---- packet queues ----

struct AVPacket;

// One per stream kind. The flush marker is an empty packet whose data points at the text
// "FLUSH"; decoders recognise it by that pointer (IsFlushPacket).
class TPacketQueue {
public:
    void Start();            // empties, clears abort, puts the flush marker
    int Put(AVPacket* pkt);  // takes the packet's reference (moves it); -1 on no memory
    int PutFlush();
    // 1 with a packet (or the flush marker), 0 when empty and not blocking, -1 when aborted.
    int Get(TPacketPtr& pkt, bool block);
    void Flush();
    void Abort();
    void End();  // flush
    int Count() const { return count_.load(); }
    int Size() const { return size_.load(); }
    bool Aborted() const { return abort_.load(); }

private:
    void Flush_locked();
    std::mutex m_;  // guards packets_ and the counters' updates
    std::condition_variable cv_;
    std::deque<TPacketPtr> packets_;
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

struct TPicture {
    double pts = 0;       // seconds
    double duration = 0;  // seconds
    int64_t pos = -1;
    std::atomic<int> skip{0};  // set by the video thread after a seek, read by the play thread
    int width = 0, height = 0;
    int allocated = 0, reallocate = 0;  // guarded by the picture queue's lock
    int pix_fmt = -1;
    AVRational sar{0, 1};
    TFramePtr frame;        // YUV 4:2:0 picture (a reference to the filter's output)
    bool uploaded = false;  // frame is in texture
};

struct TSubtitleEntry {
    double pts = 0;
    std::unique_ptr<TSubtitle> sub;  // null when free
};

constexpr int PictureQueueSize = 2;
constexpr int SubtitleQueueSize = 4;
constexpr int SampleArraySize = 131072;
constexpr int AudioBufferSize = 768000;

// SDL user event kinds, registered once per SDL start.
enum TPlayerEventKind { evAlloc = 0, evRefresh = 1, evQuit = 2, evRedisplay = 3 };

class TCustomPlayer;
struct TPlayerPrivate;

// The media state of one open file.
struct TVideoState {
    TPlayerPrivate* player = nullptr;

    // Threads
    SDL_Thread* read_tid = nullptr;
    SDL_Thread* video_tid = nullptr;
    SDL_Thread* refresh_tid = nullptr;
    SDL_Thread* subtitle_tid = nullptr;

    // Input
    const AVInputFormat* iformat = nullptr;
    AVFormatContext* ic = nullptr;  // owned by the reader thread
    std::string filename;
    bool image_sequence = false;
    bool capture = false;
    bool network_pausable = false;  // rtsp or mmsh: sleep while paused

    // Control
    std::atomic<int> abort_request{0};
    std::atomic<int> paused{0};
    int last_paused = 0;
    std::atomic<int> seek_req{0};
    int seek_flags = 0;
    int64_t seek_pos = 0;
    int64_t seek_rel = 0;
    std::atomic<int> read_pause_return{0};
    int show_mode = 0;  // 0 none, 1 video, 2 waveform, 3 spectrum

    std::atomic<int> open_state{0};
    std::atomic<bool> reader_done{false};  // the reader thread's last step

    int64_t start_time = 0;  // µs
    int64_t duration = -1;
    int64_t audio_duration = -1;

    std::atomic<int> eof{0};
    std::atomic<int> eof_logged{0};
    std::atomic<int> read_error_logged{0};
    std::atomic<int> end_reported{0};
    std::atomic<int> end_drained{0};
    std::atomic<int> in_blocking_read{0};
    std::atomic<int> start_paused_counter{0};
    std::atomic<int> decode_while_paused{0};
    std::atomic<int> just_sought{0};
    std::atomic<int> flush_seen{0};

    // Audio
    int audio_stream = -1;
    // Read by every thread, cleared by the reader at close.
    std::atomic<AVStream*> audio_st{nullptr};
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
    std::atomic<int> audio_write_buf_size{0};
    double audio_clock = 0;
    // source = what the resampler was made for; target = the device's format
    AVSampleFormat audio_src_fmt = AV_SAMPLE_FMT_NONE;
    AVChannelLayout audio_src_layout{};
    int audio_src_freq = 0;
    AVSampleFormat audio_tgt_fmt = AV_SAMPLE_FMT_S16;
    AVChannelLayout audio_tgt_layout{};
    int audio_tgt_freq = 0;
    int audio_tgt_channels = 0;
    TSwrContextPtr swr;
    std::atomic<double> audio_current_time{0};
    std::atomic<double> audio_drift{0};
    std::atomic<bool> audio_pkt_sent{false};  // audio thread; a packet is in the decoder

    // Video
    int video_stream = -1;
    AVStream* video_st = nullptr;
    TCodecContextPtr video_dec;
    TPacketQueue videoq;
    double frame_duration = 0.04;
    double video_clock = 0;  // video thread
    TPicture pictq[PictureQueueSize];
    std::atomic<int> pictq_size{0};
    int pictq_rindex = 0, pictq_windex = 0;
    std::mutex pictq_mutex;  // guards pictq_size changes, skip/allocated marks, the last
                             // dropped picture and video time updates
    std::condition_variable pictq_cond;
    std::atomic<double> frame_timer{0};
    std::atomic<double> frame_last_pts{NAN};  // NAN: no value
    std::atomic<double> frame_last_duration{0};
    std::atomic<double> frame_last_dropped_pts{NAN};  // NAN: no value
    std::atomic<int64_t> frame_last_dropped_pos{-1};
    std::atomic<double> frame_last_returned_time{0};
    std::atomic<double> frame_last_filter_delay{0};
    std::atomic<double> video_current_pts{0};
    std::atomic<double> video_current_pts_drift{0};
    std::atomic<int64_t> video_current_pos{-1};
    std::atomic<int64_t> early_drops{0};
    std::atomic<int64_t> late_drops{0};
    std::atomic<int64_t> shown{0};
    std::atomic<int64_t> hook_cpu_ns{0}, upload_cpu_ns{0}, render_cpu_ns{0};
    TCustomPlayer::TStatistics Statistics() const {
        return {shown.load(),       early_drops.load(),   late_drops.load(),
                hook_cpu_ns / 1000, upload_cpu_ns / 1000, render_cpu_ns / 1000};
    }
    AVFilterContext* out_video_filter = nullptr;  // video thread
    std::atomic<int> out_w{0}, out_h{0};          // filter output size (even rounded)
    std::atomic<bool> video_failed{false};

    // Subtitles
    int subtitle_stream = -1;
    AVStream* subtitle_st = nullptr;
    TCodecContextPtr subtitle_dec;
    TPacketQueue subtitleq;
    int subtitle_stream_changed = 0;
    TSubtitleEntry subpq[SubtitleQueueSize];
    int subpq_size = 0, subpq_rindex = 0, subpq_windex = 0;
    std::mutex subpq_mutex;  // guards subpq_size, subtitle_stream_changed
    std::condition_variable subpq_cond;

    // Display (play thread)
    int width = 0, height = 0;
    int xleft = 0, ytop = 0;
    std::atomic<int> refresh{0};
    // The refresh thread's period is 20 ms (a waveform with sound), not 5: set by the reader
    // once its streams are open, cleared when the sound closes.
    std::atomic<bool> slow_refresh{false};
    int16_t sample_array[SampleArraySize] = {};
    std::atomic<int> sample_array_index{0};
    int last_i_start = 0;
};

// The component's private state.
struct TPlayerPrivate {
    explicit TPlayerPrivate(TCustomPlayer* owner) : owner(owner) {}
    TCustomPlayer* owner;

    TSDLLoader sdl_loader;
    const TSDLEntries& sdl() const { return sdl_loader.sdl(); }
    bool use_sdl = false;
    bool sdl_started = false;
    bool audio_started = false;  // SDL's audio subsystem runs
    uint32_t event_base = 0;     // first of the four registered SDL event kinds

    std::atomic<int64_t> io_start_time{TCustomDecoder::IoIdle};

    TSwsContextPtr scaler_opts;
    TDictionary format_opts;
    TDictionary codec_opts;
    int scaler_flags = SWS_BICUBIC;
    void CreateOptionSets();
    void FreeOptionSets();

    // Host window and the SDL window/renderer (the renderer lives on the play thread).
    uintptr_t screen_handle = 0;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    bool window_from_host = false;
    // One texture per picture entry; created, used and destroyed on the play thread.
    struct TTextureSlot {
        SDL_Texture* tex = nullptr;
        int w = 0, h = 0;
        AVRational sar{0, 1};
    };
    TTextureSlot textures[PictureQueueSize];
    // Instead of SDL's software renderer (no renderer, no textures), the play thread converts
    // and scales each picture with rgb_scaler straight into the window's surface, whose
    // packed RGB format rgb_pix_fmt names; shown_frame keeps a reference to the picture on
    // the surface for drawing it again.
    bool draw_on_surface = false;
    int rgb_pix_fmt = -1;
    TSwsContextPtr rgb_scaler;
    TFramePtr shown_frame;
    int shown_w = 0, shown_h = 0;  // its even-rounded size, as its picture entry had it
    const SwsContext* rgb_configured = nullptr;  // rgb_scaler has rgb_space and rgb_full_range
    int rgb_space = -1, rgb_full_range = -1;
    int last_shown = -1;  // play thread: entry whose texture holds the picture on screen
    std::atomic<int> surface_w{0}, surface_h{0};
    std::atomic<int64_t> audio_callback_time_us{0};
    std::atomic<bool> cancel_io{false};  // Stop without a current file: cancel the opening

    mutable std::mutex rect_mutex;  // guards display_rect
    TCustomPlayer::TDisplayRect display_rect;

    std::atomic<int64_t> last_position{NoTimeValue};

    TEventRing ring;
    std::unique_ptr<TThread> event_thread;
    std::unique_ptr<TThread> play_thread;
    std::atomic<bool> loop_entered{false};

    std::mutex wake_mutex;  // guards wake_pending: an event was pushed for the play thread
    std::condition_variable wake_cv;
    bool wake_pending = false;

    TEvent seek_done{true, true};
    TEvent picture_queued{true, true};
    TEvent play_ended{true, true};
    TMutex event_loop_lock;

    // The current file (play thread, closing) and the file whose reader runs.
    std::atomic<TVideoState*> cur{nullptr};
    std::atomic<TVideoState*> reader{nullptr};

    TFormatConverter converter;  // video thread
    std::atomic<bool> video_hook_error_logged{false};

    mutable std::mutex error_mutex;  // guards last_error
    std::string last_error;
    void SetError(const std::string& msg);     // LastErrorMessage only
    void ReportError(const std::string& msg);  // log llError and LastErrorMessage
    void Log(TLogLevel level, const std::string& msg);

    TCustomPlayer::TStatistics last_stats;

    bool reopen = false;  // Stop called from Open: the reset does not create option sets

    // ---- component (FFPlay.cpp) ----
    void SetState(TPlayState state);
    void PostPosition(int64_t pts);
    void ResetAfterClose();
    bool StartSDL(uintptr_t handle, bool disable_audio);
    void WaitPlayThreadEnd();
    void StartEventThread();
    void EndEventThread();

    // ---- reading and streams (PlayerRead.cpp) ----
    bool OpenFile(const std::string& filename, bool start_paused);
    void CloseFile();
    int CheckInterrupt();
    void EventLoop();
    void PushEvent(TPlayerEventKind kind, TVideoState* is);
    void RequestSeek(TVideoState* is, int64_t pos, int64_t rel, int flags);

    // ---- pictures, sound output and hooks (PlayerOutput.cpp) ----
    int OpenDisplay(TVideoState* is, bool force);
    void AllocPicture(TVideoState* is);
    int QueuePicture(TVideoState* is, AVFrame* frame, double pts, int64_t pos);
    void Display(TVideoState* is);
    void DisplayPicture(TVideoState* is);
    void DisplayAudio(TVideoState* is);
    void DrawOnSurface(TVideoState* is);
    void AudioCallback(TVideoState* is, uint8_t* stream, int len);
    void RunHooks(TVideoState* is, TPicture& vp);
    void ShutDownDisplay();

    // ---- decoding and timing (PlayerTiming.cpp) ----
    double AudioClock(TVideoState* is) const;
    double VideoClock(TVideoState* is) const;
    double MasterClock(TVideoState* is) const;
    void UpdateVideoPts(TVideoState* is, double pts, int64_t pos);
    void Refresh(TVideoState* is, bool advance);
    void TogglePause(TVideoState* is);
    void ReportPosition(TVideoState* is);
    int AudioDecodeFrame(TVideoState* is, double* pts);
};

// The black bars around a picture drawn at `r` on a surface_w x surface_h surface: the parts of
// the surface outside it, as at most four rectangles (above, below, left, right); returns how many.
int BarsAround(int surface_w, int surface_h, const SDL_Rect& r, SDL_Rect bars[4]);

// The FFmpeg pixel format of SDL's packed 32- and 24-bit RGB formats; -1 for any other.
int PackedRgbFormat(uint32_t sdl_format);

// Thread bodies (SDL threads).
int ReadThread(void* arg);
int VideoThread(void* arg);
int SubtitleThread(void* arg);
int RefreshThread(void* arg);

// Opens/closes the decoder of one stream of `is` (PlayerRead.cpp).
int StreamComponentOpen(TVideoState* is, int stream_index);
void StreamComponentClose(TVideoState* is, int stream_index);

// CPU time of the calling thread, ns.
int64_t ThreadCpuNs();

inline double NowSeconds() {
    return ff::av_gettime_relative() / 1000000.0;
}
