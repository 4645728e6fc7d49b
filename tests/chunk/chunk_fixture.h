// Shared pieces of the chunk tests: the stand-in fixture (log, faults and leak check reset
// around every test) with page and allocation counts, and helpers to read the kernel log.
#pragma once

#include <gtest/gtest.h>

#include <platform_test.h>
#include <linux/printk.h>

#include <string>
#include <vector>

#include "chunk.h"

namespace chunk_test
{

class ChunkTest : public vsk::PlatformTest
{
  protected:
    // Live objects of an accounting kind, relative to the start of the test.
    long alive(const char *kind) const
    {
        auto it = baseline().find(kind);
        return host::account_value(kind) - (it == baseline().end() ? 0 : it->second);
    }
    long pages_alive() const
    {
        return alive("page");
    }
    long kmalloc_alive() const
    {
        return alive("kmalloc");
    }
};

// The lines logged since the last log_clear, each as "<level>|<printed text>".
inline std::vector<std::string> logged()
{
    std::vector<std::string> out;
    for (const auto &r : host::log_records())
        out.push_back(std::to_string(r.level) + "|" + r.printed());
    return out;
}

// An error line as the driver prints it.
inline std::string err_line(const std::string &text)
{
    return std::to_string(LOGLEVEL_ERR) + "|vsk: ERROR: " + text + "\n";
}

} // namespace chunk_test
