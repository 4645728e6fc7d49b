// The block library's use of the runtime core: accounting, faults, contexts, time.
#include <host/account.h>
#include <host/checks.h>
#include <host/clock.h>
#include <host/fault.h>
#include <linux/delay.h>

#include "internal.h"

namespace vsk_block
{

void account(const char *kind, long delta)
{
    host::account_add(kind, delta);
}

bool fault_hit(const char *kind)
{
    return host::fault_should_fail(kind);
}

void atomic_enter()
{
    host::atomic_enter("bio completion");
}

void atomic_leave()
{
    host::atomic_exit();
}

void sleep_msecs(unsigned int msecs)
{
    msleep(msecs);
}

u64 now_msecs()
{
    return host::clock_now_ns() / 1000000ULL;
}

} // namespace vsk_block
