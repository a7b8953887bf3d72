// Events and locks with the wait results the components rely on. The lock types are
// capabilities of the thread-safety analysis (platform/ThreadSafety.h): take them through
// TLockGuard or TUniqueLock, so the compiler sees what is held.
#pragma once

#include "platform/ThreadSafety.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Mutex that is not re-entrant (std::mutex with the analysis' annotations).
class CAPABILITY("mutex") TPlainMutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    friend class TUniqueLock;
    std::mutex m_;
};

// Re-entrant critical section; usable with TLockGuard.
class CAPABILITY("mutex") TCriticalSection {
public:
    void Enter() ACQUIRE() { m_.lock(); }
    void Leave() RELEASE() { m_.unlock(); }
    bool TryEnter() TRY_ACQUIRE(true) { return m_.try_lock(); }
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

// Holds a lock (any type with lock() and unlock()) for its scope.
template <class M> class SCOPED_CAPABILITY TLockGuard {
public:
    explicit TLockGuard(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~TLockGuard() RELEASE() { m_.unlock(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    M& m_;
};

// Holds a TPlainMutex for its scope, for waits on a std::condition_variable (`native()`): the
// wait releases the mutex meanwhile and holds it again when it returns, so the analysis may
// take it as held throughout. A predicate lambda is checked as a function of its own: mark it
// REQUIRES(the mutex) when it reads what the mutex guards.
class SCOPED_CAPABILITY TUniqueLock {
public:
    explicit TUniqueLock(TPlainMutex& m) ACQUIRE(m) : lock_(m.m_) {}
    ~TUniqueLock() RELEASE() {}
    TUniqueLock(const TUniqueLock&) = delete;
    TUniqueLock& operator=(const TUniqueLock&) = delete;
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// Event on a condition variable. Manual-reset stays signalled until ResetEvent; auto-reset
// lets one waiter through and resets itself. A waiter released by SetEvent may destroy the
// event at once.
class TEvent {
public:
    explicit TEvent(bool ManualReset = true, bool InitialState = false);
    void SetEvent();
    void ResetEvent();
    TWaitResult WaitFor(uint32_t timeout_ms = INFINITE);

private:
    TPlainMutex m_;
    std::condition_variable cv_;
    bool manual_;
    bool signalled_ GUARDED_BY(m_);
};

// Re-entrant mutex with a timed wait (the owner may acquire it again). WaitFor gives
// wrSignaled, wrTimeout, or wrError when the system call fails; wrAbandoned is never
// reported (a holder that ends without releasing keeps the mutex held). Not a capability of
// the analysis: a timed wait may fail, and its holders take it through their own wrappers.
class TTimedMutex {
public:
    TWaitResult WaitFor(uint32_t timeout_ms = INFINITE);
    // Releases one hold; false (and nothing changes) when the caller does not hold it.
    bool Release();

private:
    TPlainMutex state_;
    std::condition_variable freed_;
    std::thread::id owner_ GUARDED_BY(state_);
    int depth_ GUARDED_BY(state_) = 0;  // holds by owner_; 0 when free
};
