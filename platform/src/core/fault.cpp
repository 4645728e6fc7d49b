// Fault injection: per-kind operation counts and armed failures.
#include <map>
#include <memory>
#include <mutex>

#include <linux/sched.h>
#include <host/fault.h>

#include "internal.h"

namespace
{

// Never destroyed: libraries hold FaultPoint references until the very end. Lock rule:
// points_mutex guards the map, and makes setting the task filter and making a point one step
// each, so that every point's slow_filtered bit agrees with task_filter.
std::mutex points_mutex;
auto &points = *new std::map<std::string, std::unique_ptr<host::FaultPoint>, std::less<>>;
std::atomic<pid_t> task_filter{0};

// The calling thread's shard: threads take them in turn.
unsigned shard_of_thread()
{
    static std::atomic<unsigned> next{0};
    thread_local unsigned shard =
        next.fetch_add(1, std::memory_order_relaxed) % host::FaultPoint::shards;
    return shard;
}

unsigned long shard_total(host::FaultPoint &p)
{
    unsigned long n = 0;
    for (host::FaultPoint::shard &s : p.counts)
        n += s.n.load(std::memory_order_relaxed);
    return n;
}

void zero_counts(host::FaultPoint &p)
{
    for (host::FaultPoint::shard &s : p.counts)
        s.n.store(0);
    p.count.store(0);
    p.injected.store(0);
}

// Sends the point's operations to the armed path and moves what the shards counted to count.
void arm(host::FaultPoint &p)
{
    p.slow.fetch_or(host::FaultPoint::slow_armed);
    for (host::FaultPoint::shard &s : p.counts)
        p.count.fetch_add(s.n.exchange(0));
}

} // namespace

namespace host
{

FaultPoint &fault_point(std::string_view kind)
{
    std::lock_guard<std::mutex> lk(points_mutex);
    auto it = points.find(kind);
    if (it != points.end())
        return *it->second;
    auto p = std::make_unique<FaultPoint>(std::string(kind));
    if (task_filter.load() != 0)
        p->slow.store(FaultPoint::slow_filtered);
    FaultPoint &ref = *p;
    points.emplace(std::string(kind), std::move(p));
    return ref;
}

void fault_set_task_filter(pid_t pid)
{
    std::lock_guard<std::mutex> lk(points_mutex);
    task_filter.store(pid);
    for (auto &e : points) {
        if (pid)
            e.second->slow.fetch_or(FaultPoint::slow_filtered);
        else
            e.second->slow.fetch_and(~FaultPoint::slow_filtered);
    }
}

bool fault_should_fail(FaultPoint &p)
{
    if (likely(p.slow.load(std::memory_order_relaxed) == 0)) {
        p.counts[shard_of_thread()].n.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    pid_t only = task_filter.load(std::memory_order_relaxed);
    if (unlikely(only != 0)) {
        task_struct *t = vsk_current_task;
        if (!t || t->pid != only)
            return false;
    }
    unsigned long c = p.count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (p.always.load(std::memory_order_relaxed)) {
        p.injected.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    unsigned long t = p.target.load(std::memory_order_relaxed);
    if (t && c == t && p.target.compare_exchange_strong(t, 0)) {
        p.injected.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

bool fault_should_fail(std::string_view kind)
{
    return fault_should_fail(fault_point(kind));
}

void fault_fail_nth(std::string_view kind, unsigned long n)
{
    FaultPoint &p = fault_point(kind);
    arm(p);
    p.target.store(n ? p.count.load() + n : 0);
}

void fault_fail_always(std::string_view kind)
{
    FaultPoint &p = fault_point(kind);
    arm(p);
    p.always.store(true);
}

void fault_clear(std::string_view kind)
{
    FaultPoint &p = fault_point(kind);
    p.always.store(false);
    p.target.store(0);
    p.slow.fetch_and(~FaultPoint::slow_armed);
}

void fault_clear_all()
{
    std::lock_guard<std::mutex> lk(points_mutex);
    task_filter.store(0);
    for (auto &e : points) {
        e.second->always.store(false);
        e.second->target.store(0);
        e.second->slow.store(0);
        zero_counts(*e.second);
    }
}

unsigned long fault_count(std::string_view kind)
{
    FaultPoint &p = fault_point(kind);
    return p.count.load() + shard_total(p);
}

unsigned long fault_injected(std::string_view kind)
{
    return fault_point(kind).injected.load();
}

void fault_reset_counts()
{
    std::lock_guard<std::mutex> lk(points_mutex);
    for (auto &e : points)
        zero_counts(*e.second);
}

std::vector<std::string> fault_kinds()
{
    std::lock_guard<std::mutex> lk(points_mutex);
    std::vector<std::string> out;
    for (auto &e : points)
        out.push_back(e.first);
    return out;
}

unsigned long fault_sweep(std::string_view kind, const std::function<void()> &op,
                          const std::function<void(unsigned long)> &check)
{
    pid_t filter = task_filter.load();
    auto reset = [filter] {
        fault_clear_all();
        fault_set_task_filter(filter);
    };
    reset();
    op();
    unsigned long n = fault_count(kind);
    for (unsigned long i = 1; i <= n; ++i) {
        reset();
        fault_fail_nth(kind, i);
        op();
        check(i);
    }
    fault_clear_all();
    return n;
}

} // namespace host
