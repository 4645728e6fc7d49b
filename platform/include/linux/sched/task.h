// Task references (get_task_struct / put_task_struct) - in linux/sched.h.
#pragma once

#include <linux/sched.h>
