// The fixture every stand-in test derives from.
//
// SetUp: takes an accounting snapshot, clears the log, bug reports and fault injection,
// and sets the clock scale (clock_scale(), 100 by default: a second of stand-in time is
// 10 ms). TearDown: asserts that the calling thread holds no lock and is not atomic, that
// no bug report is left untaken, and that the leak check against the snapshot is clean;
// then resets fault injection, the log, bug mode (abort) and the test thread's signals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <host/account.h>
#include <host/checks.h>
#include <host/clock.h>
#include <host/fault.h>
#include <host/log.h>
#include <host/task.h>

namespace vsk
{

class PlatformTest : public ::testing::Test
{
  protected:
    // Stand-in time per real time for this test; override to change.
    virtual double clock_scale() const
    {
        return 100.0;
    }

    void SetUp() override;
    void TearDown() override;

    // The accounting snapshot SetUp took.
    const host::AccountSnapshot &baseline() const
    {
        return baseline_;
    }
    // How much a counter changed since SetUp (a kind first seen since counts from 0).
    long account_delta(const std::string &kind) const
    {
        auto it = baseline_.find(kind);
        return host::account_value(kind) - (it == baseline_.end() ? 0 : it->second);
    }
    // Leak report against SetUp's snapshot ("" when clean); for checks in mid-test.
    std::string leaks() const
    {
        return host::leak_check(baseline_);
    }

  private:
    host::AccountSnapshot baseline_;
};

// The records' texts, for EXPECT_THAT(..., ElementsAre(...)).
std::vector<std::string> log_texts();

// A host file's whole contents as the host's file system holds them (empty when it cannot be
// read).
std::vector<std::uint8_t> host_file_bytes(const std::string &path);

} // namespace vsk
