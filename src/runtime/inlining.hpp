// Where the compiler's own judgement of inlining and layout is overruled: the
// entry of every method inlines its guard, the rare ways of a hot function
// stay out of its body, and a branch whose common way is known is laid out
// with that way straight through (without a profile a compiler guesses it from
// the code's shape, at times the other way).
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QUORIX_ALWAYS_INLINE inline __attribute__((always_inline))
#define QUORIX_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define QUORIX_ALWAYS_INLINE __forceinline
#define QUORIX_NOINLINE __declspec(noinline)
#else
#define QUORIX_ALWAYS_INLINE inline
#define QUORIX_NOINLINE
#endif

// The functions every resolution runs through: kept together, apart from the
// rest of the module, so that its hot path spans few cache lines and pages.
#if defined(__GNUC__) || defined(__clang__)
#define QUORIX_HOT __attribute__((hot))
#else
#define QUORIX_HOT
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QUORIX_LIKELY(condition) __builtin_expect(static_cast<bool>(condition), 1)
#define QUORIX_UNLIKELY(condition) __builtin_expect(static_cast<bool>(condition), 0)
#else
#define QUORIX_LIKELY(condition) static_cast<bool>(condition)
#define QUORIX_UNLIKELY(condition) static_cast<bool>(condition)
#endif
