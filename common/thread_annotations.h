#pragma once
// Lock rules the compiler checks: Clang's thread-safety attributes (-Wthread-safety) on the
// fields a lock guards and the functions that need it. GCC knows none of them, so there the
// macros are empty and the rules stay readable.

#if defined(__clang__)
#define TARVO_GUARDED_BY(lock) __attribute__((guarded_by(lock)))
#define TARVO_REQUIRES(lock) __attribute__((requires_capability(lock)))
#define TARVO_EXCLUDES(lock) __attribute__((locks_excluded(lock)))
#else
#define TARVO_GUARDED_BY(lock)
#define TARVO_REQUIRES(lock)
#define TARVO_EXCLUDES(lock)
#endif
