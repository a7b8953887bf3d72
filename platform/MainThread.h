// The main-thread call queue: workers hand calls to the main thread and wait for them.
//
// The main thread is the thread that first called `InitMainThread()` (the program and the
// test mains call it at start; otherwise the first thread that asks `IsMainThread`).
// A front end installs two hooks: the wake-up hook is called (on the posting thread) when a
// call is queued, so the event loop can run `CheckSynchronize` soon; the process-messages hook
// is called by main-thread waits so windows stay responsive.
#pragma once

#include <cstdint>
#include <functional>

using TThreadMethod = std::function<void()>;

void InitMainThread();
bool IsMainThread();

// Id of the calling thread as the logger and events report it.
uint32_t CurrentThreadId();

// Runs `method` on the main thread; the calling thread blocks until it ran. On the main thread
// it runs at once. An exception thrown by `method` is rethrown in the caller.
void Synchronize(const TThreadMethod& method);

// Queues `method` for the main thread without waiting.
void Queue(const TThreadMethod& method);

// Main thread only: runs every pending call. Waits up to `timeout_ms` for one to arrive when
// none is pending. Returns true when at least one call ran.
bool CheckSynchronize(int timeout_ms = 0);

void SetWakeUpHook(std::function<void()> hook);
void SetProcessMessagesHook(std::function<void()> hook);

// Runs the process-messages hook, if one is installed.
void ProcessMessages();

// Main-thread waits call this in their loop: pending calls, then window messages.
inline void ServiceMainThread() {
    CheckSynchronize(0);
    ProcessMessages();
}

class TEvent;

// The one wait loop for code that may run on the main thread: returns once `done()` is true.
// On the main thread it runs pending main-thread calls and window messages between checks
// (checking at least every `slice_ms`), so a worker blocked in Synchronize while the main
// thread waits for it cannot deadlock; on any other thread it sleeps `slice_ms` between checks.
//
// Re-entrancy: on the main thread any queued call, and so any event handler, may run inside
// this wait (a handler may run while the main thread waits in a stop with wait, for example).
// The caller therefore holds no lock while it waits, and whatever a handler may change (a
// handler may even clear the task list) is read again after the wait, never kept across it.
void WaitServicing(const std::function<bool()>& done, int slice_ms = 10);
// The same for an event: other threads block on the event itself.
void WaitServicing(TEvent& event, int slice_ms = 10);
