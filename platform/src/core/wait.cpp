// Wait queues and completions. The queue's lock is taken raw (not order-checked): it is
// the stand-in's own and always innermost.
#include <climits>

#include <linux/completion.h>
#include <linux/sched.h>
#include <linux/wait.h>

#include "internal.h"

using namespace vsk_core;

void vsk_init_waitqueue_head(struct wait_queue_head *wq_head, const char *name,
                             struct lock_class_key *key)
{
    vsk_spin_lock_init(&wq_head->lock, name, key);
    INIT_LIST_HEAD(&wq_head->head);
}

// The entry's private_ must hold the task to wake. Callers here read a nonzero result as "this
// waiter was woken".
int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int, void *)
{
    return wake_up_state((struct task_struct *)wq_entry->private_, mode);
}

// Unlinks the entry only if the wake succeeded, so a task that was not woken stays queued. It
// edits the list without locking and relies on the waker holding the queue lock.
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wq_entry, mode, sync, key);
    if (ret)
        list_del_init(&wq_entry->entry);
    return ret;
}

// Non-exclusive entries go to the head and exclusive ones to the tail, so a wake-up reaches the
// former before its exclusive quota can end the walk.
void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    vsk_raw_lock(&wq_head->lock.raw);
    list_add(&wq_entry->entry, &wq_head->head);
    vsk_raw_unlock(&wq_head->lock.raw);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    vsk_raw_lock(&wq_head->lock.raw);
    list_add_tail(&wq_entry->entry, &wq_head->head);
    vsk_raw_unlock(&wq_head->lock.raw);
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    vsk_raw_lock(&wq_head->lock.raw);
    list_del_init(&wq_entry->entry);
    vsk_raw_unlock(&wq_head->lock.raw);
}

// May be called again on each pass of a wait loop: an entry still queued is not added twice, and
// one unlinked by autoremove_wake_function() is queued again. The caller must test its condition
// after this call; a waker that comes later then finds the entry queued and the state set.
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    vsk_raw_lock(&wq_head->lock.raw);
    if (list_empty(&wq_entry->entry))
        list_add(&wq_entry->entry, &wq_head->head);
    set_current_state(state);
    vsk_raw_unlock(&wq_head->lock.raw);
}

void prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                               int state)
{
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    vsk_raw_lock(&wq_head->lock.raw);
    if (list_empty(&wq_entry->entry))
        list_add_tail(&wq_entry->entry, &wq_head->head);
    set_current_state(state);
    vsk_raw_unlock(&wq_head->lock.raw);
}

long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                           int state)
{
    long ret = 0;
    vsk_raw_lock(&wq_head->lock.raw);
    // A signalled task leaves the queue under the lock, so a later exclusive wake-up is not spent
    // on it. Its state is left as it was.
    if (signal_pending_state(state, get_current())) {
        list_del_init(&wq_entry->entry);
        ret = -ERESTARTSYS;
    } else {
        if (list_empty(&wq_entry->entry)) {
            if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
                list_add_tail(&wq_entry->entry, &wq_head->head);
            else
                list_add(&wq_entry->entry, &wq_head->head);
        }
        set_current_state(state);
    }
    vsk_raw_unlock(&wq_head->lock.raw);
    return ret;
}

void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
    // The caller may have found its condition true without ever sleeping, so its state can still
    // be a sleeping one.
    __set_current_state(TASK_RUNNING);
    vsk_raw_lock(&wq_head->lock.raw);
    if (!list_empty(&wq_entry->entry))
        list_del_init(&wq_entry->entry);
    vsk_raw_unlock(&wq_head->lock.raw);
}

// The caller holds the queue lock. With nr_exclusive 1 and the queue N, N, E, E, both N entries
// and the first E are woken, then the count reaches 0 and the walk stops. With 0 the first
// decrement gives -1, so the quota never ends the walk and all exclusive waiters are reached.
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive)
{
    struct wait_queue_entry *curr, *next;
    // The safe form is needed because func may unlink curr.
    list_for_each_entry_safe(curr, next, &wq_head->head, entry)
    {
        unsigned flags = curr->flags;
        int ret = curr->func(curr, mode, 0, nullptr);
        if (ret < 0)
            break;
        if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
    }
}

void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *)
{
    vsk_raw_lock(&wq_head->lock.raw);
    __wake_up_locked(wq_head, mode, nr_exclusive);
    vsk_raw_unlock(&wq_head->lock.raw);
}

// ---- completions

namespace
{

// Returns the time left, at least 1, on success, 0 on timeout and -ERESTARTSYS on a signal. A
// completion that is already done is taken without sleeping, even with a timeout of 0.
long wait_for_common(struct completion *x, long timeout, long state, const char *file, int line)
{
    check_sleep(file, line, "wait_for_completion()");
    task_struct *t = get_current();
    vsk_raw_lock(&x->wait.lock.raw);
    if (!x->done) {
        DECLARE_WAITQUEUE(wait, t);
        // Exclusive and at the tail, so each complete() wakes one waiter, the oldest first.
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        list_add_tail(&wait.entry, &x->wait.head);
        do {
            if (signal_pending_state(state, t)) {
                timeout = -ERESTARTSYS;
                break;
            }
            // Set before the lock is dropped: a complete() that slips in before the sleep then
            // sees a sleeping state and can undo it.
            __atomic_store_n(&t->state, state, __ATOMIC_SEQ_CST);
            vsk_raw_unlock(&x->wait.lock.raw);
            timeout = schedule_timeout_nocheck(timeout);
            vsk_raw_lock(&x->wait.lock.raw);
        } while (!x->done && timeout);
        list_del(&wait.entry);
        // done is tested again because a completion may arrive just as the time runs out; that
        // counts as success, and the final return turns the 0 into 1.
        if (!x->done) {
            vsk_raw_unlock(&x->wait.lock.raw);
            return timeout;
        }
    }
    // UINT_MAX means "done for good", as set by complete_all(), and is not used up by waiters.
    if (x->done != UINT_MAX)
        x->done--;
    vsk_raw_unlock(&x->wait.lock.raw);
    return timeout ? timeout : 1;
}

} // namespace

void vsk_wait_for_completion(struct completion *x, bool, const char *file, int line)
{
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, file, line);
}

long vsk_wait_for_completion_timeout(struct completion *x, long timeout, int state, bool,
                                     const char *file, int line)
{
    return wait_for_common(x, timeout, state, file, line);
}

bool try_wait_for_completion(struct completion *x)
{
    vsk_raw_lock(&x->wait.lock.raw);
    bool ret = x->done != 0;
    if (ret && x->done != UINT_MAX)
        x->done--;
    vsk_raw_unlock(&x->wait.lock.raw);
    return ret;
}

// Only a snapshot: it takes nothing, so another waiter may use up the completion right after.
bool completion_done(struct completion *x)
{
    vsk_raw_lock(&x->wait.lock.raw);
    bool ret = x->done != 0;
    vsk_raw_unlock(&x->wait.lock.raw);
    return ret;
}

void complete(struct completion *x)
{
    vsk_raw_lock(&x->wait.lock.raw);
    // Saturates instead of wrapping to 0, which would undo a complete_all(). Without a waiter the
    // count stays for a later one.
    if (x->done != UINT_MAX)
        x->done++;
    __wake_up_locked(&x->wait, TASK_NORMAL, 1);
    vsk_raw_unlock(&x->wait.lock.raw);
}

void complete_all(struct completion *x)
{
    vsk_raw_lock(&x->wait.lock.raw);
    x->done = UINT_MAX;
    // Uses the locked form since the queue lock is already held; the quota of 0 wakes exclusive
    // waiters without limit.
    __wake_up_locked(&x->wait, TASK_NORMAL, 0);
    vsk_raw_unlock(&x->wait.lock.raw);
}
