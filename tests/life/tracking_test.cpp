// Change tracking and snapshot devices across a record that went stale and a disk that was
// deleted and added again on the same numbers, as the agent sees them on the control device:
// the loss a start's own repair found is reported, the replaced disk is found stale, the
// unload gives the hook back on the disk that carries it now, and a new session's snapshot
// device opens while an agent process still holds the old one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/mm.h>

#include "life_fixture.h"

using namespace life;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

constexpr u64 kP1 = 2048, kP2 = 2048 + 8192, kLen = 8192;
constexpr int kTracked = VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES;

// One retrieval: the command's result, the tracking flag, the records (device, start, length).
struct Drained {
    int ret = -1;
    int tracking = -1;
    std::vector<std::vector<u64>> records;
};

class TrackingTest : public LifeTest
{
  protected:
    void SetUp() override
    {
        LifeTest::SetUp();
        if (HasFatalFailure())
            return;
        make_disk(4096, {{kP1, kLen}, {kP2, kLen}});
        if (HasFatalFailure())
            return;
        ctl_ = std::make_unique<Ctl>();
        host::log_clear();
    }
    void TearDown() override
    {
        ctl_.reset();
        host::unlink_node(Ctl::kNode);
        LifeTest::TearDown();
    }

    // IOCTL_START_VS2 on partition partno: the session id, or -1 when refused.
    int start_cmd(int partno, int mode)
    {
        auto req = Ctl::request(kSdMajor, (int)MINOR(host::devt(disk_, partno)), mode,
                                "/b/p" + std::to_string(partno) + "." + std::to_string(++starts_));
        unsigned long addr = ctl_->put(req);
        if (ctl_->cmd(IOCTL_START_VS2, addr).first != 0)
            return -1;
        return ctl_->get<struct snap_shot_request>(addr).id;
    }
    int stop_cmd(int id)
    {
        auto req = Ctl::request(0, 0, 0, "");
        req.id = id;
        return ctl_->cmd(IOCTL_STOP_VS, ctl_->put(req)).first;
    }
    // Whatever is queued, at once: the unblock ends the retrieval's wait.
    Drained drain()
    {
        Drained d;
        const int size = 64;
        unsigned long cru = ctl_->map(size * sizeof(struct change_record_usr_v2));
        struct change_recrod_request_v2 crr = {};
        crr.size = size;
        crr.cru = cru;
        unsigned long arg = ctl_->put(crr);
        EXPECT_EQ(ctl_->cmd(IOCTL_UNBLOCK_CHANGE_RECORDS, 0).first, 0);
        d.ret = ctl_->cmd(IOCTL_GET_CHANGED_RECORDS_V2, arg).first;
        d.tracking = ctl_->get<struct change_recrod_request_v2>(arg).tracking;
        for (int i = 0; i < d.ret; i++) {
            auto e = ctl_->get<struct change_record_usr_v2>(
                cru + i * sizeof(struct change_record_usr_v2));
            d.records.push_back({e.major, e.minor, e.start_sector, e.num_sectors});
        }
        return d;
    }
    // A 4 KiB write at sector (relative to partition partno) of the disk there is now: its
    // completion status.
    int write(int partno, sector_t sector)
    {
        TBio w(orig_disk(), part_start(partno) + sector, 4096, REQ_OP_WRITE, 0x5a);
        submit_bio(w.bio);
        EXPECT_TRUE(w.wait());
        return w.status;
    }
    // Unmounts everything, deletes the disk and adds one like it, which takes the same
    // numbers, mounted as the first was.
    void replace_disk()
    {
        dev_t before = host::devt(disk_);
        ASSERT_EQ(machine_.umount_all(), 0);
        mounts_.clear();
        machine_.detach_all();
        disk_ = nullptr;
        make_disk(4096, {{kP1, kLen}, {kP2, kLen}});
        if (HasFatalFailure())
            return;
        ASSERT_EQ(host::devt(disk_), before);
    }
    static std::vector<u64> rec(int partno, u64 start)
    {
        return {(u64)kSdMajor, (u64)partno, start, 8};
    }

    std::unique_ptr<Ctl> ctl_;
};

const char *const kRepairLines[] = {"vsk: INFO: Found old chage tracking with stale smrf!",
                                    "vsk: INFO: Attempting to unmapp stale smrf!"};
const char *const kDisabledP1 = "vsk: INFO: CTS has been disabled 8.0[2048+8192]";

// Lines of the log that are in want, in log order.
std::vector<std::string> logged_of(const std::vector<std::string> &want)
{
    std::vector<std::string> out;
    for (const auto &l : vsk::log_texts())
        if (std::find(want.begin(), want.end(), l) != want.end())
            out.push_back(l);
    return out;
}

// The stale-record repair runs inside the start command, after the agent's last look: the
// start must not clear the loss it found, or no retrieval ever reports it.
TEST_F(TrackingTest, TheLossAStartsRepairFoundIsReportedUntilTheNextStart)
{
    int id = start_cmd(1, kTracked);
    ASSERT_EQ(id, 1);
    down(&workLock);
    struct ct_session *cts = get_cow_session_by_id(id)->cts;
    up(&workLock);
    struct saved_mrf *stale = cts->smrf;
    ASSERT_EQ(stop_cmd(id), 0);
    // The record's request-function record leaves the table behind everyone's back.
    unsigned long flags;
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    list_del_init(&stale->list);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    host::log_clear();

    id = start_cmd(1, kTracked);
    ASSERT_EQ(id, 1);
    EXPECT_THAT(logged_of({kRepairLines[0], kRepairLines[1], kDisabledP1}),
                ElementsAre(kRepairLines[0], kRepairLines[1], kDisabledP1));
    EXPECT_NE(cts->smrf, stale);
    ASSERT_EQ(stop_cmd(id), 0);
    EXPECT_EQ(write(1, 8), BLK_STS_OK);
    Drained d = drain();
    EXPECT_EQ(d.tracking, 0);
    EXPECT_THAT(d.records, IsEmpty()) << "a disabled tracking records nothing";
    EXPECT_EQ(drain().tracking, 0) << "until a start clears it";

    // The next start found nothing stale: it clears the flag, and writes are recorded again.
    ASSERT_EQ(start_cmd(1, kTracked), 1);
    ASSERT_EQ(stop_cmd(1), 0);
    EXPECT_EQ(write(1, 16), BLK_STS_OK);
    d = drain();
    EXPECT_EQ(d.tracking, 1);
    EXPECT_THAT(d.records, ElementsAre(rec(1, 16)));
}

// A disk deleted and added again on the same numbers, while its tracking record keeps the
// old disk hooked: the new disk can be mounted, the writes it got unhooked are reported as a
// loss by the next start, tracking goes on afterwards on the new disk, and the unload gives
// the new disk's queue its own function back.
TEST_F(TrackingTest, AReplacedDiskIsFoundStaleAndUnloadUnhooksTheNewDisk)
{
    ASSERT_EQ(start_cmd(1, kTracked), 1);
    ASSERT_EQ(stop_cmd(1), 0);
    EXPECT_EQ(write(1, 8), BLK_STS_OK);
    Drained d = drain();
    EXPECT_EQ(d.tracking, 1);
    EXPECT_THAT(d.records, ElementsAre(rec(1, 8)));

    replace_disk();
    if (HasFatalFailure())
        return;
    make_request_fn *own_fn = orig_disk()->queue->make_request_fn;
    EXPECT_NE(own_fn, cow_request) << "the old disk's hook is not on the new disk";
    EXPECT_EQ(write(1, 16), BLK_STS_OK);               // unhooked: not recorded
    const long disks = host::account_value("gendisk"); // the old one, held by its hook, too
    host::log_clear();

    ASSERT_EQ(start_cmd(1, kTracked), 1);
    EXPECT_THAT(logged_of({kRepairLines[0], kRepairLines[1], kDisabledP1}),
                ElementsAre(kRepairLines[0], kRepairLines[1], kDisabledP1));
    ASSERT_EQ(stop_cmd(1), 0);
    EXPECT_EQ(host::account_value("gendisk"), disks - 1) << "the old disk is let go";
    EXPECT_EQ(READ_ONCE(orig_disk()->queue->make_request_fn), cow_request)
        << "the tracking holds the new disk hooked";
    d = drain();
    EXPECT_EQ(d.tracking, 0);
    EXPECT_THAT(d.records, IsEmpty());

    // A start that finds nothing stale clears the flag; the new disk's writes are recorded.
    ASSERT_EQ(start_cmd(2, VSK_MODE_IO_THREAD), 1);
    ASSERT_EQ(stop_cmd(1), 0);
    EXPECT_EQ(drain().tracking, 0) << "a session without tracking leaves the flag";
    ASSERT_EQ(start_cmd(1, kTracked), 1);
    ASSERT_EQ(stop_cmd(1), 0);
    EXPECT_EQ(write(1, 24), BLK_STS_OK);
    d = drain();
    EXPECT_EQ(d.tracking, 1);
    EXPECT_THAT(d.records, ElementsAre(rec(1, 24)));

    // Nothing holds the new disk open but the hook: the unload still finds it.
    ASSERT_EQ(machine_.umount_all(), 0);
    mounts_.clear();
    EXPECT_EQ(ctl_->cmd(IOCTL_UNLOAD, 0).first, 0);
    EXPECT_EQ(READ_ONCE(orig_disk()->queue->make_request_fn), own_fn);
    EXPECT_EQ(write(1, 32), BLK_STS_OK) << "the disk works without the driver";
}

// An agent process may hold a snapshot device open past its session's stop. The next session
// that gets the same id has its own device on the same number, which its owner opens at once.
TEST_F(TrackingTest, ANewSessionsDeviceOpensWhileAnAgentProcessHoldsTheOldOne)
{
    ASSERT_EQ(start_cmd(1, VSK_MODE_IO_THREAD), 1);
    ASSERT_EQ(host::mknod("/dev/vsk1", host::node_type::blk, MKDEV(VSK_CLONE_MAJOR, 1)), 0);
    std::atomic<int> agent_fd{-2};
    std::atomic<bool> release{false};
    host::Thread agent = host::spawn_child_process("tlmagent", [&] {
        agent_fd = sys::open("/dev/vsk1", O_RDONLY);
        for (int i = 0; i < 60000 && !release; i++)
            msleep(1);
        if (agent_fd >= 0)
            sys::close(agent_fd);
    });
    for (int i = 0; i < 60000 && agent_fd == -2; i++)
        msleep(1);
    ASSERT_GE(agent_fd, 0);
    EXPECT_EQ(stop_cmd(1), 0) << "the agent's own open does not hold the device";

    ASSERT_EQ(start_cmd(2, VSK_MODE_IO_THREAD), 1);
    int fd = sys::open("/dev/vsk1", O_RDONLY);
    EXPECT_GE(fd, 0) << "errno " << sys::get_errno();
    if (fd >= 0) {
        // It presents partition 2: an untouched block reads from there.
        std::vector<unsigned char> want(4096, 0x77), got(4096);
        ASSERT_TRUE(host::write_data(disk_, (kP2 + 64) * 512, want.data(), want.size()));
        unsigned long buf = ctl_->map(4096);
        EXPECT_EQ(sys::pread(fd, buf, 4096, 64 * 512), 4096);
        EXPECT_TRUE(host::user_read(buf, got.data(), got.size()));
        EXPECT_EQ(got, want);
        EXPECT_EQ(sys::close(fd), 0);
    }
    release = true;
    agent.join();
    EXPECT_EQ(stop_cmd(1), 0);
    host::unlink_node("/dev/vsk1");
}

} // namespace
