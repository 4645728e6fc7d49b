// The table of figures: collected as the rows are measured, printed and written as JSON at
// the end (or by the watchdog when a measurement hangs).
#include "e2e.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

namespace e2e
{
namespace
{

// Guards rows. add_row, print_table and write_json lock it themselves and it is not recursive, so
// code that holds it must not call them.
std::mutex table_mutex;
std::vector<row> rows;

std::string fmt(double v, const char *f = "%.3g")
{
    if (std::isnan(v))
        return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string figure(double v)
{
    if (std::isnan(v))
        return "-";
    // The sign is dropped only to choose the format. From 1000 up, %.3g would switch to an
    // exponent (1234 gives 1.23e+03), so 1234.6 prints as 1235, 123.46 as 123.5 and 12.346 as
    // 12.3.
    double a = std::fabs(v);
    if (a >= 1000)
        return fmt(v, "%.0f");
    if (a >= 100)
        return fmt(v, "%.1f");
    return fmt(v, "%.3g");
}

} // namespace

void add_row(row r)
{
    std::lock_guard<std::mutex> lk(table_mutex);
    rows.push_back(std::move(r));
}

void add_missing(const std::string &name, const std::string &disk, const std::string &unit,
                 const std::string &goal_op, double goal, const std::string &why)
{
    row r;
    r.name = name;
    r.disk = disk;
    r.unit = unit;
    r.goal_op = goal_op;
    r.goal = goal;
    r.note = "not measured: " + why;
    add_row(std::move(r));
}

std::string met(const row &r)
{
    // Takes no lock, because print_table and write_json call this while they hold table_mutex.
    if (r.goal_op.empty() || std::isnan(r.value))
        return "-";
    // An operator other than ">=" is judged as "at most", and equality meets the goal either way.
    bool ok = r.goal_op == ">=" ? r.value >= r.goal : r.value <= r.goal;
    return ok ? "yes" : "no";
}

void print_table()
{
    std::lock_guard<std::mutex> lk(table_mutex);
    const char *line = "%-70s %-6s %10s %-7s %24s %7s %3s\n";
    std::printf("\n");
    std::printf(line, "figure", "disk", "value", "unit", "subject / baseline", "goal", "met");
    // The column widths 70+6+10+7+24+7+3 make 127, and the six spaces between them bring the rule
    // to 133.
    std::printf("%s\n", std::string(133, '-').c_str());
    std::string last_note;
    for (const row &r : rows) {
        std::string rates;
        // One known rate is enough to fill the column; figure writes the absent one as "-".
        if (!std::isnan(r.subject) || !std::isnan(r.baseline))
            rates = figure(r.subject) + " / " + figure(r.baseline) + " " + r.rate_unit;
        std::string goal = r.goal_op.empty() ? "-" : r.goal_op + " " + figure(r.goal);
        std::string value = std::isnan(r.value) ? "n/m" : figure(r.value);
        std::printf(line, r.name.c_str(), r.disk.c_str(), value.c_str(), r.unit.c_str(),
                    rates.c_str(), goal.c_str(), met(r).c_str());
        // A reason shared by the rows after it is printed once.
        if (!r.note.empty() && r.note != last_note)
            std::printf("    %s\n", r.note.c_str());
        // Also set from a row without a note, so the same reason is printed again after such a
        // gap.
        last_note = r.note;
    }
    std::fflush(stdout);
}

bool write_json(const std::string &path, const std::string &settings_json)
{
    using nlohmann::json;
    std::lock_guard<std::mutex> lk(table_mutex);
    // JSON has no NaN, so an absent number becomes null.
    auto num = [](double v) { return std::isnan(v) ? json(nullptr) : json(v); };
    json out;
    // Throws on malformed text, before the file is opened, so a file already at path is left as it
    // was.
    out["settings"] = json::parse(settings_json);
    out["rows"] = json::array();
    for (const row &r : rows) {
        json j;
        j["name"] = r.name;
        j["disk"] = r.disk;
        j["value"] = num(r.value);
        j["unit"] = r.unit;
        j["subject"] = num(r.subject);
        j["baseline"] = num(r.baseline);
        j["rate_unit"] = r.rate_unit;
        j["goal_op"] = r.goal_op;
        j["goal"] = num(r.goal);
        j["met"] = met(r);
        j["note"] = r.note;
        j["runs"] = json::array();
        for (double v : r.runs)
            j["runs"].push_back(num(v));
        out["rows"].push_back(j);
    }
    std::ofstream f(path);
    if (!f)
        return false;
    f << out.dump(2) << "\n";
    return (bool)f;
}

double median(std::vector<double> v)
{
    // NaN compares false with everything, which breaks the ordering std::sort relies on.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return nan;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // {4, 1, 3} gives 3, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace e2e
