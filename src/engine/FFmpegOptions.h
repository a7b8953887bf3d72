// Options of the engine: the option table's definitions, the per-file option context, the
// settings that last for the engine object's life, and the records the encoder component hands
// in for an input and an output.
#pragma once

#include "src/core/FFOwners.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

struct TFFmpegContext;

// Flags of an option definition (the bit values are part of the table's definition).
enum TOptionFlag : uint32_t {
    ofHasArg = 0x1,      // consumes the next argument
    ofBool = 0x2,        // Boolean; the name preceded by "no" sets False
    ofExpert = 0x4,      // classification only
    ofString = 0x8,      // text
    ofVideo = 0x10,      // classification only
    ofAudio = 0x20,      // classification only
    ofGrab = 0x40,       // classification only
    ofInt = 0x80,        // 32-bit integer
    ofFloat = 0x100,     // 32-bit float
    ofSubtitle = 0x200,  // classification only
    ofInt64 = 0x400,     // 64-bit integer
    ofExit = 0x800,      // informational entries and placeholders; classification only
    ofData = 0x1000,     // classification only
    ofFunc2 = 0x2000,    // the handler also receives the per-file context
    ofOffset = 0x4000,   // the value is a member of the per-file context
    ofSpec = 0x8000,     // the value goes to a per-stream specifier list (implies ofOffset)
    ofTime = 0x10000,    // duration, stored as 64-bit microseconds
    ofDouble = 0x20000,  // 64-bit float
};
constexpr uint32_t ofValueKinds = ofString | ofBool | ofInt | ofInt64 | ofTime | ofFloat | ofDouble;

// One occurrence of a per-stream option: the text after the first ":" of the option name
// ("" when there is none) and the value.
template <class T> struct TSpecifierOpt {
    std::string Specifier;
    T Value{};
};
template <class T> using TSpecifierList = std::vector<TSpecifierOpt<T>>;

struct TStreamMap {
    bool Disabled = false;
    int FileIndex = 0;
    int StreamIndex = 0;
    int SyncFileIndex = 0;
    int SyncStreamIndex = 0;
};

struct TAudioChannelMap {
    int FileIndex = -1;  // -1 with StreamIndex -1: a muted channel
    int StreamIndex = -1;
    int ChannelIndex = -1;
    int OFileIndex = -1;  // -1: any output file
    int OStreamIndex = -1;
};

// The options given for one file; reset after each input or output has been opened.
struct TOptionsContext {
    int64_t StartTime = 0;  // "ss", microseconds
    std::string Format;     // "f"

    TSpecifierList<std::string> CodecNames;         // "c", "codec"
    TSpecifierList<int> AudioChannels;              // "ac"
    TSpecifierList<int> AudioSampleRate;            // "ar"
    TSpecifierList<float> RematrixVolume;           // "rmvol"
    TSpecifierList<std::string> FrameRates;         // "r"
    TSpecifierList<std::string> FrameSizes;         // "s"
    TSpecifierList<std::string> FramePixFmts;       // "pix_fmt"
    TSpecifierList<double> TSScale;                 // "itsscale"
    TSpecifierList<std::string> DumpAttachment;     // "dump_attachment"
    TSpecifierList<std::string> Metadata;           // "metadata"
    TSpecifierList<int64_t> MaxFrames;              // "frames"
    TSpecifierList<std::string> BitstreamFilters;   // "bsf"
    TSpecifierList<std::string> CodecTags;          // "tag"
    TSpecifierList<std::string> SampleFmts;         // "sample_fmt"
    TSpecifierList<double> QScale;                  // "q"
    TSpecifierList<std::string> ForcedKeyFrames;    // "force_key_frames"
    TSpecifierList<bool> ForceFPS;                  // "force_fps"
    TSpecifierList<std::string> FrameAspectRatios;  // "aspect"
    TSpecifierList<std::string> RCOverrides;        // "rc_override"
    TSpecifierList<std::string> IntraMatrices;      // "intra_matrix"
    TSpecifierList<std::string> InterMatrices;      // "inter_matrix"
    TSpecifierList<int> TopFieldFirst;              // "top"
    TSpecifierList<std::string> MetadataMap;        // "map_metadata"
    TSpecifierList<bool> CopyInitialNonKeyFrames;   // "copyinkf"
    TSpecifierList<std::string> Filters;            // "filter"

    int64_t InputTSOffset = 0;  // "itsoffset", microseconds
    bool RateEmu = false;       // "re"

    std::vector<TStreamMap> StreamMaps;              // "map"
    std::vector<TAudioChannelMap> AudioChannelMaps;  // "map_channel"
    // Set by the metadata maps of the output set-up.
    bool MetadataGlobalManual = false;
    bool MetadataStreamsManual = false;
    bool MetadataChaptersManual = false;

    std::vector<std::string> Attachments;  // "attach"
    int ChaptersInputFile = INT_MAX;       // "map_chapters"; INT_MAX: automatic

    int64_t RecordingTime = INT64_MAX;  // "t", microseconds; INT64_MAX: unlimited
    int64_t LimitFileSize = INT64_MAX;  // "fs", bytes
    float MuxPreload = 0;               // "muxpreload", seconds
    float MuxMaxDelay = 0.7f;           // "muxdelay", seconds

    bool VideoDisable = false;     // "vn"
    bool AudioDisable = false;     // "an"
    bool SubtitleDisable = false;  // "sn"
    bool DataDisable = false;      // "dn"

    std::vector<int> StreamIdMap;  // "streamid": output stream index -> id
};

// Settings that keep their value for the engine object's life (defaults as after reset).
struct TGlobalOptions {
    int BitsPerRawSample = 0;          // "bits_per_raw_sample"
    int VideoDiscard = 0;              // "vdt"
    bool SameQuant = false;            // "sameq", "same_quant"
    bool DoDeinterlace = false;        // "deinterlace"
    int IntraDCPrecision = 8;          // "dc"
    bool LoopInput = false;            // "loop_input"
    int LoopOutput = -1;               // "loop_output"
    bool QPHist = false;               // "qphist"
    bool IntraOnly = false;            // "intra"
    std::string VideoCodecName;        // "vcodec": forced video decoder
    std::string AudioCodecName;        // "acodec"
    std::string SubtitleCodecName;     // "scodec"
    bool FileOverwrite = false;        // "y"
    bool NoFileOverwrite = false;      // "n"
    bool DoHexDump = false;            // "hex"
    bool DoPktDump = false;            // "dump"
    bool DoPSNR = false;               // "psnr"
    int DoPass = 0;                    // "pass"
    std::string PassLogFileName;       // "passlogfile"
    int VideoSyncMethod = -1;          // "vsync": -1 auto, 0 passthrough, 1 cfr, 2 vfr
    int AudioSyncMethod = 0;           // "async"
    float AudioDriftThreshold = 0.1f;  // "adrift_threshold"
    bool CopyTS = false;               // "copyts"
    int CopyTB = -1;                   // "copytb"
    bool OptShortest = false;          // "shortest"
    std::string VStatsFileName;        // "vstats", "vstats_file"
    TStdFilePtr VStatsFile;            // opened by the pipeline, closed by clean-up
    int AudioVolume = 256;             // "vol"
    bool ExitOnError = false;          // "xerror"
    bool InputSync = false;            // "isync"
    float DTSDeltaThreshold = 10.0f;   // "dts_delta_threshold"
    bool PrintStats = true;            // "stats"
    int QPHistogram[52] = {};
    bool FrameHookPresent = false;  // a "vhook" module was added
};

// Where a value option stores its value: a member of the per-file context, a new pair of a
// specifier list, or a global setting.
using TOptionSlot = std::variant<std::string*, bool*, int*, int64_t*, float*, double*>;

// Handlers return a negative error code on failure, else 0.
using TOptionHandler = int (TFFmpegContext::*)(TOptionsContext& o, const std::string& opt,
                                               const std::string& arg);

struct TOptionDef {
    const char* Name;
    uint32_t Flags;
    // Value options: the destination for one occurrence; `spec` is the text after the first
    // ":" of the given name. For ofSpec options each call appends a pair.
    TOptionSlot (*Slot)(TFFmpegContext& self, TOptionsContext& o, const std::string& spec);
    TOptionHandler Handler;  // handler options (no value kind)
    const char* Help;
    const char* ArgName;
};

// Records the encoder component hands in for an input (AddTask) and an output (SetOutput).
struct TInputOptions {
    std::string FileName;  // UTF-8
    std::string Options;   // option string applied before the input is opened
    std::string Presets;   // name=value lines applied after Options
};

struct TOutputOptions {
    std::string FileName;
    std::string Options;
    std::string Presets;
    bool AudioHook = false;
    bool VideoInputHook = false;
    bool VideoOutputHook = false;
    int VideoHookBitsPixel = 24;
    bool FrameInputHook = false;
    bool FrameOutputHook = false;
    bool Join = false;
};
