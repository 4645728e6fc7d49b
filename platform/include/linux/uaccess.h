// Copies between kernel memory and the current process's user memory.
//
// A `__user` pointer is an address in the calling process's simulated address space (see
// host/usermem.h), never a host pointer, and must not be dereferenced. Every helper here
// checks that the whole range is mapped with the access it needs (readable for a copy from
// user memory, writable for a copy to it) before it moves a byte, so a copy moves every
// byte or none: the result, the number of bytes not copied, is 0 or the whole length.
// A failed copy_from_user zero-fills the kernel destination, as the kernel's does, so no
// stale kernel memory is mistaken for user data. A zero-length copy always succeeds.
//
// These helpers may sleep (a real copy can fault a page in): calling one in atomic context
// is reported in checked builds. The host can make the Nth next user copy fail with the
// fault kind "usercopy" (host/fault.h), whatever the mapping.
#pragma once

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/errno.h>

// The top of the user part of an address space (x86-64's, one page short of 2^47).
#define TASK_SIZE 0x00007ffffffff000UL

#define VERIFY_READ 0
#define VERIFY_WRITE 1

// Whether [addr, addr + size) lies in the user part of an address space; says nothing of
// whether it is mapped (the kernel's access_ok does not either). 4.15 form with a type.
static inline bool vsk_access_ok(unsigned long addr, unsigned long size)
{
    return size <= TASK_SIZE && addr <= TASK_SIZE - size;
}
#define access_ok(type, addr, size) vsk_access_ok((unsigned long)(addr), (unsigned long)(size))

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
#define __copy_to_user copy_to_user
#define __copy_from_user copy_from_user
#define __clear_user clear_user

// Copies a NUL-ended string of at most count bytes; returns its length without the NUL
// (count when none was found within count bytes), or -EFAULT when a byte it needed to
// read is not readable.
long strncpy_from_user(char *dst, const char __user *src, long count);
// Length of a user string including its NUL, 0 on a fault, n + 1 when longer than n.
long strnlen_user(const char __user *str, long n);

// get_user / put_user: one value of the pointed-to type; 0 or -EFAULT.
#define get_user(x, ptr)                                                                           \
    ([&]() -> int {                                                                                \
        __typeof__(*(ptr)) __vsk_val;                                                              \
        if (copy_from_user(&__vsk_val, (ptr), sizeof(__vsk_val)))                                  \
            return -EFAULT;                                                                        \
        (x) = __vsk_val;                                                                           \
        return 0;                                                                                  \
    }())
#define put_user(x, ptr)                                                                           \
    ([&]() -> int {                                                                                \
        __typeof__(*(ptr)) __vsk_val = (x);                                                        \
        return copy_to_user((ptr), &__vsk_val, sizeof(__vsk_val)) ? -EFAULT : 0;                   \
    }())
#define __get_user get_user
#define __put_user put_user
