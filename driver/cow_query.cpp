// Unit cow: the session queries. They read the registry under session_list_lock alone, copy
// what they need into a kernel buffer while holding it, and talk to the agent only after it
// is released, so they answer while a start, stop or unload holds workLock. Rules are in
// cow.h, decisions in docs/driver.md.
#include "cow.h"
#include "vsk_log.h"

#include <linux/kernel.h>
#include <linux/kdev_t.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "session.h"

static void __user *user_ptr(unsigned long arg)
{
    return (void __user *)arg;
}

// A session's id as the queries see it. Start lists a session before its snapshot device
// exists and stores the id (WRITE_ONCE) only then, a negative one when that device cannot be
// made, just before it unlists the session again: the id is read once, and a value below 1
// means the session has no id.
static int query_id(struct cow_session *cs)
{
    return READ_ONCE(cs->clone_id);
}

// The listed session with this id, or null; ids below 1 are never a session's.
// session_list_lock held: every change of the registry holds it as well as workLock. The
// walk is the queries' own, as the id may be stored meanwhile (see query_id).
static struct cow_session *query_session_by_id(int id)
{
    struct cow_session *cs;

    if (id < 1)
        return NULL;
    list_for_each_entry(cs, &session_list_head, list) {
        if (query_id(cs) == id)
            return cs;
    }
    return NULL;
}

// ---- Workers --------------------------------------------------------------------------------

// One list entry from cs. Called with session_list_lock held; does not sleep.
static void fill_session_entry(struct session_list *sl, struct cow_session *cs)
{
    sl->id = query_id(cs);
    sl->time = cs->snap_info->snap_time;
    sl->block_size = cs->blk_size;
    sl->sec_get_freez = cs->snap_info->sec_get_freez;
    sl->nsec_get_freez = cs->snap_info->nsec_get_freez;
    sl->sec_froze = cs->snap_info->sec_froze;
    sl->nsec_froze = cs->snap_info->nsec_froze;
    sl->mode = cs->mode;
    sl->error = atomic_read(&cs->error);
}

int ioctl_get_session_list(struct session_list *list, int size)
{
    struct cow_session *cs;
    int n = 0;

    if (size <= 0)
        return 0;
    down(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        fill_session_entry(&list[n], cs);
        if (++n == size)
            break;
    }
    up(&session_list_lock);
    return 0;
}

int ioctl_get_vs_dev(struct snap_shot_request *ssr)
{
    struct cow_session *cs;
    int ret = -1;

    down(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        int id = query_id(cs);

        // A session still without an id is not yet one the agent can use.
        if (id < 1)
            continue;
        if (MAJOR(cs->dev) == (u32)ssr->major && MINOR(cs->dev) == (u32)ssr->minor) {
            ssr->id = id;
            ret = 0;
            break;
        }
    }
    up(&session_list_lock);
    return ret;
}

// One stored name: 0 with gs->string := the session's text, NULs after it; 255, gs
// untouched, when no session has gs->id. Takes and releases session_list_lock; may sleep.
static int get_session_string(struct get_string *gs, const char *(*text)(struct cow_session *))
{
    struct cow_session *cs;
    int ret = 255;

    down(&session_list_lock);
    cs = query_session_by_id(gs->id);
    if (cs) {
        memset(gs->string, 0, sizeof(gs->string));
        strscpy(gs->string, text(cs), sizeof(gs->string));
        ret = 0;
    }
    up(&session_list_lock);
    return ret;
}

static const char *device_path_of(struct cow_session *cs)
{
    return cs->other_info->device_path;
}

static const char *backing_file_of(struct cow_session *cs)
{
    return cs->other_info->backing_file;
}

int ioctl_get_real_device_path(struct get_string *gs)
{
    return get_session_string(gs, device_path_of);
}

int ioctl_get_backing_file(struct get_string *gs)
{
    return get_session_string(gs, backing_file_of);
}

// The error text is written byte by byte, without a lock, by the first invalidation, and
// its buffer's last byte stays NUL: it is read the same way, and a read racing with that
// write sees a terminated beginning of the text.
static void copy_error_text(char *dst, struct cow_session *cs)
{
    size_t i;

    if (!cs->errorMsg)
        return;
    for (i = 0; i < COW_ERROR_MSG_LEN - 1; i++) {
        char c = READ_ONCE(cs->errorMsg[i]);

        if (!c)
            break;
        dst[i] = c;
    }
}

int ioctl_get_session_error(struct get_string *gs)
{
    struct cow_session *cs;

    memset(gs->string, 0, sizeof(gs->string));
    down(&session_list_lock);
    cs = query_session_by_id(gs->id);
    if (cs)
        copy_error_text(gs->string, cs);
    else
        strscpy(gs->string, "NO ERROR", sizeof(gs->string));
    up(&session_list_lock);
    return 0;
}

void ioctl_get_version(struct version_info *vi)
{
    vi->major = VSK_VERSION_MAJOR;
    vi->minor = VSK_VERSION_MINOR;
    vi->maint = VSK_VERSION_MAINT;
    vi->build = VSK_VERSION_BUILD;
}

int ioctl_list_locks(void)
{
    struct cow_session *cs;

    down(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        struct io_thread_info *ti = cs->thread_info;

        if (!ti || atomic_read(&ti->io_threads_started) <= 0 || !ti->io_threads[0])
            continue;
        // The queue length is read without io_threads_lock: a momentary value.
        pr_info("INFO: SESSION %d: tid: %d, bio_list_count: %d\n", query_id(cs), 0,
                atomic_read(&ti->io_threads[0]->bio_list_count));
    }
    up(&session_list_lock);
    return 0;
}

// ---- Handlers -------------------------------------------------------------------------------

int handle_ioctlGetVSList(unsigned long arg)
{
    const size_t len = VSK_MAX_LISTED_SESSIONS * sizeof(struct session_list);
    struct session_list *list;
    int ret = 0;

    list = (struct session_list *)kmalloc(len, GFP_KERNEL);
    if (!list) {
        pr_err("ERROR: Could not allocate session list.\n");
        return -1;
    }
    memset(list, 0, len);
    // The agent's own entries are the starting point: what no session fills comes back
    // as it was sent.
    if (copy_from_user(list, user_ptr(arg), len)) {
        kfree(list);
        return -1;
    }
    ioctl_get_session_list(list, VSK_MAX_LISTED_SESSIONS);
    if (copy_to_user(user_ptr(arg), list, len)) {
        pr_err("ERROR: Could not copy session list to user space.\n");
        ret = -1;
    }
    kfree(list);
    return ret;
}

int handle_ioctlGetVSList2(unsigned long arg)
{
    struct session_list_request slr;
    struct session_list *list;
    size_t len;
    int ret = 0;

    memset(&slr, 0, sizeof(slr));
    if (copy_from_user(&slr, user_ptr(arg), sizeof(slr))) {
        pr_err("ERROR: Could not copy session list requset from user space.\n");
        return -1;
    }
    if (slr.size == 0)
        return 0;
    // The size is the agent's: a negative one, or one no single allocation can hold, is
    // refused before the allocator sees it.
    if (slr.size < 0 || (u64)slr.size > VSK_SESSION_LIST2_MAX) {
        pr_err("ERROR: Could not allocate session list.\n");
        return -1;
    }
    len = (size_t)((u64)slr.size * sizeof(struct session_list));
    list = (struct session_list *)kmalloc(len, GFP_KERNEL | __GFP_NOWARN);
    if (!list) {
        pr_err("ERROR: Could not allocate session list.\n");
        return -1;
    }
    memset(list, 0, len);
    ioctl_get_session_list(list, slr.size);
    if (copy_to_user(user_ptr(slr.sl), list, len))
        ret = -1;
    kfree(list);
    return ret;
}

int handle_ioctlGetVSListCount(unsigned long arg)
{
    s32 count;

    down(&session_list_lock);
    count = get_cow_session_count();
    up(&session_list_lock);
    if (copy_to_user(user_ptr(arg), &count, sizeof(count)))
        return -1;
    return 0;
}

int handle_ioctlGetVSDev(unsigned long arg)
{
    struct snap_shot_request *ssr;
    int ret = -1;

    ssr = get_ssr_from_user(arg);
    if (!ssr)
        return -1;
    if (ioctl_get_vs_dev(ssr) == 0) {
        if (copy_to_user(user_ptr(arg), ssr, sizeof(*ssr)))
            pr_err("ERROR: Could not copy snapshot request to user space.\n");
        else
            ret = 0;
    }
    kfree(ssr);
    return ret;
}

// The get_string commands: copy in, query, copy all 4100 bytes back whether found or not.
// 0 when the query answered (0) and the copy-back succeeded, else -1. No lock held; may
// sleep.
static int handle_string_query(unsigned long arg, int (*query)(struct get_string *gs))
{
    struct get_string *gs;
    int found;
    int ret = -1;

    gs = (struct get_string *)kmalloc(sizeof(*gs), GFP_KERNEL);
    if (!gs) {
        pr_err("ERROR: Could not allocate string.\n");
        return -1;
    }
    memset(gs, 0, sizeof(*gs));
    if (copy_from_user(gs, user_ptr(arg), sizeof(*gs))) {
        pr_err("ERROR: Could not copy string request from user space.\n");
        kfree(gs);
        return -1;
    }
    found = query(gs) == 0;
    if (copy_to_user(user_ptr(arg), gs, sizeof(*gs)))
        pr_err("ERROR: Could not copy string erquest to user space.\n");
    else if (found)
        ret = 0;
    kfree(gs);
    return ret;
}

int handle_ioctlGetDevPath(unsigned long arg)
{
    return handle_string_query(arg, ioctl_get_real_device_path);
}

int handle_ioctlGetBackingFile(unsigned long arg)
{
    return handle_string_query(arg, ioctl_get_backing_file);
}

int handle_ioctlGetSessionError(unsigned long arg)
{
    return handle_string_query(arg, ioctl_get_session_error);
}

int handle_ioctlGetVersion(unsigned long arg)
{
    struct version_info vi;

    memset(&vi, 0, sizeof(vi));
    ioctl_get_version(&vi);
    if (copy_to_user(user_ptr(arg), &vi, sizeof(vi))) {
        pr_err("ERROR: Could not copy version info to user space.\n");
        return -1;
    }
    return 0;
}

int handle_ioctlListLokcs(unsigned long arg)
{
    (void)arg;
    return ioctl_list_locks();
}
