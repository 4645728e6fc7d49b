// The driver handle against the stand-in, through the control device only.
#include <gtest/gtest.h>

#include <linux/kdev_t.h>

#include "agent/driver.h"
#include "agent_fixture.h"
#include <vsk/vskdriver.h>

namespace
{

using namespace agent;

// Checks what the driver handle answers when there is no session to ask about: queries of an idle
// driver, opening it without the module, and a start after an unload. The bodies run inside
// as_agent, which passes them the syscalls object the handle is built on, and the checks on nodes
// and the module stand outside it. Errors are told apart by their code, and by their text where a
// user would read it.
class AgentDriver : public vsk::AgentDriverTest
{
};

TEST_F(AgentDriver, QueriesOfAnEmptyDriver)
{
    as_agent([](syscalls &sys) {
        driver drv(sys); // makes the missing node
        EXPECT_EQ(drv.version().text(), "4.6.474 build 151");
        EXPECT_TRUE(drv.sessions().empty());
        EXPECT_EQ(drv.session_count(), 0);
        EXPECT_FALSE(drv.session_of({8, 1}).has_value());
        // Asking for the error text of an absent session is answered, whereas its device path and
        // backing file below throw.
        EXPECT_EQ(drv.error_text(3), "NO ERROR");
        try {
            drv.device_path(3);
            // ADD_FAILURE does not leave the lambda, so the remaining queries are still checked.
            ADD_FAILURE() << "a path for no session";
        } catch (const error &e) {
            EXPECT_EQ(e.code(), errc::no_session);
            EXPECT_EQ(std::string(e.what()), "no session vsk3");
        }
        EXPECT_THROW(drv.backing_file(3), error);
        drv.queue_report();
        change_batch b = drv.drain_changes();
        EXPECT_TRUE(b.records.empty());
        EXPECT_TRUE(b.tracking);
        EXPECT_EQ(b.inqueue, 0);
        drv.unblock_changes();
        // An unblock with no retrieval waiting lets the next one return at once.
        EXPECT_TRUE(drv.get_changes(4).records.empty());
        // Comes last because it turns change tracking off, and the batch above must still report
        // tracking as on.
        drv.error_all();
    });
    host::node_type type;
    dev_t dev;
    // The handle is gone by now, but the node it made stays, a character device with minor 0.
    ASSERT_TRUE(host::node_lookup("/dev/vskdriver", &type, &dev));
    EXPECT_EQ(type, host::node_type::chr);
    EXPECT_EQ(dev, MKDEV(VSK_CTL_MAJOR, 0));
}

TEST_F(AgentDriver, WithoutTheModuleTheHandleSaysSo)
{
    ASSERT_EQ(host::module_remove(THIS_MODULE), 0);
    as_agent([](syscalls &sys) {
        try {
            driver drv(sys);
            ADD_FAILURE() << "opened the control device without the module";
        } catch (const error &e) {
            EXPECT_EQ(e.code(), errc::no_driver);
            EXPECT_NE(std::string(e.what()).find("is the vskdriver module loaded?"),
                      std::string::npos)
                << e.what();
        }
    });
}

TEST_F(AgentDriver, UnloadStopsAndRefusesNewSessions)
{
    as_agent([](syscalls &sys) {
        driver drv(sys);
        // Must precede the start, which then has to fail with refused and no other code.
        drv.unload();
        start_request req;
        req.device = {8, 1};
        req.backing_file = "/nonexistent/b";
        req.mode = VSK_MODE_IO_THREAD;
        try {
            drv.start(req);
            ADD_FAILURE() << "started after the unload";
        } catch (const error &e) {
            EXPECT_EQ(e.code(), errc::refused);
        }
    });
}

} // namespace
