// The repository commands: list, restore, check, cleanup. Each returns an exit code
// (common.h), writes its result to stdout (a table, or with json one JSON document) and
// its messages to stderr.
#pragma once

#include <string>

namespace vsk_tool
{

struct list_options {
    std::string repo;
    bool json = false;
};
int list_command(const list_options &o);

struct restore_options {
    std::string repo, backup, to;
    bool force = false;
    bool json = false;
};
int restore_command(const restore_options &o);

struct check_options {
    std::string repo, backup; // backup "": every backup
    bool fs = false;          // e2fsck -fn on a restored copy
    bool json = false;
};
int check_command(const check_options &o);

struct cleanup_options {
    std::string workdir, repo;
    bool json = false;
};
int cleanup_command(const cleanup_options &o);

} // namespace vsk_tool
