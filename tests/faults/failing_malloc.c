/* An LD_PRELOAD shim for the tests: makes one chosen malloc of the arming
   thread fail, as a machine short of memory would. glibc only. */
#include <errno.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);

static __thread long countdown = -1;

/* Fails the malloc `after` calls from now on this thread (0: the next one),
   once; a negative value disarms. Returns the countdown it replaced, so a
   result below zero means the failure happened (or was never armed). */
long quorix_test_fail_malloc_after(long after) {
    long left = countdown;
    countdown = after;
    return left;
}

void *malloc(size_t size) {
    if (countdown >= 0 && countdown-- == 0) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
