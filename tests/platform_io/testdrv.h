// A small character-device driver for the io tests, written as a module with the kernel
// macros (module_init and friends), so that the tests also cover that path.
#pragma once

#include <linux/fs.h>
#include <linux/module.h>
#include <linux/wait.h>

// Commands of the test device.
#define TD_RESULT 0x7401   // returns (long)arg
#define TD_COPY_IN 0x7402  // reads 8 bytes at arg into testdrv.value; -EFAULT when it cannot
#define TD_COPY_OUT 0x7403 // writes testdrv.value to arg; -EFAULT when it cannot
#define TD_PID 0x7404      // returns current->pid

struct testdrv_state {
    int major;       // to register (0: any); the registered one after load
    int init_result; // forced init result (0: register and succeed)
    atomic_t opens, releases, flushes;
    int open_result; // what open returns
    long long value;
    wait_queue_head_t wq;
    unsigned int ready; // poll mask, changed by tests (atomically)
    struct vm_area_struct last_vma;
    int mmap_result;
    int open_at_exit; // opens not yet released when the exit ran
};

extern struct testdrv_state testdrv;
extern const struct file_operations testdrv_fops;
