// Reading a file: the media state, the reader thread, packet queues, the reader of pipes and
// FIFOs, opening and closing streams, seeking, the interruption check, the play thread's loop
// and closing.
#include "src/player/PlayerInternal.h"

#include "src/core/FFLog.h"
#include "src/core/FFUtils.h"
#include "platform/MainThread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// Upper bound, in bytes, of all three packet queues together: 15 MiB, i.e. 15,728,640. Above it
// ReadLoop sleeps instead of reading.
constexpr int MaxQueueSize = 15 * 1024 * 1024;
// An audio queue holding more than this many bytes counts as full in ReadLoop's test for pausing
// the reads.
constexpr int MinAudioQueueSize = 327680;
// A video or subtitle queue counts as full only with more than this many packets, so from the
// sixth packet on.
constexpr int MinFrames = 5;
constexpr int QueueNodeSize = 80;  // bookkeeping per queued packet, counted in the limits

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Passed to the library as the format context's interrupt callback, with opaque set to the
// TVideoState in ReadThread. A non-zero result ends the blocking operation that is running.
int InterruptCallback(void* opaque) {
    auto* is = static_cast<TVideoState*>(opaque);
    return is->player->CheckInterrupt(is);
}

// Replaces the layout with the default one for that channel count. The uninit frees what the
// layout held, so this may be called on a layout that is already filled.
void DefaultLayout(AVChannelLayout& layout, int channels) {
    ff::av_channel_layout_uninit(&layout);
    ff::av_channel_layout_default(&layout, channels);
}

// Entry point of SDL's audio callback, which runs on SDL's audio thread. Its userdata is the
// TVideoState stored in OpenAudioDevice.
void AudioCallbackThunk(void* opaque, Uint8* stream, int len) {
    auto* is = static_cast<TVideoState*>(opaque);
    is->player->AudioCallback(is, stream, len);
}

}  // namespace

// ---- packet queues ----

const uint8_t* FlushText() {
    // A single static array, so every call returns the same address. Flush packets carry this
    // address as their data.
    static const uint8_t text[] = "FLUSH";
    return text;
}

namespace {

// The flush marker: no buffer, so freeing the packet leaves the text alone.
TPacketPtr NewFlushPacket(uint64_t serial, int64_t target) {
    // The packet's size stays 0, so the queues count only QueueNodeSize for it. pos carries the
    // seek serial and pts carries the target, AV_NOPTS_VALUE for none. A failed allocation returns
    // a null pointer, which callers check.
    TPacketPtr pkt(ff::av_packet_alloc());
    if (!pkt) return pkt;
    pkt->data = const_cast<uint8_t*>(FlushText());
    pkt->pos = int64_t(serial);
    pkt->pts = target;
    return pkt;
}

}  // namespace

// Empties the queue and clears the abort flag, so Get delivers again after an earlier Abort. It
// then leaves exactly one flush packet of serial 0 queued, with count 1 and size 80. When the
// flush packet cannot be allocated, the queue starts empty.
void TPacketQueue::Start() {
    // Allocated before the lock is taken, so the allocation is not done while the mutex is held.
    TPacketPtr flush = NewFlushPacket(0, AV_NOPTS_VALUE);
    TLockGuard lock(m_);
    Flush_locked();
    abort_ = false;
    if (flush) {
        packets_.push_back(std::move(flush));
        count_ = 1;
        size_ = QueueNodeSize;
    }
}

// Appends a flush packet without emptying the queue; DoSeek calls Flush first. Returns -1 when
// allocation fails and 0 otherwise, waking one waiting Get.
int TPacketQueue::PutFlush(uint64_t serial, int64_t target) {
    TPacketPtr flush = NewFlushPacket(serial, target);
    if (!flush) return -1;
    {
        TLockGuard lock(m_);
        packets_.push_back(std::move(flush));
        count_ = count_ + 1;
        size_ = size_ + QueueNodeSize;
    }
    cv_.notify_one();
    return 0;
}

// Takes the caller's packet content: av_packet_move_ref leaves the caller's packet blank, so it
// can be reused for the next read. Returns -1 on allocation failure.
int TPacketQueue::Put(AVPacket* pkt) {
    TPacketPtr node(ff::av_packet_alloc());
    if (!node) return -1;
    ff::av_packet_move_ref(node.get(), pkt);
    // Packets of demuxers without reference counting are duplicated here.
    if (!node->buf && node->size > 0) {
        TPacketPtr copy(ff::av_packet_clone(node.get()));
        // On failure the moved node is freed when it goes out of scope, and its content is lost.
        if (!copy) return -1;
        node = std::move(copy);
    }
    // The size is read before the node is moved into the deque.
    const int size = node->size;
    {
        TLockGuard lock(m_);
        packets_.push_back(std::move(node));
        count_ = count_ + 1;
        // For example, a 1000-byte packet adds 1 to count_ and 1080 to size_.
        size_ = size_ + size + QueueNodeSize;
    }
    cv_.notify_one();
    return 0;
}

// Returns 1 with a packet, 0 when the queue is empty and block is false, and -1 once aborted.
// Abort is checked before the queue, so packets still queued are not handed out after Abort. The
// loop also absorbs spurious wake-ups.
int TPacketQueue::Get(TPacketPtr& pkt, bool block) {
    TUniqueLock lock(m_);
    for (;;) {
        if (abort_) return -1;
        if (!packets_.empty()) {
            pkt = std::move(packets_.front());
            packets_.pop_front();
            count_ = count_ - 1;
            // Subtracts exactly what Put or PutFlush added: size plus 80, or only 80 for a flush
            // packet, whose size is 0.
            size_ = size_ - (pkt->size + QueueNodeSize);
            return 1;
        }
        if (!block) return 0;
        cv_.wait(lock.native());
    }
}

void TPacketQueue::Flush() {
    TLockGuard lock(m_);
    Flush_locked();
}

// The caller must hold m_. Clearing the deque frees each packet through its TPacketPtr.
void TPacketQueue::Flush_locked() {
    packets_.clear();
    count_ = 0;
    size_ = 0;
}

// Queued packets stay; Flush removes them. notify_all wakes every blocked Get, so that each one
// returns -1.
void TPacketQueue::Abort() {
    {
        TLockGuard lock(m_);
        abort_ = true;
    }
    cv_.notify_all();
}

// ---- pipes, FIFOs and devices ----

class TPipeInput {
public:
    // poll timeout in milliseconds: while no data comes, the interruption check runs about every
    // 100 ms.
    static constexpr int SliceMs = 100;
    // Size in bytes of the AVIO buffer handed to the library.
    static constexpr int BufferSize = 32768;

    // Whether `name` ("file:" or not) names a local FIFO, character device or socket.
    static bool Wanted(const std::string& name) {
        std::string path = name;
        // A "file:" prefix is stripped, so "file:/tmp/f" is checked as "/tmp/f".
        if (path.rfind("file:", 0) == 0) path.erase(0, 5);
        struct stat st {};
        // A name that is not a local path fails stat and returns false, leaving the name to the
        // library's own protocols.
        if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
        return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
    }

    // Opens `name` without waiting for a writer. `interrupted` is asked between the slices of a
    // wait for data: non-zero ends the read. Null with `err` (a negative code) on failure.
    static std::unique_ptr<TPipeInput> Open(const std::string& name,
                                            std::function<int()> interrupted, int& err) {
        std::string path = name;
        if (path.rfind("file:", 0) == 0) path.erase(0, 5);
        std::unique_ptr<TPipeInput> r(new TPipeInput());
        r->interrupted_ = std::move(interrupted);
        // A FIFO's open without O_NONBLOCK would wait, unreachable, for its writer.
        r->fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (r->fd_ < 0) {
            // The open's errno is turned into a library error code, for example ENOENT into
            // AVERROR(ENOENT).
            err = AVERROR(errno);
            return nullptr;
        }
        // Allocated with av_malloc because the AVIO context takes this buffer and may replace it.
        // The destructor therefore frees context_->buffer, not this pointer.
        auto* buffer = static_cast<uint8_t*>(ff::av_malloc(BufferSize));
        if (buffer)
            r->context_ = ff::avio_alloc_context(buffer, BufferSize, 0, r.get(), &TPipeInput::Read,
                                                 nullptr, nullptr);
        if (!r->context_) {
            // Reached when either allocation fails; av_free of a null buffer does nothing. The fd
            // is closed by r's destructor.
            ff::av_free(buffer);
            err = AVERROR(ENOMEM);
            return nullptr;
        }
        return r;
    }

    // Frees the buffer the context holds at the time of destruction, then the context, then closes
    // the descriptor.
    ~TPipeInput() {
        if (context_) {
            ff::av_freep(&context_->buffer);
            ff::avio_context_free(&context_);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    TPipeInput(const TPipeInput&) = delete;
    TPipeInput& operator=(const TPipeInput&) = delete;

    AVIOContext* Context() const { return context_; }
    // No more questions to the file's state (it is being freed).
    void Detach() { interrupted_ = nullptr; }

private:
    TPipeInput() = default;

    // Returns the number of bytes read, AVERROR_EOF once the writer has closed, AVERROR_EXIT when
    // the interruption check asks for it, or a negative errno code.
    static int Read(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<TPipeInput*>(opaque);
        for (;;) {
            // A FIFO whose writer has not come yet reports neither data nor a hang-up: the
            // wait goes on until it writes, closes, or the check ends it.
            pollfd p{self->fd_, POLLIN, 0};
            // r == 0 is a timed-out slice. It falls through to the interruption check and then
            // polls again.
            const int r = ::poll(&p, 1, SliceMs);
            if (r > 0) {
                const ssize_t n = ::read(self->fd_, buf, size_t(size));
                if (n > 0) return int(n);
                if (n == 0) return AVERROR_EOF;
                // EAGAIN, EWOULDBLOCK and EINTR are transient: the loop checks for interruption
                // and polls again.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return AVERROR(errno);
            } else if (r < 0 && errno != EINTR) {
                return AVERROR(errno);
            }
            // Checked after every slice, so a stop takes effect within about one slice of 100 ms.
            if (self->interrupted_ && self->interrupted_()) return AVERROR_EXIT;
        }
    }

    int fd_ = -1;
    AVIOContext* context_ = nullptr;
    std::function<int()> interrupted_;
};

TOpenInput::TOpenInput() = default;
TOpenInput::TOpenInput(TOpenInput&&) noexcept = default;
TOpenInput& TOpenInput::operator=(TOpenInput&&) noexcept = default;
TOpenInput::~TOpenInput() = default;

TVideoState::TVideoState() = default;

// The layouts are freed only when the library function pointer is set, so destroying a state needs
// no loaded library.
TVideoState::~TVideoState() {
    if (ff::av_channel_layout_uninit) {
        ff::av_channel_layout_uninit(&audio_src_layout);
        ff::av_channel_layout_uninit(&audio_tgt_layout);
    }
}

// ---- component side ----

int TPlayerPrivate::CheckInterrupt(TVideoState* is) {
    // Checked in this order: cancel, then abort, then time-out. The first one that holds makes the
    // library's current call fail.
    if (cancel_io) {
        Log(llInfo, "connecting/reading canceled");
        return 1;
    }
    if (is->abort_request) {
        Log(llInfo, "connecting/reading broken");
        return 1;
    }
    const int64_t start = io_start_time.load();
    // io_start_time is IoIdle while no library I/O runs. A ReadTimeout of zero or less disables
    // the time-out.
    if (start == TCustomDecoder::IoIdle || owner->ReadTimeout <= 0) return 0;
    // ReadTimeout is in milliseconds and av_gettime in microseconds: a ReadTimeout of 5000 allows
    // 5,000,000 µs.
    if (ff::av_gettime() - start <= int64_t(owner->ReadTimeout) * 1000) return 0;
    // A start time of 0 is reported as a cancel rather than as a time-out.
    Log(llInfo, start == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
    return 1;
}

void TPlayerPrivate::RequestSeek(TVideoState* is, int64_t target, int flags, uint64_t serial) {
    {
        TLockGuard lock(is->seek_mutex);
        // Only one seek is pending at a time. The first one stays until DoSeek clears seek_req at
        // its very end.
        if (!is->seek_req) {
            is->seek_req = true;
            is->seek_pos = target;
            is->seek_flags = flags;
            is->seek_serial = serial;
            is->seek_serial_requested = serial;
            return;
        }
    }
    // Another seek is still pending: this one is dropped.
    RaiseFinished(seek_serial_finished, serial);
}

bool TPlayerPrivate::OpenFile(TVideoState* is) {
    // The reader thread runs ReadThread on this state.
    is->read_tid = sdl().SDL_CreateThread(ReadThread, "reader", is);
    if (!is->read_tid) {
        ReportError("SDL_CreateThread() failed.");
        // No reader runs, so the state is marked as having no reader to wait for.
        is->reader_done = true;
        return false;
    }
    // Services pending work until ReadThread sets open_state: 1 on success, -1 or -2 on failure.
    WaitServicing([is] { return is->open_state != 0; });
    return is->open_state == 1;
}

void TPlayerPrivate::CloseFile(TVideoState* is) {
    // The abort ends the reader's loops. read_go wakes a reader still waiting at its WaitFor in
    // ReadThread.
    is->abort_request = 1;
    is->read_go.SetEvent();
    // The reader ends its decoding threads and closes the streams before it ends.
    sdl().SDL_WaitThread(is->read_tid, nullptr);
    is->read_tid = nullptr;
    RetireInput(is);
    shown_frame.reset();
    blended.reset();
    // No position is known once the file is closed.
    last_position = NoTimeValue;
    // The state turns to psStop only once the thread has stopped playing (RunPlayThread), so a
    // host that sees psStop also sees the player paused.
    Log(llQuiet, "");
}

// ---- the reader thread ----

namespace {

// Settles the seeks carried out so far: no picture will come for them.
void SettleSeeks(TVideoState* is) {
    // The serial of the last seek whose flush packets were queued. Both the state's and the
    // player's counters are raised to it.
    const uint64_t flushed = is->seek_serial_flushed;
    TPlayerPrivate::RaiseFinished(is->seek_serial_settled, flushed);
    TPlayerPrivate::RaiseFinished(is->player->seek_serial_finished, flushed);
}

void HandleEndOfFile(TVideoState* is) {
    // With eof set, the next round of ReadLoop queues the empty packets that drain the decoders.
    is->eof = 1;
    if (!is->image_sequence && !is->eof_logged) {
        is->eof_logged = 1;
        is->player->Log(llInfo, Format("reach end of file: %s", is->filename));
    }
    // Clearing the I/O error lets reading go on after a later seek.
    if (is->ic->pb) is->ic->pb->error = 0;
}

// Runs on the reader thread. It seeks the demuxer to the pending target, then either empties the
// open queues and queues one flush packet each with the seek's serial, or reports the seek done.
void DoSeek(TVideoState* is) {
    TPlayerPrivate* p = is->player;
    AVFormatContext* ic = is->ic;
    int64_t target;
    int flags;
    uint64_t serial;
    {
        // A copy is taken under the lock, since RequestSeek writes these fields from the play
        // thread.
        TLockGuard lock(is->seek_mutex);
        target = is->seek_pos;
        flags = is->seek_flags;
        serial = is->seek_serial;
    }
    // A seek to a time goes to the key picture at or before it; the decoders then drop what
    // comes before the target.
    const bool exact = SeeksToATime(flags);
    // Any position before the target is accepted.
    const int64_t min = INT64_MIN;
    const int64_t max = exact ? target : INT64_MAX;
    // Starts the time-out window, so CheckInterrupt can end a seek that hangs.
    p->io_start_time = ff::av_gettime();
    int ret = -1;
    // avformat_seek_file is used only when the demuxer has read_seek2. Otherwise ret stays -1 and
    // av_seek_frame is used.
    if (ic->iformat->read_seek2) ret = ff::avformat_seek_file(ic, -1, min, target, max, flags);
    int fl = flags;
    if (ret < 0) {
        if (exact) {
            // An exact seek searches backward, to land on a key picture at or before the target.
            fl = flags | AVSEEK_FLAG_BACKWARD;
        } else {
            const int64_t up = int64_t(uint64_t(max) - uint64_t(target));
            const int64_t down = int64_t(uint64_t(target) - uint64_t(min));
            fl = (flags == 0 && up >= down) ? flags : flags | AVSEEK_FLAG_BACKWARD;
        }
        ret = ff::av_seek_frame(ic, -1, target, fl);
    }
    // A last try, with the backward flag inverted.
    if (ret < 0) ret = ff::av_seek_frame(ic, -1, target, fl ^ AVSEEK_FLAG_BACKWARD);
    p->io_start_time = TCustomDecoder::IoIdle;
    // Playback goes on after a seek, so the drained-at-end mark no longer holds.
    is->end_drained = 0;
    if (ret < 0) {
        p->ReportError(Format("%s: error while seeking", is->filename));
        // No flush is queued, so no picture will come for this serial: it is reported settled and
        // finished at once.
        TPlayerPrivate::RaiseFinished(is->seek_serial_settled, serial);
        TPlayerPrivate::RaiseFinished(p->seek_serial_finished, serial);
    } else {
        // Exact seeks pass the target on to the decoders, which drop what comes before it; other
        // seeks pass none.
        const int64_t at = exact ? target : AV_NOPTS_VALUE;
        is->seek_serial_flushed = serial;
        if (is->audio_stream >= 0) {
            is->audioq.Flush();
            is->audioq.PutFlush(serial, at);
        }
        if (is->subtitle_stream >= 0) {
            is->subtitleq.Flush();
            is->subtitleq.PutFlush(serial, AV_NOPTS_VALUE);
        }
        // With no running video thread, nothing would answer the flush packet, so the seek is
        // settled here instead.
        if (is->video_stream >= 0 && !is->video_thread_ended) {
            is->videoq.Flush();
            is->videoq.PutFlush(serial, at);
            // A video thread that ended meanwhile settled what was carried out before it did.
            if (is->video_thread_ended) {
                TPlayerPrivate::RaiseFinished(is->seek_serial_settled, serial);
                TPlayerPrivate::RaiseFinished(p->seek_serial_finished, serial);
            }
        } else {
            TPlayerPrivate::RaiseFinished(is->seek_serial_settled, serial);
            TPlayerPrivate::RaiseFinished(p->seek_serial_finished, serial);
        }
    }
    // The flags are reset so that a new end of file or read error is logged again.
    is->eof_logged = 0;
    is->read_error_logged = 0;
    is->eof = 0;
    // seek_req is cleared last and under the lock, so RequestSeek accepts a new seek only after
    // this one is fully handled.
    TLockGuard lock(is->seek_mutex);
    is->seek_req = false;
}

// Queues an empty packet carrying only the stream index, as the drain signal for that decoder. The
// queue counts only the 80 bookkeeping bytes for it.
void PutEmptyPacket(TPacketQueue& q, int stream_index) {
    TPacketPtr pkt(ff::av_packet_alloc());
    if (!pkt) return;
    pkt->stream_index = stream_index;
    q.Put(pkt.get());
}

// Runs on the reader thread until abort_request is set. It handles pauses and seeks, waits while
// the queues are full, reads packets into the queue of their stream and handles read errors. It
// returns early only when the packet cannot be allocated.
int ReadLoop(TVideoState* is) {
    TPlayerPrivate* p = is->player;
    AVFormatContext* ic = is->ic;
    // One packet is reused for every read: Put moves its content out, and unref clears what was
    // not queued.
    TPacketPtr owned_pkt(ff::av_packet_alloc());
    AVPacket* pkt = owned_pkt.get();
    if (!pkt) return AVERROR(ENOMEM);
    while (!is->abort_request) {
        // A change of pause state is passed to the demuxer once per change.
        if (is->paused != is->last_paused) {
            is->last_paused = is->paused;
            if (is->paused)
                is->read_pause_return = ff::av_read_pause(ic);
            else
                ff::av_read_play(ic);
        }
        // Pausable network input (RTSP, mmsh) is not read at all while paused.
        if (is->paused && is->network_pausable) {
            SleepMs(10);
            continue;
        }
        bool seek;
        {
            TLockGuard lock(is->seek_mutex);
            seek = is->seek_req;
        }
        // The seek is handled before the fullness test, so full queues do not delay it.
        if (seek) DoSeek(is);
        const bool audio_full = is->audio_stream < 0 || is->audioq.Size() > MinAudioQueueSize;
        const bool video_full = is->video_stream < 0 || is->videoq.Count() > MinFrames;
        const bool sub_full = is->subtitle_stream < 0 || is->subtitleq.Count() > MinFrames;
        // For example, with audio and video open, 400,000 bytes of audio and 6 video packets make
        // both queues full, and an absent subtitle stream counts as full, so the reader sleeps.
        if (is->audioq.Size() + is->videoq.Size() + is->subtitleq.Size() > MaxQueueSize ||
            (audio_full && video_full && sub_full)) {
            SleepMs(10);
            continue;
        }
        // At end of file, empty packets drain the video decoder, and the audio decoder too when it
        // has delayed output.
        if (is->eof) {
            if (is->video_stream >= 0) PutEmptyPacket(is->videoq, is->video_stream);
            if (is->audio_stream >= 0 && is->audio_dec &&
                (is->audio_dec->codec->capabilities & AV_CODEC_CAP_DELAY))
                PutEmptyPacket(is->audioq, is->audio_stream);
            SleepMs(10);
            // All three queues empty after the sleep means everything read has been consumed, so
            // end_drained is set.
            if (is->audioq.Count() == 0 && is->videoq.Count() == 0 && is->subtitleq.Count() == 0)
                is->end_drained = 1;
            // eof is cleared so the next round tries to read again; a new end of file sets it once
            // more.
            is->eof = 0;
            continue;
        }
        // Starts the time-out window for the read, as CheckInterrupt measures it.
        p->io_start_time = ff::av_gettime();
        int ret = ff::av_read_frame(ic, pkt);
        p->io_start_time = TCustomDecoder::IoIdle;
        // An abort that arrived during the read drops any packet read.
        if (is->abort_request) {
            ff::av_packet_unref(pkt);
            break;
        }
        if (ret < 0) {
            AVIOContext* pb = ic->pb;
            bool end_of_file = false;
            // EAGAIN clears the I/O state, and reading is tried again after 100 ms.
            if (ret == AVERROR(EAGAIN)) {
                if (pb) pb->eof_reached = pb->error = 0;
            } else if (ret == AVERROR_EOF || ret == AVERROR(EPIPE)) {
                end_of_file = true;
            } else if (pb && pb->error == AVERROR(EAGAIN)) {
                pb->eof_reached = pb->error = 0;
            } else if (pb && ff::avio_feof(pb)) {
                end_of_file = true;
            } else {
                if (!is->image_sequence && !is->read_error_logged) {
                    is->read_error_logged = 1;
                    p->ReportError(Format("error #%d while reading file: %s", ret, is->filename));
                }
                // A plain -1 is treated as the end of the input as well as an error.
                if (ret == -1) end_of_file = true;
            }
            if (end_of_file) {
                HandleEndOfFile(is);
                // The end-of-file branch above paces itself (10 ms per round).
                if (!(pb && pb->error)) continue;
            }
            // Other errors that left the I/O context failed stop the loop. The rest are retried
            // after 100 ms.
            if (pb && pb->error) break;
            SleepMs(100);
            continue;
        }
        // Packets of streams that are not open are not queued: the unref below frees them.
        if (pkt->stream_index == is->audio_stream)
            is->audioq.Put(pkt);
        else if (pkt->stream_index == is->video_stream)
            is->videoq.Put(pkt);
        else if (pkt->stream_index == is->subtitle_stream)
            is->subtitleq.Put(pkt);
        ff::av_packet_unref(pkt);
    }
    // The packet is freed before the idle wait.
    owned_pkt.reset();
    // Reading has ended (an I/O error): no picture comes for a seek any more. The reader idles
    // until the file is closed.
    SettleSeeks(is);
    while (!is->abort_request)
        SleepMs(100);
    return 0;
}

// Aborts the queues, ends the decoding threads and the sound device, frees the decoders.
void CloseStreams(TVideoState* is) {
    // All queues are aborted first, so no decoding thread stays blocked in Get while another
    // stream's thread is joined.
    is->audioq.Abort();
    is->videoq.Abort();
    is->subtitleq.Abort();
    if (is->audio_stream >= 0) StreamComponentClose(is, is->audio_stream);
    if (is->video_stream >= 0) StreamComponentClose(is, is->video_stream);
    if (is->subtitle_stream >= 0) StreamComponentClose(is, is->subtitle_stream);
}

}  // namespace

// Reader thread: it opens the input, finds its streams and opens the chosen ones, reports the
// outcome through open_state, waits for read_go, then runs ReadLoop. Every path ends at `end`,
// where the streams are closed and reader_done is set.
int ReadThread(void* arg) {
    auto* is = static_cast<TVideoState*>(arg);
    TPlayerPrivate* p = is->player;
    TCustomPlayer* owner = p->owner;
    // A name the libraries must not get fails like a file that cannot be opened.
    const std::string refusal = file_name_refusal(is->filename);
    // No context is allocated for a refused name.
    AVFormatContext* ic = refusal.empty() ? ff::avformat_alloc_context() : nullptr;
    if (!refusal.empty()) {
        p->SetError(refusal);
        goto end;
    }
    if (!ic) {
        p->SetError("av_mallocz() failed.");
        goto end;
    }
    // Set before the open, so a connect or a read during the open can be stopped or timed out.
    ic->interrupt_callback.callback = InterruptCallback;
    ic->interrupt_callback.opaque = is;
    if (TPipeInput::Wanted(is->filename)) {
        // The library's own reads of a FIFO or device wait in the system call, where neither
        // a stop nor the time-out reaches them.
        int err = 0;
        is->input.pipe = TPipeInput::Open(
            is->filename, [is] { return is->player->CheckInterrupt(is); }, err);
        if (!is->input.pipe) {
            ff::avformat_free_context(ic);
            ic = nullptr;
            p->SetError(error_text(is->filename, err));
            goto end;
        }
        // The library then reads through the pipe's context. The pipe object, held in is->input,
        // owns the descriptor and the context.
        ic->pb = is->input.pipe->Context();
    }
    p->io_start_time = ff::av_gettime();
    {
        // On failure the library frees the context and clears `ic`.
        int err =
            ff::avformat_open_input(&ic, is->filename.c_str(), is->iformat, is->format_opts.ptr());
        // After a failure ic is null, so the reset stores nothing.
        is->input.ic.reset(ic);
        p->io_start_time = TCustomDecoder::IoIdle;
        if (err < 0) {
            p->SetError(error_text(is->filename, err));
            goto end;
        }
    }
    {
        const AVDictionaryEntry* e = nullptr;
        // The entries still in the dictionary after the open are the options that nothing used.
        while ((e = ff::av_dict_get(is->format_opts.get(), "", e, AV_DICT_IGNORE_SUFFIX)))
            p->Log(llError, Format("Option %s not found, ignored.", e->key));
    }
    is->ic = ic;
    // The host's hook runs before the streams are probed. Synchronize runs it on the main thread
    // when asked, and its exceptions are logged, not passed on into this thread.
    if (owner->OnBeforeFindStreamInfo && !p->quiet) {
        auto call = [owner, ic] { owner->OnBeforeFindStreamInfo(owner, ic); };
        try {
            if (owner->TriggerEventInMainThread)
                Synchronize(call);
            else
                call();
        } catch (const std::exception& e) {
            p->Log(llError, std::string("Error occurs OnBeforeFindStreamInfo: ") + e.what());
        } catch (...) {
            p->Log(llError, "Error occurs OnBeforeFindStreamInfo: unknown exception");
        }
    }
    {
        // Stereo is asked of the resampler, not of the decoders: 5.1 decoders have no
        // "request_channels" option.
        TDictionaryArray opts;
        // One option dictionary per stream, in stream order, as avformat_find_stream_info takes
        // them.
        for (unsigned i = 0; i < ic->nb_streams; ++i)
            opts.push(filter_codec_opts(
                is->codec_opts.get(), ff::avcodec_find_decoder(ic->streams[i]->codecpar->codec_id),
                ic, ic->streams[i]));
        p->io_start_time = ff::av_gettime();
        // Probing is skipped when a stop has already been asked for.
        int err = is->abort_request || p->cancel_io
                      ? AVERROR_EXIT
                      : ff::avformat_find_stream_info(ic, opts.data());
        p->io_start_time = TCustomDecoder::IoIdle;
        opts.clear();
        if (err < 0) {
            p->SetError(Format("%s: could not find codec parameters", is->filename));
            goto end;
        }
    }
    // Errors left by probing are cleared, so they do not end the first reads.
    if (ic->pb) ic->pb->eof_reached = ic->pb->error = 0;
    {
        const char* name = ic->iformat->name;
        // For an image sequence (image2), ends of file and read errors are not logged.
        is->image_sequence = std::strcmp(name, "image2") == 0;
        is->capture = std::strcmp(name, "vfwcap") == 0 || std::strcmp(name, "vfwcapture") == 0 ||
                      std::strcmp(name, "dshow") == 0 ||
                      std::strcmp(name, "video4linux2,v4l2") == 0 ||
                      std::strcmp(name, "x11grab") == 0;
        is->network_pausable =
            std::strcmp(name, "rtsp") == 0 || is->filename.rfind("mmsh:", 0) == 0;
    }
    // An unknown start time is taken as 0.
    is->start_time = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    // A container that does not say its duration (a WebM written live) still has one: the
    // streams', or the file's own, read to its end; bounded by the read time-out and the stop.
    p->io_start_time = ff::av_gettime();
    // -1 when the I/O was canceled before the duration was read.
    is->duration = p->cancel_io ? -1 : input_duration_us(ic, is->filename, &ic->interrupt_callback);
    p->io_start_time = TCustomDecoder::IoIdle;
    {
        // Every stream is discarded. StreamComponentOpen turns back on only the ones it opens.
        for (unsigned i = 0; i < ic->nb_streams; ++i)
            ic->streams[i]->discard = AVDISCARD_ALL;
        int video = -1, audio = -1, subtitle = -1;
        if (!owner->DisableVideo)
            video = ff::av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        // Audio is looked for only when sound has been started, and preferably one related to the
        // chosen video stream.
        if (!owner->DisableAudio && p->audio_started)
            audio = ff::av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
        if (!owner->DisableVideo)
            subtitle = ff::av_find_best_stream(ic, AVMEDIA_TYPE_SUBTITLE, -1,
                                               audio >= 0 ? audio : video, nullptr, 0);
        // The sound callback reads the show mode: set before the sound starts.
        is->show_mode = video >= 0 ? 1 : 2;
        is->has_pictures = video >= 0;
        // Audio is opened first; its device starts playing within StreamComponentOpen.
        if (audio >= 0) StreamComponentOpen(is, audio);
        if (video >= 0) StreamComponentOpen(is, video);
        // The video stream was found but could not be opened, so the file plays as sound only.
        if (is->video_stream < 0) {
            is->show_mode = 2;
            is->has_pictures = false;
        }
        if (subtitle >= 0) StreamComponentOpen(is, subtitle);
    }
    // A file with neither video nor audio open fails; an open subtitle stream alone is not enough.
    if (is->video_stream < 0 && is->audio_stream < 0) {
        p->SetError(Format("%s: could not open codecs, no stream to play.", is->filename));
        goto end;
    }
    // From here on, OpenFile returns true.
    is->open_state = 1;
    // The host attaches its probing component to the file before the packets are read.
    is->read_go.WaitFor(INFINITE);
    if (!is->abort_request) ReadLoop(is);

end:
    // Every failure path arrives with open_state 0 and leaves it at -1 for now.
    if (is->open_state != 1) is->open_state = -1;
    p->io_start_time = TCustomDecoder::IoIdle;
    // Reading ended while the file stays open (ReadLoop returned without abort). The play thread
    // is asked to quit, and the reader waits for CloseFile's abort.
    if (is->open_state == 1 && !is->abort_request) {
        // Reading could not go on: the play thread closes the file. The streams are closed
        // only then, when nothing plays them any more.
        is->quit_requested = true;
        p->Wake();
        while (!is->abort_request)
            SleepMs(10);
    }
    // Streams are closed only after playback can no longer use them.
    CloseStreams(is);
    SettleSeeks(is);
    is->reader_done = true;
    // A failed open turns from -1 to -2 once its streams are closed and reader_done is set.
    if (is->open_state == -1) is->open_state = -2;
    return 0;
}

// ---- streams ----

namespace {

// The device's channel layout for a decoder's sound: SDL_AUDIO_CHANNELS, else the stream's own
// (the stereo downmix pair left out), at most what a device takes. False (logged) when the
// stream has no usable rate or channels.
bool WantedAudioLayout(TVideoState* is, const AVCodecContext* avctx, AVChannelLayout& layout) {
    // SDL_AUDIO_CHANNELS, read with atoi, overrides the stream's layout.
    if (const char* env = is->player->sdl().SDL_getenv("SDL_AUDIO_CHANNELS"))
        DefaultLayout(layout, std::atoi(env));
    else if (avctx->ch_layout.nb_channels > 0 && avctx->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
        ff::av_channel_layout_copy(&layout, &avctx->ch_layout);
    else
        DefaultLayout(layout, avctx->ch_layout.nb_channels);
    // In a native layout, the bits of the stereo downmix pair are removed, keeping the rest of the
    // mask.
    if (layout.order == AV_CHANNEL_ORDER_NATIVE &&
        (layout.u.mask & (AV_CH_STEREO_LEFT | AV_CH_STEREO_RIGHT))) {
        const uint64_t mask = layout.u.mask & ~(AV_CH_STEREO_LEFT | AV_CH_STEREO_RIGHT);
        ff::av_channel_layout_uninit(&layout);
        ff::av_channel_layout_from_mask(&layout, mask);
    }
    const int wanted = DeviceChannelCount(layout.nb_channels);
    if (wanted != layout.nb_channels) DefaultLayout(layout, wanted);
    // A rate below 1 or no channels at all makes the stream unplayable as sound.
    if (avctx->sample_rate < 1 || layout.nb_channels <= 0) {
        is->player->Log(llError, "Invalid sample rate or channel count!");
        return false;
    }
    return true;
}

// Opens the sound device for `layout` (stereo when the device refuses that) and sets the
// resampler's target to what the device took. -1 (logged) without a device or with a format
// the device advises that we do not take; `layout` ends as the device's.
int OpenAudioDevice(TVideoState* is, const AVCodecContext* avctx, AVChannelLayout& layout) {
    TPlayerPrivate* p = is->player;
    const auto& sdl = p->sdl();
    // Asks for signed 16-bit samples in the system's byte order, 1024 samples per callback, at the
    // decoder's sample rate.
    SDL_AudioSpec wanted{}, spec{};
    wanted.freq = avctx->sample_rate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = uint8_t(layout.nb_channels);
    wanted.silence = 0;
    wanted.samples = 1024;
    wanted.callback = AudioCallbackThunk;
    wanted.userdata = is;
    // The device may change the rate and the channel count, but not the sample format.
    const int allowed = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
    SDL_AudioDeviceID dev = sdl.SDL_OpenAudioDevice(nullptr, 0, &wanted, &spec, allowed);
    // A refused layout of other than two channels is tried again as stereo.
    if (!dev && wanted.channels != 2) {
        wanted.channels = 2;
        DefaultLayout(layout, 2);
        dev = sdl.SDL_OpenAudioDevice(nullptr, 0, &wanted, &spec, allowed);
    }
    if (!dev) {
        // No sound device: the file plays without sound.
        p->Log(llWarning, std::string("SDL_OpenAudio() failed: ") + sdl.SDL_GetError() +
                              "; playing without sound.");
        return -1;
    }
    // Only signed 16-bit samples are handled, so any other format closes the device.
    if (spec.format != AUDIO_S16SYS) {
        p->Log(llError, Format("SDL advised audio format %d is not supported!", spec.format));
        sdl.SDL_CloseAudioDevice(dev);
        return -1;
    }
    // Different channels from the device give the default layout for its count; a count with no
    // valid layout closes the device.
    if (spec.channels != wanted.channels) {
        DefaultLayout(layout, spec.channels);
        if (layout.nb_channels <= 0 || !ff::av_channel_layout_check(&layout)) {
            p->Log(llError,
                   Format("SDL advised channel count %d is not supported!", spec.channels));
            sdl.SDL_CloseAudioDevice(dev);
            return -1;
        }
    }
    // Source and target are both set to what the device took, so the resampler's starting point
    // matches the device.
    is->audio_dev = dev;
    is->audio_hw_buf_size = int(spec.size);
    is->audio_src_fmt = is->audio_tgt_fmt = AV_SAMPLE_FMT_S16;
    is->audio_src_freq = is->audio_tgt_freq = spec.freq;
    ff::av_channel_layout_uninit(&is->audio_tgt_layout);
    ff::av_channel_layout_copy(&is->audio_tgt_layout, &layout);
    ff::av_channel_layout_uninit(&is->audio_src_layout);
    ff::av_channel_layout_copy(&is->audio_src_layout, &layout);
    is->audio_tgt_channels = layout.nb_channels;
    return 0;
}

}  // namespace

// Opens the decoder of one stream and starts its consumer: the sound device for audio, a decoding
// thread for video or subtitles. Returns 0 on success and a negative value on failure; the codec
// context is freed on every early return.
int StreamComponentOpen(TVideoState* is, int stream_index) {
    TPlayerPrivate* p = is->player;
    const auto& sdl = p->sdl();
    AVFormatContext* ic = is->ic;
    // An index out of range returns -1 before any stream is touched.
    if (stream_index < 0 || unsigned(stream_index) >= ic->nb_streams) return -1;
    AVStream* st = ic->streams[stream_index];
    const AVCodec* codec = ff::avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        p->Log(llError, "Cannot find decoder.");
        return -1;
    }
    TCodecContextPtr ctx(ff::avcodec_alloc_context3(codec));
    AVCodecContext* avctx = ctx.get();
    if (!avctx) return AVERROR(ENOMEM);
    if (int r = ff::avcodec_parameters_to_context(avctx, st->codecpar); r < 0) return r;
    // The decoder gets the stream's time base, which it uses to interpret the packets' timestamps.
    avctx->pkt_timebase = st->time_base;
    TDictionary opts = filter_codec_opts(is->codec_opts.get(), codec, ic, st);
    avctx->workaround_bugs = 1;
    avctx->lowres = 0;
    avctx->idct_algo = FF_IDCT_AUTO;
    avctx->skip_frame = AVDISCARD_DEFAULT;
    avctx->skip_idct = AVDISCARD_DEFAULT;
    avctx->skip_loop_filter = AVDISCARD_DEFAULT;
    avctx->error_concealment = 3;

    // The guard frees the layout on every return, including the early ones.
    AVChannelLayout layout{};
    struct TLayoutGuard {
        AVChannelLayout& l;
        ~TLayoutGuard() { ff::av_channel_layout_uninit(&l); }
    } layout_guard{layout};
    if (avctx->codec_type == AVMEDIA_TYPE_AUDIO && !WantedAudioLayout(is, avctx, layout)) return -1;
    // Decoding threads are set to "auto" unless the options already name a count.
    if (!opts.value("threads")) ff::av_dict_set(opts.ptr(), "threads", "auto", 0);
    if (ff::avcodec_open2(avctx, codec, opts.ptr()) < 0) {
        p->Log(llError, "avcodec_open2() failed.");
        return -1;
    }
    // Any option the decoder left unused makes the open fail.
    if (const AVDictionaryEntry* t =
            ff::av_dict_get(opts.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        p->Log(llError, Format("Option %s not found.", t->key));
        return AVERROR_OPTION_NOT_FOUND;
    }

    // The device is opened only after the decoder. On failure the stream stays discarded and the
    // context is freed.
    if (avctx->codec_type == AVMEDIA_TYPE_AUDIO && OpenAudioDevice(is, avctx, layout) < 0)
        return -1;

    st->discard = AVDISCARD_DEFAULT;
    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        is->audio_stream = stream_index;
        is->audio_st = st;
        is->audio_dec = std::move(ctx);
        // The stream's duration, converted to microseconds; -1 when unknown.
        is->audio_duration = st->duration != AV_NOPTS_VALUE
                                 ? ff::av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q)
                                 : -1;
        is->audio_buf_size = 0;
        is->audio_buf_index = 0;
        // The queue is started before the device is unpaused, so the first callback finds the
        // initial flush packet.
        is->audioq.Start();
        sdl.SDL_PauseAudioDevice(is->audio_dev, 0);
        break;
    case AVMEDIA_TYPE_VIDEO: {
        is->video_stream = stream_index;
        is->video_st = st;
        is->video_dec = std::move(ctx);
        const AVRational r = st->r_frame_rate;
        const AVRational codec_rate = avctx->framerate;
        // The container's r_frame_rate is used when valid, else avg_frame_rate. When the codec's
        // rate is valid it replaces that choice, unless both are valid and differ: then the
        // difference is logged and the container's rate is kept.
        AVRational rate = r.num > 0 && r.den > 0 ? r : st->avg_frame_rate;
        if (codec_rate.num > 0 && codec_rate.den > 0 && r.num > 0 && r.den > 0 &&
            av_cmp_q(codec_rate, r) != 0) {
            p->Log(llInfo,
                   Format("Seems stream %d codec frame rate differs from container frame rate: "
                          "%2.2f (%d/%d) -> %2.2f (%d/%d)",
                          stream_index, double(codec_rate.num) / codec_rate.den, codec_rate.num,
                          codec_rate.den, double(r.num) / r.den, r.num, r.den));
        } else if (codec_rate.num > 0 && codec_rate.den > 0) {
            rate = codec_rate;
        }
        // For example, 30000/1001 gives a frame duration of 1001/30000 ≈ 0.0334 s.
        if (rate.num > 0 && rate.den > 0) is->frame_duration = double(rate.den) / rate.num;
        is->videoq.Start();
        is->video_tid = sdl.SDL_CreateThread(VideoThread, "video-dec", is);
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
        is->subtitle_stream = stream_index;
        is->subtitle_st = st;
        is->subtitle_dec = std::move(ctx);
        is->subtitleq.Start();
        is->subtitle_tid = sdl.SDL_CreateThread(SubtitleThread, "subtitle-dec", is);
        break;
    default:
        break;
    }
    return 0;
}

// Stops the consumer of one stream and frees its decoder. For video and subtitles it aborts the
// queue, wakes and joins the thread, then empties the queue; for audio it closes the device first.
void StreamComponentClose(TVideoState* is, int stream_index) {
    AVFormatContext* ic = is->ic;
    if (stream_index < 0 || unsigned(stream_index) >= ic->nb_streams) return;
    const auto& sdl = is->player->sdl();
    AVStream* st = ic->streams[stream_index];
    TCodecContextPtr* dec = nullptr;
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        is->videoq.Abort();
        { TLockGuard lock(is->pictq_mutex); }
        is->pictq_cond.notify_all();
        if (is->video_tid) sdl.SDL_WaitThread(is->video_tid, nullptr);
        is->video_tid = nullptr;
        // Flushed after the join, so no thread still reads the queue.
        is->videoq.Flush();
        dec = &is->video_dec;
        is->video_stream = -1;
        break;
    case AVMEDIA_TYPE_AUDIO:
        is->audioq.Abort();
        // Closing the device ends SDL's audio thread: no callback runs after it.
        if (is->audio_dev) sdl.SDL_CloseAudioDevice(is->audio_dev);
        is->audio_dev = 0;
        is->audioq.Flush();
        // Safe to free now, since no callback runs any more.
        is->swr.reset();
        is->audio_buf1.reset();
        is->audio_frame.reset();
        dec = &is->audio_dec;
        is->audio_stream = -1;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        is->subtitleq.Abort();
        {
            TLockGuard lock(is->subpq_mutex);
            // Set under the mutex that the subtitle thread waits with.
            is->subtitle_stream_changed = 1;
        }
        is->subpq_cond.notify_all();
        if (is->subtitle_tid) sdl.SDL_WaitThread(is->subtitle_tid, nullptr);
        is->subtitle_tid = nullptr;
        is->subtitleq.Flush();
        dec = &is->subtitle_dec;
        is->subtitle_stream = -1;
        break;
    default:
        break;
    }
    // The stream is discarded again, and its decoder is freed after its thread has ended.
    st->discard = AVDISCARD_ALL;
    if (dec) dec->reset();
}

// ---- the play thread's loop ----

bool TPlayerPrivate::RunCommand(TVideoState* is, const TCommand& cmd) {
    // Returns false only for cmQuit, which ends EventLoop.
    switch (cmd.kind) {
    case cmQuit:
        return false;
    case cmPause:
        // Pausing is done only when the state differs, so a repeated command does not toggle the
        // pause twice.
        if (!is->paused) {
            TogglePause(is);
            pub_paused = true;
            SetState(psPause);
        }
        break;
    case cmResume:
        if (is->paused) {
            TogglePause(is);
            pub_paused = false;
            SetState(psResume);
        }
        break;
    case cmSeek:
        // The target comes from the command's position and flags together with the file's
        // duration, start time and frame duration.
        RequestSeek(
            is,
            SeekTarget(cmd.position, cmd.flags, is->duration, is->start_time, is->frame_duration),
            cmd.flags, cmd.serial);
        break;
    case cmRedisplay:
        // Redisplay needs video and an open display.
        if (video_started && OpenDisplay(is, true) == 0) Display(is);
        break;
    }
    return true;
}

void TPlayerPrivate::EventLoop(TVideoState* is) {
    const auto& s = sdl();
    for (;;) {
        // The host's commands, in the order they came.
        std::deque<TCommand> cmds;
        {
            // All pending commands are taken under one lock; the host may keep queuing while they
            // run.
            TLockGuard lock(loop_mutex);
            cmds.swap(commands);
            // Cleared together with the swap, so a command queued after this sets it again and the
            // wait below returns at once.
            wake_pending = false;
        }
        while (!cmds.empty()) {
            TCommand cmd = std::move(cmds.front());
            cmds.pop_front();
            bool go = false;
            try {
                go = RunCommand(is, cmd);
            } catch (...) {
                if (cmd.done) cmd.done->SetEvent();
                for (TCommand& c : cmds)
                    if (c.done) c.done->SetEvent();
                throw;
            }
            if (cmd.done) cmd.done->SetEvent();
            // On quit, the remaining commands are dropped but their done events are still set.
            if (!go) {
                for (TCommand& c : cmds)
                    if (c.done) c.done->SetEvent();
                return;
            }
        }
        // Set by the reader when reading can no longer go on.
        if (is->quit_requested) return;
        // The window's events: closing, exposure, size changes.
        if (video_started) {
            s.SDL_PumpEvents();
            SDL_Event ev;
            // All events queued in SDL are taken each round, not just one.
            while (s.SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
                if (ev.type == SDL_QUIT) return;
                if (ev.type != SDL_WINDOWEVENT || !window ||
                    ev.window.windowID != s.SDL_GetWindowID(window))
                    continue;
                if (ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                    // The new size is stored in both the owner and the state, then the picture is
                    // drawn again.
                    owner->ScreenWidth = ev.window.data1;
                    owner->ScreenHeight = ev.window.data2;
                    is->width = ev.window.data1;
                    is->height = ev.window.data2;
                    Display(is);
                } else if (ev.window.event == SDL_WINDOWEVENT_EXPOSED) {
                    Display(is);
                }
            }
        }
        // The pictures that are due; then a wait until the next one is, or a command, a new
        // picture or the period for the window's events comes.
        const double remaining = Refresh(is);
        TUniqueLock lock(loop_mutex);
        // Seconds are turned into microseconds, for example 0.0125 into 12,500 µs. The predicate
        // ends the wait early when a command or a wake-up has arrived.
        loop_cv.wait_for(lock.native(), std::chrono::microseconds(int64_t(remaining * 1e6)),
                         [this]() REQUIRES(loop_mutex) { return wake_pending; });
    }
}
