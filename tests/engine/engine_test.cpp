// The engine object's control paths with real threads, its watchdogs and registries.
#include "engine_fixture.h"

#include "platform/MainThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

using namespace engine_test;

namespace {

// Upper bound for every wait on another thread in these tests: long enough for a slow machine, yet
// a hang still ends in a failed expectation instead of blocking the whole run.
constexpr uint32_t kLongWaitMs = 60000;

// Each test builds its own engine; the libraries and the generated clip are shared by the whole
// process, so set-up only checks that both are ready.
class EngineTest : public ::testing::Test {
protected:
    // MultiStreamClip returns an empty path when the clip could not be made, so an empty result
    // stops the test before any engine is built.
    void SetUp() override {
        ASSERT_TRUE(LoadLibraries());
        ASSERT_FALSE(MultiStreamClip().empty()) << "fixture clip";
    }

    // An output for `path` with its file opened (still empty), as the output set-up leaves it.
    static ::testing::AssertionResult AddOutput(TCustomFFmpeg& e, const std::string& path) {
        AVFormatContext* ctx = nullptr;
        // No format name is given, so the muxer is guessed from the path's extension (".mp4",
        // ".mkv", ".avi" in these tests).
        if (int r = ff::avformat_alloc_output_context2(&ctx, nullptr, nullptr, path.c_str()); r < 0)
            return ::testing::AssertionFailure() << "output context: " << r;
        auto f = std::make_unique<TOutputFile>();
        // The context is handed to the output file object before avio_open, so the early return on
        // an open failure does not leave it held only by a local pointer.
        f->Context.reset(ctx);
        // Only the file is opened and no stream is added, which is why every run below ends with
        // the "does not contain any stream" error.
        if (int r = ff::avio_open(&ctx->pb, path.c_str(), AVIO_FLAG_WRITE); r < 0)
            return ::testing::AssertionFailure() << "avio_open: " << r;
        e.context().OutputFiles.push_back(std::move(f));
        return ::testing::AssertionSuccess();
    }

    // Outputs go into the shared temporary folder; tests that reuse a name rely on the run or the
    // refusal removing the file again.
    std::string OutPath(const char* name) const { return (TempDir() / name).string(); }

    // Counts end notifications and remembers the thread they came on.
    struct TEnds {
        // Atomic because the handler may run on the worker or a notification thread while the test
        // thread reads the values.
        std::atomic<int> count{0};
        std::atomic<bool> on_main{false};
        TEvent done{true, false};
        // Replaces any earlier OnTerminate handler; the TEnds object must outlive the engine's
        // last notification because the handler captures this.
        void Attach(TCustomFFmpeg& e) {
            e.OnTerminate = [this](TCustomFFmpeg*) {
                // Written before the count and the event, so a waiter released by done also sees
                // the thread the handler ran on.
                on_main = IsMainThread();
                ++count;
                done.SetEvent();
            };
        }
    };

    // Collects log lines with their levels for the Contains and ContainsText checks; tests that
    // loop clear it between rows.
    TLogCapture log;
};

TEST_F(EngineTest, StartsOnceAndCleansUpAtTheEnd) {
    const std::string out = OutPath("once.mp4");
    TEnds ends;
    {
        TCustomFFmpeg e;
        ASSERT_TRUE(AddInput(e, MultiStreamClip()));
        ASSERT_TRUE(AddOutput(e, out));
        ends.Attach(e);
        // A threaded start hands back the worker still suspended; nothing runs until Resume is
        // called.
        TThread* worker = e.start(true);
        ASSERT_NE(worker, nullptr);
        EXPECT_TRUE(e.Running);
        // While the task is Running, both threaded and unthreaded starts are refused and return
        // nullptr.
        EXPECT_EQ(e.start(true), nullptr);
        EXPECT_EQ(e.start(false), nullptr);
        worker->Resume();
        ASSERT_EQ(ends.done.WaitFor(kLongWaitMs), wrSignaled);
        EXPECT_FALSE(e.Running);
        EXPECT_TRUE(e.Terminated);
        // The output was made without streams, so the run itself refuses it.
        EXPECT_TRUE(e.ExceptionRaised);
        EXPECT_EQ(e.ExceptionMsg, "Output file #0 does not contain any stream");
        // The end notification came on the worker's own thread, not on the main thread.
        EXPECT_FALSE(ends.on_main);
        // The run's clean-up empties both the input and the output lists before the handler is
        // reached.
        EXPECT_TRUE(e.context().InputFiles.empty());
        EXPECT_TRUE(e.context().OutputFiles.empty());
        // A terminated task never starts again.
        EXPECT_EQ(e.start(true), nullptr);
    }
    // Destroying the engine after its end does not notify a second time.
    EXPECT_EQ(ends.count, 1);
    EXPECT_FALSE(std::filesystem::exists(out)) << "the empty output is removed";
}

TEST_F(EngineTest, TaskWithoutOutputOrInputEndsAtOnce) {
    struct Row {
        bool input, output;
        const char* message;
    };
    // With both missing, the output check comes first, so the output message is expected.
    const Row rows[] = {
        {true, false, "At least one output file must be specified"},
        {false, true, "At least one input file must be specified"},
        {false, false, "At least one output file must be specified"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        log.Clear();
        const std::string out = OutPath("refused.avi");
        TCustomFFmpeg e;
        if (r.input) {
            ASSERT_TRUE(AddInput(e, MultiStreamClip()));
        }
        if (r.output) {
            ASSERT_TRUE(AddOutput(e, out));
        }
        TEnds ends;
        ends.Attach(e);
        // A refused start returns nullptr and notifies synchronously: the handler has already run,
        // on the calling thread, when start returns.
        EXPECT_EQ(e.start(true), nullptr);
        EXPECT_EQ(ends.count, 1);
        EXPECT_TRUE(ends.on_main);
        EXPECT_TRUE(e.ExceptionRaised);
        EXPECT_EQ(e.ExceptionMsg, r.message);
        EXPECT_EQ(e.LastError, r.message);
        EXPECT_FALSE(e.Finished);
        EXPECT_FALSE(e.Running);
        EXPECT_TRUE(e.Terminated);
        // The refusal message is expected at both the fatal and the quiet level.
        EXPECT_TRUE(log.Contains(r.message, llFatal));
        EXPECT_TRUE(log.Contains(r.message, llQuiet));
        EXPECT_TRUE(e.context().InputFiles.empty());
        EXPECT_FALSE(std::filesystem::exists(out));
        // A second start after the refusal neither runs nor notifies again.
        EXPECT_EQ(e.start(false), nullptr);
        EXPECT_EQ(ends.count, 1);
    }
}

TEST_F(EngineTest, StopWithWaitEndsASuspendedWorker) {
    TCustomFFmpeg e;
    ASSERT_TRUE(AddInput(e, MultiStreamClip()));
    ASSERT_TRUE(AddOutput(e, OutPath("stopped.mkv")));
    std::atomic<int> ends{0};
    std::atomic<bool> delivered_on_main{false};
    // Like the encoder's handler: the end reaches the main thread while it waits in stop.
    e.OnTerminate = [&](TCustomFFmpeg*) {
        // Synchronize needs the main thread to serve it; stop(true) must keep doing so while it
        // waits, or this handler and the stop would wait on each other.
        Synchronize([&] { delivered_on_main = IsMainThread(); });
        ++ends;
    };
    TThread* worker = e.start(true);
    ASSERT_NE(worker, nullptr);
    // The worker was never resumed; suspend keeps it paused and worker_suspended reports that
    // state.
    e.suspend();
    EXPECT_TRUE(e.worker_suspended());
    // Stop with wait returns only after the worker ended and the handler returned, so the count
    // can be checked at once.
    e.stop(true);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(delivered_on_main);
    EXPECT_TRUE(e.StopRequested);
    EXPECT_FALSE(e.Finished);
    EXPECT_TRUE(e.Terminated);
    EXPECT_FALSE(e.worker_suspended());
    e.suspend();  // no worker any more: nothing to do
    e.resume();
}

TEST_F(EngineTest, StopOrEndOfATaskThatNeverRanNotifiesOnce) {
    TCustomFFmpeg e;
    ASSERT_TRUE(AddInput(e, MultiStreamClip()));
    TEnds ends;
    ends.Attach(e);
    // A task that never ran is ended here; the first call starts a notification and the later ones
    // find the task terminated and do nothing.
    e.stop_or_end(false);
    e.stop_or_end(false);
    e.stop_or_end(true);
    EXPECT_EQ(ends.count, 1);
    EXPECT_FALSE(ends.on_main) << "delivered by a notification thread";
    EXPECT_TRUE(e.Terminated);
    EXPECT_FALSE(e.Finished);
    EXPECT_FALSE(e.ExceptionRaised);
    // No run took place, so the run's clean-up never emptied the input list.
    EXPECT_EQ(e.context().InputFiles.size(), 1u) << "the task did not run";
    EXPECT_EQ(e.start(true), nullptr);
    e.stop_or_end(true);
    EXPECT_EQ(ends.count, 1);
}

// The notification thread marks the task terminated before it calls the handler: a stop with
// wait that comes in between still returns only once the handler has returned.
TEST_F(EngineTest, StopOrEndWithWaitWaitsForADeliveryUnderWay) {
    TCustomFFmpeg e;
    ASSERT_TRUE(AddInput(e, MultiStreamClip()));
    std::atomic<bool> in_handler{false}, handler_done{false};
    e.OnTerminate = [&](TCustomFFmpeg*) {
        in_handler = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        handler_done = true;
    };
    // Returns without waiting; the handler holds its notification thread for 200 ms.
    e.stop_or_end(false);
    // Spin until the handler is entered, so the next call lands in the window where Terminated is
    // already set but the handler has not returned.
    while (!in_handler)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(e.Terminated);
    // Must block until the handler under way has returned; handler_done proves it did.
    e.stop_or_end(true);
    EXPECT_TRUE(handler_done);
}

TEST_F(EngineTest, DestroyingRunsAWorkerThatWasNeverResumed) {
    TEnds ends;
    {
        TCustomFFmpeg e;
        ASSERT_TRUE(AddInput(e, MultiStreamClip()));
        ASSERT_TRUE(AddOutput(e, OutPath("destroyed.mkv")));
        ends.Attach(e);
        // The worker is left suspended; destroying the engine has to let it run to its end so the
        // handler still runs exactly once.
        ASSERT_NE(e.start(true, tpLower), nullptr);
    }
    EXPECT_EQ(ends.count, 1);
}

TEST_F(EngineTest, UnthreadedStartRunsOnTheCaller) {
    TCustomFFmpeg e;
    ASSERT_TRUE(AddInput(e, MultiStreamClip()));
    ASSERT_TRUE(AddOutput(e, OutPath("direct.mkv")));
    TEnds ends;
    ends.Attach(e);
    // An unthreaded start runs the whole task on the caller and, having no worker to hand back,
    // returns nullptr.
    EXPECT_EQ(e.start(false), nullptr);
    EXPECT_EQ(ends.count, 1);
    EXPECT_TRUE(ends.on_main);
    EXPECT_TRUE(e.Terminated);
    EXPECT_TRUE(e.context().OutputFiles.empty());
}

TEST_F(EngineTest, AnErrorInARunStepIsRecordedAndTheRunGoesOn) {
    TCustomFFmpeg e;
    ASSERT_TRUE(AddInput(e, MultiStreamClip()));
    ASSERT_TRUE(AddOutput(e, OutPath("error.mkv")));
    // The handler's exception must not escape start; it is caught, stored and logged like an error
    // of the run itself.
    e.OnTerminate = [](TCustomFFmpeg*) { throw Exception("handler failed"); };
    EXPECT_NO_THROW(e.start(false));
    EXPECT_TRUE(e.ExceptionRaised);
    EXPECT_EQ(e.ExceptionMsg, "handler failed");
    EXPECT_TRUE(log.Contains("handler failed", llQuiet));
    EXPECT_TRUE(e.Terminated);
}

TEST_F(EngineTest, NeedsTheLibrariesLoaded) {
    // Unloads every library so the constructor's check fails; the libraries are loaded again below
    // so later tests find them.
    FFLoader().Unload(LibSetAll);
    try {
        TCustomFFmpeg e;
        ADD_FAILURE() << "created without libraries";
    } catch (const EAssertionFailed& ex) {
        // The constructor's check throws EAssertionFailed naming avcodec as the first missing
        // library.
        EXPECT_EQ(ex.Message(), "Library avcodec not loaded.");
    }
    ASSERT_TRUE(LoadLibraries());
    EXPECT_NO_THROW(TCustomFFmpeg());
}

TEST_F(EngineTest, RaiseErrorStoresLogsAndThrows) {
    TCustomFFmpeg e;
    try {
        // The text is formatted printf-style, stored in LastError, logged at the fatal level and
        // thrown as an FFmpegException.
        e.raise_error_fmt("Could not open %s (%d)", "x.avi", -2);
        ADD_FAILURE() << "no exception";
    } catch (const FFmpegException& ex) {
        EXPECT_EQ(ex.Message(), "Could not open x.avi (-2)");
    }
    EXPECT_EQ(e.LastError, "Could not open x.avi (-2)");
    EXPECT_TRUE(log.Contains("Could not open x.avi (-2)", llFatal));
}

TEST_F(EngineTest, RunClosesTheCodecsAnErrorLeftOpen) {
    TCustomFFmpeg e;
    ASSERT_TRUE(AddInput(e, MultiStreamClip()));
    ASSERT_TRUE(AddOutput(e, OutPath("codecs.mkv")));
    const AVCodec* dec = ff::avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    ASSERT_NE(dec, nullptr);
    AVCodecContext* decoder = ff::avcodec_alloc_context3(dec);
    ASSERT_EQ(ff::avcodec_open2(decoder, dec, nullptr), 0);
    // A context allocated without a codec stays unopened, standing in for an encoder an error left
    // behind.
    AVCodecContext* encoder = ff::avcodec_alloc_context3(nullptr);
    // Allocated with av_strdup so the library can free it when the run releases the encoder's
    // two-pass data.
    encoder->stats_in = ff::av_strdup("two-pass statistics");
    e.context().register_decoder(decoder);
    e.context().register_encoder(encoder);
    AVCodecContext* closed_normally = ff::avcodec_alloc_context3(nullptr);
    e.context().register_encoder(closed_normally);
    // Unregistering takes a context out of the registry, so only the decoder and the first encoder
    // are counted.
    e.context().unregister_encoder(closed_normally);
    EXPECT_EQ(e.context().registered_codecs(), 2u);

    e.start(false);
    // The run closes what was still registered and empties the registry.
    EXPECT_EQ(e.context().registered_codecs(), 0u);
    EXPECT_EQ(encoder->stats_in, nullptr);
    EXPECT_EQ(decoder->codec, nullptr) << "closed";
    // The run only closes the contexts; freeing them stays with whoever allocated them.
    ff::avcodec_free_context(&decoder);
    ff::avcodec_free_context(&encoder);
    ff::avcodec_free_context(&closed_normally);
}

TEST_F(EngineTest, WatchdogsDecideByStopStampAndTimeOut) {
    // Sentinel stamp meaning no blocking call is being watched; such a stamp never times out.
    constexpr int64_t unarmed = TCustomFFmpeg::StampUnarmed;
    struct Row {
        bool stop;
        int64_t age_us;  // unarmed: the stamp is unarmed
        int timeout_ms;
        int input_result;
        int output_result;
        const char* input_log;  // "" when nothing is logged
        const char* output_log;
        bool finishing = false;  // the stopped task is finishing its files
    };
    // A stop breaks every read at once, but only a write that has been blocked for a while
    // (none while the files are finished): a write just under way completes.
    const Row rows[] = {
        {false, unarmed, 30000, 0, 0, "", ""},
        {false, 10000000, 30000, 0, 0, "", ""},
        {false, 60000000, 30000, 1, 1, "connecting/reading timeout", "connecting/writing timeout"},
        {false, 3600000000, 0, 0, 0, "", ""},
        {false, 3600000000, -5, 0, 0, "", ""},
        {true, unarmed, 30000, 1, 0, "reading/writing broken", ""},
        {true, 100000, 30000, 1, 0, "reading/writing broken", ""},
        {true, 5000000, 30000, 1, 1, "reading/writing broken", "reading/writing broken"},
        {true, 3600000000, 0, 1, 1, "reading/writing broken", "reading/writing broken"},
        {true, 5000000, 30000, 1, 0, "reading/writing broken", "", true},
        {true, 60000000, 30000, 1, 1, "reading/writing broken", "connecting/writing timeout", true},
    };
    for (const Row& r : rows) {
        for (const bool input : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (input ? "input" : "output") << " stop=" << r.stop
                                              << " age=" << r.age_us << " timeout=" << r.timeout_ms
                                              << " finishing=" << r.finishing);
            // A fresh engine per case, so flags, timeouts and stamps never carry over between
            // cases.
            TCustomFFmpeg e;
            log.Clear();
            e.StopRequested = r.stop;
            e.Finishing = r.finishing;
            // The stamp is back-dated by age_us on the watchdog's own clock, making the blocked
            // call look that old.
            const int64_t stamp =
                r.age_us == unarmed ? unarmed : TCustomFFmpeg::watchdog_now_us() - r.age_us;
            if (input) {
                e.ReadTimeout = r.timeout_ms;
                e.set_input_stamp(stamp);
                // Called through the interrupt callback and opaque pointer the engine exposes, the
                // same way the library polls it.
                EXPECT_EQ(e.InputInterrupt.callback(e.InputInterrupt.opaque), r.input_result);
            } else {
                e.WriteTimeout = r.timeout_ms;
                e.set_output_stamp(stamp);
                EXPECT_EQ(e.OutputInterrupt.callback(e.OutputInterrupt.opaque), r.output_result);
            }
            const char* text = input ? r.input_log : r.output_log;
            // An empty expected text means neither a timeout nor a broken message may have been
            // logged.
            if (*text) {
                EXPECT_TRUE(log.Contains(text, llInfo));
            } else {
                EXPECT_FALSE(log.ContainsText("timeout"));
                EXPECT_FALSE(log.ContainsText("broken"));
            }
        }
    }
}

// A local server that accepts connections and never sends a byte.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves port 0, so bind picks a free port and getsockname reads back
        // the one chosen.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Connections complete in the listen backlog without accept, so a client's read simply
        // blocks; any failure leaves url_ empty, which the tests assert on.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        url_ = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~SilentServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& url() const { return url_; }

private:
    int fd_ = -1;
    std::string url_;
};

TEST_F(EngineTest, BlockedReadTimesOut) {
    SilentServer server;
    ASSERT_FALSE(server.url().empty());
    TCustomFFmpeg e;
    // A 300 ms read timeout: once the armed stamp is older than that, the next poll breaks the
    // connect or read.
    e.ReadTimeout = 300;
    AVFormatContext* ctx = ff::avformat_alloc_context();
    // Copied into the context before opening, so the library polls the engine's input watchdog
    // while it connects and reads.
    ctx->interrupt_callback = e.InputInterrupt;
    e.arm_input_stamp();
    EXPECT_LT(ff::avformat_open_input(&ctx, server.url().c_str(), nullptr, nullptr), 0);
    // avformat_open_input frees the context on failure and sets the pointer to null.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(log.Contains("connecting/reading timeout", llInfo));
}

TEST_F(EngineTest, ZeroReadTimeoutWaitsUntilAStop) {
    SilentServer server;
    ASSERT_FALSE(server.url().empty());
    TCustomFFmpeg e;
    e.ReadTimeout = 0;
    // The watchdog as the library calls it, counting the calls that let the read go on.
    struct TProbe {
        explicit TProbe(TCustomFFmpeg* engine) : e(engine) {}
        TCustomFFmpeg* e;
        std::mutex m;  // guards calls
        std::condition_variable cv;
        int calls = 0;
        bool done = false;
        // Wraps the engine's input watchdog, counting the polls that let the read go on and waking
        // the waiting test thread.
        static int Callback(void* opaque) {
            auto* p = static_cast<TProbe*>(opaque);
            const int r = TCustomFFmpeg::input_interrupt(p->e);
            {
                std::lock_guard lock(p->m);
                if (r == 0) ++p->calls;
            }
            // Notified after the lock is released, so the woken waiter need not wait on the mutex
            // again.
            p->cv.notify_all();
            return r;
        }
    } probe(&e);
    int result = 0;
    std::thread reader([&] {
        AVFormatContext* ctx = ff::avformat_alloc_context();
        ctx->interrupt_callback = {&TProbe::Callback, &probe};
        // An hour-old stamp would have timed out under any positive timeout; only the zero timeout
        // keeps the read going.
        e.set_input_stamp(TCustomFFmpeg::watchdog_now_us() - 3600000000LL);  // an hour ago
        result = ff::avformat_open_input(&ctx, server.url().c_str(), nullptr, nullptr);
        {
            std::lock_guard lock(probe.m);
            probe.done = true;
        }
        probe.cv.notify_all();
    });
    {
        // Waits for at least three polls that let the read go on, or for the read to end,
        // whichever comes first.
        std::unique_lock lock(probe.m);
        EXPECT_TRUE(probe.cv.wait_for(lock, std::chrono::milliseconds(kLongWaitMs),
                                      [&] { return probe.calls >= 3 || probe.done; }));
        EXPECT_FALSE(probe.done) << "the read ended before the stop";
    }
    // Sets the stop flag without waiting; the next poll returns 1 and reports the broken read
    // instead of a timeout.
    e.stop(false);
    // Joined before result is read, since the reader thread writes it.
    reader.join();
    EXPECT_LT(result, 0);
    EXPECT_TRUE(log.Contains("reading/writing broken", llInfo));
    EXPECT_FALSE(log.ContainsText("connecting/reading timeout"));
}

}  // namespace
