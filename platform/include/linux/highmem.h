// Kernel mappings of pages: every page is mapped here, so kmap is page_address. kmap may
// sleep; kmap_atomic does not, and disables preemption until kunmap_atomic.
#pragma once

#include <linux/mm.h>
#include <linux/preempt.h>

void *vsk_kmap(struct page *page, const char *file, int line);
void *vsk_kmap_atomic(struct page *page, const char *file, int line);
void vsk_kunmap_atomic(void *addr);
static inline void kunmap(struct page *) {}
#define kmap(page) vsk_kmap((page), __FILE__, __LINE__)
#define kmap_atomic(page) vsk_kmap_atomic((page), __FILE__, __LINE__)
#define kunmap_atomic(addr) vsk_kunmap_atomic(addr)

static inline void clear_highpage(struct page *page)
{
    memset(page_address(page), 0, PAGE_SIZE);
}
static inline void copy_highpage(struct page *to, struct page *from)
{
    memcpy(page_address(to), page_address(from), PAGE_SIZE);
}
static inline void zero_user(struct page *page, unsigned int start, unsigned int size)
{
    memset((char *)page_address(page) + start, 0, size);
}
