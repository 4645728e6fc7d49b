// The kernel's string helpers: the C library's functions plus strlcpy/strscpy and friends.
#pragma once

#include <cstring>
#include <linux/types.h>
#include <linux/gfp.h>

// Copies at most size-1 bytes and always NUL-ends; returns strlen(src).
size_t strlcpy(char *dest, const char *src, size_t size);
// Copies at most count-1 bytes and NUL-ends; returns the length copied, or -E2BIG if cut.
long strscpy(char *dest, const char *src, size_t count);
size_t strlcat(char *dest, const char *src, size_t count);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
void *memchr_inv(const void *start, int c, size_t bytes);
