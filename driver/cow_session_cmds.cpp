// Unit cow: the session control commands (start, stop, wait for the I/O thread, shutdown of a
// session without one, set file) and the stop-all sequence of unload. Rules are in
// cow.h ("Workers of the session commands"), decisions in docs/driver.md.
#include "cow.h"
#include "cow_io.h"
#include "vsk_log.h"

#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/delay.h>
#include <linux/completion.h>
#include <linux/jiffies.h>
#include <linux/kdev_t.h>
#include <linux/fs.h>

#include "clone.h"
#include "session.h"

// Largest major and minor a 32-bit device number can carry.
#define VSK_MAX_MAJOR 4095
#define VSK_MAX_MINOR 0xFFFFF

static void __user *user_ptr(unsigned long arg)
{
    return (void __user *)arg;
}

// Takes a started cs out of the registry for its stop (workLock and session_list_lock held):
// sd goes up first, in the same section, so that no write passes the session uncopied before
// every read forwarded for it fails at its completion (forward_endIO).
static void unlist_for_stop(struct cow_session *cs)
{
    atomic_inc(&cs->sd);
    __session_list_del(cs);
}

// Unlinks a stopped cs that is still listed (workLock held), waits for the walkers that took
// a count after the stop's wait, and releases it.
static void unlist_and_put(struct cow_session *cs)
{
    session_list_del(cs);
    wait_for_no_users(cs);
    put_cow_session(cs);
}

// ---- Start --------------------------------------------------------------------------------

struct cow_session *ioctl_start_vsk_session(struct snap_shot_request *ssr)
{
    struct cow_session *cs, *pos;
    u32 composed;

    if (down_interruptible(&workLock))
        return NULL;

    if (READ_ONCE(session_count) > 15) {
        pr_err("ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n");
        goto out;
    }
    // The number the device would get, bits above the fields included: a major or minor out
    // of range must not reach a snapshot device through the back door.
    composed = ((u32)ssr->major << MINORBITS) | (u32)ssr->minor;
    if (ssr->major == VSK_CLONE_MAJOR || MAJOR(composed) == VSK_CLONE_MAJOR) {
        pr_err("ERROR: Can not take snapshot of Vesker Device!\n");
        goto out;
    }
    if (atomic_read(&shutdown_requested) == 1) {
        pr_err("ERROR: Driver is currently not accepting new Vesker sessions request.\n");
        goto out;
    }
    list_for_each_entry(pos, &session_list_head, list) {
        if (strncmp(ssr->backing_file, pos->other_info->backing_file, VSK_PATH_LEN) == 0) {
            ssr->id = -2;
            pr_err("ERROR: Backing file `%.*s' is already in use by another active session.\n",
                   (int)sizeof(ssr->backing_file), ssr->backing_file);
            goto out;
        }
    }

    if ((u32)ssr->major > VSK_MAX_MAJOR || (u32)ssr->minor > VSK_MAX_MINOR) {
        // No device can have such a number: refused as one that does not exist.
        pr_err("ERROR: could not get block device info for (%d,%d).\n", ssr->major, ssr->minor);
        pr_err("ERROR: please check that the device (%d,%d) is mounted!\n", ssr->major, ssr->minor);
        cs = NULL;
    } else {
        cs = new_cow_session(ssr);
    }
    if (!cs) {
        pr_err("ERROR: could not create new session for device:(%d,%d).\n", ssr->major, ssr->minor);
        goto out;
    }

    pr_info("INFO: starting new session on device:(%d,%d).\n", MAJOR(cs->dev), MINOR(cs->dev));
    if (start_cow_session(cs)) {
        pr_err("ERROR: could not start new session for device:(%d,%d).\n", MAJOR(cs->dev),
               MINOR(cs->dev));
        stop_cow_session(cs);
        put_cow_session(cs);
        goto out;
    }

    pr_info("INFO: session started for device:(%d,%d) with session id: vsk%d\n", MAJOR(cs->dev),
            MINOR(cs->dev), cs->clone_id);
    ssr->id = cs->clone_id;
    ssr->time = cs->snap_info->snap_time;
    ssr->sec_get_freez = cs->snap_info->sec_get_freez;
    ssr->nsec_get_freez = cs->snap_info->nsec_get_freez;
    ssr->sec_froze = cs->snap_info->sec_froze;
    ssr->nsec_froze = cs->snap_info->nsec_froze;
    ssr->mode |= VSK_MODE_STARTED;
    up(&workLock);
    return cs;

out:
    up(&workLock);
    return NULL;
}

int handle_ioctlStartVS2(unsigned long arg)
{
    struct snap_shot_request *ssr;
    struct cow_session *cs;
    int id = 0;
    int ret = -1;

    ssr = get_ssr_from_user(arg);
    if (!ssr)
        return -1;
    cs = ioctl_start_vsk_session(ssr);
    if (cs)
        id = cs->clone_id;
    ssr->active_sessions = READ_ONCE(session_count);
    if (copy_to_user(user_ptr(arg), ssr, sizeof(*ssr))) {
        pr_err("ERROR: Could not copy snapshot request to user space.\n");
        // The agent never learnt the id: take the session down again, but only if the id
        // still finds it (another command may have stopped and freed it meanwhile).
        if (cs) {
            down(&workLock);
            if (get_cow_session_by_id(id) == cs) {
                down(&session_list_lock);
                unlist_for_stop(cs);
                up(&session_list_lock);
                stop_cow_session(cs);
                put_cow_session(cs);
            }
            up(&workLock);
        }
    } else if (cs) {
        ret = 0;
    }
    kfree(ssr);
    return ret;
}

// ---- Stop ---------------------------------------------------------------------------------

int bdev_stop_wait_flush(int major, int minor)
{
    struct block_device *bdev;
    int attempt;

    // No snapshot device can have another number; nothing else is looked at.
    if (minor < 1 || minor > 255 || major < 0 || major > VSK_MAX_MAJOR)
        return 0;
    for (attempt = 1;; attempt++) {
        bdev = bdget(MKDEV(major, minor));
        if (bdev) {
            fsync_bdev(bdev);
            bdput(bdev);
        }
        if (blkdev_shutdown(minor) == 0)
            return 0;
        msleep(1000);
        if (attempt >= VSK_STOP_ATTEMPTS)
            return 1;
    }
}

int ioctl_stop_vsk_session(struct snap_shot_request *ssr)
{
    struct cow_session *cs;

    if (down_interruptible(&workLock))
        return 1;
    if (bdev_stop_wait_flush(VSK_CLONE_MAJOR, ssr->id)) {
        pr_err("ERROR: Can not stop mounted vsk session vsk%d, please unmount and try again.\n",
               ssr->id);
        up(&workLock);
        return 1;
    }

    down(&session_list_lock);
    cs = get_cow_session_by_id(ssr->id);
    if (!cs) {
        up(&session_list_lock);
        up(&workLock);
        return 0;
    }
    pr_info("INFO: stopping vsk session vsk%d.\n", ssr->id);
    unlist_for_stop(cs);
    up(&session_list_lock);

    strscpy(ssr->backing_file, cs->other_info->backing_file, sizeof(ssr->backing_file));
    stop_cow_session(cs);
    put_cow_session(cs);
    pr_info("INFO: vsk session vsk%d stopped.\n", ssr->id);
    up(&workLock);
    return 0;
}

int handle_ioctlStopVS(unsigned long arg)
{
    struct snap_shot_request *ssr;
    int stopped;
    int ret;

    ssr = get_ssr_from_user(arg);
    if (!ssr)
        return -1;
    stopped = ioctl_stop_vsk_session(ssr);
    ssr->active_sessions = READ_ONCE(session_count);
    if (copy_to_user(user_ptr(arg), ssr, sizeof(*ssr)))
        ret = -1;
    else
        ret = stopped == 0 ? 0 : -1;
    kfree(ssr);
    return ret;
}

int stop_all_vsk_sessions(void)
{
    struct cow_session *cs, *next;
    int id;

    // workLock is held: nobody else changes the registry, so the noted successor stays.
    list_for_each_entry_safe(cs, next, &session_list_head, list) {
        id = cs->clone_id;
        if (bdev_stop_wait_flush(VSK_CLONE_MAJOR, id)) {
            pr_err("ERROR: Can not stop mounted vsk session vsk%d, please unmount and try again.\n",
                   id);
            return 1;
        }
        pr_info("INFO: stopping vsk session vsk%d.\n", id);
        stop_cow_session(cs);
        // Still listed until here: a walker of the whole registry may have taken a count
        // after the stop's wait; unlist_and_put waits for it before the release.
        unlist_and_put(cs);
        pr_info("INFO: vsk session vsk%d stopped.\n", id);
    }
    return 0;
}

// ---- Waiting for the I/O thread, sessions without one, set file ----------------------------

int handle_ioctlThreadWaitTimeout(unsigned long arg)
{
    struct snap_shot_request *ssr;
    struct cow_session *cs;
    int ret = 0;

    ssr = get_ssr_from_user(arg);
    if (!ssr)
        return -1;
    down(&workLock);
    cs = get_cow_session_by_id(ssr->id);
    if (!cs) {
        up(&workLock);
        kfree(ssr);
        return -1;
    }
    inc_users(cs);
    up(&workLock);

    if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done,
                                     msecs_to_jiffies(VSK_IO_THREAD_WAIT_MSECS))) {
        pr_err("ERROR: Backing thread for session %d did not start after %d msecs!\n", ssr->id,
               VSK_IO_THREAD_WAIT_MSECS);
        ret = -1;
    }
    kfree(ssr);
    dec_users(cs);
    return ret;
}

int handle_ioctlNoThreadShutdown(unsigned long arg)
{
    struct snap_shot_request *ssr;
    struct cow_session *cs;

    ssr = get_ssr_from_user(arg);
    if (!ssr)
        return -1;
    down(&workLock);
    cs = get_cow_session_by_id(ssr->id);
    if (cs && atomic_read(&cs->thread_info->io_threads_started) <= 0) {
        invalidate_session(cs, "NO THREADS");
        pr_err("ERROR: vesker session vsk%d had no threads running, shutting down!\n",
               cs->clone_id);
        close_threadless_queue(cs);
        up(&workLock);
        ioctl_stop_vsk_session(ssr);
        kfree(ssr);
        return -1;
    }
    up(&workLock);
    kfree(ssr);
    return 0;
}

int handle_SetCowFile(unsigned long arg)
{
    struct set_cow_file *scf;

    scf = (struct set_cow_file *)kmalloc(sizeof(*scf), GFP_KERNEL);
    if (!scf) {
        pr_err("ERROR: Could not allocate set file request.\n");
        return 1;
    }
    memset(scf, 0, sizeof(*scf));
    if (copy_from_user(scf, user_ptr(arg), sizeof(*scf)))
        pr_err("ERROR: Could not copy set file requset from user space.\n");
    kfree(scf);
    return 1;
}
