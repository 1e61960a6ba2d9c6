// Annotations that tell clang which lock guards which data and which calls
// take, release or need a lock, so that a build with -Wthread-safety (the
// ci-clang preset) checks the locking at compile time. Other compilers see
// nothing. The kits' locks (BLocker, BLooper) and BAutolock carry them; a
// member says what guards it with KN_GUARDED_BY, a function the lock it
// needs with KN_REQUIRES.
#ifndef _THREAD_SAFETY_H
#define _THREAD_SAFETY_H

#if defined(__clang__)
#define KN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KN_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define KN_CAPABILITY(kind) KN_THREAD_ANNOTATION(capability(kind))
// A class whose objects hold a lock for their own lifetime.
#define KN_SCOPED_CAPABILITY KN_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only while the lock is held.
#define KN_GUARDED_BY(lock) KN_THREAD_ANNOTATION(guarded_by(lock))
// A function called only with the locks held.
#define KN_REQUIRES(...) KN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that returns with the locks held (the object itself when none
// is named).
#define KN_ACQUIRE(...) KN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The same when it returns `success`, which it need not.
#define KN_TRY_ACQUIRE(success, ...) \
  KN_THREAD_ANNOTATION(try_acquire_capability(success, ##__VA_ARGS__))
// A function that releases the locks.
#define KN_RELEASE(...) KN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// Before a function definition whose locking the analysis cannot follow:
// a lock taken with a time limit (it reads no status codes) or held by the
// looper thread while it dispatches.
#define KN_NO_THREAD_SAFETY_ANALYSIS KN_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // _THREAD_SAFETY_H
