// The daemon's own log: levelled lines with a UTC timestamp, to stderr and optionally a file.
#pragma once

#include <cstdarg>
#include <string>

namespace vsk_serve
{

enum class level { debug = 0, info = 1, warn = 2, error = 3 };

// "debug", "info", "warn", "error"; false for anything else.
bool parse_level(const std::string &text, level *out);
const char *level_name(level l);

// Lines below min are dropped. file: "" for stderr only; false when it cannot be opened.
bool log_open(level min, const std::string &file, std::string *err);
void log_close();
void logf(level l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace vsk_serve
