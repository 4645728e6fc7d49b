// Host API: the user part of a process's address space.
//
// Each process has one address space (struct mm_struct, shared by its threads, created on
// first use and freed with the process). The host maps regions into it and unmaps them;
// the kernel side reaches it only through the user-copy helpers (linux/uaccess.h), which
// check the whole range before moving a byte.
//
// Regions have byte granularity (stricter than hardware pages: a copy one byte past the
// end of a mapping fails). A region is backed either by zeroed memory the address space
// owns (user_map) or by host memory the caller provides and keeps alive until the region is
// unmapped (user_map_host). Addresses chosen by the stand-in are page aligned, with an
// unmapped gap between regions; fixed addresses may be anything in [USER_MIN_ADDR,
// TASK_SIZE). Unmapping or re-protecting part of a region splits it.
//
// `proc` is any thread of the process; null means the calling task's process. Kernel
// threads have no address space: mapping into one fails and their user copies fail.
// Informational counter: "usermem.bytes" (owned bytes mapped).
#pragma once

#include <cstddef>
#include <linux/types.h>

struct task_struct;

namespace host
{

enum : unsigned {
    USER_PROT_NONE = 0,
    USER_PROT_READ = 1,
    USER_PROT_WRITE = 2,
    USER_PROT_RW = USER_PROT_READ | USER_PROT_WRITE,
};

// The lowest address a region may start at (below it nothing is ever mapped).
constexpr unsigned long USER_MIN_ADDR = 0x10000;

// Maps len bytes of zeroed owned memory at addr (0: the stand-in chooses). Returns the
// address, or 0 when len is 0, the range leaves the user part or overlaps a region.
unsigned long user_map(size_t len, unsigned prot = USER_PROT_RW, unsigned long addr = 0,
                       task_struct *proc = nullptr);
// Maps the caller's memory [mem, mem + len) at addr (0: chosen). Same results.
unsigned long user_map_host(void *mem, size_t len, unsigned prot = USER_PROT_RW,
                            unsigned long addr = 0, task_struct *proc = nullptr);
// Unmaps whatever lies in [addr, addr + len) (regions partly inside are cut). 0, or -EINVAL
// for an empty or out-of-range request, or a file mapping (sys::mmap) only partly inside.
int user_unmap(unsigned long addr, size_t len, task_struct *proc = nullptr);
// Changes the protection of every mapped byte in the range; -ENOMEM when part of it is
// not mapped (nothing is changed then).
int user_protect(unsigned long addr, size_t len, unsigned prot, task_struct *proc = nullptr);
// Whether [addr, addr + len) is wholly mapped with at least prot.
bool user_mapped(unsigned long addr, size_t len, unsigned prot = USER_PROT_NONE,
                 task_struct *proc = nullptr);
// The host's own view of mapped bytes, bypassing protection (for tests to fill and inspect
// user memory): a pointer to len bytes inside one region, or nullptr when the range is not
// wholly inside a single region. Valid until that region is unmapped.
void *user_host_ptr(unsigned long addr, size_t len = 1, task_struct *proc = nullptr);
// Copies through the host's view, across regions, ignoring protection; false (nothing
// moved) when the range is not wholly mapped.
bool user_write(unsigned long addr, const void *src, size_t len, task_struct *proc = nullptr);
bool user_read(unsigned long addr, void *dst, size_t len, task_struct *proc = nullptr);
// Number of regions mapped (file mappings included).
size_t user_region_count(task_struct *proc = nullptr);

} // namespace host
