// Who may open a snapshot device, how opens are counted per device and in the device-user
// list, and how opens and closes meet a shutdown and a destruction.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/fault.h>
#include <host/log.h>
#include <host/module.h>
#include <host/syscall.h>
#include <host/task.h>
#include <host/usermem.h>

#include <linux/file.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pid.h>
#include <linux/sched.h>

#include "clone.h"
#include "clone_test_support.h"
#include "session.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace vsk_clone_test
{
namespace
{

// The expected line is built with its level prefix, so a comparison with vsk::log_texts also fails
// when the right text is logged at the wrong level.
std::string info(const std::string &text)
{
    return "vsk: INFO: " + text;
}
std::string err(const std::string &text)
{
    return "vsk: ERROR: " + text;
}

// A copy of the four compared fields of one device_users node. Tests hold copies because a node
// may be unlinked as soon as the list lock is dropped.
struct UserEntry {
    dev_t dev;
    pid_t pid;
    std::string comm;
    u64 count;
    bool operator==(const UserEntry &o) const
    {
        return dev == o.dev && pid == o.pid && comm == o.comm && count == o.count;
    }
};

// Makes a failed list match readable: an entry of device 8:1, pid 42, name test and count 1 prints
// as {8:1 42 test 1}.
std::ostream &operator<<(std::ostream &os, const UserEntry &e)
{
    return os << "{" << MAJOR(e.dev) << ":" << MINOR(e.dev) << " " << e.pid << " " << e.comm << " "
              << e.count << "}";
}

// The list, newest first.
std::vector<UserEntry> user_entries()
{
    std::vector<UserEntry> out;
    unsigned long flags;
    // Actors open and close from their own threads, so the walk needs the list lock. What comes
    // back is a snapshot; tests compare it only when no open or close is in flight.
    spin_lock_irqsave(&device_users_lock, flags);
    for (struct device_users *e = device_users_head; e; e = e->next)
        out.push_back({e->dev, e->pid, e->comm, e->count});
    spin_unlock_irqrestore(&device_users_lock, flags);
    return out;
}

// Each test starts with one snapshot device of part1_ in slot 1, owned by the test thread, and an
// empty log. clone_ is a borrowed pointer: with nothing open refs reads 1, the table's own
// reference. After blkdev_unclone the record lives only as long as an open holds it, so a test
// that creates the device again must fetch clone_ anew before using it.
class OpenTest : public CloneTest
{
  protected:
    void SetUp() override
    {
        CloneTest::SetUp();
        id_ = clone(part1_);
        // Slot 1 is a precondition, since later tests write the device number as MKDEV(121, 1).
        ASSERT_EQ(id_, 1);
        clone_ = get_blkdev_replica(id_);
        path_ = node(id_);
        host::log_clear();
    }

    // Opens by tasks with ordinary names. While this is above zero blkdev_shutdown refuses to
    // remove the device.
    int users() const
    {
        return atomic_read(&clone_->users);
    }
    // Opens by tasks whose names start with "tlm", as used in these tests. They are counted apart
    // because they do not stop a shutdown.
    int users_tlm() const
    {
        return atomic_read(&clone_->users_tlm);
    }

    int id_ = 0;
    struct blkdev_replica *clone_ = nullptr;
    std::string path_;
};

// Permission follows descent from the thread that created the device, to any depth tried here: the
// owner, its child and its grandchild. Each open raises the record's users and the global
// device_users_count, and adds a list entry carrying the origin's number (part1_), not the
// snapshot device's own 121:1.
TEST_F(OpenTest, TheOwnerThreadAndItsDescendantsMayOpen)
{
    int fd = open_vsk(id_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(users(), 1);
    EXPECT_EQ(users_tlm(), 0);
    EXPECT_THAT(user_entries(), ElementsAre(UserEntry{part1_, current->pid, "test", 1}));

    Actor child(Actor::Kind::child, "reader");
    int child_fd = child.open(path_);
    ASSERT_GE(child_fd, 0);
    // A child actor descends from the task that constructs it, so the grandchild has to be made
    // inside child.run. The pointer lets it outlive that lambda and be used from the test thread.
    std::unique_ptr<Actor> grandchild;
    child.run([&] { grandchild = std::make_unique<Actor>(Actor::Kind::child, "reader-2"); });
    int grandchild_fd = grandchild->open(path_);
    ASSERT_GE(grandchild_fd, 0);
    EXPECT_EQ(users(), 3);
    EXPECT_EQ(atomic_read(&device_users_count), 3);
    EXPECT_THAT(user_entries(), ElementsAre(UserEntry{part1_, grandchild->pid(), "reader-2", 1},
                                            UserEntry{part1_, child.pid(), "reader", 1},
                                            UserEntry{part1_, current->pid, "test", 1}));
    EXPECT_THAT(vsk::log_texts(), IsEmpty());

    EXPECT_EQ(grandchild->close(grandchild_fd), 0);
    EXPECT_EQ(child.close(child_fd), 0);
    close_vsk(fd);
    EXPECT_EQ(users(), 0);
    EXPECT_THAT(user_entries(), IsEmpty());
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    grandchild.reset();
}

TEST_F(OpenTest, AnyoneElseIsDeniedAndNothingIsCounted)
{
    // The stand-in has no credentials: a process run by the administrator is one more
    // unrelated process to the policy.
    Actor unrelated(Actor::Kind::unrelated, "reader");
    Actor root(Actor::Kind::unrelated, "root-shell");
    Actor sibling(Actor::Kind::thread, "test-2", current);
    Actor agent(Actor::Kind::unrelated, "tlm-agent");
    for (Actor *a : {&unrelated, &root, &sibling, &agent}) {
        host::log_clear();
        EXPECT_EQ(a->open(path_), -EPERM);
        char comm[TASK_COMM_LEN];
        get_task_comm(comm, a->task());
        EXPECT_THAT(vsk::log_texts(),
                    ElementsAre(info("denying open on pid: " + std::to_string(a->pid()) +
                                     ", comm: " + comm)));
    }
    EXPECT_EQ(users(), 0);
    EXPECT_EQ(users_tlm(), 0);
    EXPECT_THAT(user_entries(), IsEmpty());
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    EXPECT_EQ(kref_read(&clone_->refs), 1) << "a denied open keeps no reference";
}

// The open is allowed by descent and lands in users_tlm because of the name. With users at 0 the
// shutdown succeeds although a descriptor is still open.
TEST_F(OpenTest, AnAgentOpenerCountsAsTlmAndDoesNotHoldTheDevice)
{
    Actor agent(Actor::Kind::child, "tlm-agent");
    int fd = agent.open(path_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(users(), 0);
    EXPECT_EQ(users_tlm(), 1);
    EXPECT_THAT(user_entries(), ElementsAre(UserEntry{part1_, agent.pid(), "tlm-agent", 1}));
    EXPECT_EQ(blkdev_shutdown(id_), 0);
    // Only the disk goes at shutdown. The record has to stay, since the close below still lowers
    // users_tlm and removes the list entry.
    EXPECT_EQ(clone_->disk, nullptr);
    EXPECT_EQ(agent.close(fd), 0);
    EXPECT_EQ(users_tlm(), 0);
    EXPECT_THAT(user_entries(), IsEmpty());
}

// Entries are per device and task, with a count of opens. device_users_count adds up opens, not
// entries, so two opens by one task give a count of 2 and a single entry of 2; the entry is
// unlinked when its own count reaches 0.
TEST_F(OpenTest, TwoOpensOfOneTaskShareAnEntry)
{
    int fd1 = open_vsk(id_);
    int fd2 = open_vsk(id_);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(users(), 2);
    EXPECT_EQ(atomic_read(&device_users_count), 2);
    EXPECT_THAT(user_entries(), ElementsAre(UserEntry{part1_, current->pid, "test", 2}));
    close_vsk(fd1);
    EXPECT_EQ(users(), 1);
    EXPECT_EQ(atomic_read(&device_users_count), 1);
    EXPECT_THAT(user_entries(), ElementsAre(UserEntry{part1_, current->pid, "test", 1}));
    close_vsk(fd2);
    EXPECT_EQ(users(), 0);
    EXPECT_THAT(user_entries(), IsEmpty());
}

TEST_F(OpenTest, TheListingPrintsEveryEntryOldestFirstWithTheMinorOnly)
{
    // A second origin device makes filtering visible: if the argument of kprint_device_users
    // selected a device, the first listing would lack the two entries for part1_.
    int id2 = clone(part2_);
    ASSERT_EQ(id2, 2);
    Actor reader(Actor::Kind::child, "reader");
    Actor agent(Actor::Kind::child, "tlm-b");
    int fd = open_vsk(id_);
    int reader_fd = reader.open(node(id2));
    int agent_fd = agent.open(path_);
    ASSERT_GE(fd, 0);
    ASSERT_GE(reader_fd, 0);
    ASSERT_GE(agent_fd, 0);
    const std::string me = std::to_string(current->pid);
    const std::string r = std::to_string(reader.pid());
    const std::string a = std::to_string(agent.pid());

    host::log_clear();
    kprint_device_users(part2_); // the argument does not filter
    // The list itself is newest first, so the printing has to reverse it. The number is the minor
    // of the entry's device: 8:1 prints as 1 and 8:2 as 2.
    EXPECT_THAT(vsk::log_texts(), ElementsAre(info("DEVICE USER: 1," + me + ",test : 1"),
                                              info("DEVICE USER: 2," + r + ",reader : 1"),
                                              info("DEVICE USER: 1," + a + ",tlm-b : 1")));

    // The last close of an entry in the middle unlinks it and keeps the order.
    EXPECT_EQ(reader.close(reader_fd), 0);
    host::log_clear();
    kprint_device_users(0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(info("DEVICE USER: 1," + me + ",test : 1"),
                                              info("DEVICE USER: 1," + a + ",tlm-b : 1")));

    // No buffer: one line and nothing else.
    host::log_clear();
    // The listing collects its text in an allocated buffer. Failing the next kmalloc shows that it
    // gives up before printing any entry.
    host::fault_fail_nth("kmalloc", 1);
    kprint_device_users(0);
    host::fault_clear_all();
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(err("Could not allocate buffer to print device users!")));

    // The count sizes the listing: at 0 nothing is printed, whatever the list holds.
    host::log_clear();
    int n = atomic_read(&device_users_count);
    atomic_set(&device_users_count, 0);
    kprint_device_users(0);
    // The true count has to be back before the closes below, because each of them lowers it;
    // starting from 0 they would take it negative.
    atomic_set(&device_users_count, n);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());

    EXPECT_EQ(agent.close(agent_fd), 0);
    close_vsk(fd);
    EXPECT_THAT(user_entries(), IsEmpty());
}

// The open handler is called directly, without the block layer, so that numbers no node exists for
// can reach it. The number has to pass both a major and a slot check: 8:1 has the minor of the
// live device in slot 1 but another major. 121:0 and 121:300 lie outside slots 1 to 255, and 121:7
// is an empty slot. The result -19 is -ENODEV.
TEST_F(OpenTest, NumbersWithoutARecordAreNoDevice)
{
    for (dev_t dev : {MKDEV(121, 0), MKDEV(121, 300), MKDEV(121, 7), MKDEV(8, 1), (dev_t)0}) {
        SCOPED_TRACE(dev);
        // Zeroed, so bd_disk is null and bd_openers is 0; only the device number differs between
        // the rounds.
        struct block_device bdev = {};
        bdev.bd_dev = dev;
        host::log_clear();
        EXPECT_EQ(clone_open_blkdev(&bdev, FMODE_READ), -19);
        EXPECT_THAT(vsk::log_texts(), ElementsAre(info("Open without clone!")));
    }
    EXPECT_THAT(user_entries(), IsEmpty());
}

TEST_F(OpenTest, ARecordThatDoesNotMatchTheDiskIsRefused)
{
    struct block_device bdev = {};
    bdev.bd_dev = MKDEV(121, 1);
    struct gendisk *other = alloc_disk(1);
    ASSERT_NE(other, nullptr);

    // Another disk under the number: a first open is told to start over; a later one, which
    // the block layer would not repeat, finds no device.
    bdev.bd_disk = other;
    EXPECT_EQ(clone_open_blkdev(&bdev, FMODE_READ), -512);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(info("Open where disk do not match!")));
    host::log_clear();
    bdev.bd_openers = 1;
    EXPECT_EQ(clone_open_blkdev(&bdev, FMODE_READ), -19);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(info("Open where disk do not match!")));
    bdev.bd_disk = NULL; // gone while others hold it open
    host::log_clear();
    EXPECT_EQ(clone_open_blkdev(&bdev, FMODE_READ), -19);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(info("Open where disk do not match!")));
    bdev.bd_openers = 0;

    // The record's disk, but its private data names another record.
    host::log_clear();
    bdev.bd_disk = clone_->disk;
    clone_->disk->private_data = other;
    EXPECT_EQ(clone_open_blkdev(&bdev, FMODE_READ), -1);
    clone_->disk->private_data = clone_;
    EXPECT_THAT(vsk::log_texts(), ElementsAre(err("Open where clone does not match!")));

    EXPECT_EQ(users(), 0);
    EXPECT_EQ(kref_read(&clone_->refs), 1);
    put_disk(other);
}

// A close has no error to return, so the log line is its only sign. It finds its record through
// the disk's private data; the second disk never had that set.
TEST_F(OpenTest, ClosesWithoutADiskOrARecordAreLogged)
{
    clone_close_blkdev_void(NULL, FMODE_READ);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(err("close without disk!")));
    struct gendisk *other = alloc_disk(1);
    ASSERT_NE(other, nullptr);
    host::log_clear();
    clone_close_blkdev_void(other, FMODE_READ);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(err("Close without clone!")));
    put_disk(other);
}

// One row: the name at open, the name at close, and both counters just after the open. The
// counters include the two opens held throughout, so a "tlm" open gives users 1 and users_tlm 2.
struct Rename {
    const char *open_as;
    const char *close_as;
    int users_open, tlm_open;
};

// The counter chosen at open has to be remembered with the open. Choosing again by name at close
// would unbalance both counters, and a users count stuck above 0 would make every later shutdown
// refuse.
TEST_F(OpenTest, ACloseLowersTheCounterItsOpenRaisedWhateverTheNameIsNow)
{
    // One open of each kind stays meanwhile, so that lowering the wrong counter shows.
    Actor holder(Actor::Kind::child, "tlm-holder");
    int held_tlm = holder.open(path_);
    int held = open_vsk(id_);
    ASSERT_GE(held_tlm, 0);
    ASSERT_GE(held, 0);
    const Rename cases[] = {
        {"tlm-agent", "mount", 1, 2},
        {"reader", "tlm-agent", 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.open_as);
        Actor a(Actor::Kind::child, c.open_as);
        int fd = a.open(path_);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(users(), c.users_open);
        EXPECT_EQ(users_tlm(), c.tlm_open);
        // The rename runs on the actor's own thread, so that current is the task which later
        // closes.
        a.run([&] { set_task_comm(current, c.close_as); });
        EXPECT_EQ(a.close(fd), 0);
        // Both counters return to the held opens. Had the close gone by the present name, the
        // first row would end with users 0 and users_tlm 2.
        EXPECT_EQ(users(), 1);
        EXPECT_EQ(users_tlm(), 1);
        EXPECT_EQ(user_entries().size(), 2u);
    }
    EXPECT_EQ(holder.close(held_tlm), 0);
    close_vsk(held);
    EXPECT_EQ(users(), 0);
    EXPECT_EQ(users_tlm(), 0);
    EXPECT_THAT(user_entries(), IsEmpty());
    // Nothing keeps the stop refused.
    host::log_clear();
    EXPECT_EQ(blkdev_shutdown(id_), 0);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

// Threads of a process share descriptors, so the closing pid may differ from the one in the list
// entry. The close has to find the entry of the opener; looking for the closer's pid would leave
// the entry and the global count behind.
TEST_F(OpenTest, AnotherThreadOfTheOpenersProcessClosesItsOpen)
{
    Actor opener(Actor::Kind::child, "reader");
    int fd = opener.open(path_);
    ASSERT_GE(fd, 0);
    Actor other(Actor::Kind::thread, "reader-io", opener.task());
    EXPECT_EQ(other.close(fd), 0);
    EXPECT_EQ(users(), 0);
    EXPECT_THAT(user_entries(), IsEmpty());
    EXPECT_EQ(atomic_read(&device_users_count), 0);
}

TEST_F(OpenTest, AnOpenWhoseEntryCannotBeMadeIsCountedInTheRecordOnly)
{
    int logged = 0;
    host::fault_set_task_filter(current->pid);
    host::fault_sweep(
        "kmalloc",
        [&] {
            int fd = open_node(path_);
            if (fd < 0)
                return;
            bool line = host::log_count(("Could not create device_user for user: 1," +
                                         std::to_string(current->pid) + ",test")
                                            .c_str()) == 1;
            if (line) {
                logged++;
                EXPECT_EQ(users(), 1);
                EXPECT_EQ(atomic_read(&device_users_count), 0);
                EXPECT_THAT(user_entries(), IsEmpty());
            }
            EXPECT_EQ(sys::close(fd), 0);
        },
        [&](unsigned long) {
            EXPECT_EQ(users(), 0);
            EXPECT_EQ(users_tlm(), 0);
            EXPECT_EQ(atomic_read(&device_users_count), 0);
            EXPECT_EQ(kref_read(&clone_->refs), 1);
            host::log_clear();
        });
    host::fault_set_task_filter(0);
    EXPECT_EQ(logged, 1);
}

TEST_F(OpenTest, AnInterruptedWaitForTheDeviceCountsNothing)
{
    Actor reader(Actor::Kind::child, "reader");
    int fd = 0;
    mutex_lock(&clone_->open_mutex);
    reader.post([&] { fd = open_node(path_); });
    ASSERT_TRUE(wait_sleeping(reader.task()));
    host::send_signal(reader.task(), SIGUSR1);
    reader.wait();
    mutex_unlock(&clone_->open_mutex);
    reader.run([] { host::clear_signals(current); });
    EXPECT_EQ(fd, -EINTR);
    EXPECT_EQ(users(), 0);
    EXPECT_THAT(user_entries(), IsEmpty());
    EXPECT_EQ(kref_read(&clone_->refs), 1);
}

TEST_F(OpenTest, AnOpenWaitingBehindAShutdownFindsTheDeviceGone)
{
    // Alone, and beside an agent's open that is still held (the block layer repeats only a
    // first open).
    for (bool beside : {false, true}) {
        SCOPED_TRACE(beside);
        if (beside) {
            ASSERT_EQ(blkdev_unclone(id_), 0);
            ASSERT_EQ(clone(part1_), id_);
            clone_ = get_blkdev_replica(id_);
        }
        Actor agent(Actor::Kind::child, "tlm-agent");
        int held = beside ? agent.open(path_) : -1;
        Actor stopper(Actor::Kind::child, "stopper");
        Actor reader(Actor::Kind::child, "reader");
        int shutdown = 1, fd = 0;
        mutex_lock(&clone_->open_mutex);
        stopper.post([&] { shutdown = blkdev_shutdown(id_); });
        ASSERT_TRUE(wait_sleeping(stopper.task()));
        reader.post([&] { fd = open_node(path_); });
        ASSERT_TRUE(wait_sleeping(reader.task()));
        mutex_unlock(&clone_->open_mutex);
        stopper.wait();
        reader.wait();
        EXPECT_EQ(shutdown, 0);
        EXPECT_EQ(fd, -ENODEV) << "the device went before the open could be counted";
        EXPECT_EQ(users(), 0);
        EXPECT_EQ(kref_read(&clone_->refs), beside ? 2 : 1);
        if (beside) {
            EXPECT_EQ(agent.close(held), 0);
        }
        EXPECT_THAT(user_entries(), IsEmpty());
        EXPECT_EQ(users_tlm(), 0);
        EXPECT_EQ(kref_read(&clone_->refs), 1);
    }
}

// Here the open queues first and is counted before the destruction gets the mutex. Its reference
// then keeps the record alive outside the table, so reading clone_ after blkdev_unclone is valid,
// but only until the agent closes.
TEST_F(OpenTest, AnOpenWaitingWhileTheDeviceIsDestroyedKeepsItsRecordUntilItsClose)
{
    Actor agent(Actor::Kind::child, "tlm-agent");
    Actor stopper(Actor::Kind::child, "stopper");
    int fd = 0;
    mutex_lock(&clone_->open_mutex);
    agent.post([&] { fd = open_node(path_); }); // found the record, waits to count
    ASSERT_TRUE(wait_sleeping(agent.task()));
    stopper.post([&] { blkdev_unclone(id_); }); // waits behind it
    ASSERT_TRUE(wait_sleeping(stopper.task()));
    mutex_unlock(&clone_->open_mutex);
    agent.wait();
    stopper.wait();

    ASSERT_GE(fd, 0) << "counted before the disk went";
    EXPECT_EQ(get_blkdev_replica(id_), nullptr);
    EXPECT_EQ(atomic_read(&clone_count), 0);
    EXPECT_EQ(atomic_read(&clone_->users_tlm), 1) << "the orphan lives on for its open";
    // The descriptor is still valid but the disk behind it is gone, so the read fails with EIO
    // instead of reaching the origin device.
    agent.run([&] {
        unsigned long buf = host::user_map(4096);
        EXPECT_EQ(sys::pread(fd, buf, 4096, 0), -1);
        EXPECT_EQ(sys::get_errno(), EIO);
        host::user_unmap(buf, 4096);
    });
    EXPECT_EQ(agent.close(fd), 0); // frees it (the leak check at the end shows it)
    EXPECT_THAT(user_entries(), IsEmpty());
}

// The reverse order of the test before: blkdev_unclone holds the table lock while it waits for
// open_mutex. The lock order is thus table first, then record; code taking the table lock while
// holding open_mutex could deadlock. The reader stops at the table, so it has no record yet and
// later finds the slot empty.
TEST_F(OpenTest, AnOpenBehindADestructionFindsNoRecord)
{
    Actor stopper(Actor::Kind::child, "stopper");
    Actor reader(Actor::Kind::child, "reader");
    int fd = 0;
    mutex_lock(&clone_->open_mutex);
    stopper.post([&] { blkdev_unclone(id_); }); // holds the table, waits for the record
    ASSERT_TRUE(wait_sleeping(stopper.task()));
    reader.post([&] { fd = open_node(path_); }); // waits for the table
    ASSERT_TRUE(wait_sleeping(reader.task()));
    mutex_unlock(&clone_->open_mutex);
    stopper.wait();
    reader.wait();
    EXPECT_EQ(fd, -ENODEV);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(info("Open without clone!")));
    EXPECT_THAT(user_entries(), IsEmpty());
}

// A slot number can be reused while an old descriptor is open. The close must therefore go by the
// record its own disk points to; a lookup by minor would lower the newer device's users_tlm from 0
// to -1.
TEST_F(OpenTest, ALateCloseReachesItsOwnRecordNotTheNewerOneInTheSlot)
{
    Actor agent(Actor::Kind::child, "tlm-agent");
    int fd = agent.open(path_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(blkdev_shutdown(id_), 0);
    EXPECT_EQ(blkdev_unclone(id_), 0);
    EXPECT_EQ(atomic_read(&clone_count), 0);

    // A newer session's device takes the same id.
    ASSERT_EQ(clone(part2_), id_);
    struct blkdev_replica *newer = get_blkdev_replica(id_);
    ASSERT_NE(newer, nullptr);
    host::log_clear();
    EXPECT_EQ(agent.close(fd), 0);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
    EXPECT_EQ(atomic_read(&newer->users), 0);
    EXPECT_EQ(atomic_read(&newer->users_tlm), 0);
    EXPECT_THAT(user_entries(), IsEmpty());

    // The newer device works as any other.
    int mine = open_vsk(id_);
    ASSERT_GE(mine, 0);
    EXPECT_EQ(atomic_read(&newer->users), 1);
    // The entry names part2_, so the new open was counted for the newer record.
    EXPECT_THAT(user_entries(), ElementsAre(UserEntry{part2_, current->pid, "test", 1}));
    close_vsk(mine);
}

// Stress for the windows the ordered tests above pin down one at a time. An agent opens and closes
// without pause while the device is shut down and destroyed. Whatever the interleaving, each open
// must either succeed and be undone by its close, or fail with one of two errors.
TEST_F(OpenTest, OpensRacingAStopEndCountedAndClosedOrRefused)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        if (round > 0) {
            // The first round uses the device made by SetUp. Later rounds refill the same slot, so
            // path_ and id_ stay right while clone_ goes stale and is not used here.
            ASSERT_EQ(clone(part1_), id_);
        }
        std::atomic<bool> stop{false};
        std::atomic<int> opened{0}, bad{0};
        Actor agent(Actor::Kind::child, "tlm-racer");
        Actor reader(Actor::Kind::child, "reader");
        auto racer = [&](bool hold) {
            std::vector<int> fds;
            while (!stop.load()) {
                int fd = open_node(path_);
                if (fd >= 0) {
                    opened++;
                    fds.push_back(fd);
                    // Keeping up to two descriptors makes it likely that some are open when the
                    // device goes: the third open closes the first and leaves two.
                    if (!hold || fds.size() > 2) {
                        sys::close(fds.front());
                        fds.erase(fds.begin());
                    }
                } else if (fd != -ENXIO && fd != -ENODEV) {
                    bad++;
                }
                cond_resched();
            }
            // These closes may come after the destruction and then reach records that are no
            // longer in the table.
            for (int fd : fds)
                sys::close(fd);
        };
        agent.post([&] { racer(true); });
        // The ordinary reader stops before the stop, so that the stop is not refused.
        reader.run([&] {
            for (int i = 0; i < 20; i++) {
                int fd = open_node(path_);
                if (fd >= 0)
                    sys::close(fd);
            }
        });
        EXPECT_EQ(blkdev_shutdown(id_), 0);
        EXPECT_EQ(blkdev_unclone(id_), 0);
        // Set only after the destruction, so the agent also tries to open while the slot is empty.
        stop = true;
        // The racer uses this round's locals by reference and still holds descriptors, so it has
        // to finish before the checks and before the round ends.
        agent.wait();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_THAT(user_entries(), IsEmpty());
        EXPECT_EQ(atomic_read(&device_users_count), 0);
    }
}

// The last close of a descriptor the opener handed on (over a socket, or to a child that
// outlived it) runs in the receiver. The opener's entry must go with that close; beside other
// holders, the one whose open is of the closer's kind is lowered.
struct Handover {
    const char *opener;
    const char *receiver;
    const char *holder; // another opener of the device meanwhile, or null
    int users_after, tlm_after;
};

TEST_F(OpenTest, TheLastCloseOfAHandedOnDescriptorEndsTheOpenersEntry)
{
    const Handover cases[] = {
        {"reader", "backup", nullptr, 0, 0},
        {"tlm-agent", "backup", nullptr, 0, 0},
        {"reader", "tlm-agent", nullptr, 0, 0},
        {"reader", "backup", "tlm-holder", 0, 1},
        {"tlm-agent", "tlm-backup", "reader-holder", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.opener) + " -> " + c.receiver);
        std::unique_ptr<Actor> holder;
        int held = -1;
        if (c.holder) {
            holder = std::make_unique<Actor>(Actor::Kind::child, c.holder);
            held = holder->open(path_);
            ASSERT_GE(held, 0);
        }
        Actor opener(Actor::Kind::child, c.opener);
        Actor receiver(Actor::Kind::unrelated, c.receiver);
        int fd = opener.open(path_);
        ASSERT_GE(fd, 0);
        struct file *passed = nullptr;
        opener.run([&] { passed = fget(fd); });
        ASSERT_NE(passed, nullptr);
        int received = -1;
        receiver.run([&] {
            received = get_unused_fd_flags(0);
            if (received >= 0)
                fd_install(received, passed);
        });
        ASSERT_GE(received, 0);
        EXPECT_EQ(opener.close(fd), 0); // not the last: nothing is released
        EXPECT_EQ(user_entries().size(), c.holder ? 2u : 1u);

        host::log_clear();
        EXPECT_EQ(receiver.close(received), 0);
        EXPECT_THAT(vsk::log_texts(), IsEmpty());
        EXPECT_EQ(users(), c.users_after);
        EXPECT_EQ(users_tlm(), c.tlm_after);
        if (c.holder) {
            EXPECT_THAT(user_entries(), ElementsAre(UserEntry{part1_, holder->pid(), c.holder, 1}));
            EXPECT_EQ(holder->close(held), 0);
        }
        EXPECT_THAT(user_entries(), IsEmpty());
        EXPECT_EQ(atomic_read(&device_users_count), 0);
        EXPECT_EQ(users(), 0);
        EXPECT_EQ(users_tlm(), 0);
    }
}

// Tracing makes the tracer a task's parent, not its ancestor: the policy follows real
// parents.
TEST_F(OpenTest, TheOpenPolicyFollowsRealParentsNotTracers)
{
    Actor tracer(Actor::Kind::unrelated, "tracer");
    Actor traced(Actor::Kind::child, "traced");
    ASSERT_EQ(host::ptrace_attach(tracer.task(), traced.task()), 0);
    std::unique_ptr<Actor> grandchild;
    traced.run([&] { grandchild = std::make_unique<Actor>(Actor::Kind::child, "traced-2"); });
    Actor intruder(Actor::Kind::unrelated, "intruder");
    ASSERT_EQ(host::ptrace_attach(current, intruder.task()), 0);

    int fd = traced.open(path_);
    EXPECT_GE(fd, 0) << "a traced descendant is still a descendant";
    int fd2 = grandchild->open(path_);
    EXPECT_GE(fd2, 0);
    host::log_clear();
    EXPECT_EQ(intruder.open(path_), -EPERM) << "a tracee of the owner is no descendant";
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(info("denying open on pid: " + std::to_string(intruder.pid()) +
                                 ", comm: intruder")));
    EXPECT_EQ(users(), 2);
    if (fd >= 0) {
        EXPECT_EQ(traced.close(fd), 0);
    }
    if (fd2 >= 0) {
        EXPECT_EQ(grandchild->close(fd2), 0);
    }
    host::ptrace_detach(intruder.task());
    host::ptrace_detach(traced.task());
    grandchild.reset();
    EXPECT_THAT(user_entries(), IsEmpty());
}

// The owner thread ended and its number was given to an unrelated process: that process is
// not the owner. Nor are the owner's former relatives.
TEST_F(OpenTest, AnOwnersNumberGivenToANewProcessOpensNothing)
{
    int id = 0;
    pid_t owner_nr = 0;
    {
        Actor starter(Actor::Kind::child, "starter");
        starter.run([&] {
            id = clone(part2_);
            owner_nr = current->pid;
        });
        ASSERT_EQ(id, 2);
    }
    EXPECT_EQ(pid_nr(get_blkdev_replica(id)->owner), owner_nr) << "the pid outlives its task";
    host::set_last_pid(owner_nr - 1);
    Actor newcomer(Actor::Kind::unrelated, "newcomer");
    ASSERT_EQ(newcomer.pid(), owner_nr);
    EXPECT_NE(task_pid(newcomer.task()), get_blkdev_replica(id)->owner);
    host::log_clear();
    EXPECT_EQ(newcomer.open(node(id)), -EPERM);
    EXPECT_THAT(
        vsk::log_texts(),
        ElementsAre(info("denying open on pid: " + std::to_string(owner_nr) + ", comm: newcomer")));
    EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users), 0);
    EXPECT_THAT(user_entries(), IsEmpty());
}

// Ancestors exit and are reaped while their descendants open: each open is allowed (the chain
// still reached the owner) or denied (the orphan was given to init), and all is undone.
TEST_F(OpenTest, OpensWhileAnAncestorExitsEndAllowedOrDenied)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        auto parent = std::make_unique<Actor>(Actor::Kind::child, "parent");
        std::unique_ptr<Actor> reader;
        parent->run([&] { reader = std::make_unique<Actor>(Actor::Kind::child, "reader"); });
        int allowed = 0, denied = 0, bad = 0;
        // Until the first denial: from then on the reader is init's.
        reader->post([&] {
            for (int i = 0; i < 100000 && !denied && !bad; i++) {
                int fd = open_node(path_);
                if (fd >= 0) {
                    allowed++;
                    sys::close(fd);
                } else if (fd == -EPERM) {
                    denied++;
                } else {
                    bad++;
                }
            }
        });
        parent.reset(); // ends and is reaped while the reader opens
        reader->wait();
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(denied, 1) << "the orphan belongs to init now";
        EXPECT_EQ(reader->task()->real_parent, host::init_task());
        reader.reset();
        EXPECT_EQ(users(), 0);
        EXPECT_THAT(user_entries(), IsEmpty());
        host::log_clear();
    }
}

class DeviceUsersUnloadTest : public CloneTest
{
};

// Whatever the list still holds when the module goes is freed with it.
TEST_F(DeviceUsersUnloadTest, ModuleRemovalFreesTheList)
{
    inc_device_users(part1_, 0);
    inc_device_users(part2_, 1);
    ASSERT_EQ(atomic_read(&device_users_count), 2);
    ASSERT_EQ(host::module_remove(THIS_MODULE), 0);
    EXPECT_THAT(user_entries(), IsEmpty());
    EXPECT_EQ(atomic_read(&device_users_count), 0);
}

} // namespace
} // namespace vsk_clone_test
