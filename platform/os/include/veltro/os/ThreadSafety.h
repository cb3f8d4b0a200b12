// Lock annotations, checked by clang's thread-safety analysis
// (-Wthread-safety, and -Wthread-safety-beta for the lock order) and empty
// for other compilers. They say which lock guards a field (VELTRO_GUARDED_BY),
// which lock a function must be called with (VELTRO_REQUIRES), and in which
// order two locks may be held together (VELTRO_ACQUIRED_BEFORE/AFTER).
// Only the annotated types of Mutex.h carry them: std::mutex does not.
#pragma once

#if defined(__clang__)
#define VELTRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTRO_THREAD_ANNOTATION(x)
#endif

#define VELTRO_CAPABILITY(x) VELTRO_THREAD_ANNOTATION(capability(x))
#define VELTRO_SCOPED_CAPABILITY VELTRO_THREAD_ANNOTATION(scoped_lockable)
#define VELTRO_GUARDED_BY(x) VELTRO_THREAD_ANNOTATION(guarded_by(x))
#define VELTRO_PT_GUARDED_BY(x) VELTRO_THREAD_ANNOTATION(pt_guarded_by(x))
#define VELTRO_ACQUIRED_BEFORE(...) VELTRO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VELTRO_ACQUIRED_AFTER(...) VELTRO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VELTRO_REQUIRES(...) VELTRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VELTRO_EXCLUDES(...) VELTRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VELTRO_ACQUIRE(...) VELTRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELTRO_RELEASE(...) VELTRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELTRO_TRY_ACQUIRE(...) VELTRO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VELTRO_RETURN_CAPABILITY(x) VELTRO_THREAD_ANNOTATION(lock_returned(x))
#define VELTRO_NO_THREAD_SAFETY_ANALYSIS VELTRO_THREAD_ANNOTATION(no_thread_safety_analysis)
