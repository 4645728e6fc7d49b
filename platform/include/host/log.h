// Host API: the kernel log as records.
//
// Each printk makes a record: its level (0..7; a format without a level prefix gets
// MESSAGE_LOGLEVEL_DEFAULT, 4), its text exactly as formatted but without the level
// prefix and without the final line end, and whether it ended with a line end. A
// KERN_CONT printk appends to the last record when that one had no line end.
// Setting VSK_LOG_ECHO=1 in the environment (or log_set_echo(true)) also writes every
// record to stderr as dmesg would: "[    1.234567] <text>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace host
{

struct LogRecord {
    int level;
    std::string text; // without level prefix and final line end
    bool newline;     // the text ended with "\n"
    pid_t pid;        // the printing task (-1 when not a task)
    std::uint64_t time_ns;

    // The text as printed: text plus "\n" when it had one.
    std::string printed() const
    {
        return newline ? text + "\n" : text;
    }
};

std::vector<LogRecord> log_records();
// Just the texts, in order.
std::vector<std::string> log_texts();
// Number of records whose text contains needle.
std::size_t log_count(std::string_view needle);
void log_clear();
void log_set_echo(bool on);

} // namespace host
