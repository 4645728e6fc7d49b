// Progress of long work: a bar redrawn in place on a terminal (bytes, rate, time left), or
// plain lines at each quarter otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vsk_tool
{

class progress
{
  public:
    progress(std::string label, bool terminal, std::FILE *out = stdout);
    ~progress();
    void update(std::uint64_t done, std::uint64_t total);
    // Ends the bar (a terminal's line is cleared).
    void finish();

  private:
    std::string label_;
    bool terminal_;
    std::FILE *out_;
    std::chrono::steady_clock::time_point start_, last_;
    int quarter_ = 0;
    bool drawn_ = false, finished_ = false;
};

} // namespace vsk_tool
