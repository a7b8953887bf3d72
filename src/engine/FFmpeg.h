// The conversion engine: one engine object is one conversion task.
//
// `TCustomFFmpeg` gathers what a command-line transcoder keeps in globals (option settings, the
// per-file option context, the input and output files and streams) into one object, plus the
// control state that runs the task on a worker thread (`TConvertThread`), pauses and stops it,
// bounds blocking I/O with two watchdogs and reports the end of the task once.
//
// Headers: this one (the engine object, its callbacks and threads), FFmpegOptions.h (option
// table, per-file and global option records, the encoder's input and output records) and
// FFmpegPipeline.h (the per-file and per-stream pipeline records, for the engine's own files).
// Library-handle owners come from src/core/FFOwners.h.
//
// The class is split over several files by concern:
//   FFmpegEngine.cpp   object, lifecycle, threads, watchdogs, registries, clean-up
//   FFmpegOptions.cpp  option table, option-string splitting, parsing, handlers, presets
// and the files of the input, output and pipeline work, which add their operations here.
//
// Threads: options are parsed and files opened on the thread that sets the task up (the
// encoder component's caller) before a worker exists. `run` executes on the worker (or on the
// caller for an unthreaded start). Other threads touch only `StopRequested` (stop), the
// preview flags (under the process-wide preview lock), the open-codec registries (under the
// codec-registry lock) and suspend/resume of the worker.
#pragma once

#include "platform/Bitmap.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "platform/Thread.h"
#include "src/core/FFLog.h"
#include "src/core/FFOwners.h"
#include "src/core/FormatConverter.h"
#include "src/core/PictureMemory.h"
#include "src/engine/FFmpegOptions.h"
#include "src/hooks/FrameHook.h"
#include "src/preview/Preview.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

class TCustomFFmpeg;
class TConvertThread;
// Pipeline records (src/engine/FFmpegPipeline.h).
struct TInputFile;
struct TInputStream;
struct TOutputFile;
struct TOutputStream;

// Every error the engine raises itself (through `raise_error`).
class FFmpegException : public Exception {
public:
    using Exception::Exception;
};

// Callbacks to the owner (the encoder component connects them). Called on the worker, except
// the stream probe (the thread that opens the input) and the end of task (see `notify_end`).
using TAudioHookCallback =
    std::function<void(TCustomFFmpeg* Sender, void* ASample, int64_t APTS, int ASize,
                       int ASampleRate, int AChannels, int ASampleFormat)>;
using TStreamProbeCallback =
    std::function<void(TCustomFFmpeg* Sender, AVFormatContext* AFormatContext)>;
using TVideoHookCallback =
    std::function<void(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                       bool& AUpdate, bool& AStopHook)>;
using TFrameHookCallback =
    std::function<void(TCustomFFmpeg* Sender, AVFrame* APicture, int APixFmt, int AFrameNumber,
                       int AWidth, int AHeight, int64_t APTS)>;
using TPreviewBitmapCallback =
    std::function<void(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS)>;
using TProgressCallback = std::function<void(
    TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
    float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)>;
using TTerminateCallback = std::function<void(TCustomFFmpeg* Sender)>;

// Process-wide locks of the engine unit (the preview lock is the preview unit's, PreviewLock()).
// Codec-registry lock: guards the open-codec registries of every engine object.
TCriticalSection& CodecRegistryLock();

class TCustomFFmpeg : public TObject {
public:
    // Needs every media library loaded (else raises EAssertionFailed with the loader's text).
    TCustomFFmpeg();
    // Stops the task and waits for the worker (and for a pending end notification), then
    // cleans up. The owner clears the callbacks first when it wants no events from teardown.
    ~TCustomFFmpeg() override;
    TCustomFFmpeg(const TCustomFFmpeg&) = delete;
    TCustomFFmpeg& operator=(const TCustomFFmpeg&) = delete;

    // Lifecycle (set-up thread unless noted).

    // The state of a new object: option defaults, no files, flags clear.
    void reset();
    // No thread when already running or terminated, or when the task has no output or input
    // (it then ends at once with ExceptionRaised and the message, logged outside every lock).
    // Unthreaded: runs the task on the calling thread. Threaded: returns the worker, suspended,
    // with `priority`; the caller resumes it with `resume()` (the worker frees itself when
    // done, so the pointer itself must not be used once another thread may have stopped it).
    TThread* start(bool threaded, TThreadPriority priority = tpNormal);
    // The task's body: transcode, close what an error left open, clean up, end notification.
    // Errors of each step are recorded (ExceptionRaised, ExceptionMsg), never passed on.
    void run();
    // End of task: Running false, Terminated true, worker none, then OnTerminate(this).
    void notify_end();
    // Any thread. Asks a running task to end; a suspended worker is resumed so it can end.
    // With wait, returns when the run has ended, threaded or not (on the main thread the wait
    // keeps servicing the main-thread queue every 20 ms); called on the run's own thread (a
    // handler asking to stop) it does not wait.
    void stop(bool wait);
    // Running: stop(wait). Never started: the end notification on a notification thread
    // (exactly once). Terminated: nothing more. With wait, returns once a notification thread
    // has delivered the end (not when called on that thread).
    void stop_or_end(bool wait);
    // Suspend or resume the worker, when there is one and it is not in that state already.
    void suspend();
    void resume();
    bool worker_suspended() const;
    // The worker is held at the pause gate.
    bool worker_parked() const;
    // Worker only: the pause gate. Blocks while the task is paused; a stop releases it.
    void wait_if_paused();
    // Any thread, under the preview lock: bit 0 preview window, bit 1 preview-bitmap callback.
    // Clearing bit 0 frees the preview window.
    void set_preview_flags(uint8_t flags) { Preview.SetFlags(flags); }
    uint8_t preview_flags() const { return Preview.Flags(); }
    // Both picture converters use this bit depth (8, 15, 16, 24, 32; else raises).
    void set_hook_bits_per_pixel(int bpp);
    // Closes and frees every file and stream, the option sets and the frame-hook modules.
    void clean_up();

    // Sets LastError, logs the text at llFatal and raises FFmpegException.
    [[noreturn]] void raise_error(const std::string& msg);
    template <class... A>
    [[noreturn]] void raise_error_fmt(std::string_view fmt, const A&... args) {
        raise_error(Format(fmt, args...));
    }

    // Options (set-up thread).

    // Applies an option string; raises FFmpegException with the parser's message on the first
    // failure (options applied before it keep their effect).
    void ParseOptions(const std::string& text);
    // Applies name=value lines ("<CRLF>" also separates lines; "#" starts a comment line).
    void ParsePresets(const std::string& text);
    // Splits an option string into arguments by the old C-runtime command-line rules.
    static std::vector<std::string> SplitOptionString(const std::string& text);
    // One option: the number of arguments consumed (0 or 1) or a negative error code.
    int parse_option(TOptionsContext& o, const std::string& opt, const std::string* arg);
    // The catch-all: codec, format and scaler options of the media libraries.
    int opt_default(const std::string& opt, const std::string& arg);
    // Clears the per-file context (the recording time survives an input), frees the option
    // sets and, with `recreate_sws`, makes a new scaler option context.
    void reset_options(bool is_input, bool recreate_sws = true);
    // 1 match, 0 no match, negative for an invalid specifier (logged).
    int check_stream_specifier(AVFormatContext* s, AVStream* st, const std::string& spec);
    // The value of the last pair of `list` whose specifier matches the stream; false (and
    // `value` unchanged) when none does. An invalid specifier raises "check_stream_specifier".
    template <class T>
    bool match_per_stream_opt(const TSpecifierList<T>& list, AVFormatContext* s, AVStream* st,
                              T& value) {
        bool found = false;
        for (const auto& p : list) {
            const int r = check_stream_specifier(s, st, p.Specifier);
            if (r > 0) {
                value = p.Value;
                found = true;
            } else if (r < 0) {
                raise_stream_specifier_error(r);
            }
        }
        return found;
    }
    // The table entry for `name` (compared up to its first ":"), or null.
    const TOptionDef* find_option(std::string_view name) const;
    const std::vector<TOptionDef>& option_table() const { return FOptionTable; }

    // Watchdogs.

    // Interrupt callbacks for the media library (opaque: the engine object).
    static int input_interrupt(void* opaque);
    static int output_interrupt(void* opaque);
    // Microseconds of the clock the stamps are taken with.
    static int64_t watchdog_now_us();
    // Set just before a blocking input or output operation.
    void arm_input_stamp() { FInputStamp.store(watchdog_now_us(), std::memory_order_relaxed); }
    void arm_output_stamp() { FOutputStamp.store(watchdog_now_us(), std::memory_order_relaxed); }
    void set_input_stamp(int64_t t_us) { FInputStamp.store(t_us, std::memory_order_relaxed); }
    void set_output_stamp(int64_t t_us) { FOutputStamp.store(t_us, std::memory_order_relaxed); }
    static constexpr int64_t StampUnarmed = INT64_MAX;
    AVIOInterruptCB InputInterrupt{&TCustomFFmpeg::input_interrupt, this};
    AVIOInterruptCB OutputInterrupt{&TCustomFFmpeg::output_interrupt, this};
    int ReadTimeout = 30000;   // milliseconds; 0 or less: no time-out
    int WriteTimeout = 30000;  // milliseconds
    // A stop breaks an output operation only once it has been under way this long: a write
    // that is merely in progress completes, so the stopped file can still be finished, while a
    // write stalled on a dead output does not hold the stop up until the time-out.
    static constexpr int StopBreaksWriteAfterMs = 2000;
    // Asked by the reader of a pipe, FIFO or device input while a read waits for data: 0 to
    // go on waiting; AVERROR_EXIT on a stop, AVERROR(ETIMEDOUT) once the read has waited
    // longer than ReadTimeout (both logged as the watchdog logs them).
    int input_wait_check(int64_t waited_us);
    // A read of the input ended by the read time-out (reader or watchdog).
    std::atomic<bool> InputTimedOut{false};

    // Input set-up (set-up thread).
    // Opens `filename` (UTF-8) with the options collected in `o` and appends the input file
    // and its streams. Result: the input's index, or a negative error code with LastError set
    // and nothing left open. Raises FFmpegException for unknown or wrong-type decoder names,
    // demuxer options nobody took (strict options), a stream of an impossible type and an
    // attachment dump without a file name; streams appended for the file are taken out again.
    // Resets `o` as after an input on success.
    int open_input_file(TOptionsContext& o, const std::string& filename);
    // The decoder for `st`: the per-stream "codec" name (which also sets the stream's codec
    // id), else the library's decoder for its codec id (or none).
    const AVCodec* choose_decoder(TOptionsContext& o, AVFormatContext* s, AVStream* st);
    // The encoder or decoder named `name` of media type `type`; raises "Unknown %s '%s'" or
    // "Invalid %s type '%s'".
    const AVCodec* find_codec_or_die(const std::string& name, AVMediaType type, bool encoder);
    // A "tag" value: a decimal, "0x" hexadecimal or leading-0 octal number; any other text
    // gives its first four bytes, the first byte lowest.
    static uint32_t parse_codec_tag(const std::string& text);

    // Output set-up (set-up thread).
    // Creates the output for `filename` (UTF-8) with the options collected in `o`: container,
    // streams (automatic selection or maps), attachments, the opened file, metadata and
    // chapters. Result: the output's index within the task, or -1 with LastError set. Errors
    // raised while creating streams propagate (FFmpegException). A failure once the container
    // exists leaves nothing behind (no entry, no streams, no empty file) and resets `o` as
    // after an output. `join` has no effect (a task has exactly one input).
    int open_output_file(TOptionsContext& o, const std::string& filename, bool join);
    // The entries of `opts` that apply to `st` and `codec` (encoding options when `s` is an
    // output, decoding options otherwise): a "name:spec" entry applies when the specifier
    // matches; a name with the stream type's prefix letter ("v", "a", "s") loses it when
    // the rest is a codec option.
    TDictionary filter_codec_opts(const TDictionary& opts, const AVCodec* codec, AVFormatContext* s,
                                  AVStream* st);

    // Transcoding set-up (worker).
    // Settles every output stream (copy or encode), opens encoders and decoders, writes the
    // headers and logs the stream mapping. 0, or a negative code (LastError holds the text of
    // failures before the codecs are opened; later ones are only logged). Raises for
    // experimental codecs and, with StrictOptions, for options no codec took.
    int transcode_init();
    // Opens the decoder of input stream `index` when it is needed. 0, or -22 with `error` set.
    int open_input_decoder(int index, std::string& error);
    // The stream's filter graph from the decoder's pictures to the encoder's format.
    int build_video_filter_graph(TInputStream& ist, TOutputStream& ost);
    void pick_sample_format(TOutputStream& ost, const AVCodec* codec);
    void pick_sample_rate(TOutputStream& ost, const AVCodec* codec);
    void pick_pixel_format(TOutputStream& ost, const AVCodec* codec);
    // Raises when `codec` is experimental and the compliance asked for in `opts` ("strict"),
    // else in `c`, does not allow it. Called before the codec is opened: 5.1's avcodec_open2
    // refuses such a codec itself, with a text of its own.
    void reject_experimental_codec(AVCodecContext* c, const AVCodec* codec, const TDictionary& opts,
                                   bool encoder);
    void reject_leftover_options(const TDictionary& opts);
    void log_stream_mapping();
    // The name output file `index` is shown by: its target, not the temporary file.
    const char* output_display_name(size_t index) const;
    void log_sdp();
    // Working state of the pipeline.
    TAVMemoryPtr VideoOutputBuffer;      // shared by every video encoder
    int VideoOutputBufferSize = 262144;  // bytes
    int64_t VideoSize = 0;               // encoded or copied video payload, bytes
    int64_t AudioSize = 0;               // encoded or copied audio payload, bytes
    int64_t ExtraSize = 0;               // encoder headers (extradata), bytes
    int DupFrames = 0;
    int DropFrames = 0;
    bool DupDropFlag = false;

    // Main loop (worker).
    // The task's body: set-up, reading, decoding or copying, draining, trailers, the final
    // report, closing. Raises FFmpegException on failure (after transcode_cleanup).
    void transcode_run();
    // Decodes `pkt` (null: drains the decoder) and copies it to the stream-copy outputs.
    // 0, or the decoder's negative code.
    int decode_packet(TInputStream& ist, const AVPacket* pkt);
    bool stream_in_range(TInputStream& ist, TOutputStream& ost);
    void copy_packet(TInputStream& ist, TOutputStream& ost, const AVPacket* pkt);
    // Hands `pkt` (stream index set, stream time base) through the stream's bitstream filters
    // to the muxer; takes the packet's data. Fatal when the muxer fails.
    void write_packet(AVFormatContext* s, AVPacket* pkt, TOutputStream& ost);
    // Sends `frame` (null: flush) to the encoder and writes every packet it returns. The
    // number of packets written; fatal ("Video encoding failed", "Audio encoding failed").
    int encode_frame(AVFormatContext* s, TOutputStream& ost, const AVFrame* frame);
    void flush_all_encoders();
    void pace_input(TInputStream& ist);
    int decode_subtitle_packet(TInputStream& ist, const AVPacket* pkt, bool& got_output);
    void encode_subtitle(AVFormatContext* s, TOutputStream& ost, TInputStream& ist,
                         const AVSubtitle* sub, int64_t pts);
    void transcode_cleanup();
    // After its trailer: closes output file `index` and moves a temporary file into the
    // target's place (an empty one is left for the clean-up to remove). "" or the error text.
    // Closes output file `index` and gives its temporary file its place: the target when the
    // run was `whole`, otherwise the target only when nothing is there, else a partial name
    // beside it (PartialOutput). An error text, or empty.
    std::string finish_output_file(size_t index, bool whole);
    // The input file the next packet is read from (the one feeding the output stream that is
    // furthest behind), or -1.
    int choose_input_file();
    // Input offset, scale and the discontinuity correction of a packet just read.
    void correct_timestamps(TInputFile& ifile, TInputStream& ist, AVPacket* pkt);
    // The timestamp bound of a packet just corrected: a jump (forward or back) beyond
    // TimestampGapUs from where the stream's next packet should start, or forward past the
    // input's known duration plus that bound, is closed by shifting this and every later
    // packet of the stream; a pts that strays beyond the bound from its own dts is dropped
    // (the decoder guesses one). Each jump is logged once. Notes how far the input was read.
    void bound_timestamps(TInputStream& ist, AVPacket* pkt);
    // The run's timestamp bound: 30 s, or the input's known duration when that is shorter (at
    // least 2 s). Jumps beyond it are damage, not gaps worth filling: with it, an output cannot
    // become much longer than its input (at most the duration plus the bound).
    static constexpr int64_t MaxTimestampGapUs = 30000000;
    static constexpr int64_t MinTimestampGapUs = 2000000;
    int64_t TimestampGapUs = MaxTimestampGapUs;
    // The input's duration (less its start offset) when the demuxer read it from the file, not
    // guessed it from the bit rate; -1 otherwise. Set when reading begins.
    int64_t KnownDurationUs = -1;
    // What the run met, for its outcome: the input's position read (microseconds of the
    // input's own time line, the end of the furthest packet), packets the decoders refused
    // after they had given frames, and the text of a read that failed (not the end of file).
    int64_t InputReachedUs = 0;
    int DamagedPackets = 0;
    // Packets the demuxer read but marked corrupt (a file cut inside a packet, a broken
    // transport stream), and frames the decoders gave with errors concealed or marked corrupt.
    int CorruptPackets = 0;
    int DamagedFrames = 0;
    std::string ReadError;
    // Counts a decoded frame of `ist` that its decoder marked damaged (after a clean one).
    void note_frame_damage(TInputStream& ist, const AVFrame* frame);
    // Error lines the libraries logged on the worker while it read and decoded: those of an
    // input's demuxer once it gave a clean packet, and of a decoder once its stream gave a
    // frame, are damage (LibraryErrors); others (a stream's start) are not.
    int LibraryErrors = 0;
    void note_library_errors(TLibraryErrorWatch& watch);
    // The warning of a run that finished but converted less than its input (WarningMsg), from
    // what the run met; `input_ended`: reading stopped at the input's end or a read error.
    std::string outcome_warning(bool input_ended) const;
    // Notes the end of a packet just read (its own stamps, before any correction) as the
    // stream's position in the input.
    void note_read_position(const TInputFile& ifile, TInputStream& ist, const AVPacket* pkt);
    // How far the input was read: the furthest of its used streams' positions (microseconds).
    int64_t read_position() const;
    // Video path.
    int decode_video_packet(TInputStream& ist, AVPacket* pkt, bool& got_picture, int64_t& pkt_pts,
                            int64_t& pkt_dts);
    // The picture the rest of the path works on: `picture` itself, or the working copy the
    // input hooks drew on.
    AVFrame* pre_process_video_frame(TInputStream& ist, AVFrame* picture);
    // Length of one picture of the stream's decoder in microseconds (0: unknown), with
    // `repeat_pict` extra ticks.
    static int64_t decoder_frame_duration(const TInputStream& ist, int repeat_pict);
    // One decoded picture: stream clock, input hooks, into the filter graphs and on.
    void process_video_frame(TInputStream& ist, AVFrame* frame);
    // The deinterlaced picture (in InputHookFrame), or null when deinterlacing failed.
    AVFrame* deinterlace_picture(TInputStream& ist, AVFrame* picture);
    // Runs a bitmap hook on `picture`, which it only reads; when the handler changed pixels
    // (and left `Update` set), `target()` gives the picture to write them into: `picture`
    // itself when it is a working copy, else a new copy of it (null when none can be made).
    // `converted` tells whether the converter's bitmap now shows the whole picture that goes
    // on (it converts only the rows the handler touches).
    // Clears `slot` when the hook asks to stop or conversion fails.
    void run_video_hook(TVideoHookCallback& slot, TFormatConverter& converter, bool& converted,
                        int64_t pts, int frame_number, int pix_fmt, int width, int height,
                        const AVFrame* picture, const std::function<AVFrame*()>& target);
    // A working copy of `picture` in `slot`, in a buffer of `pool` (the last picture's again
    // when nobody else holds it any more); null when it cannot be made. Counts HookCopies.
    AVFrame* hook_copy(TFramePtr& slot, TPicturePool& pool, const AVFrame* picture);
    // The picture handed to the encoder: `picture`, or a copy the output hooks drew on.
    AVFrame* run_output_hooks(AVFrame* picture, AVCodecContext* enc, int frame_number, int64_t pts,
                              bool& converted);
    void encode_video_frame(AVFormatContext* s, TOutputStream& ost, TInputStream& ist,
                            AVFrame* picture, int& frame_size, float quality);
    // Takes every picture the stream's filter graph has ready and encodes it.
    void poll_video_filters(TInputStream& ist, TOutputStream& ost, float quality);
    AVFrame* fit_to_video_graph(TInputStream& ist, TOutputStream& ost, AVFrame* picture);
    // End of input for the stream's filter graph: encodes the pictures it still holds.
    void flush_video_filters(TOutputStream& ost);
    // Carries the frames waiting in a spliced chain through its program filters; fatal on
    // failure.
    void pump_spliced_chain(TOutputStream& ost);
    // The preview call point of an outgoing picture (frame number, pts in microseconds).
    void preview_picture(AVFrame* picture, AVCodecContext* enc, int frame_number, int64_t pts,
                         bool converted);
    TFramePtr InputHookFrame;   // working copy for the input hooks, reused
    TFramePtr OutputHookFrame;  // working copy for the output hooks, reused
    // Their buffers: a picture still held downstream (by a filter that keeps pictures, or an
    // encoder) keeps its buffer, and the next copy takes one that was let go.
    TPicturePool InputHookPool, OutputHookPool;
    // Full-picture copies made for hooks: none in a hook-less run, and none for pictures a
    // bitmap hook handler left unchanged.
    int64_t HookCopies = 0;
    int64_t ProcessedFrames = 0;  // pictures decoded and pushed into filter graphs
    // Audio path.
    int decode_audio_packet(TInputStream& ist, const AVPacket* pkt, bool& got_output);
    void do_audio_out(AVFormatContext* s, TOutputStream& ost, TInputStream& ist, AVFrame* decoded);
    // End of input: encodes the samples left in the stream's FIFO (the last frame padded with
    // silence unless the encoder takes a short one). The caller then drains the encoder.
    void flush_audio_fifo(AVFormatContext* s, TOutputStream& ost);
    // Progress report: `now` and `start` are wall-clock microseconds (av_gettime); the final
    // report has file index -1.
    void report_progress(int64_t now, int64_t start, bool is_last_report, int file_index);
    // One line of the video statistics file for an encoded frame of `frame_size` bytes.
    void write_video_stats(TOutputStream& ost, int frame_size);
    static double psnr(double d);
    std::unique_ptr<uint8_t[]> NoPacketFlags;  // one per input file
    TAVMemoryPtr SubtitleBuffer;               // 1 MiB, made on first use
    int64_t LoopStartTime = 0;                 // wall clock when reading began (microseconds)
    // Set once reading has ended: the files are being finished (drain, trailers), and a stop
    // request no longer breaks their writes (any thread reads it).
    std::atomic<bool> Finishing{false};

    // Audio path (worker).
    // One decoded audio frame (from decode_audio_packet): checks it, advances the stream's
    // clock, runs the audio hook and the volume, then do_audio_out for every output in range.
    void audio_frame_decoded(TInputStream& ist, AVFrame* frame);
    // Stamps `frame` with SyncOutPTS (encoder time base), advances SyncOutPTS by its samples
    // and hands it to encode_frame. The number of packets written.
    int encode_audio_frame(AVFormatContext* s, TOutputStream& ost, AVFrame* frame);
    // Fills `bytes` bytes with silence of `fmt` (128 for unsigned 8-bit, else 0).
    static void make_silence(uint8_t* buf, int fmt, int bytes);
    TAVMemoryPtr AudioBuf;                   // resampler output, grown on demand and kept
    unsigned int AllocatedAudioBufSize = 0;  // bytes of AudioBuf
    TAVMemoryPtr AudioSilenceBuf;            // silence followed by the input, on demand
    unsigned int AllocatedAudioSilenceSize = 0;
    std::vector<uint8_t> AudioHookBuf;  // interleaved copy of planar samples for the hook

    // Open-codec registries (any thread; under the codec-registry lock).
    void register_encoder(AVCodecContext* c);
    void unregister_encoder(AVCodecContext* c);
    void register_decoder(AVCodecContext* c);
    void unregister_decoder(AVCodecContext* c);
    size_t registered_codecs() const;
    // Closes every codec still registered (encoders lose their two-pass statistics text).
    void close_registered_codecs();

    // Control state.
    std::atomic<bool> Running{false};
    std::atomic<bool> StopRequested{false};
    std::atomic<bool> Finished{false};
    std::atomic<bool> Terminated{false};
    std::atomic<bool> ExceptionRaised{false};
    std::string ExceptionMsg;  // the last error of a run (written by the run's thread)
    // A run that ended without error but converted less than its input: what is missing (the
    // input ended early, a read failed, damaged packets were skipped). Empty otherwise.
    std::string WarningMsg;
    // Where the output of a run that did not finish whole (stopped, or with a WarningMsg) was
    // kept: its target's name when nothing was there, else a partial name beside it (an
    // earlier file is never replaced by such a run). Empty when the run finished whole, wrote
    // nothing, failed, or wrote its output directly (pipes, devices).
    std::string PartialOutput;
    std::string LastError;  // the last error of an operation

    // Callbacks to the owner.
    TAudioHookCallback OnAudioHook;
    TStreamProbeCallback OnStreamProbe;
    TVideoHookCallback OnVideoInputHook;
    TVideoHookCallback OnVideoOutputHook;
    TFrameHookCallback OnFrameInputHook;
    TFrameHookCallback OnFrameOutputHook;
    TPreviewBitmapCallback OnPreviewBitmap;
    TProgressCallback OnProgress;
    TTerminateCallback OnTerminate;

    // Settings from the owner.
    bool StrictOptions = true;
    int64_t ReportInterval = 500000;  // microseconds
    int HookBitsPixel = 24;

    // Durations (microseconds, -1 unknown).
    int64_t TotalDuration = -1;
    int64_t LongestInputDuration = -1;

    // Option state.
    TGlobalOptions GlobalOptions;
    TOptionsContext OptionsContext;
    TDictionary CodecOpts;   // codec options (catch-all), filtered per stream later
    TDictionary FormatOpts;  // format options
    TSwsContextPtr SwsOpts;  // scaler option context (16x16, bicubic)
    // Text of the last parse or handler error; further lines are appended after CR LF.
    std::string ErrorMessage;

    // Files and streams.
    std::vector<std::unique_ptr<TInputFile>> InputFiles;
    std::vector<std::unique_ptr<TInputStream>> InputStreams;
    std::vector<std::unique_ptr<TOutputFile>> OutputFiles;
    std::vector<std::unique_ptr<TOutputStream>> OutputStreams;

    // Owned objects.
    TFormatConverter InputConverter;   // the video input hook
    TFormatConverter OutputConverter;  // the video output hook and the preview
    // Preview flags, flags-changed mark, clock, interval and window.
    TTaskPreview Preview{this};
    TFrameHookList FrameHookModules;  // the "vhook" modules, in the order given

protected:
    // The transcoding pipeline: transcode_run. 0; failures raise.
    int transcode();

private:
    friend class TConvertThread;
    friend class TDoTerminateThread;

    [[noreturn]] void raise_stream_specifier_error(int code);
    void build_option_table();
    void reset_global_options();
    void close_output_file(TOutputFile& f);
    // Runs `step`, recording an error it raises.
    template <class F> void guarded(F&& step);
    void record_exception(const std::string& msg);
    int handler_error(TLogLevel level, const std::string& msg, int code = -22);
    // A preset line: acodec, vcodec, scodec, dcodec (any case) to their handlers, any other
    // name to the catch-all.
    int apply_preset_line(TOptionsContext& o, const std::string& name, const std::string& value);
    void set_library_log_level(int level);

    // Handlers of the option table.
    int opt_ignore(TOptionsContext&, const std::string& opt, const std::string&);
    int opt_placeholder(TOptionsContext&, const std::string&, const std::string&);
    int opt_refused(TOptionsContext&, const std::string& opt, const std::string&);
    int opt_loglevel(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_debug(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_max_alloc(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_map(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_map_channel(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_recording_timestamp(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_data_frames(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_video_frames(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_audio_frames(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_target(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_vsync(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_qscale(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_audio_qscale(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_attach(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_crop(TOptionsContext&, const std::string& opt, const std::string&);
    int opt_pad(TOptionsContext&, const std::string& opt, const std::string&);
    int opt_video_codec(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_audio_codec(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_subtitle_codec(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_data_codec(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_pass(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_passlogfile(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_vstats(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_vstats_file(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_video_filters(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_video_tag(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_audio_tag(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_subtitle_tag(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_streamid(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_bitrate(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_video_channel(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_video_standard(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_audio_bsf(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_video_bsf(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_preset(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_vhook(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_hook_bits_pixel(TOptionsContext&, const std::string& opt, const std::string& arg);
    int opt_time_start(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_time_length(TOptionsContext& o, const std::string& opt, const std::string& arg);
    int opt_default_handler(TOptionsContext&, const std::string& opt, const std::string& arg);

    std::vector<TOptionDef> FOptionTable;

    // The worker while it exists. Guards FWorker; the worker clears it (end notification)
    // before it frees itself, so a pointer read under the lock is alive.
    mutable std::mutex FWorkerLock;
    // Orders start against stop_or_end: guards the decision between a run and an end
    // notification (Running, Terminated and FEndPending change together under it).
    std::mutex FStartLock;
    TConvertThread* FWorker = nullptr;
    // Shared with the threads that signal them: a waiter may free this object as soon as the
    // event is set, while the signalling thread is still inside SetEvent.
    std::shared_ptr<TEvent> FRunDone;        // cleared when a run starts, set when it has ended
    std::shared_ptr<TEvent> FTerminateDone;  // cleared for a notification thread, set after it
    std::atomic<bool> FEndPending{false};    // a notification thread was started
    // The notification thread while it delivers the end, none otherwise.
    std::atomic<std::thread::id> FNotifyThread{};
    // The thread inside run(), none otherwise.
    std::atomic<std::thread::id> FRunThread{};

    std::atomic<int64_t> FInputStamp{StampUnarmed};
    std::atomic<int64_t> FOutputStamp{StampUnarmed};

    // Guarded by CodecRegistryLock().
    std::vector<AVCodecContext*> FEncoderRegistry;
    std::vector<AVCodecContext*> FDecoderRegistry;
};

// The engine class the encoder component creates. Keeps a copy of each options record passed
// for its input and outputs, by index, until it is freed.
class TFFmpeg : public TCustomFFmpeg {
public:
    explicit TFFmpeg(TObject* AOwner = nullptr) : Owner(AOwner) {}

    TObject* Owner;  // the encoder component

    void SetInputOptions(int index, const TInputOptions& options) {
        FInputOptions[index] = options;
    }
    void SetOutputOptions(int index, const TOutputOptions& options) {
        FOutputOptions[index] = options;
    }
    void ClearOutputOptions(int index) { FOutputOptions.erase(index); }
    const TInputOptions* InputOptions(int index) const {
        auto it = FInputOptions.find(index);
        return it == FInputOptions.end() ? nullptr : &it->second;
    }
    const TOutputOptions* OutputOptions(int index) const {
        auto it = FOutputOptions.find(index);
        return it == FOutputOptions.end() ? nullptr : &it->second;
    }

private:
    std::map<int, TInputOptions> FInputOptions;
    std::map<int, TOutputOptions> FOutputOptions;
};

// The task's worker: runs the engine object's task and, whatever happens, signals its
// run-done event at the end. Created suspended; frees itself when done.
class TConvertThread : public TThread {
public:
    TConvertThread(TCustomFFmpeg* AFFmpeg, std::shared_ptr<TEvent> ARunDone);
    // The convert thread running on the calling thread, or null.
    static TConvertThread* Current();
    TCustomFFmpeg* FFmpeg() const { return FFFmpeg; }
    // The pause gate (worker only).
    void PassGate() { WaitIfSuspended(); }

protected:
    void Execute() override;

private:
    friend class TCustomFFmpeg;
    TCustomFFmpeg* FFFmpeg;
    std::shared_ptr<TEvent> FRunDone;
};

// Delivers the end notification of a task that never ran, then signals terminate-done.
class TDoTerminateThread : public TThread {
public:
    TDoTerminateThread(TCustomFFmpeg* AFFmpeg, std::shared_ptr<TEvent> ADone);

protected:
    void Execute() override;

private:
    TCustomFFmpeg* FFFmpeg;
    std::shared_ptr<TEvent> FDone;
};
