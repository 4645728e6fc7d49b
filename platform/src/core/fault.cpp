// Fault injection: per-kind operation counts and armed failures.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <linux/sched.h>
#include <host/fault.h>

#include "internal.h"

namespace
{

using host::FaultPoint;

// Points that count per thread while unarmed; the ones made after them count in one shared
// counter (others).
constexpr unsigned max_points = 1024;
// A thread's slot for a point: the point's epoch in the top bits, its count below.
constexpr unsigned epoch_shift = 40;
constexpr std::uint64_t count_mask = (std::uint64_t{1} << epoch_shift) - 1;
constexpr unsigned epoch_mask = (1u << (64 - epoch_shift)) - 1;

// One thread's counts, written only by their thread (a plain load and store: no locked
// instruction, no line shared with other threads), read by fault_count. A reset gives the
// point a new epoch instead of writing the slots, so that a reset never races with a thread's
// increment: a slot of an older epoch counts as 0.
struct ThreadCounts {
    std::atomic<std::uint64_t> slot[max_points] = {};
    ThreadCounts();
    ~ThreadCounts();
};

// Never destroyed: libraries hold FaultPoint references until the very end, and threads end
// after static destruction began. Lock rule: points_mutex guards the map, by_index and
// threads, and makes setting the task filter and making a point one step each, so that every
// point's slow_filtered bit agrees with task_filter.
std::mutex points_mutex;
auto &points = *new std::map<std::string, std::unique_ptr<FaultPoint>, std::less<>>;
auto &by_index = *new std::vector<FaultPoint *>;
auto &threads = *new std::vector<ThreadCounts *>;
std::atomic<pid_t> task_filter{0};
thread_local bool counts_ended = false; // past the thread's ThreadCounts' destructor

ThreadCounts::ThreadCounts()
{
    std::lock_guard<std::mutex> lk(points_mutex);
    threads.push_back(this);
}

// What the ending thread counted stays counted, in others.
ThreadCounts::~ThreadCounts()
{
    std::lock_guard<std::mutex> lk(points_mutex);
    for (FaultPoint *p : by_index) {
        std::uint64_t v = slot[p->index].load(std::memory_order_relaxed);
        if ((v >> epoch_shift) == p->epoch.load(std::memory_order_relaxed))
            p->others.fetch_add(v & count_mask, std::memory_order_relaxed);
    }
    std::erase(threads, this);
    counts_ended = true;
}

// The calling thread's counts; null once they were given up (a thread_local destructor
// running after theirs).
ThreadCounts *thread_counts()
{
    if (unlikely(counts_ended))
        return nullptr;
    thread_local ThreadCounts counts;
    return &counts;
}

// Holding points_mutex.
unsigned long total(FaultPoint &p)
{
    unsigned long n = p.count.load() + p.others.load();
    if (p.index < max_points) {
        unsigned epoch = p.epoch.load();
        for (ThreadCounts *t : threads) {
            std::uint64_t v = t->slot[p.index].load(std::memory_order_relaxed);
            if ((v >> epoch_shift) == epoch)
                n += v & count_mask;
        }
    }
    return n;
}

// Holding points_mutex.
void zero_counts(FaultPoint &p)
{
    p.epoch.store((p.epoch.load() + 1) & epoch_mask);
    p.count.store(0);
    p.others.store(0);
    p.injected.store(0);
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
    if (by_index.size() < max_points) {
        p->index = (unsigned)by_index.size();
        by_index.push_back(p.get());
    }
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
        ThreadCounts *mine = p.index < max_points ? thread_counts() : nullptr;
        if (likely(mine != nullptr)) {
            std::atomic<std::uint64_t> &slot = mine->slot[p.index];
            std::uint64_t epoch = p.epoch.load(std::memory_order_relaxed);
            std::uint64_t v = slot.load(std::memory_order_relaxed);
            if ((v >> epoch_shift) != epoch)
                v = epoch << epoch_shift;
            slot.store(v + 1, std::memory_order_relaxed);
        } else {
            p.others.fetch_add(1, std::memory_order_relaxed);
        }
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
    p.slow.fetch_or(FaultPoint::slow_armed);
    p.target.store(n ? p.count.load() + n : 0);
}

void fault_fail_always(std::string_view kind)
{
    FaultPoint &p = fault_point(kind);
    p.slow.fetch_or(FaultPoint::slow_armed);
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
    std::lock_guard<std::mutex> lk(points_mutex);
    return total(p);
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
