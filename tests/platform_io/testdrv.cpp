// Registers a character device whose answers the tests steer through the global testdrv. Loading
// runs td_init, which puts testdrv_fops under testdrv.major; calls on a node of that major then
// land in these handlers until td_exit unregisters them. Some handlers take their result from
// testdrv and some leave counts or copied data there, so a test sets the fields before a call and
// reads them after it.
#define KBUILD_MODNAME "iotestdrv"

#include "testdrv.h"

#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/uaccess.h>

struct testdrv_state testdrv;

static int td_open(struct inode *, struct file *)
{
    atomic_inc(&testdrv.opens);
    return testdrv.open_result;
}

static int td_release(struct inode *, struct file *)
{
    atomic_inc(&testdrv.releases);
    return 0;
}

static int td_flush(struct file *, fl_owner_t)
{
    atomic_inc(&testdrv.flushes);
    return 0;
}

static ssize_t td_read(struct file *, char __user *buf, size_t count, loff_t *pos)
{
    static const char text[] = "testdrv";
    if (*pos >= (loff_t)sizeof(text) - 1)
        return 0;
    // The closing NUL is not part of the text: at position 4 a count of 60 gives min(60, 8 - 1 -
    // 4) = 3.
    size_t n = min(count, (size_t)(sizeof(text) - 1 - *pos));
    if (copy_to_user(buf, text + *pos, n))
        return -EFAULT;
    *pos += n;
    return (ssize_t)n;
}

static ssize_t td_write(struct file *, const char __user *, size_t count, loff_t *)
{
    return (ssize_t)count;
}

static unsigned int td_poll(struct file *file, poll_table *wait)
{
    // Joining the queue comes before reading the mask, or a wake-up between the two would be lost.
    poll_wait(file, &testdrv.wq, wait);
    return __atomic_load_n(&testdrv.ready, __ATOMIC_SEQ_CST);
}

static long td_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TD_RESULT:
        return (long)arg;
    case TD_COPY_IN:
        return copy_from_user(&testdrv.value, (const void __user *)arg, 8) ? -EFAULT : 0;
    case TD_COPY_OUT:
        return copy_to_user((void __user *)arg, &testdrv.value, 8) ? -EFAULT : 0;
    case TD_PID:
        return current->pid;
    }
    return -ENOIOCTLCMD;
}

static int td_mmap(struct file *, struct vm_area_struct *vma)
{
    testdrv.last_vma = *vma;
    return testdrv.mmap_result;
}

const struct file_operations testdrv_fops = {
    .owner = THIS_MODULE,
    .read = td_read,
    .write = td_write,
    .poll = td_poll,
    .unlocked_ioctl = td_ioctl,
    .mmap = td_mmap,
    .open = td_open,
    .flush = td_flush,
    .release = td_release,
};

static int td_init(void)
{
    if (testdrv.init_result)
        return testdrv.init_result;
    int ret = register_chrdev((unsigned)testdrv.major, "testdrv", &testdrv_fops);
    if (ret < 0)
        return ret;
    // For a request of 0 register_chrdev returns the major it chose, which td_exit needs to
    // unregister.
    if (testdrv.major == 0)
        testdrv.major = ret;
    return 0;
}

static void td_exit(void)
{
    testdrv.open_at_exit = atomic_read(&testdrv.opens) - atomic_read(&testdrv.releases);
    unregister_chrdev((unsigned)testdrv.major, "testdrv");
}

module_init(td_init);
module_exit(td_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("io test driver");
MODULE_VERSION("1.2.3");
MODULE_AUTHOR("io tests");
