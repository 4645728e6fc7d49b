// Signal handling of tasks: signal_pending, dispositions (sighand_struct) - in linux/sched.h.
#pragma once

#include <linux/sched.h>
