// The kernel log: printk records, kept for the host and optionally echoed dmesg-style.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <linux/printk.h>
#include <linux/sched.h>
#include <host/log.h>

#include "internal.h"

namespace
{

std::mutex log_mutex;
std::vector<host::LogRecord> records; // under log_mutex
// Atomic because log_init and log_set_echo write it without taking log_mutex.
std::atomic<bool> echo{false};

void echo_record(const host::LogRecord &r)
{
    // Seconds, then the microseconds within that second: 1234567890 ns prints as 1.234567.
    std::fprintf(stderr, "[%5llu.%06llu] %s\n", (unsigned long long)(r.time_ns / 1000000000ULL),
                 (unsigned long long)(r.time_ns / 1000ULL % 1000000ULL), r.text.c_str());
}

} // namespace

namespace vsk_core
{

void log_init()
{
    const char *e = std::getenv("VSK_LOG_ECHO");
    if (e && std::strcmp(e, "1") == 0)
        echo.store(true);
}

} // namespace vsk_core

int vprintk(const char *fmt, va_list args)
{
    va_list copy;
    // The measuring pass consumes its va_list, so it runs on a copy and args stays usable for the
    // real formatting.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return 0;
    std::string text((std::size_t)n, '\0');
    std::vsnprintf(text.data(), (std::size_t)n + 1, fmt, args);

    int level = MESSAGE_LOGLEVEL_DEFAULT;
    bool cont = false;
    std::size_t pos = 0;
    // Strips two-byte prefixes, which may be stacked. SOH, '4', "disk\n" gives level 4, leaves
    // "disk\n" and returns 5. Without a digit the default level stands.
    while (pos + 1 < text.size() && text[pos] == KERN_SOH_ASCII) {
        char c = text[pos + 1];
        if (c >= '0' && c <= '7')
            level = c - '0';
        else if (c == 'c')
            cont = true;
        pos += 2;
    }
    text.erase(0, pos);
    // Taken before the newline is popped, so the result counts the newline but not the prefixes.
    int printed = (int)text.size();
    bool newline = !text.empty() && text.back() == '\n';
    if (newline)
        text.pop_back();

    task_struct *t = vsk_current_task;
    pid_t pid = t ? t->pid : -1;
    std::lock_guard<std::mutex> lk(log_mutex);
    // A continuation joins only the newest record, and only if that is still open and has the same
    // pid. Otherwise it starts a record of its own.
    if (cont && !records.empty() && !records.back().newline && records.back().pid == pid) {
        host::LogRecord &r = records.back();
        r.text += text;
        r.newline = newline;
        if (echo.load() && newline)
            echo_record(r);
        return printed;
    }
    // Once another record follows, the open one can no longer be continued, so its partial text is
    // echoed now.
    if (echo.load() && !records.empty() && !records.back().newline)
        echo_record(records.back());
    records.push_back({level, std::move(text), newline, pid, vsk_core::now_ns()});
    if (echo.load() && newline)
        echo_record(records.back());
    return printed;
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

namespace host
{

std::vector<LogRecord> log_records()
{
    std::lock_guard<std::mutex> lk(log_mutex);
    return records;
}

std::vector<std::string> log_texts()
{
    std::lock_guard<std::mutex> lk(log_mutex);
    std::vector<std::string> out;
    out.reserve(records.size());
    for (const LogRecord &r : records)
        out.push_back(r.text);
    return out;
}

// Counts matching records, not occurrences: a record holding the needle twice adds one.
std::size_t log_count(std::string_view needle)
{
    std::lock_guard<std::mutex> lk(log_mutex);
    std::size_t n = 0;
    for (const LogRecord &r : records)
        n += r.text.find(needle) != std::string::npos;
    return n;
}

// A continuation logged after this finds no record to join and starts a new one.
void log_clear()
{
    std::lock_guard<std::mutex> lk(log_mutex);
    records.clear();
}

void log_set_echo(bool on)
{
    echo.store(on);
}

} // namespace host
