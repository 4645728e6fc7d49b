// Small library functions: strings, number parsing, bit searches.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/bitops.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>

// Kernel-style string, allocation, formatting, number-parsing and bit-search helpers built on the
// C library. Copies always terminate a buffer that has room, and report truncation by the length
// they wanted or by -E2BIG. The kstrto functions go through parse_unsigned, which writes the
// result only on success. Bit searches return size when nothing is found. No function keeps state
// between calls.
size_t strlcpy(char *dest, const char *src, size_t size)
{
    size_t len = std::strlen(src);
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        std::memcpy(dest, src, n);
        dest[n] = '\0';
    }
    return len;
}

long strscpy(char *dest, const char *src, size_t count)
{
    if (count == 0)
        return -E2BIG;
    size_t len = strnlen(src, count);
    // No terminator within count bytes means truncation: "abc" with count 3 stores "ab" and
    // returns -E2BIG, while count 4 stores it whole and returns 3.
    if (len == count) {
        std::memcpy(dest, src, count - 1);
        dest[count - 1] = '\0';
        return -E2BIG;
    }
    std::memcpy(dest, src, len + 1);
    return (long)len;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
    size_t dsize = std::strlen(dest);
    size_t len = std::strlen(src);
    size_t res = dsize + len;
    // A full or unterminated-within-count dest is left alone. Otherwise, "ab" plus "cdef" with
    // count 5 leaves room for 3 bytes, gives "abcd" and returns 6; a result of at least count
    // tells of truncation.
    if (dsize >= count)
        return res;
    dest += dsize;
    count -= dsize;
    if (len >= count)
        len = count - 1;
    std::memcpy(dest, src, len);
    dest[len] = '\0';
    return res;
}

char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = std::strlen(s) + 1;
    char *buf = (char *)kmalloc(len, gfp);
    if (buf)
        std::memcpy(buf, s, len);
    return buf;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    // strnlen stops at max, so s needs no terminator if it has max readable bytes.
    size_t len = strnlen(s, max);
    char *buf = (char *)kmalloc(len + 1, gfp);
    if (buf) {
        std::memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = kmalloc(len, gfp);
    if (p)
        std::memcpy(p, src, len);
    return p;
}

// Finds the first byte that differs from c; null means that all bytes match, which includes bytes
// being 0.
void *memchr_inv(const void *start, int c, size_t bytes)
{
    const unsigned char *p = (const unsigned char *)start;
    for (size_t i = 0; i < bytes; ++i)
        if (p[i] != (unsigned char)c)
            return (void *)(p + i);
    return nullptr;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (size == 0)
        return 0;
    int n = std::vsnprintf(buf, size, fmt, args);
    if (n < 0)
        return 0;
    // vsnprintf returns the length it wanted, so it is cut to what was stored: "hello" in a buffer
    // of 4 gives 3.
    return (size_t)n >= size ? (int)size - 1 : n;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

namespace
{

// The kernel's kstrto*: the whole string (one trailing newline allowed) must be a number.
template <class T> int parse_unsigned(const char *s, unsigned int base, T *res, T limit)
{
    if (*s == '+')
        ++s;
    // strtoull would accept a minus sign and wrap the value to a huge unsigned one.
    if (!*s || *s == '-')
        return -EINVAL;
    char *end;
    // strtoull sets errno on overflow but does not clear it, so a stale ERANGE would fail a good
    // number.
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, (int)base);
    if (end == s)
        return -EINVAL;
    if (*end == '\n')
        ++end;
    if (*end)
        return -EINVAL;
    // ERANGE catches what overflows 64 bits, limit what overflows a narrower T: 4294967296 fails
    // here for kstrtouint.
    if (errno == ERANGE || v > (unsigned long long)limit)
        return -ERANGE;
    *res = (T)v;
    return 0;
}

} // namespace

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    return parse_unsigned<unsigned long long>(s, base, res, ULLONG_MAX);
}

int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return parse_unsigned<unsigned long>(s, base, res, ULONG_MAX);
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    return parse_unsigned<unsigned int>(s, base, res, UINT_MAX);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
    bool neg = *s == '-';
    unsigned long long v;
    int ret = parse_unsigned<unsigned long long>(neg ? s + 1 : s, base, &v, ULLONG_MAX);
    if (ret)
        return ret;
    // The negative side reaches one further: 2147483648 passes only with a minus. Negating as long
    // long keeps that case from overflowing int.
    if (neg ? v > (unsigned long long)INT_MAX + 1 : v > (unsigned long long)INT_MAX)
        return -ERANGE;
    *res = neg ? (int)(-(long long)v) : (int)v;
    return 0;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return std::strtoul(cp, endp, (int)base);
}

// ---- bit searches

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
    while (offset < size) {
        // The shift drops bits below offset, so __ffs counts from offset: with only bit 8 set and
        // offset 5, it finds 3 and the result is 8. min hides bits past size in the last word.
        unsigned long w = addr[BIT_WORD(offset)] >> (offset % BITS_PER_LONG);
        if (w)
            return min(offset + __ffs(w), size);
        offset = (BIT_WORD(offset) + 1) * BITS_PER_LONG;
    }
    return size;
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset)
{
    while (offset < size) {
        // Inverted before the shift, so that the zeros shifted in at the top do not pass for clear
        // bits.
        unsigned long w = ~addr[BIT_WORD(offset)] >> (offset % BITS_PER_LONG);
        if (w)
            return min(offset + __ffs(w), size);
        offset = (BIT_WORD(offset) + 1) * BITS_PER_LONG;
    }
    return size;
}

unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
    return find_next_bit(addr, size, 0);
}

unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    return find_next_zero_bit(addr, size, 0);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
    // i stays one above the tested bit, which lets the unsigned loop end at 0.
    for (unsigned long i = size; i > 0; --i)
        if (test_bit((long)(i - 1), addr))
            return i - 1;
    return size;
}

#if defined(__SANITIZE_THREAD__)
// The word every barrier of the thread-sanitizer build updates (linux/compiler.h).
unsigned long vsk_tsan_fence_word;
#endif
