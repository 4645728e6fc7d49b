// What the in-process and the live run report alike at their end.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vsk_tool
{

// The run's result as one JSON document on stdout; a live run says so ("live": true).
void print_result_json(const std::string &workdir, const std::string &repository, bool live,
                       bool complete, bool failed, const nlohmann::ordered_json &backups,
                       const nlohmann::ordered_json &baselines,
                       const std::vector<std::string> &not_done);

// The verdict and what was not done, as messages.
void say_verdict(bool failed, const std::vector<std::string> &not_done);

} // namespace vsk_tool
