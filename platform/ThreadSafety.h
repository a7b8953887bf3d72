// Lock rules the compiler checks: Clang's thread-safety attributes, empty for other compilers.
//
// A lock type is a CAPABILITY; a field a lock guards is GUARDED_BY it (PT_GUARDED_BY: what a
// pointer field points to); a function that must be called with a lock held REQUIRES it, one
// that takes it itself EXCLUDES it; the order of two locks is ACQUIRED_AFTER /
// ACQUIRED_BEFORE. A guard object that holds a lock for its scope is a SCOPED_CAPABILITY
// (TLockGuard, TUniqueLock in platform/SyncObjs.h): the compiler sees a lock taken only through
// such a guard or the lock's own annotated functions, not through std::lock_guard, whose
// library is not annotated.
//
// The build checks them with -DVELLORAN_THREAD_SAFETY=ON (clang; .ci/run builds it): an access
// to a guarded field without its lock, a function called without the lock it requires, and
// two locks taken against their order fail to compile.
#pragma once

#if defined(__clang__)
#define VELLORAN_TSA(x) __attribute__((x))
#else
#define VELLORAN_TSA(x)
#endif

#define CAPABILITY(x) VELLORAN_TSA(capability(x))
#define SCOPED_CAPABILITY VELLORAN_TSA(scoped_lockable)
#define GUARDED_BY(x) VELLORAN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VELLORAN_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELLORAN_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELLORAN_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELLORAN_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELLORAN_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELLORAN_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELLORAN_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELLORAN_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VELLORAN_TSA(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (a lock type's own body).
#define NO_THREAD_SAFETY_ANALYSIS VELLORAN_TSA(no_thread_safety_analysis)
