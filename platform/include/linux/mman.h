// Memory mappings of files: the vm_area_struct a file's mmap operation receives, and the
// mmap protection and flag values (the C library's, which are the kernel's).
//
// The system-call layer's mmap reserves the range in the caller's address space and hands
// the area to the file's mmap operation. The stand-in has no page tables: an area is a
// record of what was asked (the file holds a reference for its life), and its range stays
// inaccessible to the user-copy helpers; a driver that "installs nothing" is modelled
// exactly, one that would map pages is not supported.
#pragma once

#include <sys/mman.h>
#include <linux/types.h>

struct file;
struct mm_struct;

#define VM_NONE 0x00000000UL
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_IO 0x00004000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_DONTDUMP 0x04000000UL

struct vm_area_struct {
    unsigned long vm_start; // first address of the area
    unsigned long vm_end;   // first address after it
    struct mm_struct *vm_mm;
    unsigned long vm_flags; // VM_*
    unsigned long vm_pgoff; // offset in the file, in pages
    struct file *vm_file;   // referenced while the area exists
    void *vm_private_data;  // the file's driver's
};
