#include "bench_main.h"

#include <benchmark/benchmark.h>

#include <host/machine.h>
#include <host/task.h>

namespace vsk_bench
{

int run(int argc, char **argv, const char *comm, struct module *mod)
{
    host::platform_init();
    host::adopt_current_thread(comm);
    {
        host::machine machine;
        if (mod && machine.load(mod) != 0)
            return 1;
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    host::release_current_thread();
    return 0;
}

} // namespace vsk_bench
