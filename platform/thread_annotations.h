// The lock annotations that clang's -Wthread-safety analysis reads: which
// lock guards a piece of shared state, which locks a function needs, takes,
// releases or must not hold. The analysis then proves at compile time that
// every guarded read and write happens with its lock held.
//
// With clang the macros expand to its attributes; with any other compiler
// they expand to nothing, so annotated code builds the same everywhere. The
// build option KELM_THREAD_SAFETY builds with clang and makes a finding an
// error, and the test thread_safety_check runs the analysis over the server's
// sources whenever clang is installed. The KELM_ prefix keeps the macros
// apart from function names (a macro Release would replace every call of a
// function of that name).
//
// Header only, with no dependency of its own: every layer may use it.
#pragma once

#if defined(__clang__)
#define KELM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELM_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (capabilities) named `x` in findings.
#define KELM_CAPABILITY(x) KELM_THREAD_ANNOTATION(capability(x))

// On a class: an RAII object that holds a lock for its lifetime.
#define KELM_SCOPED_CAPABILITY KELM_THREAD_ANNOTATION(scoped_lockable)

// On a variable or member: reading or writing it needs lock `x`.
#define KELM_GUARDED_BY(x) KELM_THREAD_ANNOTATION(guarded_by(x))

// On a pointer: reading or writing what it points to needs lock `x`.
#define KELM_PT_GUARDED_BY(x) KELM_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: the caller must hold the locks.
#define KELM_REQUIRES(...) KELM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

// On a function: it takes the locks and returns holding them.
#define KELM_ACQUIRE(...) KELM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))

// On a function: KELM_TRY_ACQUIRE(result, locks...) takes the locks when it
// returns `result`, and takes nothing otherwise.
#define KELM_TRY_ACQUIRE(...) KELM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: it releases locks the caller held.
#define KELM_RELEASE(...) KELM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// On a function: the caller must not hold the locks (the function takes
// them itself; a caller holding one would deadlock).
#define KELM_EXCLUDES(...) KELM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: the analysis does not look inside it. For a function that
// gives up a lock its caller's scope holds and takes it back before it
// returns, which the analysis cannot follow.
#define KELM_NO_THREAD_SAFETY_ANALYSIS KELM_THREAD_ANNOTATION(no_thread_safety_analysis)
