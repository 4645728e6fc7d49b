// The daemon's log.
#include "log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace vsk_serve
{
namespace
{
// Writes formatted log lines to stderr and, between a log_open with a file name and log_close, to
// that file as well. The mutex covers opening, closing and writing, so lines from different
// threads do not mix. Until log_open sets another threshold, it is info.
std::mutex g_log_mutex;
level g_min = level::info;
std::FILE *g_file = nullptr;
} // namespace

bool parse_level(const std::string &text, level *out)
{
    static const char *names[] = {"debug", "info", "warn", "error"};
    // A name's index is its enum value ("warn" is 2), so both tables must follow the enum's order.
    for (int i = 0; i < 4; i++)
        if (text == names[i]) {
            *out = (level)i;
            return true;
        }
    return false;
}

const char *level_name(level l)
{
    static const char *names[] = {"debug", "info", "warn", "error"};
    // The mask keeps the index within 0 to 3.
    return names[(int)l & 3];
}

bool log_open(level min, const std::string &file, std::string *err)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_min = min;
    if (!file.empty()) {
        g_file = std::fopen(file.c_str(), "a");
        if (!g_file) {
            if (err)
                *err = "cannot open the log file " + file;
            return false;
        }
    }
    return true;
}

void log_close()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_file)
        std::fclose(g_file);
    g_file = nullptr;
}

void logf(level l, const char *fmt, ...)
{
    if (l < g_min)
        return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 2047 characters.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm tm;
    ::gmtime_r(&tv.tv_sec, &tm);
    char stamp[64];
    // Microseconds are truncated to milliseconds: 45678 prints as .045.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  (long)tv.tv_usec / 1000);
    // Formatting is finished by now, so the lock is held just for output.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::fprintf(stderr, "%s vsk serve [%s] %s\n", stamp, level_name(l), text);
    std::fflush(stderr);
    if (g_file) {
        std::fprintf(g_file, "%s vsk serve [%s] %s\n", stamp, level_name(l), text);
        std::fflush(g_file);
    }
}

} // namespace vsk_serve
