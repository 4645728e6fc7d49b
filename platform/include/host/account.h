// Host API: accounting of live resources, and the leak check.
//
// Each kind is a counter of things alive: "kmalloc" (objects) and "kmalloc.bytes",
// "vmalloc" and "vmalloc.bytes", "page" (pages), "cache:<name>" (objects of one
// kmem_cache), "kmem_cache" (caches), "task" (task structs), "vmstat:NR_FILE_DIRTY",
// and the kinds the io and block libraries add (file references, block-device
// references, bios, ...). Libraries count with account_add(kind, +n / -n), or keep the
// Counter& of account_counter(kind) for hot paths.
//
// The leak check compares every leak-checked counter with a snapshot taken before (the
// test fixture takes one in SetUp) and returns a readable report, empty when clean.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>

namespace host
{

class Counter
{
  public:
    explicit Counter(std::string kind, bool leak_checked)
        : kind_(std::move(kind)), leak_checked_(leak_checked)
    {
    }
    void add(long n)
    {
        value_.fetch_add(n, std::memory_order_relaxed);
    }
    void sub(long n)
    {
        value_.fetch_sub(n, std::memory_order_relaxed);
    }
    long value() const
    {
        return value_.load(std::memory_order_relaxed);
    }
    const std::string &kind() const
    {
        return kind_;
    }
    bool leak_checked() const
    {
        return leak_checked_;
    }

  private:
    std::string kind_;
    bool leak_checked_;
    std::atomic<long> value_{0};
};

// The counter of a kind, created on first use; the reference stays valid for the program.
// leak_checked applies when the counter is created: false makes a purely informational
// counter that the leak check ignores.
Counter &account_counter(std::string_view kind, bool leak_checked = true);
void account_add(std::string_view kind, long delta);
long account_value(std::string_view kind);

using AccountSnapshot = std::map<std::string, long>;
AccountSnapshot account_snapshot();
// Kinds whose value differs, with after - before.
AccountSnapshot account_diff(const AccountSnapshot &before, const AccountSnapshot &after);

// Empty when every leak-checked counter equals its value in since (absent = 0); otherwise
// one line per difference: "<kind>: <now> (was <then>)".
std::string leak_check(const AccountSnapshot &since);
// Against zero.
std::string leak_check();

// The per-node page statistic (linux/vmstat.h), for tests.
long node_page_state(int item);

} // namespace host
