// refcount_t, kref and atomic_dec_and_lock: 4.15's saturating semantics, the checked build's
// reports, the lock taken for the last reference only, and the race for the last put.
#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <linux/atomic.h>
#include <linux/kernel.h>
#include <linux/kref.h>
#include <linux/mutex.h>
#include <linux/refcount.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <host/checks.h>

#include "platform_test.h"

namespace
{

#if defined(VSK_CHECKED) && VSK_CHECKED
// A constant, not a macro, so both builds compile the same case tables and pick the expected
// number of reports with ordinary conditions.
constexpr bool checked = true;
#else
constexpr bool checked = false;
#endif

class Refcount : public vsk::PlatformTest
{
  protected:
    void SetUp() override
    {
        // The base set-up runs first and TearDown mirrors the order. Bug mode is set to record
        // because the tests collect reports with take_bug_reports() and compare them.
        vsk::PlatformTest::SetUp();
        host::set_bug_mode(host::BugMode::record);
        host::lockdep_reset();
    }
    void TearDown() override
    {
        host::lockdep_reset();
        vsk::PlatformTest::TearDown();
    }
};

// A plain int is enough because the tests that use it put from a single task. They zero it first;
// the two-task race counts in its own atomic.
int kref_releases;
// Frees nothing: the krefs it is given live on the test's stack, so their count can still be read,
// or put again, after the release.
void count_release(struct kref *)
{
    ++kref_releases;
}

// The saturation value, where a counter sticks: SAT - 1 plus one gives SAT, and neither a further
// inc nor a dec_and_test moves it from there.
constexpr unsigned SAT = UINT_MAX;

// One operation from a starting value: its result (-1 for the void forms), the value after
// and the report it makes, if any (checked builds).
TEST_F(Refcount, OperationsSaturateAndReportMisuse)
{
    struct Case {
        const char *what;
        unsigned start;
        // Captureless lambdas convert to this pointer type. The void operations use the comma
        // operator to yield -1, so every row has a result to compare.
        int (*op)(refcount_t *r);
        // The kref_put rows pack two numbers into one, the return value times ten plus
        // kref_releases: 11 stands for a put that returned 1 with one release counted.
        int result;
        unsigned after;
        // Matched as a prefix of the report's text.
        const char *report; // nullptr: none
    };
    // The refused operations leave the value alone: subtracting 3 from 2 reports underflow and
    // keeps 2, where plain unsigned arithmetic would wrap. Adding 10 to SAT - 5 would wrap to 4
    // but gives SAT. For dec_not_one a result of 1 means the count was not one, not that it was
    // lowered: 0 and SAT both return 1 unchanged.
    const Case cases[] = {
        {"inc", 1, [](refcount_t *r) { return refcount_inc(r), -1; }, -1, 2, nullptr},
        {"inc on 0", 0, [](refcount_t *r) { return refcount_inc(r), -1; }, -1, 0,
         "refcount_t: increment on 0; use-after-free."},
        {"inc to the limit", SAT - 1, [](refcount_t *r) { return refcount_inc(r), -1; }, -1, SAT,
         "refcount_t: saturated; leaking memory."},
        {"inc when saturated", SAT, [](refcount_t *r) { return refcount_inc(r), -1; }, -1, SAT,
         nullptr},
        {"inc_not_zero", 5, [](refcount_t *r) { return (int)refcount_inc_not_zero(r); }, 1, 6,
         nullptr},
        {"inc_not_zero on 0", 0, [](refcount_t *r) { return (int)refcount_inc_not_zero(r); }, 0, 0,
         nullptr},
        {"add", 1, [](refcount_t *r) { return refcount_add(3, r), -1; }, -1, 4, nullptr},
        {"add on 0", 0, [](refcount_t *r) { return refcount_add(3, r), -1; }, -1, 0,
         "refcount_t: addition on 0; use-after-free."},
        {"add past the limit", SAT - 5, [](refcount_t *r) { return refcount_add(10, r), -1; }, -1,
         SAT, "refcount_t: saturated; leaking memory."},
        {"add_not_zero on 0", 0, [](refcount_t *r) { return (int)refcount_add_not_zero(2, r); }, 0,
         0, nullptr},
        {"dec_and_test, not last", 2, [](refcount_t *r) { return (int)refcount_dec_and_test(r); },
         0, 1, nullptr},
        {"dec_and_test, last", 1, [](refcount_t *r) { return (int)refcount_dec_and_test(r); }, 1, 0,
         nullptr},
        {"dec_and_test on 0", 0, [](refcount_t *r) { return (int)refcount_dec_and_test(r); }, 0, 0,
         "refcount_t: underflow; use-after-free."},
        {"dec_and_test when saturated", SAT,
         [](refcount_t *r) { return (int)refcount_dec_and_test(r); }, 0, SAT, nullptr},
        {"sub_and_test to 0", 3, [](refcount_t *r) { return (int)refcount_sub_and_test(3, r); }, 1,
         0, nullptr},
        {"sub_and_test below 0", 2, [](refcount_t *r) { return (int)refcount_sub_and_test(3, r); },
         0, 2, "refcount_t: underflow; use-after-free."},
        {"dec", 2, [](refcount_t *r) { return refcount_dec(r), -1; }, -1, 1, nullptr},
        {"dec to 0", 1, [](refcount_t *r) { return refcount_dec(r), -1; }, -1, 0,
         "refcount_t: decrement hit 0; leaking memory."},
        {"dec_if_one at 1", 1, [](refcount_t *r) { return (int)refcount_dec_if_one(r); }, 1, 0,
         nullptr},
        {"dec_if_one at 2", 2, [](refcount_t *r) { return (int)refcount_dec_if_one(r); }, 0, 2,
         nullptr},
        {"dec_not_one at 1", 1, [](refcount_t *r) { return (int)refcount_dec_not_one(r); }, 0, 1,
         nullptr},
        {"dec_not_one at 3", 3, [](refcount_t *r) { return (int)refcount_dec_not_one(r); }, 1, 2,
         nullptr},
        {"dec_not_one on 0", 0, [](refcount_t *r) { return (int)refcount_dec_not_one(r); }, 1, 0,
         "refcount_t: underflow; use-after-free."},
        {"dec_not_one when saturated", SAT,
         [](refcount_t *r) { return (int)refcount_dec_not_one(r); }, 1, SAT, nullptr},
        {"kref_get", 1,
         [](refcount_t *r) { return kref_get(container_of(r, struct kref, refcount)), -1; }, -1, 2,
         nullptr},
        {"kref_get on a released kref", 0,
         [](refcount_t *r) { return kref_get(container_of(r, struct kref, refcount)), -1; }, -1, 0,
         "refcount_t: increment on 0; use-after-free."},
        {"kref_get_unless_zero", 1,
         [](refcount_t *r) { return kref_get_unless_zero(container_of(r, struct kref, refcount)); },
         1, 2, nullptr},
        {"kref_get_unless_zero on 0", 0,
         [](refcount_t *r) { return kref_get_unless_zero(container_of(r, struct kref, refcount)); },
         0, 0, nullptr},
        {"kref_put, not last", 2,
         [](refcount_t *r) {
             return kref_put(container_of(r, struct kref, refcount), count_release) * 10 +
                    kref_releases;
         },
         0, 1, nullptr},
        {"kref_put, last", 1,
         [](refcount_t *r) {
             return kref_put(container_of(r, struct kref, refcount), count_release) * 10 +
                    kref_releases;
         },
         11, 0, nullptr},
        {"kref_put of a released kref", 0,
         [](refcount_t *r) {
             return kref_put(container_of(r, struct kref, refcount), count_release) * 10 +
                    kref_releases;
         },
         0, 0, "refcount_t: underflow; use-after-free."},
    };
    for (const Case &c : cases) {
        // The counter is embedded in a real kref because the kref rows go back from the refcount_t
        // to its container with container_of. A bare refcount_t here would make them compute a
        // bogus pointer.
        struct kref k = KREF_INIT(1);
        // Sets the start value directly, 0 and SAT included. This must not report anything itself,
        // as the report count below is exact.
        refcount_set(&k.refcount, c.start);
        kref_releases = 0;
        EXPECT_EQ(c.op(&k.refcount), c.result) << c.what;
        EXPECT_EQ(refcount_read(&k.refcount), c.after) << c.what;
        // Taken once per row, so that a report is charged to the operation that made it and not to
        // a later row.
        auto reports = host::take_bug_reports();
        // Result and final value are expected to be the same in both builds; only the reports
        // differ. An unchecked build therefore goes to the else branch even for misuse rows.
        if (c.report && checked) {
            // An ASSERT, since the next lines index reports[0].
            ASSERT_EQ(reports.size(), 1u) << c.what;
            EXPECT_EQ(reports[0].kind, "refcount") << c.what;
            // rfind with position 0 can match only at the very start, so this is a prefix test;
            // whatever the report says after the message is ignored.
            EXPECT_EQ(reports[0].text.rfind(c.report, 0), 0u) << c.what << ": " << reports[0].text;
        } else {
            EXPECT_EQ(reports.size(), 0u)
                << c.what << ": " << (reports.empty() ? "" : reports[0].text);
        }
    }
}

TEST_F(Refcount, InitialisersAndKrefInit)
{
    refcount_t r = REFCOUNT_INIT(3);
    EXPECT_EQ(refcount_read(&r), 3u);
    // Left uninitialised on purpose: kref_init alone has to bring the count to 1.
    struct kref k;
    kref_init(&k);
    EXPECT_EQ(kref_read(&k), 1u);
    kref_get(&k);
    EXPECT_EQ(kref_read(&k), 2u);
}

#if defined(VSK_CHECKED) && VSK_CHECKED
// The report names the caller's line, through kref's inline functions too.
TEST_F(Refcount, ReportNamesTheCallersSiteAndTask)
{
    struct kref k = KREF_INIT(1);
    kref_releases = 0;
    EXPECT_EQ(kref_put(&k, count_release), 1);
    EXPECT_EQ(kref_put(&k, count_release), 0);
    // Yields the line of the second put, so this statement must stay directly below it; a line
    // inserted between them breaks the match further down.
    int line = __LINE__ - 1;
    // Still 1: the put on the released kref must not call the release function a second time.
    EXPECT_EQ(kref_releases, 1);
    auto reports = host::take_bug_reports();
    ASSERT_EQ(reports.size(), 1u);
    const std::string &text = reports[0].text;
    // The comma ends the number, so a longer line number that merely begins with the same digits
    // does not match.
    EXPECT_NE(text.find("refcount_test.cpp:" + std::to_string(line) + ","), std::string::npos)
        << text;
    EXPECT_NE(text.find("now 0"), std::string::npos) << text;
    EXPECT_NE(text.find("task: " + std::string(current->comm) + "/" + std::to_string(current->pid)),
              std::string::npos)
        << text;
}
#endif

// Carries both counter types, because atomic_dec_and_lock works on an atomic_t and the refcount
// forms on a refcount_t, and both lock types they can take.
struct locked_obj {
    struct kref ref;
    atomic_t count;
    spinlock_t lock;
    struct mutex mtx;
    // Not taken by any of the forms; it serves to build a lock order against lock.
    spinlock_t outer;
};

// The dec-and-lock forms take the lock for the last reference only, as a lock of the
// checker's: held by the task, at the caller's site, in atomic context for a spin lock, and
// in the lock order it learns.
TEST_F(Refcount, DecAndLockTakesTheLockForTheLastOnly)
{
    struct Form {
        const char *what;
        bool (*put)(locked_obj *o); // true: the last, returned with the lock held
        bool spin;
        bool on_atomic; // the counter is o->count, not o->ref
    };
    const Form forms[] = {
        {"atomic_dec_and_lock",
         [](locked_obj *o) { return atomic_dec_and_lock(&o->count, &o->lock) != 0; }, true, true},
        {"refcount_dec_and_lock",
         [](locked_obj *o) { return refcount_dec_and_lock(&o->ref.refcount, &o->lock); }, true,
         false},
        {"refcount_dec_and_mutex_lock",
         [](locked_obj *o) { return refcount_dec_and_mutex_lock(&o->ref.refcount, &o->mtx); },
         false, false},
    };
    for (const Form &f : forms) {
        // Each spin form ends by provoking an inversion between lock and outer, so the next form
        // must not start with the order taught by the previous one.
        host::lockdep_reset();
        locked_obj o;
        kref_init(&o.ref);
        refcount_set(&o.ref.refcount, 2);
        // Both counters start at 2 whichever one the form uses; on_atomic selects the one that is
        // read back.
        atomic_set(&o.count, 2);
        spin_lock_init(&o.lock);
        mutex_init(&o.mtx);
        spin_lock_init(&o.outer);

        // First put, 2 to 1: it returns false and must leave no lock behind.
        EXPECT_FALSE(f.put(&o)) << f.what;
        EXPECT_EQ(host::held_lock_count(), 0) << f.what << ": not the last, no lock";
        EXPECT_EQ(f.on_atomic ? atomic_read(&o.count) : (int)kref_read(&o.ref), 1) << f.what;

        // Second put, 1 to 0: it returns true with the lock held, and the caller has to unlock it.
        bool last = f.put(&o);
        EXPECT_TRUE(last) << f.what;
        EXPECT_EQ(f.on_atomic ? atomic_read(&o.count) : (int)kref_read(&o.ref), 0) << f.what;
        // Shows that the lock is taken, in either build; that this task holds it is asked of the
        // checker below.
        EXPECT_TRUE(f.spin ? spin_is_locked(&o.lock) : mutex_is_locked(&o.mtx)) << f.what;
        if constexpr (checked) {
            EXPECT_EQ(host::held_lock_count(), 1) << f.what;
            EXPECT_TRUE(f.spin ? lockdep_is_held(&o.lock) : lockdep_is_held(&o.mtx)) << f.what;
            // Taken at the put's site, not inside the stand-in.
            EXPECT_NE(host::held_locks().find("taken at " __FILE__ ":"), std::string::npos)
                << f.what << ": " << host::held_locks();
        }
        // A held spin lock makes the context atomic; a held mutex does not, as its holder may
        // sleep.
        EXPECT_EQ(in_atomic(), f.spin) << f.what;
        if (f.spin) {
            // Learns "outer while lock": the opposite order is then an inversion.
            spin_lock(&o.outer);
            spin_unlock(&o.outer);
            spin_unlock(&o.lock);
        } else {
            mutex_unlock(&o.mtx);
        }
        EXPECT_EQ(host::held_lock_count(), 0) << f.what;
        // Taking outer under lock is the first order seen, so it is no inversion yet and nothing
        // may have been reported.
        EXPECT_EQ(host::bug_report_count(), 0u) << f.what;
        // Now the reverse, outer and then lock. The single report expected shows that the lock
        // taken inside the put entered the order like an ordinary spin_lock.
        if (f.spin && checked) {
            spin_lock(&o.outer);
            spin_lock(&o.lock);
            spin_unlock(&o.lock);
            spin_unlock(&o.outer);
            auto reports = host::take_bug_reports();
            ASSERT_EQ(reports.size(), 1u) << f.what;
            EXPECT_EQ(reports[0].kind, "lock order") << f.what;
        }
    }

    // A put below zero through the lock form takes no lock and is reported.
    locked_obj o;
    // Sets up just the counter and the lock that this form is given; the other members stay
    // untouched.
    refcount_set(&o.ref.refcount, 0);
    spin_lock_init(&o.lock);
    EXPECT_FALSE(refcount_dec_and_lock(&o.ref.refcount, &o.lock));
    EXPECT_EQ(host::held_lock_count(), 0);
    EXPECT_EQ(host::take_bug_reports().size(), checked ? 1u : 0u);
}

// Two tasks race the last put, many rounds: exactly one releases each round, with the lock
// held where the form takes one, and it sees what the other wrote before its put.
TEST_F(Refcount, TwoTasksRaceTheLastPut)
{
    struct race_obj {
        struct kref ref;
        atomic_t count;
        spinlock_t lock;
        struct mutex mtx;
        // Plain ints on purpose: the releaser reads the other task's slot with nothing but the
        // ordering of the two puts to make that write visible.
        int written[2];
        int round;
    };
    // Static, like the other state below, because the callbacks must convert to plain function
    // pointers and so cannot capture anything.
    static race_obj *obj;
    static std::atomic<int> releases;
    enum lock_kind { NONE, SPIN, MUTEX };
    static lock_kind held_kind;
    // Run by the releaser: checks and drops the lock, counts the release.
    static void (*check_release)(race_obj * o) = [](race_obj *o) {
        if (held_kind == SPIN) {
            EXPECT_TRUE(spin_is_locked(&o->lock));
            EXPECT_TRUE(lockdep_is_held(&o->lock));
            EXPECT_TRUE(in_atomic());
        } else if (held_kind == MUTEX) {
            EXPECT_TRUE(lockdep_is_held(&o->mtx));
        }
        EXPECT_EQ(o->written[0], o->round);
        EXPECT_EQ(o->written[1], o->round);
        // Relaxed is enough: the main task reads the total after acquiring the worker's later
        // release increment of done.
        releases.fetch_add(1, std::memory_order_relaxed);
        // The put hands the lock over held, so the release side drops it. It is the last use of
        // the object in the round.
        if (held_kind == SPIN)
            spin_unlock(&o->lock);
        else if (held_kind == MUTEX)
            mutex_unlock(&o->mtx);
    };
    // Adapts check_release to the kref callback, which receives only the embedded kref and has to
    // find the object around it.
    static void (*kref_release)(struct kref * k) = [](struct kref *k) {
        check_release(container_of(k, race_obj, ref));
    };
    struct Form {
        const char *what;
        lock_kind kind;
        bool (*put)(race_obj *o);
    };
    const Form forms[] = {
        {"kref_put", NONE, [](race_obj *o) { return kref_put(&o->ref, kref_release) != 0; }},
        {"kref_put_lock", SPIN,
         [](race_obj *o) { return kref_put_lock(&o->ref, kref_release, &o->lock) != 0; }},
        {"kref_put_mutex", MUTEX,
         [](race_obj *o) { return kref_put_mutex(&o->ref, kref_release, &o->mtx) != 0; }},
        {"atomic_dec_and_lock", SPIN,
         [](race_obj *o) {
             // This form has no release callback, so the winner calls check_release itself, which
             // also drops the lock.
             if (!atomic_dec_and_lock(&o->count, &o->lock))
                 return false;
             check_release(o);
             return true;
         }},
    };
    constexpr int rounds = 1000;
    // One limit shared by all forms, so a lost put ends in a failed expectation and not in an
    // endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };

    for (const Form &f : forms) {
        race_obj o;
        spin_lock_init(&o.lock);
        mutex_init(&o.mtx);
        releases = 0;
        obj = &o;
        held_kind = f.kind;
        std::atomic<int> go{0};   // the round the workers may run
        // Cumulative, two per round: after round 3 it must have reached 6.
        std::atomic<int> done{0}; // puts finished, all rounds
        std::atomic<int> wins{0}; // puts that returned the release
        std::atomic<bool> stop{false};
        std::vector<host::Thread> workers;
        for (int i = 0; i < 2; ++i) {
            // i is captured by value because the loop variable changes while the workers run; the
            // rest are references to locals that outlive the join below.
            workers.push_back(host::spawn_thread(current, "putter", [&, i] {
                for (int r = 1; r <= rounds; ++r) {
                    // The acquire pairs with the release store of go, so a worker entering round r
                    // sees the counters and o.round as reset for it.
                    while (go.load(std::memory_order_acquire) < r) {
                        if (stop.load())
                            return;
                        sched_yield();
                    }
                    // Must come before the put: once this reference is dropped, the other task may
                    // be the releaser and check the slot.
                    obj->written[i] = r;
                    if (f.put(obj))
                        wins.fetch_add(1);
                    // Counted after wins, with release order, so when the main task sees both puts
                    // finished it also sees their wins and may reset the object.
                    done.fetch_add(1, std::memory_order_release);
                }
            }));
        }
        // Declared outside the loop because its final value is checked: rounds + 1 after a full
        // run, else the round that failed.
        int r = 1;
        for (; r <= rounds; ++r) {
            kref_init(&o.ref);
            refcount_set(&o.ref.refcount, 2);
            atomic_set(&o.count, 2);
            // Rounds count from 1, so neither 0 nor a value left from an earlier round can pass
            // for the current one.
            o.written[0] = o.written[1] = 0;
            o.round = r;
            // Opens the round and has to come after all the resets; the workers may touch the
            // object from here on.
            go.store(r, std::memory_order_release);
            while (done.load(std::memory_order_acquire) < 2 * r && in_time())
                sched_yield();
            // Releases and wins are running totals too, so exactly one of each per round means
            // both equal r. Stopping at the first mismatch keeps r at the failing round.
            if (done.load() < 2 * r || releases.load() != r || wins.load() != r)
                break;
        }
        // Must precede the join: after an early break the workers would otherwise wait for a round
        // that is not coming.
        stop = true;
        workers.clear(); // joins
        EXPECT_EQ(r, rounds + 1) << f.what << ": stopped in round " << r;
        EXPECT_EQ(releases.load(), rounds) << f.what;
        EXPECT_EQ(wins.load(), rounds) << f.what;
        EXPECT_EQ(host::bug_report_count(), 0u) << f.what;
    }
}

} // namespace
