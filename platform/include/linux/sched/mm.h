// Allocation scopes: inside memalloc_noio_save() every allocation of the task behaves as
// GFP_NOIO (no I/O to reclaim memory), inside memalloc_nofs_save() as GFP_NOFS.
#pragma once

#include <linux/sched.h>

static inline unsigned int memalloc_noio_save(void)
{
    unsigned int flags = get_current()->flags & PF_MEMALLOC_NOIO;
    get_current()->flags |= PF_MEMALLOC_NOIO;
    return flags;
}

static inline void memalloc_noio_restore(unsigned int flags)
{
    get_current()->flags = (get_current()->flags & ~PF_MEMALLOC_NOIO) | flags;
}

static inline unsigned int memalloc_nofs_save(void)
{
    unsigned int flags = get_current()->flags & PF_MEMALLOC_NOFS;
    get_current()->flags |= PF_MEMALLOC_NOFS;
    return flags;
}

static inline void memalloc_nofs_restore(unsigned int flags)
{
    get_current()->flags = (get_current()->flags & ~PF_MEMALLOC_NOFS) | flags;
}
