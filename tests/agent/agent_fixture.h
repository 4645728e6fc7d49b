// The fixture of the agent's tests against the stand-in: the driver module loaded, and the
// agent's code run in a process of its own named like the agent ("tlm..."), through the
// stand-in's seam only (the control device, device nodes, files).
#pragma once

#include <exception>
#include <functional>
#include <string>

#include <host/devnode.h>
#include <host/module.h>
#include <host/task.h>
#include <linux/module.h>

#include "agent/standin.h"
#include "platform_test.h"

namespace vsk
{

class AgentDriverTest : public PlatformTest
{
  protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ASSERT_EQ(host::module_load(THIS_MODULE), 0);
    }

    void TearDown() override
    {
        if (host::module_loaded(THIS_MODULE)) {
            EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
        }
        for (const std::string &p : host::node_paths())
            if (p == "/dev/vskdriver" || p.rfind("/dev/vsk", 0) == 0)
                host::unlink_node(p);
        PlatformTest::TearDown();
    }

    // Runs fn in a new process named comm (the agent's by default), with the stand-in's
    // seam; an exception it throws fails the test with its message.
    void as_process(const std::string &comm, const std::function<void(agent::syscalls &)> &fn)
    {
        std::string failure;
        {
            host::Thread t = host::spawn_process(comm, [&] {
                try {
                    auto sys = agent::standin_syscalls();
                    fn(*sys);
                } catch (const std::exception &e) {
                    failure = e.what();
                }
            });
        }
        EXPECT_EQ(failure, "") << "in process " << comm;
    }
    void as_agent(const std::function<void(agent::syscalls &)> &fn)
    {
        as_process("tlm_agent", fn);
    }
};

} // namespace vsk
