// Inside the engine: the option state, the files and streams, and the pipeline's working state
// of one engine object, with the functions that set them up and run them; each block is
// labelled with the file that owns it. Only the engine's own files (and tests that look inside
// a task) include this header: the encoder component and the tools use FFmpeg.h.
#pragma once

#include "src/core/FFOwners.h"
#include "src/core/FormatConverter.h"
#include "src/core/PictureMemory.h"
#include "src/engine/FFmpeg.h"
#include "src/engine/FFmpegFiles.h"
#include "src/engine/FFmpegOptions.h"
#include "src/filters/FilterChain.h"
#include "src/hooks/FrameHook.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

struct AVFilterContext;

// ---- pipeline records: one per input file, input stream, output file and output stream ----
//
// Input and output set-up create them; transcoding set-up and the main loop add their working
// state.

struct TInputFile {
    // Reads an input that is not a regular file; declared first so that it outlives the
    // demuxer context, which reads through it. Null for every other input.
    std::unique_ptr<TInputReader> Reader;
    TInputFormatContext Context;  // the opened demuxer context
    // The local files and pipes it reads (through wrapper protocols too), those known.
    std::vector<TFileIdentity> Identities;
    bool EOFReached = false;
    int FirstStreamIndex = 0;  // index of the file's first TInputStream
    int64_t TSOffset = 0;      // microseconds added to every packet time stamp
    // Added to a packet's own time stamp (microseconds) to give its position in the input:
    // the time from the start (or from the requested start, "ss"), whatever the corrections.
    int64_t PositionBaseUs = 0;
    // The demuxer only guessed the duration from the bit rate (an MP3 without a header, for
    // example): too rough to tell a file cut short.
    bool DurationGuessed = false;
    int StreamCount = 0;  // streams of the file when it was opened
    bool RateEmulation = false;
};

struct TInputStream {
    int FileIndex = -1;
    AVStream* Stream = nullptr;  // owned by the file's context
    bool Discard = true;
    // Filled by input set-up.
    const AVCodec* Decoder = nullptr;  // chosen decoder; none when the library has none
    TCodecContextPtr CodecContext;     // decoder context made from the stream's parameters
    double TSScale = 1.0;              // "itsscale"
    TDictionary Options;               // decoder options (codec options filtered for it)
    // Filled by transcoding set-up.
    bool DecodingNeeded = false;       // an output stream encodes from this stream
    TFramePtr DecodedFrame;            // created on first use
    TFramePtr FilteredFrame;           // created on first use
    int64_t StartTime = 0;             // wall clock at the start of reading (microseconds)
    int64_t NextPTS = AV_NOPTS_VALUE;  // microseconds
    int64_t PTS = 0;                   // microseconds
    bool IsStart = true;               // until audio sync made its first correction
    bool ShowedMultiPacketWarning = false;
    bool DirectRendering = false;  // the decoder decodes into pool buffers
    int FrameCount = 0;            // video frames decoded so far
    // Filled by the video path.
    TFilterGraphPtr DeinterlaceGraph;  // "deinterlace": made on first use
    AVFilterContext* DeinterlaceIn = nullptr;
    AVFilterContext* DeinterlaceOut = nullptr;
    bool ShowedDeinterlaceWarning = false;
    // Filled by the main loop.
    bool GotOutput = false;  // the decoder has given a frame (errors before it are not damage)
    // A packet the demuxer did not mark corrupt was read, a frame the decoder did not mark
    // damaged was decoded: marks after them are damage, those before are the stream's start.
    bool ReadCleanPacket = false;
    bool GotCleanFrame = false;
    // Timestamp jumps beyond the run's bound are closed: microseconds added to every later
    // packet of the stream, where its next packet should start, and the jumps closed so far.
    int64_t StampShift = 0;
    int64_t ExpectedDTS = AV_NOPTS_VALUE;
    int Discontinuities = 0;
    // Position in the input (microseconds) of the end of the stream's last packet, taken from
    // its own time stamps before any correction: how far the input was read.
    int64_t ReadEndUs = AV_NOPTS_VALUE;
};

struct TOutputFile {
    TOutputFormatContext Context;  // the muxer context
    TDictionary Options;           // muxer options handed to the header writer
    int FirstStreamIndex = 0;
    int64_t RecordingTime = INT64_MAX;  // microseconds; INT64_MAX: no limit
    int64_t StartTime = 0;
    uint64_t FileSizeLimit = UINT64_MAX;
    // Written to a temporary file beside the target until the task has ended with its trailer
    // written: a whole run then renames it into place; a stopped or incomplete one never
    // replaces a file at the target and keeps it beside under a partial name (KeptAs). Empty:
    // written directly. TempLock holds the temporary file's lock while it exists.
    std::string TargetPath;
    std::string TempPath;
    TUniqueFd TempLock;
    std::string KeptAs;  // where the output of a run that was not whole went
};

struct TOutputStream {
    int FileIndex = -1;
    int Index = -1;
    int SourceIndex = -1;
    AVStream* Stream = nullptr;  // owned by the file's context
    // Filled by output set-up.
    TInputStream* SyncInput = nullptr;  // drives the stream's timing (usually the source)
    const AVCodec* Encoder = nullptr;   // none for stream copy or without an encoder
    TCodecContextPtr CodecContext;      // encoder context, opened by transcoding set-up
    bool StreamCopy = false;            // codec "copy"; attachments taken from an input
    // Allocated in order from "bsf"; initialised once the stream's parameters are settled.
    std::vector<TBSFContextPtr> BitstreamFilters;
    int64_t MaxFrames = INT64_MAX;           // "frames"; INT64_MAX: no limit
    AVRational FrameRate{0, 0};              // "r"; 0/0 until settled
    float FrameAspectRatio = 0;              // "aspect"; 0: none
    bool ForceFPS = false;                   // "force_fps"
    int TopFieldFirst = -1;                  // "top": -1 auto, 0 bottom, 1 top first
    std::vector<int64_t> ForcedKeyFramePTS;  // "force_key_frames", microseconds
    std::optional<std::string> FilterChain;  // "filter"/"vf"; absent when not given
    float RematrixVolume = 1.0f;             // "rmvol"
    int AudioChannelMap[16] = {};            // "map_channel": source channel, -1 silent
    int AudioChannelsMapped = 0;             // entries used in AudioChannelMap
    bool CopyInitialNonKeyFrames = false;    // "copyinkf" (stream copy of video)
    TDictionary Options;                     // encoder options (codec options filtered)
    int64_t ScaleFlags = 4;                  // "sws_flags" of the scaler options (bicubic)
    std::string AttachmentFileName;          // attached files; such streams have no source
    int64_t LastDTS = AV_NOPTS_VALUE;        // stream copy: last decoding time stamp
    // Filled by transcoding set-up.
    bool EncodingNeeded = false;  // encoded, not copied
    int FrameNumber = 0;          // frames (audio: packets) written
    int64_t SyncOutPTS = 0;       // encoder time-base units
    TFramePtr OutputFrame;        // handed to the audio encoder
    bool VideoResample = false;   // size or pixel format differs from the source
    int ResampleHeight = 0;
    int ResampleWidth = 0;
    int ResamplePixFmt = -1;
    int ForcedKeyFrameCount = 0;  // entries of ForcedKeyFramePTS, now in time-base units
    int ForcedKeyFrameIndex = 0;
    bool AudioResample = false;
    int ResampleSampleFmt = -1;
    int ResampleChannels = 0;
    int ResampleSampleRate = 0;
    TAudioFifoPtr Fifo;                            // samples waiting for a full encoder frame
    TStdFilePtr LogFile;                           // pass-1 statistics
    TSwrContextPtr Resampler;                      // made by the audio path
    AVFilterContext* OutputVideoFilter = nullptr;  // the chain's sink (owned by a graph)
    AVFilterContext* InputVideoFilter = nullptr;   // the graph's source
    TFramePtr FilteredPicture;                     // the picture taken from the sink
    TFilterGraphPtr FilterGraph;
    // A chain that names program filters: the graphs after the first program filter, through
    // which every frame is carried before it is taken from OutputVideoFilter. Null otherwise.
    std::unique_ptr<TSplicedChain> SplicedChain;
    // A picture whose size or format differs from what the graph was built for (the input
    // changed in mid-stream) is converted to the graph's input first.
    TSwsContextPtr GraphFitScaler;
    TFramePtr GraphFitFrame;
    bool PastRecordingTime = false;
    // Filled by the main loop.
    // End of the last packet handed to the muxer (pts + duration), stream time base: the
    // stream's output position for the input choice and the progress report.
    int64_t CurrentPTS = 0;
    // The last packet the encoder produced: its quality (lambda) from the packet's quality
    // side data, picture type and per-plane squared errors. CodedQuality -1: nothing coded.
    int CodedQuality = -1;
    int CodedPictType = 0;  // AVPictureType
    uint64_t CodedError[4] = {};
    // Video: pts of the last picture sent to the encoder; audio: end of the last samples sent.
    int64_t LastFramePTS = AV_NOPTS_VALUE;
    int64_t LastMuxDTS = AV_NOPTS_VALUE;  // dts of the last packet handed to the muxer
    // Video: output frames taken off the sync position, where a gap in the pictures longer
    // than the run's bound was closed instead of filled with copies.
    double SyncShift = 0;
    int GapsClosed = 0;
};

// ---- the context ----

// One engine object's state besides its control state (FFmpeg.h). `Engine` is its engine
// object: the callbacks, the control flags, the watchdogs, the preview and LastError live
// there.
struct TFFmpegContext {
    explicit TFFmpegContext(TCustomFFmpeg& engine);
    ~TFFmpegContext();
    TFFmpegContext(const TFFmpegContext&) = delete;
    TFFmpegContext& operator=(const TFFmpegContext&) = delete;

    TCustomFFmpeg& Engine;

    // Raise through the engine object (LastError, the llFatal line, FFmpegException).
    [[noreturn]] void raise_error(const std::string& msg) { Engine.raise_error(msg); }
    template <class... A>
    [[noreturn]] void raise_error_fmt(std::string_view fmt, const A&... args) {
        Engine.raise_error(Format(fmt, args...));
    }

    // ---- object state, clean-up, open-codec registries (FFmpegEngine.cpp) ----
    void reset_global_options();
    // Closes and frees every file and stream, the option sets and the frame-hook modules.
    void clean_up();
    void close_output_file(TOutputFile& f);
    // Open-codec registries (any thread; under the codec-registry lock).
    void register_encoder(AVCodecContext* c);
    void unregister_encoder(AVCodecContext* c);
    void register_decoder(AVCodecContext* c);
    void unregister_decoder(AVCodecContext* c);
    size_t registered_codecs() const;
    // Closes every codec still registered (encoders lose their two-pass statistics text).
    void close_registered_codecs();
    // Under the codec-registry lock (process-wide).
    std::vector<AVCodecContext*> EncoderRegistry GUARDED_BY(CodecRegistryLock());
    std::vector<AVCodecContext*> DecoderRegistry GUARDED_BY(CodecRegistryLock());
    TFormatConverter InputConverter;   // the video input hook
    TFormatConverter OutputConverter;  // the video output hook and the preview
    TFrameHookList FrameHookModules;   // the "vhook" modules, in the order given

    // ---- option table, parsing, handlers, presets (FFmpegOptions.cpp) ----
    // The engine object's ParseOptions and ParsePresets (FFmpeg.h).
    void ParseOptions(const std::string& text);
    void ParsePresets(const std::string& text);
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
    TGlobalOptions GlobalOptions;
    TOptionsContext OptionsContext;
    TDictionary CodecOpts;   // codec options (catch-all), filtered per stream later
    TDictionary FormatOpts;  // format options
    TSwsContextPtr SwsOpts;  // scaler option context (16x16, bicubic)
    // Text of the last parse or handler error; further lines are appended after CR LF.
    std::string ErrorMessage;

    [[noreturn]] void raise_stream_specifier_error(int code);
    void build_option_table();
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

    // ---- input set-up (FFmpegInput.cpp) ----
    // Opens `filename` (UTF-8) with the options collected in `o` and appends the input file
    // and its streams. Result: the input's index, or a negative error code with LastError set
    // and nothing left open. Raises FFmpegException for unknown or wrong-type decoder names,
    // demuxer options nobody took (strict options), a stream of an impossible type and an
    // attachment dump without a file name; streams appended for the file are taken out again.
    // Resets `o` as after an input on success.
    int open_input_file(TOptionsContext& o, const std::string& filename);
    // Its steps. The demuxer options of `o`, forced decoders, flags and the watchdog for the
    // context about to be opened.
    void prepare_demuxer(const TOptionsContext& o, AVFormatContext* ic);
    // Chooses the decoders, hands the stream-probe callback the context and probes the
    // streams with their share of the codec options: the library's result.
    int probe_streams(TOptionsContext& o, AVFormatContext* ic);
    // Seeks to the requested start (`timestamp`, microseconds); a failure is only logged.
    void seek_input_start(AVFormatContext* ic, int64_t timestamp, const std::string& filename);
    // The decoder for `st`: the per-stream "codec" name (which also sets the stream's codec
    // id), else the library's decoder for its codec id (or none).
    const AVCodec* choose_decoder(TOptionsContext& o, AVFormatContext* s, AVStream* st);
    // The encoder or decoder named `name` of media type `type`; raises "Unknown %s '%s'" or
    // "Invalid %s type '%s'".
    const AVCodec* find_codec_or_die(const std::string& name, AVMediaType type, bool encoder);
    // A "tag" value: a decimal, "0x" hexadecimal or leading-0 octal number; any other text
    // gives its first four bytes, the first byte lowest.
    static uint32_t parse_codec_tag(const std::string& text);
    // Durations (microseconds, -1 unknown).
    int64_t TotalDuration = -1;
    int64_t LongestInputDuration = -1;

    // ---- output set-up (FFmpegOutput.cpp) ----
    // Creates the output for `filename` (UTF-8) with the options collected in `o`: container,
    // streams (automatic selection or maps), attachments, the opened file, metadata and
    // chapters. Result: the output's index within the task, or -1 with LastError set. Errors
    // raised while creating streams propagate (FFmpegException). A failure once the container
    // exists leaves nothing behind (no entry, no streams, no empty file) and resets `o` as
    // after an output. `join` has no effect (a task has exactly one input).
    int open_output_file(TOptionsContext& o, const std::string& filename, bool join);
    // Its steps. Why `filename` cannot be an output (a refused name, an input or an attachment
    // of this output under any spelling), or empty.
    std::string output_refusal(const TOptionsContext& o, const std::string& filename) const;
    // Opens the file of `of` for writing (a local file under a temporary name beside it, made
    // into `temp_path`): 0 or a negative error code.
    int open_output_io(TOutputFile& of, const std::string& filename, std::string& temp_path);
    // Preload, maximum delay and the deprecated output loop count.
    void apply_muxer_options(const TOptionsContext& o, TOutputFile& of);
    // Metadata maps, chapters, the inputs' global and stream metadata, "metadata" options.
    void copy_output_metadata(TOptionsContext& o, TOutputFile& of);
    // The entries of `opts` that apply to `st` and `codec` (src/core/FFUtils.h), with the
    // engine's specifier check (which logs an invalid one).
    TDictionary filter_codec_opts(const TDictionary& opts, const AVCodec* codec, AVFormatContext* s,
                                  AVStream* st);

    // ---- files and streams (set up by the two above) ----
    std::vector<std::unique_ptr<TInputFile>> InputFiles;
    std::vector<std::unique_ptr<TInputStream>> InputStreams;
    std::vector<std::unique_ptr<TOutputFile>> OutputFiles;
    std::vector<std::unique_ptr<TOutputStream>> OutputStreams;

    // ---- transcoding set-up (FFmpegTranscode.cpp) ----
    // Settles every output stream (copy or encode), opens encoders and decoders, writes the
    // headers and logs the stream mapping. 0, or a negative code (LastError holds the text of
    // failures before the codecs are opened; later ones are only logged). Raises for
    // experimental codecs and, with StrictOptions, for options no codec took.
    int transcode_init();
    // Its steps. Each stream's copy or encoding parameters, two-pass files and the video
    // output buffer's size: 0 or a negative code (LastError set).
    int settle_output_streams();
    // The steps that stop at the first failure: 0, or a negative code with `error` set.
    // Opens the encoder of `ost` and hands its parameters to the muxer.
    int open_encoder(TOutputStream& ost, std::string& error);
    // Initialises the bitstream filters of `ost` from its settled parameters.
    int init_bitstream_filters(TOutputStream& ost, std::string& error);
    // Writes every output's header; `want_sdp` is cleared unless every output is RTP.
    int write_headers(std::string& error, bool& want_sdp);
    // Programs of the inputs whose streams nobody reads are discarded whole.
    void discard_unread_programs();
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

    // ---- main loop (FFmpegRun.cpp) ----
    // The task's body: set-up, reading, decoding or copying, draining, trailers, the final
    // report, closing. Raises FFmpegException on failure (after transcode_cleanup).
    void transcode_run();
    // Its steps. The durations, the timestamp bound and the outcome's counters of a new run.
    void begin_outcome();
    // A packet just read from `ifile`: counted, stamped, bounded and decoded or copied. False
    // when its decoder refused it (counted as damage after the stream's start).
    bool handle_packet(TInputFile& ifile, AVPacket* pkt, TLibraryErrorWatch& errors);
    // A read of input `file_index` failed with `code` (not the end of file): ReadError, logged.
    void note_read_failure(int file_index, int code);
    // Writes every trailer: the first failure's text, or empty.
    std::string write_trailers();
    // Closes the codecs and filter graphs of a run that reached its end.
    void close_run_codecs();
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
    std::unique_ptr<uint8_t[]> NoPacketFlags;  // one per input file
    TAVMemoryPtr SubtitleBuffer;               // 1 MiB, made on first use
    int64_t LoopStartTime = 0;                 // wall clock when reading began (microseconds)

    // ---- video path (FFmpegVideo.cpp) ----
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

    // ---- audio path (FFmpegAudio.cpp) ----
    int decode_audio_packet(TInputStream& ist, const AVPacket* pkt, bool& got_output);
    void do_audio_out(AVFormatContext* s, TOutputStream& ost, TInputStream& ist, AVFrame* decoded);
    // End of input: encodes the samples left in the stream's FIFO (the last frame padded with
    // silence unless the encoder takes a short one). The caller then drains the encoder.
    void flush_audio_fifo(AVFormatContext* s, TOutputStream& ost);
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

    // ---- progress report (FFmpegReport.cpp) ----
    // Progress report: `now` and `start` are wall-clock microseconds (av_gettime); the final
    // report has file index -1.
    void report_progress(int64_t now, int64_t start, bool is_last_report, int file_index);
    // One line of the video statistics file for an encoded frame of `frame_size` bytes.
    void write_video_stats(TOutputStream& ost, int frame_size);
    static double psnr(double d);
};
