// Pipeline records of the engine: one per input file, input stream, output file and output
// stream. Input and output set-up create them; transcoding set-up and the main loop add their
// working state. Only the engine's own files (and tests that look inside a task) include this.
#pragma once

#include "src/core/FFOwners.h"
#include "src/engine/FFmpegFiles.h"
#include "src/filters/FilterChain.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

struct AVFilterContext;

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
