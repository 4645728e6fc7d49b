// The seam over the stand-in's system-call layer (platform/include/host/syscall.h): the
// calling thread must be a stand-in task; it acts as a thread of the agent's process.
// Threads are started in the calling task's process, device nodes are the stand-in's.
#pragma once

#include <memory>

#include "agent/sys.h"

namespace agent
{

std::unique_ptr<syscalls> standin_syscalls();

} // namespace agent
