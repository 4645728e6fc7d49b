/*
 * Brackets each test between a reset and a check. SetUp clears leftovers and takes the accounting
 * baseline last; TearDown runs after the test body and reports locks, atomic context, untaken bug
 * reports and leaks as failures before it resets the shared state again.
 */
#include "platform_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <linux/sched.h>

namespace vsk
{

void PlatformTest::SetUp()
{
    host::fault_clear_all();
    host::log_clear();
    host::take_bug_reports();
    host::clock_set_scale(clock_scale());
    host::clear_signals(current);
    baseline_ = host::account_snapshot();
}

void PlatformTest::TearDown()
{
    EXPECT_EQ(host::held_locks(), "") << "the test thread still holds locks";
    EXPECT_FALSE(host::in_atomic_context()) << "the test thread is still in atomic context";
    auto reports = host::take_bug_reports();
    for (const auto &r : reports)
        ADD_FAILURE() << "untaken bug report (" << r.kind << "):\n" << r.text;
    EXPECT_EQ(host::leak_check(baseline_), "") << "leaks after the test";
    host::fault_clear_all();
    host::log_clear();
    host::set_bug_mode(host::BugMode::abort);
    host::clear_signals(current);
    host::clock_set_scale(1.0);
}

std::vector<std::string> log_texts()
{
    return host::log_texts();
}

std::vector<std::uint8_t> host_file_bytes(const std::string &path)
{
    std::vector<std::uint8_t> b;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return b;
    off_t size = ::lseek(fd, 0, SEEK_END);
    b.resize((size_t)size);
    // A short or failed read gives an empty vector, never partly filled bytes, so callers see the
    // same result as for an empty file.
    if (size > 0 && ::pread(fd, b.data(), b.size(), 0) != size)
        b.clear();
    ::close(fd);
    return b;
}

} // namespace vsk
