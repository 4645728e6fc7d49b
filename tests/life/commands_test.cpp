// The session commands as the agent gives them on the control device: start's limits and
// reply, stop's refusal and its reply, the wait for an I/O thread, the shutdown of a session
// without one, set file, and unload with sessions running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/file.h>
#include <linux/jiffies.h>
#include <linux/printk.h>

#include "life_fixture.h"

using namespace life;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace
{

// The expected result of a command that succeeded: the value it returned, paired with 0. A few
// commands answer with something other than 0, which is what the parameter is for.
std::pair<int, int> ok(int value = 0)
{
    return {value, 0};
}
// The expected result of a refused command. The pair looks the same whatever the cause, so the
// tests tell refusals apart by the log lines and by the fields of the reply.
const std::pair<int, int> kFailed{-1, 1};

// Each test gets a disk with two partitions, a fresh control object and an empty log. The three
// command helpers place a request in user memory, give the command and hand back its result;
// start_cmd and stop_cmd also return the request as it stands afterwards.
class CommandsTest : public LifeTest
{
  protected:
    void SetUp() override
    {
        LifeTest::SetUp();
        // A fatal assertion in the base set-up only leaves that function, so its failure has to be
        // looked for here before a disk is built on top of it.
        if (HasFatalFailure())
            return;
        // The second partition begins where the first one ends, at 2048 + 8192 = 10240.
        make_disk(4096, {{2048, 8192}, {2048 + 8192, 8192}});
        ctl_ = std::make_unique<Ctl>();
        // Set-up may log lines of its own; many tests compare the whole log, so it has to start
        // out empty.
        host::log_clear();
    }
    void TearDown() override
    {
        ctl_.reset();
        host::unlink_node(Ctl::kNode);
        LifeTest::TearDown();
    }

    // IOCTL_START_VS2 on partition partno: the command's result and the reply.
    std::pair<std::pair<int, int>, struct snap_shot_request> start_cmd(int partno, int mode,
                                                                       const std::string &backing,
                                                                       int major = kSdMajor,
                                                                       int minor = -1)
    {
        // A negative minor stands for "the minor of partition partno", so a negative minor cannot
        // itself be passed to the driver through this helper. Once a test gives its own major and
        // minor, partno no longer matters.
        auto req = Ctl::request(major, minor < 0 ? (int)MINOR(host::devt(disk_, partno)) : minor,
                                mode, backing);
        unsigned long addr = ctl_->put(req);
        auto res = ctl_->cmd(IOCTL_START_VS2, addr);
        // The reply is read from the address the request was put at, because the driver answers by
        // writing over the request. It is read after a refusal too, since refused starts also
        // report fields such as active_sessions.
        return {res, ctl_->get<struct snap_shot_request>(addr)};
    }
    std::pair<std::pair<int, int>, struct snap_shot_request> stop_cmd(int id)
    {
        // The name is a marker: a stop that finds no session must leave it alone, while a
        // successful one replaces it with the session's backing file.
        auto req = Ctl::request(0, 0, 0, "unchanged");
        req.id = id;
        unsigned long addr = ctl_->put(req);
        auto res = ctl_->cmd(IOCTL_STOP_VS, addr);
        return {res, ctl_->get<struct snap_shot_request>(addr)};
    }
    // For commands of which only the result matters; the request carries nothing but the id.
    std::pair<int, int> id_cmd(unsigned long request, int id)
    {
        auto req = Ctl::request(0, 0, 0, "");
        req.id = id;
        return ctl_->cmd(request, ctl_->put(req));
    }

    std::unique_ptr<Ctl> ctl_;
};

TEST_F(CommandsTest, ASuccessfulStartRepliesWithItsIdModeBitAndZeros)
{
    auto [res, reply] = start_cmd(1, VSK_MODE_IO_THREAD, "/b/one");
    EXPECT_EQ(res, ok());
    EXPECT_EQ(reply.id, 1);
    // The agent asked for the I/O thread bit alone; the started bit is added by the driver in the
    // reply.
    EXPECT_EQ(reply.mode, VSK_MODE_IO_THREAD | VSK_MODE_STARTED);
    EXPECT_EQ(reply.active_sessions, 1);
    EXPECT_EQ(reply.time, 0u);
    EXPECT_EQ(reply.sec_get_freez, 0u);
    EXPECT_EQ(reply.nsec_get_freez, 0u);
    EXPECT_EQ(reply.sec_froze, 0u);
    EXPECT_EQ(reply.nsec_froze, 0u);
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre("vsk: INFO: starting new session on device:(8,1).",
                            "vsk: INFO: Using parent block device for mapping.",
                            "vsk: INFO: Starting mapping.",
                            "vsk: INFO: session started for device:(8,1) with session id: vsk1"));
    for (const auto &r : host::log_records())
        EXPECT_EQ(r.level, LOGLEVEL_INFO) << r.text;
    // The session keeps the agent's own mode; 0x2 is only in the reply.
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(1);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->mode, VSK_MODE_IO_THREAD);
    up(&workLock);
}

TEST_F(CommandsTest, TheSeventeenthStartIsRefusedAndARefusedStartCountsForNothing)
{
    // Refused by start itself (no mode bit 4): the count stays where it was.
    auto [refused, r0] = start_cmd(1, 0, "/b/none");
    EXPECT_EQ(refused, kFailed);
    EXPECT_EQ(r0.active_sessions, 0);
    for (int i = 1; i <= 16; i++) {
        // The partition is 1 + i % 2, so i = 1 goes to partition 2, i = 2 to partition 1 and so
        // on: the limit is counted over both partitions together. Each start has its own backing
        // name, which keeps the duplicate-name check out of the way.
        auto [res, reply] = start_cmd(1 + i % 2, VSK_MODE_IO_THREAD, "/b/s" + std::to_string(i));
        ASSERT_EQ(res, ok()) << i;
        // The first id is 1, so the refused start above has used up no id.
        EXPECT_EQ(reply.id, i);
        EXPECT_EQ(reply.active_sessions, i);
    }
    host::log_clear();
    auto [res, reply] = start_cmd(1, VSK_MODE_IO_THREAD, "/b/s17");
    EXPECT_EQ(res, kFailed);
    EXPECT_EQ(reply.active_sessions, 16);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: Reached max simultaneous snapshots. "
                                              "Can not create new snapshots!"));
    EXPECT_EQ(host::log_records()[0].level, LOGLEVEL_ERR);
    // A stop makes room again.
    EXPECT_EQ(stop_cmd(7).first, ok());
    auto [again, r2] = start_cmd(1, VSK_MODE_IO_THREAD, "/b/s17");
    EXPECT_EQ(again, ok());
    // With the other fifteen ids still in use, the freed 7 is given out again; ids do not simply
    // go on to 17.
    EXPECT_EQ(r2.id, 7);
    EXPECT_EQ(r2.active_sessions, 16);
}

TEST_F(CommandsTest, AnActiveSessionsSuffixedBackingNameIsRefusedWithIdMinus2)
{
    ASSERT_EQ(start_cmd(1, VSK_MODE_IO_THREAD, "/b/file").first, ok());
    host::log_clear();
    // Session 1 was asked for "/b/file" but holds "/b/file.cow_vsk1", and that suffixed name is
    // what a new request is compared with. Using the other partition leaves the name as the only
    // thing the two sessions could clash over.
    auto [res, reply] = start_cmd(2, VSK_MODE_IO_THREAD, "/b/file.cow_vsk1");
    EXPECT_EQ(res, kFailed);
    EXPECT_EQ(reply.id, -2);
    EXPECT_EQ(reply.active_sessions, 1);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: Backing file `/b/file.cow_vsk1' is "
                                              "already in use by another active session."));
    // The unsuffixed name is no duplicate.
    auto [again, r2] = start_cmd(2, VSK_MODE_IO_THREAD, "/b/file");
    EXPECT_EQ(again, ok());
    EXPECT_EQ(r2.id, 2);
}

// One pair of device numbers and the complete log its refusal must produce.
struct DeviceCase {
    const char *name;
    int major, minor;
    std::vector<std::string> log;
};

TEST_F(CommandsTest, DeviceNumbersThatReachASnapshotDeviceOrNoDeviceAreRefused)
{
    const std::string vesker = "vsk: ERROR: Can not take snapshot of Vesker Device!";
    // A kernel device number keeps 12 bits of major above 20 bits of minor, so careless packing
    // would turn these into other devices. 121 + 4096 loses its top bit and becomes 121; minor
    // (121 << 20) | 1 with major 0 packs to (121,1); 4096 would become 0; and (8,0x100001) would
    // become (9,1), as bit 20 of the minor falls into the major.
    const DeviceCase cases[] = {
        {"major 121", 121, 1, {vesker}},
        {"major 121 + 4096", 121 + 4096, 1, {vesker}},
        {"minor carrying major 121", 0, (121 << 20) | 1, {vesker}},
        {"major 4096",
         4096,
         1,
         {"vsk: ERROR: could not get block device info for (4096,1).",
          "vsk: ERROR: please check that the device (4096,1) is mounted!",
          "vsk: ERROR: could not create new session for device:(4096,1)."}},
        {"minor above 20 bits",
         8,
         0x100001,
         {"vsk: ERROR: could not get block device info for (8,1048577).",
          "vsk: ERROR: please check that the device (8,1048577) is mounted!",
          "vsk: ERROR: could not create new session for device:(8,1048577)."}},
        {"negative major",
         -1,
         1,
         {"vsk: ERROR: could not get block device info for (-1,1).",
          "vsk: ERROR: please check that the device (-1,1) is mounted!",
          "vsk: ERROR: could not create new session for device:(-1,1)."}},
    };
    // A snapshot device exists, so a number that reached major 121 would find one.
    ASSERT_EQ(start_cmd(1, VSK_MODE_IO_THREAD, "/b/file").first, ok());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host::log_clear();
        auto [res, reply] = start_cmd(1, VSK_MODE_IO_THREAD, "/b/other", c.major, c.minor);
        EXPECT_EQ(res, kFailed);
        // The one session counted is the one started before the loop; none of the cases may add to
        // it.
        EXPECT_EQ(reply.active_sessions, 1);
        EXPECT_EQ(vsk::log_texts(), c.log);
    }
}

TEST_F(CommandsTest, StartIsRefusedAfterUnload)
{
    // The command shuts the driver down, but the control device still answers afterwards, which is
    // what lets the next start be refused with a message.
    EXPECT_EQ(ctl_->cmd(IOCTL_UNLOAD, 0), ok());
    host::log_clear();
    EXPECT_EQ(start_cmd(1, VSK_MODE_IO_THREAD, "/b/file").first, kFailed);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: Driver is currently not accepting new "
                                              "Vesker sessions request."));
}

TEST_F(CommandsTest, StopRepliesWithTheBackingNameAndUnknownIdsStopNothing)
{
    ASSERT_EQ(start_cmd(1, VSK_MODE_IO_THREAD, "/b/file").first, ok());
    host::log_clear();
    // None of these names a running session. The last one would if it were cut to 20 bits, since
    // 0x100001 then becomes 1, the id of the session that is running.
    for (int id : {2, 0, -1, 256, 0x100001}) {
        SCOPED_TRACE(id);
        auto [res, reply] = stop_cmd(id);
        // Stopping an unknown id counts as success; only the untouched name and the unchanged
        // session count show that nothing was stopped.
        EXPECT_EQ(res, ok());
        EXPECT_STREQ(reply.backing_file, "unchanged");
        EXPECT_EQ(reply.active_sessions, 1);
    }
    EXPECT_THAT(vsk::log_texts(), IsEmpty());

    auto [res, reply] = stop_cmd(1);
    EXPECT_EQ(res, ok());
    // The agent gets back the suffixed name, not the one it asked for at the start.
    EXPECT_STREQ(reply.backing_file, "/b/file.cow_vsk1");
    EXPECT_EQ(reply.active_sessions, 0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: INFO: stopping vsk session vsk1.",
                                              "vsk: INFO: Stopping mapping (8,0).",
                                              "vsk: INFO: Flushing devices (8,0)->(15)",
                                              "vsk: INFO: Done flushing devices.",
                                              "vsk: INFO: vsk session vsk1 stopped."));
    EXPECT_EQ(get_blkdev_replica(1), nullptr);
    EXPECT_EQ(session_count, 0);
}

TEST_F(CommandsTest, StopIsRefusedAfterFiveAttemptsWhileAnOrdinaryProcessHoldsTheDevice)
{
    ASSERT_EQ(start_cmd(1, VSK_MODE_IO_THREAD, "/b/file").first, ok());
    ASSERT_EQ(host::mknod("/dev/vsk1", host::node_type::blk, MKDEV(121, 1)), 0);
    int fd = sys::open("/dev/vsk1", O_RDONLY); // the starting task, not one of the agent's
    ASSERT_GE(fd, 0);
    host::log_clear();
    unsigned long before = jiffies;
    auto [res, reply] = stop_cmd(1);
    unsigned long took = jiffies - before;
    EXPECT_EQ(res, kFailed);
    EXPECT_EQ(reply.active_sessions, 1);
    // The five attempts together must last at least five seconds, so the refusal is given only
    // after real waiting.
    EXPECT_GE(took, msecs_to_jiffies(5000));
    std::vector<std::string> log = vsk::log_texts();
    int attempts = 0;
    // rfind with position 0 matches only at the start of the line, so this counts the attempts and
    // checks that they are numbered from 1 upwards.
    for (const auto &l : log)
        if (l.rfind("vsk: INFO: Shutdown request ", 0) == 0) {
            attempts++;
            EXPECT_EQ(l, "vsk: INFO: Shutdown request " + std::to_string(attempts) +
                             " on vsk1 with 1 users and 0 tlm users.");
        }
    EXPECT_EQ(attempts, 5);
    EXPECT_EQ(log.back(),
              "vsk: ERROR: Can not stop mounted vsk session vsk1, please unmount and try again.");
    // A refused stop leaves the session in place, so the same stop can succeed once the descriptor
    // is closed.
    EXPECT_NE(get_blkdev_replica(1), nullptr);

    EXPECT_EQ(sys::close(fd), 0);
    EXPECT_EQ(stop_cmd(1).first, ok());
    host::unlink_node("/dev/vsk1");
}

TEST_F(CommandsTest, TheWaitForAnIOThreadEndsAfter30SecondsOrAtOnceForAnUnknownId)
{
    ASSERT_EQ(start_cmd(1, VSK_MODE_IO_THREAD, "/b/file").first, ok());
    host::log_clear();
    unsigned long before = jiffies;
    EXPECT_EQ(id_cmd(IOCTL_THREAD_WAIT_TIMEOUT, 2), kFailed);
    EXPECT_LT(jiffies - before, msecs_to_jiffies(10000)); // at once, not after 30 s
    EXPECT_THAT(vsk::log_texts(), IsEmpty());

    before = jiffies;
    EXPECT_EQ(id_cmd(IOCTL_THREAD_WAIT_TIMEOUT, 1), kFailed);
    // 7500 jiffies are the 30000 ms of the message at 4 ms a tick.
    EXPECT_GE(jiffies - before, 7500u);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: Backing thread for session 1 did not "
                                              "start after 30000 msecs!"));
}

TEST_F(CommandsTest, ShutdownWithoutThreadFailsWhatIsQueuedAndStopsTheSession)
{
    ASSERT_EQ(start_cmd(1, VSK_MODE_IO_THREAD, "/b/file").first, ok());
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(1);
    up(&workLock);
    ASSERT_NE(cs, nullptr);
    // A snapshot write queued for a thread that never comes.
    TBio w(vsk_disk(cs), 0, 4096, REQ_OP_WRITE);
    submit_bio(w.bio);
    // With no I/O thread to serve it, the write stays queued and incomplete until the shutdown
    // below deals with it.
    EXPECT_EQ(queued(cs).size(), 1u);
    EXPECT_FALSE(w.done);
    host::log_clear();

    // The command reports failure although it did find the session and take it down; success is
    // the answer when there is no such session, as the second call shows.
    EXPECT_EQ(id_cmd(IOCTL_NO_THREAD_SHUTDOWN, 1), kFailed);
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.status, BLK_STS_IOERR);
    // One line had been logged when the write ended: the "no threads running" message. Had the
    // stop failed the write, "stopping vsk session" would already have been there as the second.
    EXPECT_EQ(w.log_lines_at_end, 1u) << "failed by the shutdown itself, before the stop began";
    EXPECT_THAT(
        vsk::log_texts(),
        ElementsAre("vsk: ERROR: vesker session vsk1 had no threads running, shutting down!",
                    "vsk: INFO: stopping vsk session vsk1.", "vsk: INFO: Stopping mapping (8,0).",
                    "vsk: INFO: Flushing devices (8,0)->(15)", "vsk: INFO: Done flushing devices.",
                    "vsk: INFO: vsk session vsk1 stopped."));
    EXPECT_EQ(session_count, 0);

    host::log_clear();
    EXPECT_EQ(id_cmd(IOCTL_NO_THREAD_SHUTDOWN, 1), ok()); // no such session any more
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

TEST_F(CommandsTest, SetCowFileAnswers1ForAnyPayload)
{
    struct set_cow_file scf;
    memset(&scf, 0, sizeof(scf));
    EXPECT_EQ(ctl_->cmd(IOCTL_SET_COW_FILE, ctl_->put(scf)), ok(1));
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
    // Nothing is mapped by the test at this address, so copying the payload fails. The driver logs
    // that, yet the answer is still 1.
    EXPECT_EQ(ctl_->cmd(IOCTL_SET_COW_FILE, 0x1000), ok(1));
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre("vsk: ERROR: Could not copy set file requset from user space."));
}

TEST_F(CommandsTest, AStartWhoseReplyCannotBeCopiedBackIsTakenDown)
{
    auto req = Ctl::request(kSdMajor, 1, VSK_MODE_IO_THREAD, "/b/file");
    unsigned long addr = ctl_->put(req);
    // Read-only memory lets the driver read the request but not write the reply, so the failure
    // comes only after the session has been created. The checks below make sure it is undone: no
    // count, no device and no list entry remain.
    ASSERT_EQ(host::user_protect(addr, sizeof(req), host::USER_PROT_READ), 0);
    EXPECT_EQ(ctl_->cmd(IOCTL_START_VS2, addr), kFailed);
    EXPECT_THAT(vsk::log_texts(), Contains("vsk: ERROR: Could not copy snapshot request to user "
                                           "space."));
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(get_blkdev_replica(1), nullptr);
    EXPECT_TRUE(list_empty(&session_list_head));
}

TEST_F(CommandsTest, UnloadStopsRunningSessionsAndTrackingInOrder)
{
    // Only the first session tracks changes, so the unload meets one session of each kind.
    ASSERT_EQ(start_cmd(1, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES, "/b/one").first, ok());
    ASSERT_EQ(start_cmd(2, VSK_MODE_IO_THREAD, "/b/two").first, ok());
    // This has to be read while the sessions are running, for comparison with the queue's function
    // after the unload.
    make_request_fn *hooked = orig_disk()->queue->make_request_fn;
    host::log_clear();
    EXPECT_EQ(ctl_->cmd(IOCTL_UNLOAD, 0), ok());
    std::vector<std::string> log = vsk::log_texts();
    std::vector<std::string> sessions;
    // This keeps the first and last line of each stop and drops the mapping and flushing lines
    // between them. The expected order then shows that vsk1 is completely stopped before vsk2 is
    // begun.
    for (const auto &l : log)
        if (l.find("vsk session vsk") != std::string::npos)
            sessions.push_back(l);
    EXPECT_THAT(sessions, ElementsAre("vsk: INFO: stopping vsk session vsk1.",
                                      "vsk: INFO: vsk session vsk1 stopped.",
                                      "vsk: INFO: stopping vsk session vsk2.",
                                      "vsk: INFO: vsk session vsk2 stopped."));
    EXPECT_EQ(log.back(), "vsk: INFO: vsk driver has been shutdown.");
    EXPECT_EQ(session_count, 0);
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_NE(READ_ONCE(orig_disk()->queue->make_request_fn), hooked);
}

// A reader of the snapshot hands its descriptor on and goes; the receiver makes the last
// close. A later stop that is refused, of another session, lists only who holds its device
// now, and the module goes without leaving an entry behind (the fixture's leak check).
TEST_F(CommandsTest, AnOpenerWhoseDescriptorWasClosedElsewhereIsNoLongerADeviceUser)
{
    ASSERT_EQ(start_cmd(1, VSK_MODE_IO_THREAD, "/b/first").first, ok());
    ASSERT_EQ(host::mknod("/dev/vsk1", host::node_type::blk, MKDEV(121, 1)), 0);
    struct file *passed = nullptr;
    host::spawn_child_process("reader", [&] {
        int fd = sys::open("/dev/vsk1", O_RDONLY);
        ASSERT_GE(fd, 0);
        // fget takes a reference of its own, so the close that follows removes the descriptor but
        // leaves the file, and with it the device, open after this process has ended.
        passed = fget(fd);
        EXPECT_EQ(sys::close(fd), 0);
    }).join();
    // An assertion that fails inside the lambda only leaves the lambda, so its outcome is checked
    // again here. The join comes first, so the pointer has been set by now.
    ASSERT_NE(passed, nullptr);
    host::spawn_process("backup", [&] {
        int fd = get_unused_fd_flags(0);
        ASSERT_GE(fd, 0);
        // The descriptor takes over the reference held in passed, so the close below is the last
        // one and releases the device from a process that never opened it.
        fd_install(fd, passed);
        EXPECT_EQ(sys::close(fd), 0);
    }).join();
    EXPECT_EQ(stop_cmd(1).first, ok());

    ASSERT_EQ(start_cmd(2, VSK_MODE_IO_THREAD, "/b/second").first, ok());
    // The new session has been given the freed id 1, so the node made for the first session now
    // leads to the second.
    int fd = sys::open("/dev/vsk1", O_RDONLY);
    ASSERT_GE(fd, 0);
    host::log_clear();
    EXPECT_EQ(stop_cmd(1).first, kFailed);
    std::vector<std::string> listed;
    for (const auto &l : vsk::log_texts())
        if (l.find("DEVICE USER") != std::string::npos)
            listed.push_back(l);
    const std::string me =
        "vsk: INFO: DEVICE USER: 2," + std::to_string(current->pid) + ",test : 1";
    // A refused stop makes five attempts, each listing the device's users. This task alone must
    // appear each time; an entry left over from the reader would show up as extra lines.
    EXPECT_THAT(listed, ElementsAre(me, me, me, me, me));

    EXPECT_EQ(sys::close(fd), 0);
    EXPECT_EQ(stop_cmd(1).first, ok());
    host::unlink_node("/dev/vsk1");
}

} // namespace
