// Memory for pictures that the media libraries or SDL read or write.
//
// Every buffer we allocate and hand them as picture rows follows one rule, made here:
//  - each row starts on a multiple of kPictureAlign (64) bytes: the block starts there and the
//    line size is rounded up to it. The scaler's vector code works on whole vectors and picks
//    its code path by the alignment of the rows it is given;
//  - after the last row of every plane come PictureSlack(line) more bytes, one more line and
//    64 bytes: the vector code reads and writes whole vectors past a row's last pixel, which
//    after the last row would leave the block;
//  - the whole block is zeroed, so the padding and the slack that vector code reads are never
//    uninitialised.
// A window of such a picture handed to the scaler keeps whole rows of the block: it starts at a
// row of the block and has the block's line size, so what the scaler reaches past the window's
// last pixel is still inside the block.
#pragma once

#include "platform/Bitmap.h"

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

constexpr int kPictureAlign = 64;

// `bytes` rounded up to the row alignment; -1 when that does not fit an int.
int PictureLineSize(int64_t bytes);
// The bytes that follow the last row of a plane whose rows are `line` bytes apart.
size_t PictureSlack(int line);
// Bytes of a plane of `rows` rows `line` bytes apart, its slack included.
size_t PicturePlaneBytes(int line, int rows);
// A zeroed, aligned block for `rows` rows of `line` bytes (a PictureLineSize) and their slack.
// Raises std::bad_alloc when it cannot be had.
TZeroedBytes AllocatePicturePlane(int line, int rows);
// The layout of a TBitmap whose rows go to the libraries (the picture converter's bitmap).
TRowLayout PictureRowLayout();

// Gives `frame` (format, width and height set, no buffer yet) a reference-counted buffer laid
// out by the rule above, for pictures the libraries get from us: every plane on its own aligned
// rows with its slack, zeroed. Like av_frame_get_buffer: 0, or a negative error code (then the
// frame has no buffer). Needs avutil loaded.
int AllocatePictureFrame(AVFrame* frame);

// Picture buffers of one layout, handed out again once nobody holds them, for a working picture
// made anew for every picture of a run while earlier ones may still be held downstream (by a
// filter or an encoder). The buffers are laid out as AllocatePictureFrame lays them out and
// zeroed when made; a buffer handed out again holds what its last picture left in it (its
// padding and slack only ever hold initialised bytes). The pool may go while its buffers are
// still held: each is freed with its last reference. Used by one thread; buffers may be let go
// on any. Needs avutil loaded.
class TPicturePool {
public:
    TPicturePool() = default;
    ~TPicturePool() { Reset(); }
    TPicturePool(const TPicturePool&) = delete;
    TPicturePool& operator=(const TPicturePool&) = delete;
    // Like AllocatePictureFrame, with a buffer from the pool; the pool is made anew when the
    // frame's format or size differs from the last one's.
    int Get(AVFrame* frame);
    // Lets the pool go (its buffers follow when they are let go).
    void Reset();
    // Buffers made since the pool was (re)made: one per picture held at once, not per picture.
    int64_t Made() const { return made_; }

private:
    AVBufferPool* pool_ = nullptr;
    int format_ = -1, width_ = 0, height_ = 0;
    int planes_ = 0;
    size_t offsets_[4] = {};
    int lines_[4] = {};
    int64_t made_ = 0;
};
