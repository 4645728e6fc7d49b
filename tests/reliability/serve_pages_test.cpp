// The daemon's bounce pages under the stand-in's faults: a failed allocation of any of them
// gives back the ones it got, and a request's copy never asks for a page's address (a failed
// page_address there was a null pointer the copy wrote through).
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include <host/fault.h>
#include <host/task.h>

#include "platform_test.h"
#include "serve/standin.h"

namespace
{

class ServePagesTest : public vsk::PlatformTest
{
  protected:
    // fn in a stand-in task of its own, joined.
    static void run_in_task(const std::function<void()> &fn)
    {
        host::Thread t = host::spawn_process("tlm_pages", fn);
        t.join();
    }
};

TEST_F(ServePagesTest, AFailedPageGivesBackThoseAlreadyGot)
{
    constexpr unsigned long kPages = vsk_serve::io_pages::bytes / 4096;
    for (const char *kind : {"page", "page_address"}) {
        for (unsigned long nth : {1ul, 2ul, kPages / 2, kPages}) {
            SCOPED_TRACE(std::string(kind) + " #" + std::to_string(nth));
            bool threw = false;
            run_in_task([&] {
                host::fault_set_task_filter(current->pid);
                host::fault_reset_counts();
                host::fault_fail_nth(kind, nth);
                try {
                    vsk_serve::io_pages p;
                } catch (const std::runtime_error &e) {
                    threw = true;
                    EXPECT_STREQ(e.what(), "out of memory for the bridge's pages");
                }
                EXPECT_EQ(host::fault_injected(kind), 1u);
                host::fault_clear_all();
            });
            EXPECT_TRUE(threw);
            EXPECT_EQ(leaks(), "");
        }
    }
}

TEST_F(ServePagesTest, ACopyNeedsNoPageAddress)
{
    run_in_task([&] {
        vsk_serve::io_pages p;
        host::fault_set_task_filter(current->pid);
        host::fault_fail_always("page_address");
        for (std::size_t i = 0; i < vsk_serve::io_pages::bytes / 4096; i++) {
            void *a = p.page(i);
            ASSERT_NE(a, nullptr) << "page " << i;
            std::memset(a, (int)i, 4096);
        }
        EXPECT_EQ(host::fault_injected("page_address"), 0u);
        host::fault_clear_all();
    });
    EXPECT_EQ(leaks(), "");
}

} // namespace
