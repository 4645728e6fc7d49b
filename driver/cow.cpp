// Unit cow: module entry and exit, the control device, the command table and its handlers,
// and the I/O-thread registry. The change-record queue is in cow_records.cpp, the write path
// in cow_write.cpp. Rules are in cow.h, decisions in docs/driver.md.
#include "cow.h"
#include "vsk_log.h"

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/sched.h>
#include <linux/threads.h>
#include <linux/poll.h>

#include "chunk.h"
#include "clone.h"
#include "mrf.h"
#include "session.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION(VSK_DESCRIPTION);
MODULE_VERSION(VSK_VERSION_STRING);

// ---- Module-wide state --------------------------------------------------------------------

struct semaphore workLock;
// Has no static initialiser: like workLock and session_work_lock it is unusable until vsk_init
// gives it its count of 1, while session_walk_lock below is ready from the start.
struct semaphore session_list_lock;
DECLARE_RWSEM(session_walk_lock);
struct semaphore session_work_lock;

LIST_HEAD(session_list_head);
LIST_HEAD(ct_list_head);
LIST_HEAD(record_list);
LIST_HEAD(cow_pids_list);

DEFINE_SPINLOCK(cow_thread_lock);
DEFINE_SPINLOCK(record_list_lock);

atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;
struct kmem_cache *record_cache;
atomic_t shutdown_requested;
atomic_t users;
int session_count;

// No seek, no 32-bit ioctl entry: only callers of the native word size give commands.
const struct file_operations cow_file_opts = {
    .owner = THIS_MODULE,
    .llseek = NULL,
    .read = cow_read,
    .write = cow_write,
    .read_iter = NULL,
    .write_iter = NULL,
    .poll = cow_poll,
    .unlocked_ioctl = cow_ioctl_unlocked,
    .compat_ioctl = NULL,
    .mmap = cow_mmap,
    .open = cow_open,
    .flush = NULL,
    .release = cow_release,
    .fsync = NULL,
    .fallocate = NULL,
};

// ---- Module entry and exit ----------------------------------------------------------------

int vsk_init(void)
{
    if (!extent_init_slabs()) {
        pr_err("ERROR: Failed to initialize spbm slabs!\n");
        return -1;
    }

    sema_init(&workLock, 1);
    sema_init(&session_list_lock, 1);
    sema_init(&session_work_lock, 1);
    atomic_set(&shutdown_requested, 0);
    atomic_set(&users, 0);
    atomic_set(&record_list_lenght, 0);
    atomic_set(&record_list_unblock, 0);
    spin_lock_init(&cow_thread_lock);
    spin_lock_init(&record_list_lock);
    init_waitqueue_head(&record_list_wait_queue);
    cow_block_waits_init();
    // The snapshot devices' table and openers; major 121 waits for the first device.
    init_rwsem(&rw_mutex);
    atomic_set(&clone_count, 0);
    spin_lock_init(&device_users_lock);
    atomic_set(&device_users_count, 0);

    if (!init_mrf_hash()) {
        pr_err("ERROR: Could not initialize mrf hash!\n");
        goto err_slabs;
    }

    record_cache = kmem_cache_create("tlm_record_cache", sizeof(struct change_record), 0,
                                     SLAB_HWCACHE_ALIGN, NULL);
    if (!record_cache)
        pr_err("ERROR: Could not create tlm record cache.\n");

    if (register_chrdev(VSK_CTL_MAJOR, VSK_DRIVER_NAME, &cow_file_opts) < 0) {
        pr_err("ERROR: Could not register char device.\n");
        goto err_cache;
    }

    pr_info("INFO: vsk driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", VSK_VERSION_MAJOR,
            VSK_VERSION_MINOR, VSK_VERSION_MAINT, VSK_VERSION_BUILD, NR_CPUS);
    return 0;

err_cache:
    if (record_cache) {
        kmem_cache_destroy(record_cache);
        record_cache = NULL;
    }
    free_mrf_hash();
err_slabs:
    extent_destory_slabs();
    pr_err("ERROR: %s: something failed!\n", __func__);
    return -1;
}

int vsk_unload(void)
{
    down(&workLock);
    atomic_set(&shutdown_requested, 1);

    if (stop_all_vsk_sessions()) {
        pr_err("ERROR: could not stop all vsk sessions!\n");
        up(&workLock);
        return 1;
    }

    // Unhooks and frees the change tracking, emptying the change-record queue in between.
    stop_all_cts();
    free_mrf_hash();
    extent_destory_slabs();
    pr_info("INFO: vsk driver has been shutdown.\n");
    up(&workLock);
    return 0;
}

void vsk_exit(void)
{
    vsk_unload();
    clone_exit();
    unregister_chrdev(VSK_CTL_MAJOR, VSK_DRIVER_NAME);
    if (record_cache) {
        kmem_cache_destroy(record_cache);
        record_cache = NULL;
    }
    pr_info("INFO: driver unloaded.\n");
}

module_init(vsk_init);
module_exit(vsk_exit);

// ---- Control device file operations -------------------------------------------------------

int cow_open(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    // Counts open files, not descriptors: a descriptor copied by dup or fork shares the one count,
    // and cow_release runs when the last copy is closed.
    atomic_inc(&users);
    return 0;
}

int cow_release(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    // True just for the close that reaches 0. With two handles open, the first close takes users
    // from 2 to 1 and keeps the records; the second takes it to 0 and drops them.
    if (atomic_dec_and_test(&users)) {
        // The agent has no handle left: what it has not drained is dropped, and the
        // tracking that lost records is marked.
        clear_all_cts();
        safe_flush_changed_records();
    }
    return 0;
}

// Returning 0 reads as end of file; data leaves the driver through the ioctl commands instead.
ssize_t cow_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
    (void)file;
    (void)buf;
    (void)len;
    (void)ppos;
    return 0;
}

ssize_t cow_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
    (void)file;
    (void)buf;
    (void)len;
    (void)ppos;
    return 0;
}

// Reports no event and registers on no wait queue, so change records never wake a poller; waiting
// for them is done inside the retrieval commands.
unsigned int cow_poll(struct file *file, struct poll_table_struct *wait)
{
    (void)file;
    (void)wait;
    return 0;
}

int cow_mmap(struct file *file, struct vm_area_struct *vma)
{
    (void)file;
    (void)vma;
    return 0;
}

// The int result is widened with its sign. A negative one reaches the agent as errno, so -1
// arrives as errno 1, while a positive one is returned as it is.
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg)
{
    return (long)cow_ioctl(NULL, file, cmd, arg);
}

int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
    (void)inode;
    (void)file;

    switch (cmd) {
    case IOCTL_START_VS:
        return handle_ioctlStartVS(arg);
    case IOCTL_STOP_VS:
        return handle_ioctlStopVS(arg);
    case IOCTL_GET_VS_LIST:
        return handle_ioctlGetVSList(arg);
    case IOCTL_GET_VS_DEV:
        return handle_ioctlGetVSDev(arg);
    case IOCTL_GET_DEV_PATH:
        return handle_ioctlGetDevPath(arg);
    case IOCTL_GET_BACKING_FILE:
        return handle_ioctlGetBackingFile(arg);
    case IOCTL_GET_SESSION_ERROR:
        return handle_ioctlGetSessionError(arg);
    case IOCTL_GET_CHANGED_RECORDS:
        return handle_ioctlGetChangedRecords(arg);
    case IOCTL_UNBLOCK_CHANGE_RECORDS:
        return handle_ioctlUnblockChangeRecords(arg);
    case IOCTL_LIST_LOCKS:
        return handle_ioctlListLokcs(arg);
    case IOCTL_GET_VERSION:
        return handle_ioctlGetVersion(arg);
    case IOCTL_GET_VS_LIST2:
        return handle_ioctlGetVSList2(arg);
    case IOCTL_GET_VS_LIST_COUNT:
        return handle_ioctlGetVSListCount(arg);
    case IOCTL_UNLOAD:
        return handle_ioctlUnload(arg);
    case IOCTL_ERROR_CTS:
        return handle_ioctlErrorCTS(arg);
    case IOCTL_SET_COW_FILE:
        return handle_SetCowFile(arg);
    case IOCTL_START_VS2:
        return handle_ioctlStartVS2(arg);
    case IOCTL_RUN_IO_THREAD:
        return handel_RunIOThread(arg);
    case IOCTL_THREAD_WAIT_TIMEOUT:
        return handle_ioctlThreadWaitTimeout(arg);
    case IOCTL_NO_THREAD_SHUTDOWN:
        return handle_ioctlNoThreadShutdown(arg);
    case IOCTL_GET_CHANGED_RECORDS_V2:
        return handle_ioctlGetChangedRecordsV2(arg);
    default:
        pr_err("ERROR: ioctl command not found.\n");
        return -1;
    }
}

// ---- Common handler shapes ----------------------------------------------------------------

static void __user *user_ptr(unsigned long arg)
{
    return (void __user *)arg;
}

struct snap_shot_request *get_ssr_from_user(unsigned long arg)
{
    struct snap_shot_request *ssr;

    ssr = (struct snap_shot_request *)kmalloc(sizeof(*ssr), GFP_KERNEL);
    if (!ssr) {
        pr_err("ERROR: Could not allocate kernel snapshot request.\n");
        return NULL;
    }
    memset(ssr, 0, sizeof(*ssr));
    if (copy_from_user(ssr, user_ptr(arg), sizeof(*ssr))) {
        pr_err("ERROR: Could not copy snapshot request from user space.\n");
        kfree(ssr);
        return NULL;
    }
    return ssr;
}

// ---- Handlers -------------------------------------------------------------------------------

int handle_ioctlStartVS(unsigned long arg)
{
    (void)arg;
    pr_err(
        "ERROR: The vesker or tlm-agent making this snapshot request is out of date. Please update "
        "to the latest version.\n");
    return -255;
}

// Turns the unload's 1 into -1, because a positive result would not look like an error to the
// agent.
int handle_ioctlUnload(unsigned long arg)
{
    (void)arg;
    return vsk_unload() == 0 ? 0 : -1;
}

// ---- I/O-thread registry ------------------------------------------------------------------

int add_cow_thread(void)
{
    struct cow_pid_tracker *tracker, *pos;
    unsigned long flags;

    tracker = (struct cow_pid_tracker *)kmalloc(sizeof(*tracker), GFP_KERNEL);
    if (!tracker)
        return 1;
    tracker->pid = current->pid;

    spin_lock_irqsave(&cow_thread_lock, flags);
    list_for_each_entry(pos, &cow_pids_list, list) {
        if (pos->pid == tracker->pid) {
            spin_unlock_irqrestore(&cow_thread_lock, flags);
            kfree(tracker);
            return 0;
        }
    }
    list_add_tail(&tracker->list, &cow_pids_list);
    spin_unlock_irqrestore(&cow_thread_lock, flags);
    return 0;
}

void remove_cow_thread(void)
{
    struct cow_pid_tracker *pos, *tmp;
    int pid = current->pid;
    unsigned long flags;
    LIST_HEAD(gone);

    spin_lock_irqsave(&cow_thread_lock, flags);
    list_for_each_entry_safe(pos, tmp, &cow_pids_list, list) {
        if (pos->pid == pid)
            list_move_tail(&pos->list, &gone);
    }
    spin_unlock_irqrestore(&cow_thread_lock, flags);

    list_for_each_entry_safe(pos, tmp, &gone, list) {
        list_del(&pos->list);
        kfree(pos);
    }
}

int is_cow_thread(void)
{
    struct cow_pid_tracker *pos;
    int pid = current->pid;
    unsigned long flags;

    spin_lock_irqsave(&cow_thread_lock, flags);
    list_for_each_entry(pos, &cow_pids_list, list) {
        if (pos->pid == pid) {
            spin_unlock_irqrestore(&cow_thread_lock, flags);
            return 1;
        }
    }
    spin_unlock_irqrestore(&cow_thread_lock, flags);
    return 0;
}
