// The main of a benchmark program whose benchmarks set up their own disks: the calling thread
// adopted as the stand-in task comm, the module mod (when given) loaded for the whole run.
#pragma once

struct module;

namespace vsk_bench
{

// Runs the registered benchmarks; 1 when the module does not load or an argument is not
// Google Benchmark's, else 0.
int run(int argc, char **argv, const char *comm, struct module *mod = nullptr);

} // namespace vsk_bench
