// Host API: the one clock under jiffies, ktime and every timed wait.
//
// Stand-in time runs `scale` times as fast as the host's monotonic clock: with scale 100,
// msleep(1000) takes 10 ms and jiffies advance 25 000 per real second. Changing the scale
// keeps stand-in time continuous; sleepers notice within a few real milliseconds.
#pragma once

#include <cstdint>

namespace host
{

void clock_set_scale(double scale);
double clock_scale();
// Stand-in monotonic time in nanoseconds since the platform started.
std::uint64_t clock_now_ns();
// Moves stand-in time forward at once (timed sleepers whose deadline passes wake up).
void clock_advance_ns(std::uint64_t ns);

// Sets a scale for a scope and restores the previous one after.
class ClockScale
{
  public:
    explicit ClockScale(double scale) : saved_(clock_scale())
    {
        clock_set_scale(scale);
    }
    ~ClockScale()
    {
        clock_set_scale(saved_);
    }
    ClockScale(const ClockScale &) = delete;
    ClockScale &operator=(const ClockScale &) = delete;

  private:
    double saved_;
};

} // namespace host
