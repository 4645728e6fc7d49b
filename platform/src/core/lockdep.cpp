// The checker: atomic context, held locks, lock order and lock state.
//
// Per thread: the locks held (with where they were taken), the spin-lock, preemption and
// completion-context depths, and whether interrupts are disabled. Globally: one class per
// lock initialisation site (or static lock), the learned "taken while holding" edges, and
// per class whether it was used in completion context or with interrupts enabled.
// Everything but the depth counters is compiled only into checked builds.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <linux/gfp.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/lockdep.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <host/checks.h>

#include "internal.h"

namespace vsk_core
{

struct Edge {
    // A plain pointer is enough because LockClass objects stay in class_storage; lockdep_reset
    // empties them but does not free them.
    LockClass *to;
    std::string site; // how it was learned, for reports
};

// One node of the order graph. Several locks can share a class, so an order learned on one of them
// applies to the others too.
struct LockClass {
    std::string name;
    std::vector<Edge> after; // under graph_mutex
    // The two use flags are atomic so that irq_state_check can skip graph_mutex once a use is
    // known; the site strings need the mutex.
    std::atomic<bool> used_in_irq{false};
    std::atomic<bool> used_irq_on{false};
    std::string in_irq_site; // under graph_mutex
    std::string irq_on_site; // under graph_mutex
    // Limits the state report to one per class until lockdep_reset clears it.
    bool state_reported = false;
};

namespace
{

// Guards the class table, the learned edges and the reported pairs.
std::mutex graph_mutex;
// Keyed by the address of the lock's class key or, without one, by the address of its lockdep_map.
std::unordered_map<const void *, LockClass *> classes;
// Owns the classes. Each is allocated separately, so its address stays fixed while maps and held
// entries keep plain pointers to it.
std::deque<std::unique_ptr<LockClass>> class_storage;
std::set<std::pair<const LockClass *, const LockClass *>> reported_pairs;
// Starts at 1 while each thread's copy starts at 0, so a thread's first use of its edge cache
// counts as outdated and clears it.
std::atomic<unsigned> graph_generation{1};

std::mutex threads_mutex;
std::vector<std::unique_ptr<ThreadCheck>> all_checks; // never freed: others may point to them

thread_local ThreadCheck *tls_check;
thread_local unsigned tls_cache_generation;

const char *kind_name(vsk_lock_kind kind)
{
    switch (kind) {
    case VSK_LOCK_SPIN:
        return "spin lock";
    case VSK_LOCK_RWLOCK_READ:
        return "rwlock, read";
    case VSK_LOCK_RWLOCK_WRITE:
        return "rwlock, write";
    case VSK_LOCK_MUTEX:
        return "mutex";
    case VSK_LOCK_SEMAPHORE:
        return "semaphore";
    case VSK_LOCK_RWSEM_READ:
        return "rw semaphore, read";
    case VSK_LOCK_RWSEM_WRITE:
        return "rw semaphore, write";
    }
    return "lock";
}

bool is_spin_kind(vsk_lock_kind kind)
{
    return kind == VSK_LOCK_SPIN || kind == VSK_LOCK_RWLOCK_READ || kind == VSK_LOCK_RWLOCK_WRITE;
}

// Two read holds of the same lock do not exclude each other, so vsk_lock_acquire does not report
// them as recursion.
bool is_read_kind(vsk_lock_kind kind)
{
    return kind == VSK_LOCK_RWLOCK_READ || kind == VSK_LOCK_RWSEM_READ;
}

std::string site(const char *file, int line)
{
    return std::string(file ? file : "?") + ":" + std::to_string(line);
}

std::string map_name(const lockdep_map *map)
{
    if (map->name)
        return map->name;
    char buf[48];
    std::snprintf(buf, sizeof buf, "lock@%p", (const void *)map);
    return buf;
}

LockClass *resolve_class(lockdep_map *map)
{
    if (map->flags & VSK_DEP_UNTRACKED)
        return nullptr;
    // Fast path once the class is known. The acquire load pairs with the release store at the end,
    // so a thread that sees the pointer also sees the filled-in class.
    auto *cls = (LockClass *)__atomic_load_n(&map->cls, __ATOMIC_ACQUIRE);
    if (cls)
        return cls;
    if (!map->name && !map->key)
        return nullptr; // never initialised: works, but not order-checked
    // Locks set up at one site share that site's key and thus one class. A lock with only a name
    // gets a class of its own through its address.
    const void *key = map->key ? (const void *)map->key : (const void *)map;
    std::lock_guard<std::mutex> lk(graph_mutex);
    auto it = classes.find(key);
    // An address key can outlive its lock: if the memory now holds a lock with another name, the
    // old class is not reused. It is replaced in the table but stays in class_storage, as others
    // may still point to it.
    if (it != classes.end() && (map->key || it->second->name == map_name(map))) {
        cls = it->second;
    } else {
        class_storage.push_back(std::make_unique<LockClass>());
        cls = class_storage.back().get();
        cls->name = map_name(map);
        classes[key] = cls;
    }
    __atomic_store_n(&map->cls, (void *)cls, __ATOMIC_RELEASE);
    return cls;
}

// Path from `from` to `to` over learned edges (graph_mutex held); fills path with the
// edges walked.
bool find_path(LockClass *from, LockClass *to, std::vector<const Edge *> &path,
               std::set<LockClass *> &seen)
{
    // With edges A to B and B to C, a search from A to C returns true with those two edges in
    // path, in walking order. Dead ends are popped again, so path holds just the successful route.
    if (from == to)
        return true;
    // Each class is entered once, which keeps the search from repeating work when several routes
    // lead to the same class.
    if (!seen.insert(from).second)
        return false;
    for (const Edge &e : from->after) {
        path.push_back(&e);
        if (find_path(e.to, to, path, seen))
            return true;
        path.pop_back();
    }
    return false;
}

std::string describe_one(std::size_t i, const HeldLock &h)
{
    std::string s = " #" + std::to_string(i) + ": ";
    // A null map marks an entry pushed by host::atomic_enter; it has no lock to name, only the
    // text given there.
    if (!h.map)
        return s + h.what + " (completion context)\n";
    s += map_name(h.map) + " (" + kind_name(h.kind) + "), taken at " + site(h.file, h.line);
    if (h.irqs_off)
        s += ", interrupts disabled";
    return s + "\n";
}

void irq_state_check(LockClass *cls, ThreadCheck &tc, const char *file, int line, bool irqs_off)
{
    bool in_irq = tc.interrupt_depth > 0;
    // A use outside completion context with interrupts off cannot be interrupted by a completion,
    // so it is no evidence for either side and is not recorded.
    if (!in_irq && irqs_off)
        return;
    // mine is the kind of use happening now, other is the kind that conflicts with it. A lock
    // first taken in completion context and later with interrupts enabled finds other set the
    // second time and is reported.
    std::atomic<bool> &mine = in_irq ? cls->used_in_irq : cls->used_irq_on;
    std::atomic<bool> &other = in_irq ? cls->used_irq_on : cls->used_in_irq;
    // Skips the mutex when this use is already known and the opposite one has not been seen, which
    // is the normal state of a correctly used lock.
    if (mine.load(std::memory_order_relaxed) && !other.load(std::memory_order_relaxed))
        return;
    std::string report;
    {
        std::lock_guard<std::mutex> lk(graph_mutex);
        std::string here = site(file, line) + " by " + task_label();
        // Tested again under the mutex because another thread may have recorded the use meanwhile;
        // the first site is the one kept for the report.
        if (!mine.load()) {
            (in_irq ? cls->in_irq_site : cls->irq_on_site) = here;
            mine.store(true);
        }
        if (other.load() && !cls->state_reported) {
            cls->state_reported = true;
            report = "inconsistent lock state: " + cls->name + " is taken in completion context (" +
                     cls->in_irq_site + ") and with interrupts enabled (" + cls->irq_on_site +
                     "); a completion arriving while it is held deadlocks. Take it with "
                     "spin_lock_irqsave / spin_lock_irq outside completion context.";
        }
    }
    // The text is built under graph_mutex, which guards the sites, but handed over only after that
    // mutex is released.
    if (!report.empty())
        report_bug("lock state", report);
}

// Learns "cls taken while holding h" and reports the first inversion.
void learn_edge(ThreadCheck &tc, const HeldLock &h, LockClass *cls, const lockdep_map *map,
                const char *file, int line)
{
    unsigned gen = graph_generation.load(std::memory_order_relaxed);
    // After lockdep_reset the graph is empty, so pairs cached earlier must be dropped or their
    // edges would not be learned again.
    if (tls_cache_generation != gen) {
        tc.edge_cache.clear();
        tls_cache_generation = gen;
    }
    std::pair<const void *, const void *> key{h.cls, cls};
    // A pair in this thread's cache has been dealt with before, so repeated nesting costs a short
    // search and not the global mutex.
    if (std::find(tc.edge_cache.begin(), tc.edge_cache.end(), key) != tc.edge_cache.end())
        return;
    std::string report;
    {
        std::lock_guard<std::mutex> lk(graph_mutex);
        bool known = false;
        for (const Edge &e : h.cls->after)
            known = known || e.to == cls;
        if (!known) {
            std::vector<const Edge *> path;
            std::set<LockClass *> seen;
            // Asks whether the new class already leads to the held one. If B was once taken while
            // holding A, the edge A to B exists; taking A while holding B now finds that path, and
            // adding B to A would close a circle.
            if (find_path(cls, h.cls, path, seen)) {
                // Each ordered pair is reported once. The inverted edge is not added in either
                // case, so the graph stays free of circles and later searches keep their meaning.
                if (reported_pairs.insert({h.cls, cls}).second) {
                    report = "possible circular locking dependency detected\n" + task_label() +
                             " is trying to acquire " + map_name(map) + " at " + site(file, line) +
                             "\nwhile holding " + h.cls->name + ", taken at " +
                             site(h.file, h.line) + "\nbut the opposite order " + cls->name +
                             " -> " + h.cls->name + " was seen before:\n";
                    // Lists each learned step of the opposite order, so a circle through several
                    // locks can be traced to the places that created it.
                    for (const Edge *e : path)
                        report += "  " + e->site + "\n";
                }
            } else {
                h.cls->after.push_back({cls, cls->name + " taken at " + site(file, line) +
                                                 " while holding " + h.cls->name + " taken at " +
                                                 site(h.file, h.line) + " (" + task_label() + ")"});
            }
        }
    }
    // Waits until graph_mutex is free, since describe_held takes the thread's own mutex. A freshly
    // reported pair is not cached; the next occurrence finds it in reported_pairs, makes no report
    // and is cached then.
    if (!report.empty()) {
        report += "locks held by " + task_label() + ":\n" + describe_held(tc);
        report_bug("lock order", report);
        return;
    }
    tc.edge_cache.push_back(key);
}

bool erase_held(ThreadCheck &tc, const lockdep_map *map)
{
    std::lock_guard<std::mutex> lk(tc.m);
    // Searches from the newest entry, so with two read holds of one lock the inner one is removed
    // first.
    for (auto it = tc.held.rbegin(); it != tc.held.rend(); ++it) {
        if (it->map == map) {
            // base() of a reverse iterator points one past its element, so the iterator is stepped
            // once first; erasing it.base() would hit the wrong entry.
            tc.held.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

} // namespace

ThreadCheck::~ThreadCheck() = default;

ThreadCheck &thread_check()
{
    // Only a thread's first call takes threads_mutex; later calls use the thread-local pointer,
    // which is cheap enough for each lock operation.
    ThreadCheck *tc = tls_check;
    if (likely(tc))
        return *tc;
    auto owned = std::make_unique<ThreadCheck>();
    tc = owned.get();
    {
        std::lock_guard<std::mutex> lk(threads_mutex);
        all_checks.push_back(std::move(owned));
    }
    tls_check = tc;
    return *tc;
}

std::string describe_held(ThreadCheck &tc)
{
    std::vector<HeldLock> held;
    {
        std::lock_guard<std::mutex> lk(tc.m);
        // Copies under the mutex and formats afterwards, so the list is not locked while the
        // strings are built.
        held = tc.held;
    }
    std::string s;
    for (std::size_t i = 0; i < held.size(); ++i)
        s += describe_one(i, held[i]);
    if (tc.preempt_depth > 0)
        s += " preemption disabled at " + site(tc.preempt_file, tc.preempt_line) + "\n";
    if (tc.irqs_off)
        s += " interrupts disabled\n";
    return s;
}

void check_thread_exit(ThreadCheck &tc)
{
    std::vector<HeldLock> held;
    {
        std::lock_guard<std::mutex> lk(tc.m);
        // Empties the list in one step, so another thread's release either finds an entry before
        // the swap or nothing after it.
        held.swap(tc.held);
    }
    for (const HeldLock &h : held) {
        // Clears the owner only where it still names this thread, so a later up() does not search
        // this thread's record and a newer owner is left in place.
        if (h.map && __atomic_load_n(&h.map->owner, __ATOMIC_ACQUIRE) == &tc)
            __atomic_store_n(&h.map->owner, nullptr, __ATOMIC_RELEASE);
    }
    if constexpr (checked) {
        if (!held.empty() || tc.atomic()) {
            std::string s;
            for (std::size_t i = 0; i < held.size(); ++i)
                s += describe_one(i, held[i]);
            report_bug("lock misuse", "task " + task_label() +
                                          " ended with locks held or in atomic context:\n" + s);
        }
    }
    // Reset whether or not something was reported, and in unchecked builds too, so the imbalance
    // does not carry over to later use of this record.
    tc.spin_depth = tc.preempt_depth = tc.interrupt_depth = tc.bh_depth = 0;
    tc.irqs_off = false;
}

void check_sleep(const char *file, int line, const char *what)
{
    if constexpr (!checked)
        return;
    ThreadCheck &tc = thread_check();
    // Returns silently outside atomic context, so the costly text below is built only when there
    // is something to report.
    if (!tc.atomic())
        return;
    task_struct *t = vsk_current_task;
    char head[256];
    std::snprintf(head, sizeof head,
                  "BUG: sleeping function called from invalid context at %s:%d\n"
                  "in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n",
                  file ? file : "?", line, vsk_in_atomic() ? 1 : 0, tc.irqs_off ? 1 : 0,
                  t ? t->pid : -1, t ? t->comm : "(not a task)");
    std::string text = head;
    if (what)
        text += std::string("the sleeping call: ") + what + "\n";
    text += "held:\n" + describe_held(tc);
    report_bug("sleep in atomic", text);
}

void check_gfp(unsigned int gfp, const char *file, int line, const char *what)
{
    if constexpr (!checked)
        return;
    // Only an allocation allowed to reclaim directly can sleep. This looks at the flags before the
    // no-I/O scope is applied, because such an allocation may still sleep.
    if (gfp & __GFP_DIRECT_RECLAIM)
        check_sleep(file, line, what);
    task_struct *t = vsk_current_task;
    if (t && (t->flags & PF_MEMALLOC_NOIO))
        gfp &= ~(__GFP_IO | __GFP_FS); // memalloc_noio_save() scope
    // With a request in progress (bio_list set), flags that include __GFP_IO are reported, unless
    // PF_MEMALLOC_NOIO has just removed that bit above.
    if ((gfp & __GFP_IO) && t && t->bio_list) {
        report_bug("gfp in request",
                   std::string(what) + " at " + site(file, line) + " by " + task_label() +
                       " may start I/O (__GFP_IO) inside a block request function; "
                       "use GFP_NOIO there");
    }
}

// Stores the thread's checker record, not the task, because vsk_lock_release goes through it to
// reach the list that holds the entry.
void note_owner(lockdep_map *map)
{
    if constexpr (checked)
        __atomic_store_n(&map->owner, (void *)&thread_check(), __ATOMIC_RELEASE);
}

} // namespace vsk_core

using namespace vsk_core;

void vsk_might_sleep(const char *file, int line)
{
    check_sleep(file, line, nullptr);
}

void vsk_lockdep_init(struct lockdep_map *map, const char *name, const struct lock_class_key *key,
                      int flags)
{
    map->name = name;
    map->key = key;
    map->flags = flags;
    // Forgets the cached class, so a lock set up again is looked up under its new name and key on
    // the next use.
    __atomic_store_n(&map->cls, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&map->owner, nullptr, __ATOMIC_RELEASE);
}

void vsk_lock_acquire(struct lockdep_map *map, enum vsk_lock_kind kind, bool trylock,
                      const char *file, int line)
{
    if constexpr (!checked)
        return;
    ThreadCheck &tc = thread_check();
    // Null for untracked or uninitialised locks. They are still listed as held and checked for
    // recursion, but take no part in the order and state checks.
    LockClass *cls = resolve_class(map);
    bool irqs_off = tc.irqs_off;
    if (cls && is_spin_kind(kind))
        irq_state_check(cls, tc, file, line, irqs_off || tc.bh_depth > 0);

    // A copy to walk without the lock (reports take it); reused, so no allocation per lock.
    thread_local std::vector<HeldLock> held;
    {
        std::lock_guard<std::mutex> lk(tc.m);
        // Copied under the mutex because another thread may remove entries through
        // vsk_lock_release.
        held.assign(tc.held.begin(), tc.held.end());
    }
    for (const HeldLock &h : held) {
        // Compares the lock itself, not its class, so nesting two locks from one site is no
        // recursion. A successful trylock cannot have deadlocked and is let through.
        if (h.map == map && !(is_read_kind(kind) && is_read_kind(h.kind)) && !trylock) {
            report_bug("lock misuse", "recursive locking: " + task_label() + " takes " +
                                          map_name(map) + " at " + site(file, line) +
                                          " while already holding it (taken at " +
                                          site(h.file, h.line) + ")");
        }
    }
    // A trylock does not wait, so it cannot close a deadlock and teaches no edge. Its entry is
    // still added below and is the holding side for locks taken later.
    if (cls && !trylock) {
        for (const HeldLock &h : held) {
            // Skips completion markers and untracked locks, which have no class, and locks of the
            // same class, where an edge would lead from the class to itself.
            if (h.cls && h.cls != cls)
                learn_edge(tc, h, cls, map, file, line);
        }
    }
    {
        std::lock_guard<std::mutex> lk(tc.m);
        tc.held.push_back({map, cls, kind, file, line, trylock, irqs_off, nullptr});
    }
}

void vsk_lock_release(struct lockdep_map *map)
{
    if constexpr (!checked)
        return;
    ThreadCheck &tc = thread_check();
    // The caller's own list comes first; the recorded owner matters only if nothing is found
    // there. If one thread does down() and another does up(), the entry is removed from the first
    // thread's list.
    if (erase_held(tc, map))
        return;
    auto *owner = (ThreadCheck *)__atomic_load_n(&map->owner, __ATOMIC_ACQUIRE);
    if (owner && owner != &tc && erase_held(*owner, map))
        return;
    // Semaphores may be raised without having been taken (a counter); callers of the
    // other kinds report that themselves.
}

bool vsk_lock_is_held(const struct lockdep_map *map)
{
    // Answers true in unchecked builds, where no held list is kept, so code that tests for a held
    // lock carries on.
    if constexpr (!checked)
        return true;
    ThreadCheck &tc = thread_check();
    std::lock_guard<std::mutex> lk(tc.m);
    for (const HeldLock &h : tc.held)
        if (h.map == map)
            return true;
    return false;
}

// ---- interrupts and preemption

unsigned long vsk_local_irq_save(void)
{
    ThreadCheck &tc = thread_check();
    // Returns 1 if interrupts were already off. With two nested saves the outer gets 0 and the
    // inner 1, so the inner restore leaves them off and only the outer one turns them on.
    unsigned long flags = tc.irqs_off ? 1 : 0;
    tc.irqs_off = true;
    return flags;
}

void vsk_local_irq_restore(unsigned long flags)
{
    thread_check().irqs_off = flags != 0;
}

void vsk_local_irq_disable(void)
{
    thread_check().irqs_off = true;
}

void vsk_local_irq_enable(void)
{
    thread_check().irqs_off = false;
}

bool vsk_irqs_disabled(void)
{
    return thread_check().irqs_off;
}

void vsk_preempt_disable(const char *file, int line)
{
    ThreadCheck &tc = thread_check();
    // Only the outermost call records its place, which is the one describe_held prints while
    // preemption stays disabled.
    if (tc.preempt_depth++ == 0) {
        tc.preempt_file = file;
        tc.preempt_line = line;
    }
}

void vsk_preempt_enable(void)
{
    ThreadCheck &tc = thread_check();
    // An unmatched call leaves the depth at 0. A negative depth would cancel out a held spin lock
    // in vsk_preempt_count and hide the atomic context.
    if (tc.preempt_depth <= 0) {
        if constexpr (checked)
            report_bug("lock misuse", "preempt_enable without preempt_disable by " + task_label());
        return;
    }
    --tc.preempt_depth;
}

int vsk_preempt_count(void)
{
    ThreadCheck &tc = thread_check();
    // Completion levels are counted from bit 8 upwards: one level plus two spin locks gives 256 +
    // 2 = 258. Disabled interrupts and bh_depth are not part of the sum.
    return tc.spin_depth + tc.preempt_depth + (tc.interrupt_depth << 8);
}

bool vsk_in_atomic(void)
{
    return vsk_preempt_count() != 0;
}

bool vsk_in_interrupt(void)
{
    return thread_check().interrupt_depth > 0;
}

namespace host
{

void atomic_enter(const char *what)
{
    ThreadCheck &tc = thread_check();
    ++tc.interrupt_depth;
    if constexpr (checked) {
        std::lock_guard<std::mutex> lk(tc.m);
        // Pushes an entry without a map, so reports show the completion context in its place among
        // the held locks.
        tc.held.push_back({nullptr, nullptr, VSK_LOCK_SPIN, nullptr, 0, false, tc.irqs_off, what});
    }
}

void atomic_exit()
{
    ThreadCheck &tc = thread_check();
    if (tc.interrupt_depth <= 0) {
        if constexpr (checked)
            report_bug("lock misuse", "host::atomic_exit without atomic_enter by " + task_label());
        return;
    }
    --tc.interrupt_depth;
    if constexpr (checked) {
        std::lock_guard<std::mutex> lk(tc.m);
        // Removes the newest marker, which belongs to the innermost atomic_enter. Locks taken
        // since then and still held stay in the list.
        for (auto it = tc.held.rbegin(); it != tc.held.rend(); ++it) {
            if (!it->map) {
                tc.held.erase(std::next(it).base());
                break;
            }
        }
    }
}

std::string held_locks()
{
    return describe_held(thread_check());
}

int held_lock_count()
{
    ThreadCheck &tc = thread_check();
    std::lock_guard<std::mutex> lk(tc.m);
    int n = 0;
    for (const HeldLock &h : tc.held)
        n += h.map != nullptr;
    return n;
}

bool in_atomic_context()
{
    return thread_check().atomic();
}

void lockdep_reset()
{
    std::lock_guard<std::mutex> lk(graph_mutex);
    // Empties the classes but keeps the objects and the table, because initialised maps and held
    // entries still point to them.
    for (auto &c : class_storage) {
        c->after.clear();
        c->used_in_irq = false;
        c->used_irq_on = false;
        c->in_irq_site.clear();
        c->irq_on_site.clear();
        c->state_reported = false;
    }
    reported_pairs.clear();
    // Makes each thread drop its edge cache the next time it reaches learn_edge; this thread
    // cannot clear the others' caches itself.
    graph_generation.fetch_add(1);
}

} // namespace host
