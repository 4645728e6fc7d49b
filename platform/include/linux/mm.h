// Pages and their addresses. page_address() may be made to return NULL by fault
// injection (kind "page_address"), modelling a page that has no kernel mapping.
#pragma once

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/mm_types.h>
#include <linux/vmstat.h>

#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#endif
#ifndef PAGE_SIZE
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#endif
#ifndef PAGE_MASK
#define PAGE_MASK (~(PAGE_SIZE - 1))
#endif
#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)

#define page_private(page) ((page)->private_)
#define set_page_private(page, v) ((page)->private_ = (unsigned long)(v))

void *page_address(const struct page *page);
// Only for memory of the page allocator (alloc_pages, __get_free_pages); anything else is
// reported as a bug.
struct page *virt_to_page(const void *addr);
#define virt_to_head_page(addr) virt_to_page(addr)
#define virt_addr_valid(addr) (virt_to_page_or_null(addr) != NULL)
struct page *virt_to_page_or_null(const void *addr);

static inline int page_count(const struct page *page)
{
    return atomic_read(&page->_refcount);
}
static inline int page_ref_count(const struct page *page)
{
    return atomic_read(&page->_refcount);
}
// get_page/put_page act on a single-page allocation; the last put frees it.
void get_page(struct page *page);
void put_page(struct page *page);

static inline void *lowmem_page_address(const struct page *page)
{
    return page_address(page);
}
