// Progress bars and lines.
#include "progress.h"

#include <cmath>

#include "common.h"

namespace vsk_tool
{

// last_ copies start_, which works because start_ is declared first in the class; members are
// initialised in that order.
progress::progress(std::string label, bool terminal, std::FILE *out)
    : label_(std::move(label)), terminal_(terminal), out_(out),
      start_(std::chrono::steady_clock::now()), last_(start_)
{
}

// Clears a bar left by an exception; after an explicit finish() this does nothing.
progress::~progress()
{
    finish();
}

void progress::update(std::uint64_t done, std::uint64_t total)
{
    auto now = std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? (double)done / secs : 0;
    // A total of zero counts as finished, which also avoids the division.
    double frac = total ? (double)done / (double)total : 1.0;
    if (terminal_) {
        // Redraws at most every 100 ms, except that reaching the total is drawn at once.
        if (done < total && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        constexpr int width = 30;
        int fill = (int)std::lround(frac * width);
        std::string bar(fill, '=');
        bar += std::string(width - fill, ' ');
        double left = rate > 0 ? (double)(total - done) / rate : 0;
        std::fprintf(out_, "\r  %-14s [%s] %s / %s  %.1f MiB/s  %d:%02d left ", label_.c_str(),
                     bar.c_str(), size_text(done).c_str(), size_text(total).c_str(),
                     rate / (1 << 20), (int)left / 60, (int)left % 60);
        std::fflush(out_);
        drawn_ = true;
        return;
    }
    // Truncation gives the last quarter passed: 0.6 * 4 is 2, so 50%. A jump from 20% to 80%
    // prints the 75% line alone.
    int q = (int)(frac * 4);
    if (q <= quarter_ || q == 0)
        return;
    quarter_ = q;
    std::fprintf(out_, "  %s: %d%% (%s of %s, %.1f MiB/s)\n", label_.c_str(), q * 25,
                 size_text(done).c_str(), size_text(total).c_str(), rate / (1 << 20));
    std::fflush(out_);
}

void progress::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (terminal_ && drawn_) {
        std::fprintf(out_, "\r\033[K");
        std::fflush(out_);
    }
}

} // namespace vsk_tool
