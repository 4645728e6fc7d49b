// The registry of I/O threads: per-thread identity, idempotent registration and removal.
#include <atomic>

#include <gtest/gtest.h>

#include <host/fault.h>
#include <host/task.h>

#include <linux/list.h>
#include <linux/sched.h>

#include "cow.h"
#include "platform_test.h"

namespace
{

// Checks that the registry knows threads by their own pid, keeps one entry however often a thread
// registers, and stays empty when an allocation fails. The tests drive it through add, is and
// remove on the current thread and count entries straight from cow_pids_list. TearDown drops the
// main thread's entry and then requires an empty list, so a tracker left behind by another thread
// fails the test.
class CowThreadRegistryTest : public vsk::PlatformTest
{
  protected:
    void TearDown() override
    {
        remove_cow_thread();
        EXPECT_TRUE(list_empty(&cow_pids_list));
        vsk::PlatformTest::TearDown();
    }

    // Walks the list without taking a lock, so call it only while no other thread registers or
    // removes; the tests do so after joining theirs.
    static int trackers_of(int pid)
    {
        struct cow_pid_tracker *pos;
        int n = 0;
        list_for_each_entry(pos, &cow_pids_list, list)
        {
            if (pos->pid == pid)
                n++;
        }
        return n;
    }
};

TEST_F(CowThreadRegistryTest, RegisteringTwiceLeavesOneTrackerAndRemovalTakesIt)
{
    EXPECT_EQ(is_cow_thread(), 0);
    EXPECT_EQ(add_cow_thread(), 0);
    EXPECT_EQ(add_cow_thread(), 0);
    EXPECT_EQ(trackers_of(current->pid), 1);
    EXPECT_EQ(is_cow_thread(), 1);

    remove_cow_thread();
    EXPECT_EQ(trackers_of(current->pid), 0);
    EXPECT_EQ(is_cow_thread(), 0);
    EXPECT_EQ(leaks(), "");
}

TEST_F(CowThreadRegistryTest, IdentityIsTheThreadNotItsProcess)
{
    ASSERT_EQ(add_cow_thread(), 0);
    // The start value -1 is neither answer of is_cow_thread(), so a thread body that never ran
    // fails the checks below.
    std::atomic<int> sibling{-1}, stranger{-1}, own{-1};
    int sibling_pid = 0;

    // Another thread of the same process, and a thread of another process.
    host::Thread t = host::spawn_thread(current, "sibling", [&] {
        sibling = is_cow_thread();
        remove_cow_thread(); // never registered: changes nothing
        sibling_pid = current->pid;
    });
    // The join also makes the plain int sibling_pid readable here without a race.
    t.join();
    host::Thread p = host::spawn_process("tlm-agent", [&] {
        stranger = is_cow_thread();
        EXPECT_EQ(add_cow_thread(), 0);
        own = is_cow_thread();
        remove_cow_thread();
    });
    p.join();

    EXPECT_EQ(sibling.load(), 0);
    EXPECT_EQ(stranger.load(), 0);
    EXPECT_EQ(own.load(), 1);
    EXPECT_NE(sibling_pid, current->pid);
    EXPECT_EQ(trackers_of(current->pid), 1) << "the sibling's removal left ours alone";
    EXPECT_EQ(is_cow_thread(), 1);
}

TEST_F(CowThreadRegistryTest, RegistrationFailsWhenTheTrackerCannotBeAllocated)
{
    host::fault_fail_nth("kmalloc", 1);
    EXPECT_EQ(add_cow_thread(), 1);
    EXPECT_EQ(is_cow_thread(), 0);
    EXPECT_TRUE(list_empty(&cow_pids_list));
}

} // namespace
