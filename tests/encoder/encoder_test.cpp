// The encoder component on real tasks: set-up results, the run modes and their event order,
// stop and pause, the busy checks, the video hook's Update and StopHook, and the threads the
// events arrive on.
#include "encoder/encoder_fixture.h"
#include "src/encoder/FFEncode.h"
#include "src/core/FFLog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <set>
#include <utility>

namespace {

using namespace encoder_test;

// Lets a test act on the calling engine object before the component dispatches a video or
// frame input hook (outside the component's hook lock), hold a task's end after the component
// took its terminate, refuse the delivery thread of a terminate event, and see the start of
// destruction.
class TTestEncoder : public TFFEncoder {
public:
    ~TTestEncoder() override {
        if (OnDestroy) OnDestroy();
    }
    std::function<void(TCustomFFmpeg*, int AFrameNumber)> BeforeVideoInputHook;
    std::function<void(TCustomFFmpeg*, int AFrameNumber)> BeforeFrameInputHook;
    // On the ending task's thread, before its run is over.
    std::function<void(TCustomFFmpeg*)> AfterTerminate;
    std::function<bool(const TTerminateInfo&)> RefuseDelivery;
    std::function<void()> OnDestroy;  // first thing in the destructor

protected:
    std::unique_ptr<TThread> NewDeliveryThread(const TTerminateInfo& info, bool wait) override {
        if (RefuseDelivery && RefuseDelivery(info))
            throw EOSError("Cannot create thread: Resource temporarily unavailable", 11);
        return TFFEncoder::NewDeliveryThread(info, wait);
    }
    void DoVideoInputHook(TCustomFFmpeg* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                          bool& AUpdate, bool& AStopHook) override {
        if (BeforeVideoInputHook) BeforeVideoInputHook(Sender, AFrameNumber);
        TFFEncoder::DoVideoInputHook(Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
    }
    void DoFrameInputHook(TCustomFFmpeg* Sender, AVFrame* APicture, int APixFmt, int AFrameNumber,
                          int AWidth, int AHeight, int64_t APTS) override {
        if (BeforeFrameInputHook) BeforeFrameInputHook(Sender, AFrameNumber);
        TFFEncoder::DoFrameInputHook(Sender, APicture, APixFmt, AFrameNumber, AWidth, AHeight,
                                     APTS);
    }
    void DoTerminate(TCustomFFmpeg* Sender) override {
        TFFEncoder::DoTerminate(Sender);
        if (AfterTerminate) AfterTerminate(Sender);
    }
};

// Everything the events tell, with the thread they came on.
struct TRecorder {
    std::mutex m;  // guards every field below
    std::vector<TTerminateInfo> terms;
    bool term_off_main = false;
    std::vector<int> hook_tasks;  // TaskIndex of every video hook call, in order
    bool hook_on_main = false;
    int progress = 0;
    bool progress_off_main = false;

    void Attach(TFFEncoder& e) {
        e.OnTerminate = [this](TObject*, const TTerminateInfo& t) {
            std::lock_guard lock(m);
            terms.push_back(t);
            term_off_main |= !IsMainThread();
        };
        e.OnProgress = [this](TObject*, TProgressInfo*) {
            std::lock_guard lock(m);
            ++progress;
            progress_off_main |= !IsMainThread();
        };
        e.OnVideoInputHook = [this](TObject*, THookInfo* h) {
            std::lock_guard lock(m);
            hook_tasks.push_back(h->TaskIndex);
            hook_on_main |= IsMainThread();
        };
    }
    bool FinalSeen() {
        std::lock_guard lock(m);
        return !terms.empty() && terms.back().TaskIndex == -1;
    }
    std::vector<int> TermOrder() {
        std::lock_guard lock(m);
        std::vector<int> order;
        for (const auto& t : terms)
            order.push_back(t.TaskIndex);
        return order;
    }
};

// Per-task terminate events of threaded runs come on their own delivery threads, in no
// promised order among themselves; the final one (-1) is always last.
std::vector<int> SortedTasks(std::vector<int> order) {
    if (!order.empty() && order.back() == -1) std::sort(order.begin(), order.end() - 1);
    return order;
}

// Installs a log handler for the life of the object (created after, so freed before, the
// encoder its handler uses).
struct TLogCapture {
    TLogCapture(bool in_main_thread, TLogEvent handler) {
        FFLogger().TriggerEventInMainThread = in_main_thread;
        FFLogger().OnLog = std::move(handler);
    }
    ~TLogCapture() {
        FFLogger().OnLog = nullptr;
        FFLogger().TriggerEventInMainThread = true;
    }
};

class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine_test::LoadLibraries());
        clip = Clip();
        ASSERT_FALSE(clip.empty()) << "fixture clip missing";
    }
    std::string OutPath(int i, const char* ext = ".avi") {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return TempPath(std::string(info->name()) + "_" + std::to_string(i) + ext);
    }
    // `n` tasks converting the clip, each with the video input hook on.
    void AddTasks(TFFEncoder& e, int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(e.AddTask(clip), i) << e.LastErrorMessage();
            TOutputOptions out;
            out.Options = "-c:v mpeg4";
            out.VideoInputHook = true;
            ASSERT_EQ(e.SetOutput(i, OutPath(i), &out), 0) << e.LastErrorMessage();
        }
    }
    // One task started and paused: returns once its worker is parked at the pause gate, with
    // `task` its engine object.
    void StartOneAndPause(TTestEncoder& e, std::atomic<TCustomFFmpeg*>& task);
    std::string clip;
};

TEST(EncoderProperties, DefaultsAndProgressIntervalFloor) {
    TFFEncoder e;
    EXPECT_FALSE(e.Preview());
    EXPECT_FALSE(e.PreviewBitmap());
    EXPECT_TRUE(e.TriggerEventInMainThread);
    EXPECT_EQ(e.ThreadPriority, tpNormal);
    EXPECT_EQ(e.ProgressInterval(), 500);
    EXPECT_FALSE(e.Working());
    EXPECT_FALSE(e.Paused());
    EXPECT_EQ(e.Version(), "4.6b");
    const struct {
        int set, reads;
    } rows[] = {{50, 100}, {100, 100}, {101, 101}, {-5, 100}, {2000, 2000}};
    for (const auto& r : rows) {
        e.SetProgressInterval(r.set);
        EXPECT_EQ(e.ProgressInterval(), r.reads) << "set " << r.set;
    }
}

TEST_F(EncoderTest, AddTaskResults) {
    struct Row {
        const char* name;
        std::string file;
        bool with_options;
        std::string record_file;  // FileName in the record before the call
        std::string options;
        bool ok;
        std::string record_after;  // expected FileName in the record afterwards
        std::string error_part;    // part of LastErrorMessage on failure
    };
    const std::string missing = TempPath("no-such-file.mkv");
    const Row rows[] = {
        {"null options", clip, false, "", "", true, "", ""},
        {"empty record name filled", clip, true, "", "", true, clip, ""},
        {"record name kept", clip, true, "given.mkv", "-ss 0.1", true, "given.mkv", ""},
        {"unknown option", clip, true, "", "-nosuchoption 1", false, clip,
         "Unrecognized option \"nosuchoption\""},
        {"missing file", missing, false, "", "", false, "", missing},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TFFEncoder e;
        TInputOptions in;
        in.FileName = r.record_file;
        in.Options = r.options;
        const int result = e.AddTask(r.file, r.with_options ? &in : nullptr);
        if (r.ok) {
            EXPECT_EQ(result, 0) << e.LastErrorMessage();
            EXPECT_EQ(e.TaskCount(), 1);
        } else {
            EXPECT_LT(result, 0);
            if (r.options.empty()) {
                EXPECT_NE(result, -1) << "an open failure gives the library's code";
            } else {
                EXPECT_EQ(result, -1);
            }
            EXPECT_NE(e.LastErrorMessage().find(r.error_part), std::string::npos)
                << e.LastErrorMessage();
            EXPECT_EQ(e.TaskCount(), 0);
        }
        if (r.with_options) {
            EXPECT_EQ(in.FileName, r.record_after);
        }
    }
}

TEST_F(EncoderTest, SetOutputResults) {
    TFFEncoder e;
    ASSERT_EQ(e.AddTask(clip), 0) << e.LastErrorMessage();
    EXPECT_THROW(e.SetOutput(1, OutPath(0)), EListError);
    EXPECT_THROW(e.SetOutput(-1, OutPath(0)), EListError);

    TOutputOptions bad;
    bad.Options = "-c:v no-such-encoder";
    EXPECT_LT(e.SetOutput(0, OutPath(0), &bad), 0);
    EXPECT_FALSE(e.LastErrorMessage().empty());
    EXPECT_EQ(e.TaskCount(), 1) << "the task stays for the caller to remove";
    EXPECT_EQ(bad.FileName, OutPath(0));

    TOutputOptions good;
    good.Options = "-c:v mpeg4";
    EXPECT_EQ(e.SetOutput(0, OutPath(1), &good), 0) << e.LastErrorMessage();
    e.RemoveTask(0);
    EXPECT_EQ(e.TaskCount(), 0);
    EXPECT_THROW(e.RemoveTask(0), EListError);
}

// Synchronous run: Start returns after every event, each delivered on the calling thread.
TEST_F(EncoderTest, StartZeroRunsEveryTaskBeforeReturning) {
    TFFEncoder e;
    TRecorder rec;
    rec.Attach(e);
    AddTasks(e, 3);
    e.Start(0);
    EXPECT_EQ(rec.TermOrder(), (std::vector<int>{0, 1, 2, -1}));
    EXPECT_FALSE(rec.term_off_main);
    for (size_t i = 0; i < rec.terms.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(rec.terms[i].Finished);
        EXPECT_FALSE(rec.terms[i].Exception) << rec.terms[i].ExceptionMsg;
        EXPECT_EQ(rec.terms[i].ExceptionMsg, "");
    }
    EXPECT_TRUE(e.Working());
    e.ClearTasks();
    EXPECT_FALSE(e.Working());
    EXPECT_EQ(e.TaskCount(), 0);
}

// Stop(true) from the first terminate handler of a synchronous run: the tasks not started
// terminate unfinished (their events handed to the calling thread), the final event follows,
// and Start returns.
TEST_F(EncoderTest, StopFromTerminateHandlerOfSynchronousRun) {
    TFFEncoder e;
    std::mutex m;  // guards terms
    std::vector<TTerminateInfo> terms;
    e.OnTerminate = [&](TObject*, const TTerminateInfo& t) {
        {
            std::lock_guard lock(m);
            terms.push_back(t);
        }
        if (t.TaskIndex == 0) e.Stop(true);
    };
    AddTasks(e, 3);
    e.Start(0);
    std::lock_guard lock(m);
    ASSERT_EQ(SortedTasks([&] {
                  std::vector<int> order;
                  for (const auto& t : terms)
                      order.push_back(t.TaskIndex);
                  return order;
              }()),
              (std::vector<int>{0, 1, 2, -1}));
    EXPECT_TRUE(terms[0].Finished);
    for (size_t i = 1; i + 1 < terms.size(); ++i)
        EXPECT_FALSE(terms[i].Finished) << "task " << terms[i].TaskIndex;
    e.ClearTasks();
}

// Stop(false) inside a synchronous run: the tasks it ends without running still give their
// events on the calling thread before Start returns, the final one last.
TEST_F(EncoderTest, StopWithoutWaitInsideSynchronousRun) {
    const struct Row {
        const char* name;
        bool from_hook;  // else from task 0's terminate handler
    } rows[] = {{"from the terminate handler", false}, {"from the video hook", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::mutex m;  // guards order, off_main, start_returned
        std::condition_variable cv;
        std::vector<int> order;
        bool off_main = false, start_returned = false;
        TFFEncoder e;
        e.OnTerminate = [&](TObject*, const TTerminateInfo& t) {
            if (!r.from_hook && t.TaskIndex == 0) e.Stop(false);
            std::unique_lock lock(m);
            // An event on another thread is held until Start has returned, so it shows as late.
            if (!IsMainThread()) {
                off_main = true;
                cv.wait_for(lock, std::chrono::seconds(60), [&] { return start_returned; });
            }
            order.push_back(t.TaskIndex);
        };
        e.OnVideoInputHook = [&](TObject*, THookInfo* h) {
            if (r.from_hook && h->TaskIndex == 0 && h->FrameNumber == 1) e.Stop(false);
        };
        AddTasks(e, 3);
        e.Start(0);
        std::vector<int> at_return;
        {
            std::lock_guard lock(m);
            at_return = order;
            start_returned = true;
        }
        cv.notify_all();
        EXPECT_EQ(SortedTasks(at_return), (std::vector<int>{0, 1, 2, -1}));
        // Late events are let through before the tasks are freed.
        ASSERT_TRUE(WaitMainThread([&] {
            std::lock_guard lock(m);
            return order.size() >= 4;
        }));
        {
            std::lock_guard lock(m);
            EXPECT_FALSE(off_main);
        }
        e.ClearTasks();
    }
}

// One worker at a time: the tasks' frames never interleave, and the terminate events come in
// task order on the main thread, the final one last.
TEST_F(EncoderTest, StartOneRunsTasksInTurn) {
    TFFEncoder e;
    TRecorder rec;
    rec.Attach(e);
    AddTasks(e, 3);
    e.Start(1);
    ASSERT_TRUE(WaitMainThread([&] { return rec.FinalSeen(); }));
    EXPECT_EQ(SortedTasks(rec.TermOrder()), (std::vector<int>{0, 1, 2, -1}));
    EXPECT_FALSE(rec.term_off_main);
    EXPECT_FALSE(rec.progress_off_main);
    EXPECT_FALSE(rec.hook_on_main);
    ASSERT_FALSE(rec.hook_tasks.empty());
    EXPECT_TRUE(std::is_sorted(rec.hook_tasks.begin(), rec.hook_tasks.end()));
    EXPECT_EQ(std::set<int>(rec.hook_tasks.begin(), rec.hook_tasks.end()),
              (std::set<int>{0, 1, 2}));
    for (const TTerminateInfo& t : rec.terms) {
        EXPECT_TRUE(t.Finished) << t.TaskIndex;
        EXPECT_FALSE(t.Exception) << t.ExceptionMsg;
    }
    const TTerminateInfo& final = rec.terms.back();
    EXPECT_TRUE(final.Finished);
    EXPECT_FALSE(final.Exception);
    EXPECT_EQ(final.ExceptionMsg, "");
    e.ClearTasks();
}

// Two workers: the first two tasks are inside the pipeline at the same time (each holds its
// first frame until the other has one), and the third starts only after one of them ended.
TEST_F(EncoderTest, StartTwoRunsTwoAtOnce) {
    TTestEncoder e;
    TRecorder rec;
    rec.Attach(e);
    std::mutex m;  // guards arrived
    std::condition_variable cv;
    std::set<TCustomFFmpeg*> arrived;
    std::atomic<bool> met{true};
    e.BeforeVideoInputHook = [&](TCustomFFmpeg* task, int) {
        std::unique_lock lock(m);
        if (!arrived.insert(task).second) return;
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived.size() >= 2; }))
            met = false;
    };
    AddTasks(e, 3);
    e.Start(2);
    ASSERT_TRUE(WaitMainThread([&] { return rec.FinalSeen(); }));
    EXPECT_TRUE(met) << "the second task did not run alongside the first";
    const auto& seq = rec.hook_tasks;
    auto last_of = [&](int t) {
        return std::find(seq.rbegin(), seq.rend(), t).base() - seq.begin();
    };
    const auto first2 = std::find(seq.begin(), seq.end(), 2) - seq.begin();
    ASSERT_LT(size_t(first2), seq.size());
    EXPECT_GE(first2, std::min(last_of(0), last_of(1)))
        << "the third task started while two were running";
    EXPECT_EQ(SortedTasks(rec.TermOrder()), (std::vector<int>{0, 1, 2, -1}));
    e.ClearTasks();
}

// Stop(true) from the main thread while the first task runs: it ends unfinished, the others
// terminate without running, the final event comes last, and the main-thread deliveries the
// workers wait for are run by the waiting Stop.
TEST_F(EncoderTest, StopEndsTheRunningTaskAndTheRest) {
    TTestEncoder e;
    TRecorder rec;
    rec.Attach(e);
    e.SetProgressInterval(100);
    std::atomic<bool> running{false};
    // Hold the first frame until the stop request is visible, so the task cannot end first.
    e.BeforeVideoInputHook = [&](TCustomFFmpeg* task, int frame) {
        if (frame != 1) return;
        running = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!task->StopRequested && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The task's last progress report comes after its loop ended, so the worker blocks in a
    // main-thread delivery while the main thread is inside Stop(true).
    std::atomic<bool> in_stop{false}, progress_in_stop{false};
    e.OnProgress = [&, record = e.OnProgress](TObject* sender, TProgressInfo* p) {
        if (in_stop) progress_in_stop = true;
        record(sender, p);
    };
    AddTasks(e, 3);
    e.Start(1);
    ASSERT_TRUE(WaitMainThread([&] { return running.load(); }));
    in_stop = true;
    e.Stop(true);
    in_stop = false;
    EXPECT_TRUE(progress_in_stop);
    ASSERT_TRUE(WaitMainThread([&] { return rec.FinalSeen(); }));
    EXPECT_EQ(SortedTasks(rec.TermOrder()), (std::vector<int>{0, 1, 2, -1}));
    for (size_t i = 0; i + 1 < rec.terms.size(); ++i)
        EXPECT_FALSE(rec.terms[i].Finished) << "task " << rec.terms[i].TaskIndex;
    EXPECT_FALSE(rec.term_off_main);
    EXPECT_FALSE(rec.progress_off_main);
    EXPECT_EQ(std::set<int>(rec.hook_tasks.begin(), rec.hook_tasks.end()), std::set<int>{0});
    e.ClearTasks();
}

// The final OnTerminate, run by a Stop(true) while it waits for a task, clears the batch: the
// engine objects the stop still goes through stay alive until it returns (no report under the
// address sanitizer), the component is empty at once and takes a new batch. The stop waits for
// the last task of the list, or for the first while the second has ended on its own.
TEST_F(EncoderTest, ClearTasksInFinalEventDuringStop) {
    const struct Row {
        const char* name;
        bool second_runs_out;  // the second task is not held and ends before the stop
    } rows[] = {{"the stop ends both tasks", false}, {"the second task ended first", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        THangGuard guard(std::string("a stop whose final event clears the batch: ") + r.name);
        TTestEncoder e;
        TRecorder rec;
        rec.Attach(e);
        // The engine objects in task order (each probes its input in AddTask).
        std::vector<TObject*> engines;
        e.OnBeforeFindStreamInfo = [&](TObject* sender, AVFormatContext*) {
            engines.push_back(sender);
        };
        std::atomic<int> running{0};
        // Held tasks keep their first frame until they are asked to stop, so none of them
        // can end before the stop reaches it.
        e.BeforeVideoInputHook = [&](TCustomFFmpeg* task, int frame) {
            if (frame != 1) return;
            ++running;
            if (r.second_runs_out && task != engines[0]) return;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!task->StopRequested && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        // The last task to end stays inside its run until the final handler has begun, so the
        // stop is still waiting for that task when the handler clears the batch.
        std::atomic<int> ended{0};
        std::atomic<bool> final_begun{false}, held{false};
        e.AfterTerminate = [&](TCustomFFmpeg*) {
            if (++ended != 2) return;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!final_begun && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            held = final_begun.load();
        };
        bool in_stop = false, cleared_in_stop = false;
        int count_after_clear = -1;
        bool working_after_clear = true;
        e.OnTerminate = [&, record = e.OnTerminate](TObject* sender, const TTerminateInfo& t) {
            record(sender, t);
            if (t.TaskIndex >= 0) return;
            final_begun = true;
            e.ClearTasks();
            cleared_in_stop = in_stop;
            count_after_clear = e.TaskCount();
            working_after_clear = e.Working();
        };
        AddTasks(e, 2);
        ASSERT_EQ(engines.size(), 2u);
        e.Start(2);
        if (r.second_runs_out) {
            ASSERT_TRUE(WaitMainThread([&] { return rec.TermOrder() == std::vector<int>{1}; }))
                << "the second task did not end on its own first";
        } else {
            ASSERT_TRUE(WaitMainThread([&] { return running == 2; }));
        }
        in_stop = true;
        e.Stop(true);
        in_stop = false;
        EXPECT_TRUE(held) << "the last task ended before the final handler ran";
        EXPECT_TRUE(cleared_in_stop) << "the final handler did not run inside Stop";
        EXPECT_EQ(count_after_clear, 0);
        EXPECT_FALSE(working_after_clear);
        EXPECT_EQ(SortedTasks(rec.TermOrder()), (std::vector<int>{0, 1, -1}));
        for (const TTerminateInfo& t : rec.terms) {
            if (t.TaskIndex < 0) continue;
            EXPECT_EQ(t.Finished, r.second_runs_out && t.TaskIndex == 1) << "task " << t.TaskIndex;
        }
        EXPECT_EQ(e.TaskCount(), 0);
        EXPECT_FALSE(e.Working());

        // A new batch runs to its end.
        TRecorder next;
        next.Attach(e);
        e.BeforeVideoInputHook = nullptr;
        e.AfterTerminate = nullptr;
        AddTasks(e, 1);
        e.Start(1);
        ASSERT_TRUE(WaitMainThread([&] { return next.FinalSeen(); }));
        ASSERT_EQ(next.TermOrder(), (std::vector<int>{0, -1}));
        EXPECT_TRUE(next.terms[0].Finished);
        EXPECT_FALSE(next.terms[0].Exception) << next.terms[0].ExceptionMsg;
        e.ClearTasks();
    }
}

// Stop(true) from a main-thread progress handler, which its worker waits for, cannot wait for
// that worker: the task is asked to stop and ends unfinished.
TEST_F(EncoderTest, StopFromProgressHandler) {
    TTestEncoder e;
    TRecorder rec;
    rec.Attach(e);
    e.SetProgressInterval(100);
    bool stopped = false;
    e.OnProgress = [&, record = e.OnProgress](TObject* sender, TProgressInfo* p) {
        record(sender, p);
        if (!stopped) {
            stopped = true;
            e.Stop(true);
        }
    };
    // The second frame is held for longer than the report interval, so a report is due at
    // the next turn of the loop, well before the end of the clip.
    e.BeforeVideoInputHook = [&](TCustomFFmpeg* task, int frame) {
        if (frame != 2) return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!task->StopRequested && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    AddTasks(e, 2);
    e.Start(1);
    ASSERT_TRUE(WaitMainThread([&] { return rec.FinalSeen(); }));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(SortedTasks(rec.TermOrder()), (std::vector<int>{0, 1, -1}));
    for (size_t i = 0; i + 1 < rec.terms.size(); ++i)
        EXPECT_FALSE(rec.terms[i].Finished) << "task " << rec.terms[i].TaskIndex;
    e.ClearTasks();
}

// Stop(true) from a hook handler, which runs on its worker under the hook's lock, with a
// second worker about to take that lock: the stop is only requested, the handler returns and
// both tasks end unfinished.
TEST_F(EncoderTest, StopFromHookHandlerWithTwoWorkers) {
    const struct Row {
        const char* name;
        bool frame_hook;
    } rows[] = {{"video hook", false}, {"frame hook", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto e = std::make_unique<TTestEncoder>();
        TRecorder rec;
        rec.Attach(*e);
        e->OnVideoInputHook = nullptr;
        std::mutex m;  // guards arrived, first_seen, stopping
        std::condition_variable cv;
        std::set<TCustomFFmpeg*> arrived;
        bool first_seen = false, stopping = false;
        std::atomic<bool> stop_returned{false};
        // The first task goes on into its handler; the second enters the hook (and queues on
        // the hook's lock) only once the first one's handler is about to stop the batch.
        auto before = [&](TCustomFFmpeg* task, int) {
            std::unique_lock lock(m);
            if (!arrived.insert(task).second) return;
            if (!std::exchange(first_seen, true)) return;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
        };
        auto handler = [&] {
            {
                std::unique_lock lock(m);
                if (stopping) return;
                cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived.size() >= 2; });
                stopping = true;
            }
            cv.notify_all();
            e->Stop(true);
            stop_returned = true;
        };
        if (r.frame_hook) {
            e->BeforeFrameInputHook = before;
            e->OnFrameInputHook = [&](TObject*, TFrameHookInfo*) { handler(); };
        } else {
            e->BeforeVideoInputHook = before;
            e->OnVideoInputHook = [&](TObject*, THookInfo*) { handler(); };
        }
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(e->AddTask(clip), i) << e->LastErrorMessage();
            TOutputOptions out;
            out.Options = "-c:v mpeg4";
            out.VideoInputHook = !r.frame_hook;
            out.FrameInputHook = r.frame_hook;
            ASSERT_EQ(e->SetOutput(i, OutPath(i), &out), 0) << e->LastErrorMessage();
        }
        e->Start(2);
        if (!WaitMainThread([&] { return rec.FinalSeen(); }, 60000)) {
            // The workers are stuck for good: freeing the component would wait for them.
            e.release();
            FAIL() << "the run did not end";
        }
        EXPECT_TRUE(stop_returned);
        EXPECT_EQ(SortedTasks(rec.TermOrder()), (std::vector<int>{0, 1, -1}));
        for (size_t i = 0; i + 1 < rec.terms.size(); ++i)
            EXPECT_FALSE(rec.terms[i].Finished) << "task " << rec.terms[i].TaskIndex;
        e->ClearTasks();
    }
}

// Holds the first frame until the pause has closed the worker's gate, so the task cannot end
// before it is paused; `task` is the running engine object.
void HoldFirstFrameUntilPaused(TTestEncoder& e, std::atomic<TCustomFFmpeg*>& task) {
    e.BeforeVideoInputHook = [&task](TCustomFFmpeg* t, int frame) {
        if (frame != 1) return;
        task = t;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!t->worker_suspended() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
}

void EncoderTest::StartOneAndPause(TTestEncoder& e, std::atomic<TCustomFFmpeg*>& task) {
    HoldFirstFrameUntilPaused(e, task);
    AddTasks(e, 1);
    ASSERT_FALSE(HasFatalFailure());
    e.Start(1);
    ASSERT_TRUE(WaitMainThread([&] { return task.load() != nullptr; }));
    e.Pause();
    EXPECT_TRUE(e.Paused());
    ASSERT_TRUE(WaitMainThread([&] { return task.load()->worker_parked(); }));
}

// A paused task makes no progress while the main thread goes on serving its queue; Resume
// lets it run to its end.
TEST_F(EncoderTest, PauseHoldsTheTaskAndResumeLetsItFinish) {
    THangGuard guard("a paused run");
    TTestEncoder e;
    TRecorder rec;
    rec.Attach(e);
    std::atomic<TCustomFFmpeg*> task{nullptr};
    StartOneAndPause(e, task);
    ASSERT_FALSE(HasFatalFailure());
    auto progress = [&] {
        std::lock_guard lock(rec.m);
        return std::make_pair(rec.hook_tasks.size(), rec.progress);
    };
    const auto at_pause = progress();
    for (int turn = 0; turn < 20; ++turn) {
        CheckSynchronize(10);
        ProcessMessages();
    }
    EXPECT_EQ(progress(), at_pause) << "the paused task went on";
    EXPECT_TRUE(task.load()->worker_parked());
    EXPECT_TRUE(rec.TermOrder().empty());
    e.Resume();
    EXPECT_FALSE(e.Paused());
    ASSERT_TRUE(WaitMainThread([&] { return rec.FinalSeen(); }));
    ASSERT_EQ(rec.TermOrder(), (std::vector<int>{0, -1}));
    EXPECT_TRUE(rec.terms[0].Finished);
    EXPECT_FALSE(rec.terms[0].Exception) << rec.terms[0].ExceptionMsg;
    EXPECT_EQ(rec.hook_tasks.size(), 25u);
    e.ClearTasks();
}

// A task parked at the pause gate is resumed by Stop so that it can end.
TEST_F(EncoderTest, StopWhilePausedEndsTheTask) {
    THangGuard guard("a paused run");
    TTestEncoder e;
    TRecorder rec;
    rec.Attach(e);
    std::atomic<TCustomFFmpeg*> task{nullptr};
    StartOneAndPause(e, task);
    ASSERT_FALSE(HasFatalFailure());
    e.Stop(true);
    ASSERT_TRUE(WaitMainThread([&] { return rec.FinalSeen(); }));
    ASSERT_EQ(rec.TermOrder(), (std::vector<int>{0, -1}));
    EXPECT_FALSE(rec.terms[0].Finished);
    EXPECT_FALSE(rec.terms[0].Exception) << rec.terms[0].ExceptionMsg;
    e.ClearTasks();
    EXPECT_FALSE(e.Paused());
}

// Freeing the component mid-run stops and waits for the worker; no event reaches a handler
// from then on.
TEST_F(EncoderTest, DestructionStopsTheRunSilently) {
    auto e = std::make_unique<TTestEncoder>();
    TRecorder rec;
    rec.Attach(*e);
    std::atomic<bool> running{false};
    e->BeforeVideoInputHook = [&](TCustomFFmpeg* task, int frame) {
        if (frame != 1) return;
        running = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!task->StopRequested && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    AddTasks(*e, 2);
    e->Start(1);
    ASSERT_TRUE(WaitMainThread([&] { return running.load(); }));
    size_t hooks = 0;
    int progress = 0;
    {
        std::lock_guard lock(rec.m);
        hooks = rec.hook_tasks.size();
        progress = rec.progress;
    }
    e.reset();
    std::lock_guard lock(rec.m);
    EXPECT_TRUE(rec.terms.empty());
    EXPECT_EQ(rec.hook_tasks.size(), hooks) << "a hook ran during teardown";
    EXPECT_EQ(rec.progress, progress) << "a progress event ran during teardown";
    EXPECT_FALSE(CheckSynchronize(0)) << "a call was left queued for the main thread";
}

// A hook handler that is running when destruction begins returns before the destructor
// does, and no handler starts after it.
TEST_F(EncoderTest, DestructionWaitsForARunningHandler) {
    auto e = std::make_unique<TTestEncoder>();
    TRecorder rec;
    rec.Attach(*e);
    std::atomic<bool> running{false}, teardown{false}, handler_returned{false};
    std::atomic<int> calls{0};
    e->OnDestroy = [&] { teardown = true; };
    e->OnVideoInputHook = [&](TObject*, THookInfo*) {
        if (++calls != 1) return;
        running = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!teardown && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        handler_returned = true;
    };
    AddTasks(*e, 1);
    e->Start(1);
    ASSERT_TRUE(WaitMainThread([&] { return running.load(); }));
    e.reset();
    EXPECT_TRUE(handler_returned) << "the destructor returned while a handler still ran";
    EXPECT_EQ(calls, 1) << "a handler started during teardown";
    std::lock_guard lock(rec.m);
    EXPECT_TRUE(rec.terms.empty());
}

// While working every set-up operation is refused with its text; ClearTasks only once the
// final event was issued.
TEST_F(EncoderTest, BusyChecks) {
    TTestEncoder e;
    TRecorder rec;
    rec.Attach(e);
    std::atomic<bool> running{false}, release{false};
    e.BeforeVideoInputHook = [&](TCustomFFmpeg*, int frame) {
        if (frame != 1) return;
        running = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!release && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    AddTasks(e, 1);
    e.Start(1);
    ASSERT_TRUE(WaitMainThread([&] { return running.load(); }));
    try {
        e.ClearTasks();
        ADD_FAILURE() << "ClearTasks while a task runs";
    } catch (const Exception& x) {
        EXPECT_STREQ(x.what(), "Cannot ClearTasks while working.");
    }
    release = true;
    ASSERT_TRUE(WaitMainThread([&] { return rec.FinalSeen(); }));

    const struct {
        const char* text;
        std::function<void()> call;
    } rows[] = {
        {"Cannot AddTask while working.", [&] { e.AddTask(clip); }},
        {"Cannot SetOutput while working.", [&] { e.SetOutput(0, OutPath(9)); }},
        {"Cannot RemoveTask while working.", [&] { e.RemoveTask(0); }},
        {"Cannot StartTask while working.", [&] { e.Start(1); }},
    };
    for (const auto& r : rows) {
        try {
            r.call();
            ADD_FAILURE() << "not refused: " << r.text;
        } catch (const EListError&) {
            ADD_FAILURE() << "refused with the wrong error: " << r.text;
        } catch (const Exception& x) {
            EXPECT_STREQ(x.what(), r.text);
        }
    }
    EXPECT_EQ(e.TaskCount(), 1);
    EXPECT_NO_THROW(e.ClearTasks());
    EXPECT_FALSE(e.Working());
    EXPECT_EQ(e.AddTask(clip), 0) << "a new batch can be set up";
}

// A task without an output refuses to start: it terminates at once with the refusal, and
// the batch goes on with the next task.
TEST_F(EncoderTest, TaskWithoutOutputTerminatesWithItsError) {
    TFFEncoder e;
    TRecorder rec;
    rec.Attach(e);
    ASSERT_EQ(e.AddTask(clip), 0);
    ASSERT_EQ(e.AddTask(clip), 1);
    TOutputOptions out;
    out.Options = "-c:v mpeg4";
    ASSERT_EQ(e.SetOutput(1, OutPath(1), &out), 0) << e.LastErrorMessage();
    e.Start(1);
    ASSERT_TRUE(WaitMainThread([&] { return rec.FinalSeen(); }));
    ASSERT_EQ(SortedTasks(rec.TermOrder()), (std::vector<int>{0, 1, -1}));
    for (const TTerminateInfo& t : rec.terms) {
        if (t.TaskIndex == 0) {
            EXPECT_FALSE(t.Finished);
            EXPECT_TRUE(t.Exception);
            EXPECT_EQ(t.ExceptionMsg, "At least one output file must be specified");
        } else {
            EXPECT_TRUE(t.Finished) << t.TaskIndex;
        }
    }
    e.ClearTasks();
}

// An empty batch is done at once: only the final event comes, and ClearTasks ends it.
TEST(EncoderEmptyBatch, FinalEventAndClear) {
    for (const int count : {0, 1}) {
        SCOPED_TRACE(count);
        TFFEncoder e;
        std::vector<int> order;
        e.OnTerminate = [&](TObject*, const TTerminateInfo& t) { order.push_back(t.TaskIndex); };
        e.Start(count);
        ASSERT_TRUE(WaitMainThread([&] { return !order.empty(); }));
        EXPECT_EQ(order, std::vector<int>{-1});
        EXPECT_TRUE(e.Working());
        EXPECT_NO_THROW(e.ClearTasks());
        EXPECT_FALSE(e.Working());
    }
}

// Update false leaves the frame as decoded; StopHook ends the hook calls for the task.
TEST_F(EncoderTest, VideoHookUpdateAndStopHook) {
    const struct Row {
        const char* name;
        bool update;
        int stop_at;  // frame number at which StopHook is set; 0: never
        bool painted;
    } rows[] = {
        {"update", true, 0, true},
        {"no update", false, 0, false},
        {"stop hook", true, 3, true},
    };
    // The same conversion without any hook: a frame left as decoded encodes to the same.
    const std::string plain_path = OutPath(99);
    {
        TFFEncoder e;
        ASSERT_EQ(e.AddTask(clip), 0);
        TOutputOptions out;
        out.Options = "-c:v mpeg4 -q:v 2";
        ASSERT_EQ(e.SetOutput(0, plain_path, &out), 0) << e.LastErrorMessage();
        e.Start(0);
    }
    const auto plain = FramesRGB(plain_path, 160, 120, -1);
    ASSERT_EQ(plain.size(), 25u * 160 * 120 * 3);
    for (int i = 0; i < int(std::size(rows)); ++i) {
        const Row& r = rows[size_t(i)];
        SCOPED_TRACE(r.name);
        TFFEncoder e;
        e.TriggerEventInMainThread = false;
        std::atomic<int> calls{0};
        bool final_seen = false;
        e.OnTerminate = [&](TObject*, const TTerminateInfo& t) { final_seen |= t.TaskIndex < 0; };
        e.OnVideoInputHook = [&](TObject*, THookInfo* h) {
            ++calls;
            EXPECT_TRUE(h->Update);
            EXPECT_FALSE(h->StopHook);
            ASSERT_NE(h->Bitmap, nullptr);
            for (int y = 0; y < h->Bitmap->Height(); ++y) {
                uint8_t* p = h->Bitmap->ScanLine(y);
                for (int x = 0; x < h->Bitmap->Width(); ++x, p += 3) {
                    p[0] = 0;
                    p[1] = 0;
                    p[2] = 255;  // red (B, G, R)
                }
            }
            h->Update = r.update;
            h->StopHook = r.stop_at != 0 && h->FrameNumber >= r.stop_at;
        };
        ASSERT_EQ(e.AddTask(clip), 0);
        TOutputOptions out;
        out.Options = "-c:v mpeg4 -q:v 2";
        out.VideoInputHook = true;
        const std::string path = OutPath(i);
        ASSERT_EQ(e.SetOutput(0, path, &out), 0) << e.LastErrorMessage();
        e.Start(0);
        EXPECT_TRUE(final_seen);
        if (r.stop_at) {
            EXPECT_EQ(calls, r.stop_at);
        } else {
            EXPECT_EQ(calls, 25);
        }
        if (!r.painted) {
            const auto frames = FramesRGB(path, 160, 120, -1);
            ASSERT_EQ(frames.size(), plain.size());
            EXPECT_TRUE(frames == plain) << "a frame was changed although Update was false";
            continue;
        }
        const auto rgb = FirstFrameRGB(path, 160, 120);
        ASSERT_FALSE(rgb.empty());
        EXPECT_LT(MeanDistance(rgb, 160, 0, 0, 160, 120, 255, 0, 0), 12)
            << "the painted frame was not written back";
    }
}

// The front end's way: the main thread runs its own event loop, woken by the main-thread
// wake-up hook and serving the queue only then, with a process-messages hook for the waits
// inside the component; it stops the run from the loop in one row and clears the tasks in
// the final event in another.
TEST_F(EncoderTest, MainThreadLoopDrivesARun) {
    const struct Row {
        const char* name;
        bool stop_from_loop;  // the user presses Stop as soon as the first frame is in
        bool clear_in_final;  // the final OnTerminate clears the tasks
    } rows[] = {
        {"to the end", false, false},
        {"Stop(true) from the loop", true, false},
        {"ClearTasks in the final event", false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The loop's own event queue: a count of wake-ups posted by any thread.
        std::mutex m;  // guards wakeups
        std::condition_variable woken;
        int wakeups = 0;
        int served = 0;  // wake-ups the loop has served (main thread only)
        // One turn of the loop: runs the queued calls it was woken for.
        auto serve = [&] {
            {
                std::lock_guard lock(m);
                if (wakeups == served) return;
                served = wakeups;
            }
            CheckSynchronize(0);
        };
        struct THooks {
            THooks(std::function<void()> wake, std::function<void()> messages) {
                SetWakeUpHook(std::move(wake));
                SetProcessMessagesHook(std::move(messages));
            }
            ~THooks() {
                SetWakeUpHook(nullptr);
                SetProcessMessagesHook(nullptr);
            }
        } hooks(
            [&] {
                {
                    std::lock_guard lock(m);
                    ++wakeups;
                }
                woken.notify_all();
            },
            [&] { serve(); });

        TTestEncoder e;
        std::vector<int> frames;  // progress frame numbers, on the main thread only
        std::vector<TTerminateInfo> terms;
        bool stop_pressed = false, cleared = false;
        e.SetProgressInterval(100);
        e.OnProgress = [&](TObject* sender, TProgressInfo* p) {
            ASSERT_TRUE(IsMainThread());
            EXPECT_EQ(sender, &e);
            EXPECT_EQ(p->TaskIndex, 0);
            frames.push_back(p->FrameNumber);
        };
        e.OnTerminate = [&](TObject* sender, const TTerminateInfo& t) {
            ASSERT_TRUE(IsMainThread());
            EXPECT_EQ(sender, &e);
            terms.push_back(t);
            if (t.TaskIndex < 0 && r.clear_in_final) {
                e.ClearTasks();
                cleared = true;
            }
        };
        // The stop button's click reaches the loop as a queued call; the frame is held until
        // the stop request is visible, so the task cannot end first.
        if (r.stop_from_loop)
            e.BeforeVideoInputHook = [&](TCustomFFmpeg* task, int frame) {
                if (frame != 1) return;
                Queue([&] { stop_pressed = true; });
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!task->StopRequested && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            };
        ASSERT_EQ(e.AddTask(clip), 0);
        TOutputOptions out;
        out.Options = "-c:v mpeg4";
        out.VideoInputHook = r.stop_from_loop;
        ASSERT_EQ(e.SetOutput(0, OutPath(0), &out), 0) << e.LastErrorMessage();
        e.Start(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool stop_sent = false;
        while (terms.empty() || terms.back().TaskIndex != -1) {
            {
                std::unique_lock lock(m);
                ASSERT_TRUE(woken.wait_until(lock, deadline, [&] { return wakeups > served; }))
                    << "the loop was not woken for a queued call";
            }
            serve();
            if (stop_pressed && !stop_sent) {
                stop_sent = true;
                e.Stop(true);
            }
        }
        ASSERT_EQ(terms.size(), 2u);
        EXPECT_EQ(terms[0].TaskIndex, 0);
        EXPECT_EQ(terms[0].Finished, !r.stop_from_loop);
        EXPECT_FALSE(terms[0].Exception) << terms[0].ExceptionMsg;
        EXPECT_EQ(stop_sent, r.stop_from_loop);
        ASSERT_FALSE(frames.empty()) << "no progress report";
        EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
        if (!r.stop_from_loop) {
            EXPECT_EQ(frames.back(), 25) << "the last report counts every frame";
        }
        if (r.clear_in_final) {
            EXPECT_TRUE(cleared);
            EXPECT_FALSE(e.Working());
            EXPECT_EQ(e.TaskCount(), 0);
        } else {
            e.ClearTasks();
        }
    }
}

// The stream probe comes with the engine object as Sender, on the main thread, before the
// streams are probed.
TEST_F(EncoderTest, BeforeFindStreamInfoEvent) {
    TFFEncoder e;
    int calls = 0;
    e.OnBeforeFindStreamInfo = [&](TObject* sender, AVFormatContext* ctx) {
        ++calls;
        EXPECT_TRUE(IsMainThread());
        EXPECT_NE(sender, &e);
        EXPECT_NE(dynamic_cast<TFFmpeg*>(sender), nullptr);
        EXPECT_NE(ctx, nullptr);
    };
    ASSERT_EQ(e.AddTask(clip), 0) << e.LastErrorMessage();
    EXPECT_EQ(calls, 1);
}

// Preview flags go at once to the tasks in the list and to tasks added later.
TEST_F(EncoderTest, PreviewFlagsReachEveryTask) {
    TFFEncoder e;
    std::vector<TCustomFFmpeg*> tasks;  // the engine objects, as the stream probe shows them
    e.OnBeforeFindStreamInfo = [&](TObject* sender, AVFormatContext*) {
        tasks.push_back(dynamic_cast<TCustomFFmpeg*>(sender));
    };
    ASSERT_EQ(e.AddTask(clip), 0);
    e.SetPreviewBitmap(true);
    ASSERT_EQ(e.AddTask(clip), 1);
    ASSERT_EQ(tasks.size(), 2u);
    ASSERT_NE(tasks[0], nullptr);
    EXPECT_EQ(tasks[0]->preview_flags(), 2);
    EXPECT_EQ(tasks[1]->preview_flags(), 2);
    e.SetPreview(true);
    EXPECT_EQ(tasks[0]->preview_flags(), 3);
    EXPECT_EQ(tasks[1]->preview_flags(), 3);
    e.SetPreviewBitmap(false);
    e.SetPreview(false);
    EXPECT_EQ(tasks[0]->preview_flags(), 0);
    EXPECT_EQ(tasks[1]->preview_flags(), 0);
}

// Setting the preview flags during a run switches every running task at once; each then
// sends preview bitmaps.
TEST_F(EncoderTest, PreviewSwitchesEveryRunningTaskAtOnce) {
    TTestEncoder e;
    TRecorder rec;
    rec.Attach(e);
    std::mutex m;  // guards arrived, release
    std::condition_variable cv;
    std::set<TCustomFFmpeg*> arrived;
    bool release = false;
    e.BeforeVideoInputHook = [&](TCustomFFmpeg* task, int frame) {
        if (frame != 1) return;
        std::unique_lock lock(m);
        arrived.insert(task);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    };
    std::set<int> previewed;  // main thread only
    e.OnPreviewBitmap = [&](TObject*, const TPreviewInfo& p) {
        EXPECT_NE(p.Bitmap, nullptr);
        previewed.insert(p.TaskIndex);
    };
    AddTasks(e, 2);
    e.Start(2);
    ASSERT_TRUE(WaitMainThread([&] {
        std::lock_guard lock(m);
        return arrived.size() == 2;
    }));
    e.SetPreview(true);
    e.SetPreviewBitmap(true);
    for (TCustomFFmpeg* task : arrived)
        EXPECT_EQ(task->preview_flags(), 3);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitMainThread([&] { return rec.FinalSeen(); }));
    EXPECT_EQ(previewed, (std::set<int>{0, 1}));
    e.ClearTasks();
}

// A task that refuses to start logs its refusal on the worker that starts it. With the log
// delivered on the main thread, Pause, Resume and Stop called from that log handler (the main
// thread, while the worker waits for it) must find no lock held by the worker.
TEST_F(EncoderTest, RefusalLoggedOnTheMainThreadWhilePausingOrStopping) {
    const struct Row {
        const char* name;
        std::function<void(TFFEncoder&)> act;
    } rows[] = {
        {"Pause", [](TFFEncoder& e) { e.Pause(); }},
        {"Pause and Resume",
         [](TFFEncoder& e) {
             e.Pause();
             e.Resume();
         }},
        {"Stop", [](TFFEncoder& e) { e.Stop(false); }},
        {"Stop and wait", [](TFFEncoder& e) { e.Stop(true); }},
    };
    const std::string refusal = "At least one output file must be specified";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TFFEncoder e;
        TRecorder rec;
        rec.Attach(e);
        bool acted = false, from_other_thread = false;
        TLogCapture log(true,
                        [&](TObject*, uint32_t thread_id, TLogLevel level, const std::string& msg) {
                            if (acted || level != llFatal || msg != refusal) return;
                            acted = true;
                            from_other_thread = thread_id != CurrentThreadId();
                            r.act(e);
                        });
        AddTasks(e, 1);
        ASSERT_EQ(e.AddTask(clip), 1) << e.LastErrorMessage();  // no output: refuses
        {
            THangGuard guard(std::string("a run with ") + r.name + " in the log handler");
            e.Start(1);
            ASSERT_TRUE(WaitMainThread([&] { return rec.FinalSeen(); }));
        }
        EXPECT_TRUE(acted);
        EXPECT_TRUE(from_other_thread) << "the refusal was not logged by the worker";
        ASSERT_EQ(SortedTasks(rec.TermOrder()), (std::vector<int>{0, 1, -1}));
        const TTerminateInfo& refused = rec.terms[rec.terms[0].TaskIndex == 1 ? 0 : 1];
        EXPECT_TRUE(refused.Exception);
        EXPECT_EQ(refused.ExceptionMsg, refusal);
        e.ClearTasks();
    }
}

// Freeing the component from inside one of its own handlers would wait for the very thread
// that runs the handler: the program ends with the reason instead of hanging.
TEST_F(EncoderTest, FreeingFromItsOwnHandlerEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum TWhere { wProgress, wFinalTerminate, wSyncTerminate, wVideoHook };
    const struct Row {
        const char* name;
        TWhere where;
    } rows[] = {
        {"progress handler on the main thread", wProgress},
        {"final OnTerminate on the main thread", wFinalTerminate},
        {"OnTerminate of a synchronous run", wSyncTerminate},
        {"video hook on the worker", wVideoHook},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto run = [&] {
            // Without the check the program would hang here: end it with another text.
            THangGuard guard("freeing the encoder from its handler", 60);
            auto* e = new TFFEncoder;
            e->SetProgressInterval(100);
            e->OnProgress = [&](TObject*, TProgressInfo*) {
                if (r.where == wProgress) delete e;
            };
            e->OnTerminate = [&](TObject*, const TTerminateInfo& t) {
                if ((r.where == wFinalTerminate && t.TaskIndex < 0) || r.where == wSyncTerminate)
                    delete e;
            };
            e->OnVideoInputHook = [&](TObject*, THookInfo*) {
                if (r.where == wVideoHook) delete e;
            };
            AddTasks(*e, 1);
            e->Start(r.where == wSyncTerminate ? 0 : 1);
            WaitMainThread([] { return false; }, 60000);
        };
        EXPECT_DEATH(run(), "Cannot free the encoder from its own event handler\\.");
    }
}

// Synchronous runs: ClearTasks in the final event empties the component (the engine objects
// are freed when Start returns); an error raised by a terminate handler is not the task's,
// does not end the batch, and reaches the caller of Start once the batch is done.
TEST_F(EncoderTest, SynchronousRunClearInFinalEventAndHandlerErrors) {
    constexpr int never = 99;
    const struct Row {
        const char* name;
        int raise_at;  // TaskIndex whose event raises; never: none
        bool clear_in_final;
    } rows[] = {
        {"ClearTasks in the final event", never, true},
        {"task handler raises", 0, false},
        {"final handler raises", -1, false},
        {"final handler clears, then raises", -1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TFFEncoder e;
        std::vector<TTerminateInfo> terms;
        e.OnTerminate = [&](TObject*, const TTerminateInfo& t) {
            terms.push_back(t);
            if (r.clear_in_final && t.TaskIndex < 0) e.ClearTasks();
            if (t.TaskIndex == r.raise_at) throw Exception("handler failed");
        };
        AddTasks(e, 2);
        std::string raised;
        try {
            e.Start(0);
        } catch (const Exception& x) {
            raised = x.what();
        }
        EXPECT_EQ(raised, r.raise_at == never ? "" : "handler failed");
        std::vector<int> order;
        for (const auto& t : terms)
            order.push_back(t.TaskIndex);
        ASSERT_EQ(order, (std::vector<int>{0, 1, -1}));
        for (const auto& t : terms) {
            EXPECT_TRUE(t.Finished) << t.TaskIndex;
            EXPECT_FALSE(t.Exception) << t.TaskIndex << ": " << t.ExceptionMsg;
        }
        if (r.clear_in_final) {
            EXPECT_FALSE(e.Working());
            EXPECT_EQ(e.TaskCount(), 0);
        } else {
            EXPECT_TRUE(e.Working());
            EXPECT_NO_THROW(e.ClearTasks());
        }
        // The component takes a new batch.
        e.OnTerminate = nullptr;
        AddTasks(e, 1);
        EXPECT_NO_THROW(e.Start(0));
        EXPECT_NO_THROW(e.ClearTasks());
    }
}

// A terminate event whose delivery thread cannot be made is logged as lost and holds back
// neither the final event nor the end of the run and the destructor.
TEST_F(EncoderTest, LostTerminateDeliveryDoesNotHoldTheRun) {
    const struct Row {
        const char* name;
        int refused;                 // TaskIndex whose delivery thread is refused
        std::vector<int> delivered;  // the events that arrive
    } rows[] = {
        {"a task's event", 0, {1, -1}},
        {"the final event", -1, {0, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        THangGuard guard(std::string("a run losing ") + r.name);
        TTestEncoder e;
        TRecorder rec;
        rec.Attach(e);
        e.RefuseDelivery = [&](const TTerminateInfo& t) { return t.TaskIndex == r.refused; };
        std::mutex m;  // guards lost
        std::vector<std::string> lost;
        TLogCapture log(false,
                        [&](TObject* sender, uint32_t, TLogLevel level, const std::string& msg) {
                            if (sender != &e || level != llError) return;
                            std::lock_guard lock(m);
                            lost.push_back(msg);
                        });
        AddTasks(e, 2);
        e.Start(1);
        const std::string expected = "OnTerminate of task " + std::to_string(r.refused) +
                                     " not delivered: Cannot create thread: Resource "
                                     "temporarily unavailable";
        ASSERT_TRUE(WaitMainThread([&] {
            std::lock_guard lock(m);
            return !lost.empty() && rec.TermOrder().size() == r.delivered.size();
        }));
        {
            std::lock_guard lock(m);
            EXPECT_EQ(lost, std::vector<std::string>{expected});
        }
        EXPECT_EQ(SortedTasks(rec.TermOrder()), r.delivered);
        EXPECT_NO_THROW(e.ClearTasks()) << "the batch is done";
    }
}

// Stop(true) from another thread during a synchronous run returns only once the run has
// ended: the task's terminate event, which comes at the end of its run, is never passed.
TEST_F(EncoderTest, StopAndWaitFromAnotherThreadDuringASynchronousRun) {
    TTestEncoder e;
    std::atomic<bool> running{false};
    e.BeforeVideoInputHook = [&](TCustomFFmpeg* task, int frame) {
        if (frame != 1) return;
        running = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!task->StopRequested && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::mutex m;  // guards stop_returned
    std::condition_variable cv;
    bool stop_returned = false, returned_early = false;
    std::vector<TTerminateInfo> terms;
    e.OnTerminate = [&](TObject*, const TTerminateInfo& t) {
        terms.push_back(t);
        if (t.TaskIndex != 0) return;
        // A stop that does not wait returns meanwhile; one that waits cannot.
        std::unique_lock lock(m);
        returned_early =
            cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop_returned; });
    };
    AddTasks(e, 1);
    std::thread stopper([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!running && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        e.Stop(true);
        {
            std::lock_guard lock(m);
            stop_returned = true;
        }
        cv.notify_all();
    });
    e.Start(0);
    stopper.join();
    EXPECT_FALSE(returned_early) << "Stop(true) returned while the run went on";
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_FALSE(terms[0].Finished);
    e.ClearTasks();
}

}  // namespace
