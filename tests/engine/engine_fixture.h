// Shared pieces of the engine tests: loaded libraries, the common log capture, temporary folder
// and clips, and inputs opened straight through the library.
#pragma once

#include "src/core/FFLoad.h"
#include "src/core/FFLog.h"
#include "src/engine/FFmpeg.h"
#include "src/engine/FFmpegPipeline.h"

#include "common/LogCapture.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace engine_test {

// Loads every media library once (they stay loaded, as in the program).
inline ::testing::AssertionResult LoadLibraries() {
    if (FFLoader().Load(LibSetAll)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << FFLoader().LastErrorMessage();
}

using velloran_test::TLogCapture;

using velloran_test::MadeClip;
using velloran_test::RunFFmpeg;
using velloran_test::TempDir;
using velloran_test::TempPath;

// A clip with streams: 0 video 64x48, 1 video 32x24, 2 audio stereo, 3 video 16x16, all 25 fps.
inline std::string MultiStreamClip() {
    static const std::string path = [] {
        const std::string p = (TempDir() / "multi.mkv").string();
        const bool ok = RunFFmpeg("-f lavfi -i testsrc=size=64x48:rate=25:d=0.2 "
                                  "-f lavfi -i testsrc=size=32x24:rate=25:d=0.2 "
                                  "-f lavfi -i sine=d=0.2 "
                                  "-f lavfi -i testsrc=size=16x16:rate=25:d=0.2 "
                                  "-map 0 -map 1 -map 2 -map 3 -ac 2 -c:v mpeg4 -c:a pcm_s16le \"" +
                                  p + "\"");
        return ok ? p : std::string();
    }();
    return path;
}

// Opens `path` and appends it (with its streams) to the engine's inputs, as the input set-up
// does, without any option handling.
inline ::testing::AssertionResult AddInput(TCustomFFmpeg& e, const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (int r = ff::avformat_open_input(&ctx, path.c_str(), nullptr, nullptr); r < 0)
        return ::testing::AssertionFailure() << "open " << path << ": " << r;
    auto file = std::make_unique<TInputFile>();
    file->Context.reset(ctx);
    if (int r = ff::avformat_find_stream_info(ctx, nullptr); r < 0)
        return ::testing::AssertionFailure() << "probe " << path << ": " << r;
    file->FirstStreamIndex = int(e.context().InputStreams.size());
    file->StreamCount = int(ctx->nb_streams);
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        auto st = std::make_unique<TInputStream>();
        st->FileIndex = int(e.context().InputFiles.size());
        st->Stream = ctx->streams[i];
        e.context().InputStreams.push_back(std::move(st));
    }
    e.context().InputFiles.push_back(std::move(file));
    return ::testing::AssertionSuccess();
}

}  // namespace engine_test
