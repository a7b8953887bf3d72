/*
 * Worker threads post calls into one process-wide queue, and the main thread drains it in
 * CheckSynchronize. Synchronize waits on a condition variable until its entry is marked done,
 * while Queue returns at once. The queue's mutex guards the list, both hooks and every entry's
 * done flag; hooks are copied out under it and called after it is released. The main thread is
 * whichever thread first calls InitMainThread or, failing that, first asks IsMainThread.
 * WaitServicing keeps the queue draining while the main thread waits.
 */
#include "platform/MainThread.h"

#include "platform/SyncObjs.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Held through shared_ptr by both the poster and the drained batch, so the entry stays alive for
// whichever side finishes last.
struct PendingCall {
    TThreadMethod method;
    bool waited = false;  // a Synchronize caller waits for `done`
    bool done = false;
    std::exception_ptr error;
};

struct CallQueue {
    TPlainMutex m;  // also guards the done flags of the entries
    std::condition_variable arrived;
    std::condition_variable finished;
    std::deque<std::shared_ptr<PendingCall>> calls GUARDED_BY(m);
    std::function<void()> wake_up GUARDED_BY(m);
    std::function<void()> process_messages GUARDED_BY(m);
};

CallQueue& queue() {
    static CallQueue q;
    return q;
}

// A default id means no main thread has been chosen yet.
std::atomic<std::thread::id> g_main_id{};

void post(const std::shared_ptr<PendingCall>& call) {
    auto& q = queue();
    std::function<void()> wake;
    {
        TLockGuard lock(q.m);
        q.calls.push_back(call);
        // The hook is copied here and called after the lock is released, so it runs without the
        // queue's mutex held.
        wake = q.wake_up;
    }
    // Wakes a main thread that is blocked in CheckSynchronize with a timeout.
    q.arrived.notify_all();
    // The hook only posts an event to the front end's loop; it runs on this (posting) thread.
    if (wake) wake();
}

}  // namespace

void InitMainThread() {
    g_main_id.store(std::this_thread::get_id());
}

bool IsMainThread() {
    // compare_exchange only replaces the empty id, so once a thread is chosen, later callers never
    // change it.
    std::thread::id none{};
    // The first thread to ask becomes the main thread when the program did not say.
    g_main_id.compare_exchange_strong(none, std::this_thread::get_id());
    return g_main_id.load() == std::this_thread::get_id();
}

uint32_t CurrentThreadId() {
    // This is the kernel's thread id from gettid, not the std::thread::id used to pick the main
    // thread.
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

void Synchronize(const TThreadMethod& method) {
    if (!method) return;
    // Posting from the main thread would block the only thread that drains the queue, so the call
    // runs directly.
    if (IsMainThread()) {
        method();
        return;
    }
    auto call = std::make_shared<PendingCall>();
    call->method = method;
    call->waited = true;
    post(call);
    auto& q = queue();
    TUniqueLock lock(q.m);
    // done is read under q.m, the lock CheckSynchronize sets it under, so a notify sent before
    // this wait starts is not lost.
    q.finished.wait(lock.native(), [&] { return call->done; });
    if (call->error) std::rethrow_exception(call->error);
}

void Queue(const TThreadMethod& method) {
    if (!method) return;
    auto call = std::make_shared<PendingCall>();
    call->method = method;
    post(call);
}

bool CheckSynchronize(int timeout_ms) {
    if (!IsMainThread()) return false;
    auto& q = queue();
    std::deque<std::shared_ptr<PendingCall>> batch;
    {
        TUniqueLock lock(q.m);
        // It waits only when nothing is pending and timeout_ms is positive; a timeout of 0 just
        // takes whatever is queued.
        if (q.calls.empty() && timeout_ms > 0)
            q.arrived.wait_for(lock.native(), std::chrono::milliseconds(timeout_ms),
                               [&]() REQUIRES(q.m) { return !q.calls.empty(); });
        // The whole queue is taken at once, so the calls run without the lock and may post again;
        // calls posted meanwhile wait for the next CheckSynchronize.
        batch.swap(q.calls);
    }
    for (auto& call : batch) {
        try {
            call->method();
        } catch (...) {
            // A queued call has nobody to receive its error; a waiting caller gets it back.
            if (call->waited) call->error = std::current_exception();
        }
        {
            TLockGuard lock(q.m);
            // Set under the lock to match the predicate in Synchronize.
            call->done = true;
        }
        q.finished.notify_all();
    }
    return !batch.empty();
}

void SetWakeUpHook(std::function<void()> hook) {
    TLockGuard lock(queue().m);
    queue().wake_up = std::move(hook);
}

void SetProcessMessagesHook(std::function<void()> hook) {
    TLockGuard lock(queue().m);
    queue().process_messages = std::move(hook);
}

void ProcessMessages() {
    std::function<void()> hook;
    {
        TLockGuard lock(queue().m);
        hook = queue().process_messages;
    }
    // Off the main thread, nothing runs even when a hook is installed.
    if (hook && IsMainThread()) hook();
}

void WaitServicing(const std::function<bool()>& done, int slice_ms) {
    const bool main = IsMainThread();
    while (!done()) {
        if (main) {
            // The slice is spent inside CheckSynchronize, so an arriving call ends it early.
            CheckSynchronize(slice_ms);
            ProcessMessages();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice_ms));
        }
    }
}

void WaitServicing(TEvent& event, int slice_ms) {
    if (!IsMainThread()) {
        // Other threads block on the event with no time slices.
        event.WaitFor(INFINITE);
        return;
    }
    // The event is polled with a zero timeout between slices of servicing.
    while (event.WaitFor(0) != wrSignaled) {
        CheckSynchronize(slice_ms);
        ProcessMessages();
    }
}
