// Fault injection: per-kind operation counts and armed failures.
#include <map>
#include <memory>
#include <mutex>

#include <linux/sched.h>
#include <host/fault.h>

#include "internal.h"

namespace
{

// Never destroyed: libraries hold FaultPoint references until the very end.
std::mutex points_mutex;
auto &points = *new std::map<std::string, std::unique_ptr<host::FaultPoint>, std::less<>>;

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
    FaultPoint &ref = *p;
    points.emplace(std::string(kind), std::move(p));
    return ref;
}

namespace
{
std::atomic<pid_t> task_filter{0};
}

void fault_set_task_filter(pid_t pid)
{
    task_filter.store(pid);
}

bool fault_should_fail(FaultPoint &p)
{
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
    p.target.store(n ? p.count.load() + n : 0);
}

void fault_fail_always(std::string_view kind)
{
    fault_point(kind).always.store(true);
}

void fault_clear(std::string_view kind)
{
    FaultPoint &p = fault_point(kind);
    p.always.store(false);
    p.target.store(0);
}

void fault_clear_all()
{
    task_filter.store(0);
    std::lock_guard<std::mutex> lk(points_mutex);
    for (auto &e : points) {
        e.second->always.store(false);
        e.second->target.store(0);
        e.second->count.store(0);
        e.second->injected.store(0);
    }
}

unsigned long fault_count(std::string_view kind)
{
    return fault_point(kind).count.load();
}

unsigned long fault_injected(std::string_view kind)
{
    return fault_point(kind).injected.load();
}

void fault_reset_counts()
{
    std::lock_guard<std::mutex> lk(points_mutex);
    for (auto &e : points) {
        e.second->count.store(0);
        e.second->injected.store(0);
    }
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
        task_filter.store(filter);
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
