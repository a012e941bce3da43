// Clang's thread-safety attributes: which mutex guards a field and which
// locks a function needs, checked at compile time by the clang build of
// the server (-Wthread-safety). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QEL_TSA(x) __attribute__((x))
#else
#define QEL_TSA(x)
#endif

#define CAPABILITY(x) QEL_TSA(capability(x))
#define SCOPED_CAPABILITY QEL_TSA(scoped_lockable)
#define GUARDED_BY(x) QEL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QEL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QEL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QEL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QEL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QEL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QEL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QEL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QEL_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QEL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QEL_TSA(no_thread_safety_analysis)
