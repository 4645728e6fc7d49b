// Accounting: named live counters, snapshots and the leak check.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <host/account.h>

#include "internal.h"

namespace
{

// Never destroyed: libraries hold Counter references until the very end.
std::mutex counters_mutex;
// The transparent std::less<> lets find take a string_view without building a string. Each Counter
// has its own heap object and entries are not erased here, so a reference handed out stays valid
// while the map grows.
auto &counters = *new std::map<std::string, std::unique_ptr<host::Counter>, std::less<>>;
std::mutex details_mutex;
auto &details = *new std::vector<std::function<void(std::uint64_t, std::string &)>>;
// The last number handed out; 0 until the first allocation asks for one.
std::atomic<std::uint64_t> alloc_seq{0};

// The snapshot keeps the allocation sequence under this key, so that the leak report can
// list the objects allocated since.
const char *const seq_key = "#alloc_seq";

} // namespace

namespace vsk_core
{

void add_leak_detail(std::function<void(std::uint64_t since, std::string &out)> fn)
{
    std::lock_guard<std::mutex> lk(details_mutex);
    details.push_back(std::move(fn));
}

std::uint64_t next_alloc_seq()
{
    // fetch_add gives the old value, so numbering starts at 1. A snapshot that stored 7 thus
    // separates objects 1 to 7 from those numbered 8 and up.
    return alloc_seq.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t current_alloc_seq()
{
    return alloc_seq.load(std::memory_order_relaxed);
}

} // namespace vsk_core

namespace host
{

Counter &account_counter(std::string_view kind, bool leak_checked)
{
    std::lock_guard<std::mutex> lk(counters_mutex);
    // leak_checked matters only to the call that makes the kind; later calls get the existing
    // counter with its first setting.
    auto it = counters.find(kind);
    if (it != counters.end())
        return *it->second;
    auto c = std::make_unique<Counter>(std::string(kind), leak_checked);
    // Taken before the move, which leaves c empty; the Counter itself stays where it is.
    Counter &ref = *c;
    counters.emplace(std::string(kind), std::move(c));
    return ref;
}

void account_add(std::string_view kind, long delta)
{
    // The map's lock is held for the lookup only, so adding can overlap a snapshot being taken.
    account_counter(kind).add(delta);
}

long account_value(std::string_view kind)
{
    return account_counter(kind).value();
}

AccountSnapshot account_snapshot()
{
    AccountSnapshot s;
    {
        std::lock_guard<std::mutex> lk(counters_mutex);
        for (auto &e : counters)
            s[e.first] = e.second->value();
    }
    s[seq_key] = (long)vsk_core::current_alloc_seq();
    return s;
}

AccountSnapshot account_diff(const AccountSnapshot &before, const AccountSnapshot &after)
{
    AccountSnapshot d;
    for (auto &e : after) {
        if (e.first == seq_key)
            continue;
        auto it = before.find(e.first);
        // A kind first seen after the earlier snapshot counts from 0, so a value of 3 shows as 3;
        // unchanged kinds are left out.
        long was = it == before.end() ? 0 : it->second;
        if (e.second != was)
            d[e.first] = e.second - was;
    }
    // Kinds only in the earlier snapshot count as having dropped to 0: 5 before gives -5.
    for (auto &e : before) {
        if (e.first != seq_key && !after.count(e.first) && e.second != 0)
            d[e.first] = -e.second;
    }
    return d;
}

std::string leak_check(const AccountSnapshot &since)
{
    std::string out;
    {
        std::lock_guard<std::mutex> lk(counters_mutex);
        for (auto &e : counters) {
            if (!e.second->leak_checked())
                continue;
            auto it = since.find(e.first);
            long was = it == since.end() ? 0 : it->second;
            long now = e.second->value();
            // A drop is reported as well as a rise: 2 now and 3 then gives "kind: 2 (was 3)".
            if (now != was)
                out +=
                    e.first + ": " + std::to_string(now) + " (was " + std::to_string(was) + ")\n";
        }
    }
    if (out.empty())
        return out;
    auto it = since.find(seq_key);
    // Without a stored sequence number, 0 makes the providers consider objects from the very first
    // allocation.
    std::uint64_t seq = it == since.end() ? 0 : (std::uint64_t)it->second;
    std::vector<std::function<void(std::uint64_t, std::string &)>> fns;
    {
        std::lock_guard<std::mutex> lk(details_mutex);
        // Copied so that the providers run without details_mutex; one that registered another
        // provider would otherwise deadlock.
        fns = details;
    }
    std::string more;
    for (auto &fn : fns)
        fn(seq, more);
    if (!more.empty())
        out += "still allocated:\n" + more;
    return out;
}

std::string leak_check()
{
    return leak_check(AccountSnapshot{});
}

} // namespace host
