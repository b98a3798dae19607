// Where the compiler's judgement of inlining and layout is overruled: method
// entries inline their guard, a hot function's rare ways stay out of its body,
// and a branch whose common way is known is laid out straight through it
// (without a profile a compiler guesses from the code's shape, at times wrongly).
// QUORIX_HOT marks the functions every resolution runs through, kept together
// so that the hot path spans few cache lines and pages.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QUORIX_ALWAYS_INLINE inline __attribute__((always_inline))
#define QUORIX_NOINLINE __attribute__((noinline))
#define QUORIX_HOT __attribute__((hot))
#define QUORIX_LIKELY(condition) __builtin_expect(static_cast<bool>(condition), 1)
#define QUORIX_UNLIKELY(condition) __builtin_expect(static_cast<bool>(condition), 0)
#else
#if defined(_MSC_VER)
#define QUORIX_ALWAYS_INLINE __forceinline
#define QUORIX_NOINLINE __declspec(noinline)
#else
#define QUORIX_ALWAYS_INLINE inline
#define QUORIX_NOINLINE
#endif
#define QUORIX_HOT
#define QUORIX_LIKELY(condition) static_cast<bool>(condition)
#define QUORIX_UNLIKELY(condition) static_cast<bool>(condition)
#endif
