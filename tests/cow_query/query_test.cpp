// The session queries, given as the agent gives them: a process opens the control node and
// issues ioctl commands whose arguments are addresses in its own simulated address space.
// The sessions they report are listed by a small fixture (records built and registered as
// start registers them) unless a test needs a started session.
#include <atomic>
#include <climits>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/account.h>
#include <host/devnode.h>
#include <host/disk.h>
#include <host/fault.h>
#include <host/log.h>
#include <host/machine.h>
#include <host/syscall.h>
#include <host/task.h>
#include <host/usermem.h>

#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/slab.h>

#include "cow.h"
#include "session.h"
#include "platform_test.h"
#include <vsk/vskdriver.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

constexpr const char *kNode = "/dev/vskquery";
// Below the lowest mappable address: every copy from or to it fails.
constexpr unsigned long kUnmapped = 0x1000;
// Not zero, so a byte the driver left alone differs from one it cleared: an untouched 64-bit field
// reads 0x5a5a5a5a5a5a5a5a.
constexpr int kFill = 0x5a;

// The driver logs this line in two cases the tests provoke: the allocation fails, or LIST2 is
// given a size it refuses before allocating.
const char *const kNoList = "vsk: ERROR: Could not allocate session list.";

// What a test chooses about a session. The texts are borrowed pointers that must live until
// add_session has copied them into the record; expect_entry compares only id, blk_size and mode.
struct SessionSpec {
    int id;
    dev_t dev;
    u32 blk_size;
    int mode;
    const char *path;
    const char *backing;
};

// Each test loads the module, opens the control node and talks to the driver through cmd().
// add_session puts records straight into the driver's registry, without a device or a running
// thread, and remembers them in sessions_; map() remembers agent memory in maps_. TearDown undoes
// both, so a test may end with sessions still listed and memory still mapped.
class QueryTest : public vsk::PlatformTest
{
  protected:
    void SetUp() override
    {
        vsk::PlatformTest::SetUp();
        ASSERT_EQ(machine_.make_node(kNode, MKDEV(VSK_CTL_MAJOR, 0), host::node_type::chr), 0);
        ASSERT_EQ(machine_.load(THIS_MODULE), 0);
        fd_ = sys::open(kNode, O_RDWR);
        ASSERT_GE(fd_, 0);
        // Tests compare the whole log with exact lists, so whatever loading and opening logged has
        // to go first.
        host::log_clear();
    }

    void TearDown() override
    {
        // remove_session also erases the record from sessions_, which is what ends this loop.
        while (!sessions_.empty())
            remove_session(sessions_.back());
        // fd_ is still -1 when SetUp stopped before the open; there is nothing to close then.
        if (fd_ >= 0) {
            EXPECT_EQ(sys::close(fd_), 0);
        }
        EXPECT_EQ(machine_.unload(), 0);
        EXPECT_EQ(machine_.umount_all(), 0);
        machine_.teardown();
        // The agent's memory goes after the module is unloaded, so no command can still be using
        // an address in it.
        for (const auto &m : maps_)
            host::user_unmap(m.first, m.second);
        vsk::PlatformTest::TearDown();
    }

    // The control node, the module and what a derived fixture attaches and mounts: removed,
    // unmounted and detached after the sessions, before the leak check.
    host::machine machine_;

    // A session record as creation leaves it, registered at the tail as start registers it
    // (both locks held); failed with error before it is listed when error is given.
    struct cow_session *add_session(const SessionSpec &s, const char *error = nullptr)
    {
        struct cow_session *cs = alloc_cow_session();
        EXPECT_NE(cs, nullptr);
        // The device number is kept whole and split, and all three come from s.dev so that they
        // agree. MKDEV(8, 17) gives major 8 and minor 17.
        cs->dev = s.dev;
        cs->major = MAJOR(s.dev);
        cs->first_minor = MINOR(s.dev);
        cs->clone_id = s.id;
        cs->mode = s.mode;
        cs->blk_size = s.blk_size;
        spin_lock_init(&cs->users_lock);
        // Zeroed, so a session that has not failed answers the error query with an empty text
        // rather than "NO ERROR", which is the answer for an unknown id.
        cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
        cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
        cs->other_info = (struct other_info *)kzalloc(sizeof(struct other_info), GFP_KERNEL);
        cs->thread_info =
            (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
        EXPECT_TRUE(cs->errorMsg && cs->snap_info && cs->other_info && cs->thread_info);
        spin_lock_init(&cs->thread_info->io_threads_lock);
        init_completion(&cs->thread_info->io_thread_done);
        // One I/O thread entry is made but no thread is started: io_threads_started stays 0 from
        // kzalloc, and IOCTL_LIST_LOCKS skips the session until a test raises it.
        EXPECT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
        strscpy(cs->other_info->device_path, s.path, sizeof(cs->other_info->device_path));
        strscpy(cs->other_info->backing_file, s.backing, sizeof(cs->other_info->backing_file));
        if (error)
            invalidate_session(cs, error);

        // workLock is the outer lock and session_list_lock the inner one, here and in
        // remove_session. A test that holds workLock itself must not call either helper, as it
        // would wait for itself.
        down(&workLock);
        down(&session_list_lock);
        list_add_tail(&cs->list, &session_list_head);
        up(&session_list_lock);
        up(&workLock);
        sessions_.push_back(cs);
        return cs;
    }

    void remove_session(struct cow_session *cs)
    {
        // The record is unlisted under the locks and put only after they are released. Queries
        // walk the registry under session_list_lock, so once list_del is done and the lock is free
        // again none of them can reach the record.
        down(&workLock);
        down(&session_list_lock);
        list_del(&cs->list);
        up(&session_list_lock);
        up(&workLock);
        // A test may have set this count with no bio behind it, as the IOCTL_LIST_LOCKS test does
        // with 5 and 7. It goes back to 0 before the record is put.
        atomic_set(&cs->thread_info->io_threads[0]->bio_list_count, 0);
        put_cow_session(cs);
        // Looked up by value because tests also remove sessions from the front; the rest keep
        // their order, which stays the registry's order.
        sessions_.erase(std::find(sessions_.begin(), sessions_.end(), cs));
    }

    // len bytes of the agent's memory, every byte fill.
    unsigned long map(size_t len, unsigned prot = host::USER_PROT_RW, int fill = kFill)
    {
        // Mapped writable whatever prot says, because the fill has to be written first; the
        // protection is narrowed afterwards.
        unsigned long addr = host::user_map(len, host::USER_PROT_RW);
        EXPECT_NE(addr, 0u);
        std::vector<unsigned char> bytes(len, (unsigned char)fill);
        EXPECT_TRUE(host::user_write(addr, bytes.data(), len));
        if (prot != host::USER_PROT_RW) {
            EXPECT_EQ(host::user_protect(addr, len, prot), 0);
        }
        // Guards maps_ alone. The mapping and its fill are done before the lock is taken.
        std::lock_guard<std::mutex> guard(maps_mutex_);
        maps_.emplace_back(addr, len);
        return addr;
    }

    template <class T> unsigned long map_value(const T &value, unsigned prot = host::USER_PROT_RW)
    {
        // Mapped read-write first, for the same reason as in map(): a read-only argument must
        // already hold its value when the protection is applied.
        unsigned long addr = map(sizeof(T));
        EXPECT_TRUE(host::user_write(addr, &value, sizeof(T)));
        if (prot != host::USER_PROT_RW) {
            EXPECT_EQ(host::user_protect(addr, sizeof(T), prot), 0);
        }
        return addr;
    }

    template <class T> T read_back(unsigned long addr)
    {
        // Needs a mapping the agent may read; one made with USER_PROT_WRITE has to be reprotected
        // first, as the version test does.
        T value;
        EXPECT_TRUE(host::user_read(addr, &value, sizeof(T)));
        return value;
    }

    std::vector<unsigned char> bytes_at(unsigned long addr, size_t len)
    {
        std::vector<unsigned char> bytes(len);
        EXPECT_TRUE(host::user_read(addr, bytes.data(), len));
        return bytes;
    }

    // One command: the ioctl result and errno (0 when the call succeeded).
    std::pair<int, int> cmd(unsigned long request, unsigned long arg)
    {
        // Cleared before the call, and read only when the call failed, so a success is reported as
        // {ret, 0} and compares equal to ok().
        sys::set_errno(0);
        int ret = sys::ioctl(fd_, request, arg);
        return {ret, ret < 0 ? sys::get_errno() : 0};
    }

    // A get_string of id whose text bytes are all 'A'.
    static struct get_string string_request(int id)
    {
        // The 'A' bytes make a missing terminator or a tail that was not cleared visible, which
        // zeros would hide. The id is set after the memset, which would overwrite it.
        struct get_string gs;
        memset(&gs, 'A', sizeof(gs));
        gs.id = id;
        return gs;
    }

    // The text answered for id (after checking that NULs fill the rest of the array).
    std::pair<int, std::string> ask(unsigned int request, int id)
    {
        // Sends a request full of 'A', then takes the text up to the first NUL and checks that
        // nothing but NULs follows. The errno is dropped; the first member of the pair is the bare
        // ioctl result.
        unsigned long addr = map_value(string_request(id));
        int ret = cmd(request, addr).first;
        struct get_string back = read_back<struct get_string>(addr);
        EXPECT_EQ(back.id, id);
        // Bounded by the array, so a text that fills it without a NUL is returned whole instead of
        // being read past its end.
        size_t len = strnlen(back.string, sizeof(back.string));
        if (len < sizeof(back.string)) {
            for (size_t i = len; i < sizeof(back.string); i++)
                EXPECT_EQ(back.string[i], 0) << "byte " << i << " after the text";
        }
        return {ret, std::string(back.string, len)};
    }

    // The answer for id leaves the agent's bytes as they were and fails.
    void expect_unanswered(unsigned int request, int id)
    {
        // The original is kept beside the mapped copy and the two are compared as whole structs,
        // so a changed id counts as much as a changed text byte.
        struct get_string gs = string_request(id);
        unsigned long addr = map_value(gs);
        EXPECT_EQ(cmd(request, addr), failed());
        struct get_string back = read_back<struct get_string>(addr);
        EXPECT_EQ(memcmp(&back, &gs, sizeof(gs)), 0) << "id " << id;
    }

    // The request and the array it points to are separate mappings, so a test can break one and
    // leave the other usable. Each call maps a new request that stays until TearDown, also when
    // called in a loop.
    std::pair<int, int> list2(int size, unsigned long sl)
    {
        struct session_list_request slr;
        memset(&slr, 0, sizeof(slr));
        slr.size = size;
        slr.sl = sl;
        return cmd(IOCTL_GET_VS_LIST2, map_value(slr));
    }

    static std::pair<int, int> ok()
    {
        return {0, 0};
    }
    // The expected result of a refused or failed command: -1 with errno 1, which is EPERM. The
    // cause does not show in the errno, so tests tell failures apart by the log.
    static std::pair<int, int> failed()
    {
        return {-1, 1};
    }

    // The balance of kmalloc allocations still held, not a running total: it returns to its
    // earlier value once a command has freed its buffer. Take the first reading after add_session,
    // whose record holds allocations of its own.
    static long kmallocs()
    {
        return host::account_value("kmalloc");
    }

    int fd_ = -1;
    // In the order of add_session, which is the registry's order, so sessions_[0] is the oldest
    // listed session.
    std::vector<struct cow_session *> sessions_;
    std::mutex maps_mutex_; // two agent threads may map at once
    std::vector<std::pair<unsigned long, size_t>> maps_;
};

// Compares an entry with the spec it came from. changed_blocks is left to the caller because the
// two list commands differ: IOCTL_GET_VS_LIST keeps the agent's value there and IOCTL_GET_VS_LIST2
// returns 0.
void expect_entry(const struct session_list &e, const SessionSpec &s, int error)
{
    EXPECT_EQ(e.id, s.id);
    EXPECT_EQ(e.time, 0u);
    EXPECT_EQ(e.block_size, s.blk_size);
    EXPECT_EQ(e.sec_get_freez, 0u);
    EXPECT_EQ(e.nsec_get_freez, 0u);
    EXPECT_EQ(e.sec_froze, 0u);
    EXPECT_EQ(e.nsec_froze, 0u);
    EXPECT_EQ(e.mode, s.mode);
    EXPECT_EQ(e.error, error);
}

// The ids 5, 2, 9 are neither rising nor falling, so a list sorted by id would not pass for one in
// registry order. Block sizes and modes differ too, so an entry filled from the wrong session is
// noticed.
const SessionSpec kThree[] = {
    {5, MKDEV(8, 1), 4096, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES, "/dev/sda1",
     "/b/a.cow_vsk5"},
    {2, MKDEV(8, 17), 1024, VSK_MODE_IO_THREAD | 0x10, "/dev/sdb1", "/b/b.cow_vsk2"},
    {9, MKDEV(259, 3), 512, VSK_MODE_IO_THREAD, "/dev/nvme0n1p3", "/b/c.cow_vsk9"},
};

TEST_F(QueryTest, AnEmptyDriverAnswersEveryQuery)
{
    // IOCTL_GET_VS_LIST takes no size: its argument is a fixed array of 16 entries of 72 bytes,
    // 1152 in all. Entries without a session keep what the agent sent.
    unsigned long list = map(16 * sizeof(struct session_list));
    EXPECT_EQ(cmd(IOCTL_GET_VS_LIST, list), ok());
    EXPECT_EQ(bytes_at(list, 16 * 72), std::vector<unsigned char>(16 * 72, (unsigned char)kFill))
        << "the agent's 1152 bytes come back unchanged";

    // Three entries asked for, a fourth behind them that is not the driver's.
    unsigned long sl = map(4 * sizeof(struct session_list));
    // Unlike the older list command, LIST2 clears the entries it has no session for, but only as
    // many as were asked for: 216 bytes become 0 and the 72 behind them keep their fill.
    EXPECT_EQ(list2(3, sl), ok());
    EXPECT_EQ(bytes_at(sl, 3 * 72), std::vector<unsigned char>(3 * 72, 0));
    EXPECT_EQ(bytes_at(sl + 3 * 72, 72), std::vector<unsigned char>(72, (unsigned char)kFill));

    unsigned long count = map(sizeof(s32));
    EXPECT_EQ(cmd(IOCTL_GET_VS_LIST_COUNT, count), ok());
    EXPECT_EQ(read_back<s32>(count), 0);

    struct snap_shot_request ssr;
    // Filled with a pattern so that the memcmp below catches a write to any part of the request,
    // not just to its id.
    memset(&ssr, 0x33, sizeof(ssr));
    ssr.major = 8;
    ssr.minor = 1;
    unsigned long dev = map_value(ssr);
    EXPECT_EQ(cmd(IOCTL_GET_VS_DEV, dev), failed());
    struct snap_shot_request back = read_back<struct snap_shot_request>(dev);
    EXPECT_EQ(memcmp(&back, &ssr, sizeof(ssr)), 0);

    expect_unanswered(IOCTL_GET_DEV_PATH, 1);
    expect_unanswered(IOCTL_GET_BACKING_FILE, 1);
    // The error query differs from the two path queries: for an unknown id it succeeds and answers
    // "NO ERROR", where they fail and write nothing.
    EXPECT_EQ(ask(IOCTL_GET_SESSION_ERROR, 1), std::make_pair(0, std::string("NO ERROR")));
    EXPECT_EQ(cmd(IOCTL_LIST_LOCKS, 0), ok());
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

TEST_F(QueryTest, ListsReportSessionsOldestFirst)
{
    for (const auto &s : kThree)
        add_session(s);
    // Only the middle session fails, so an error flag put into a neighbour's entry would show.
    invalidate_session(sessions_[1], "FILE IO ERROR");

    unsigned long list = map(16 * sizeof(struct session_list));
    EXPECT_EQ(cmd(IOCTL_GET_VS_LIST, list), ok());
    // Reused by the LIST2 reads below, each of which overwrites only its first entries. Checks
    // after a read must stay within the entries just read; the others are left from before.
    std::vector<struct session_list> got(16);
    ASSERT_TRUE(host::user_read(list, got.data(), 16 * 72));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        expect_entry(got[i], kThree[i], i == 1 ? 1 : 0);
        EXPECT_EQ(got[i].changed_blocks, 0x5a5a5a5a5a5a5a5aull) << "as the agent sent it";
    }
    EXPECT_EQ(bytes_at(list + 3 * 72, 13 * 72),
              std::vector<unsigned char>(13 * 72, (unsigned char)kFill));

    // LIST2 with size 2 reports the two oldest and writes nothing past its two entries.
    unsigned long sl = map(3 * sizeof(struct session_list));
    EXPECT_EQ(list2(2, sl), ok());
    ASSERT_TRUE(host::user_read(sl, got.data(), 2 * 72));
    expect_entry(got[0], kThree[0], 0);
    expect_entry(got[1], kThree[1], 1);
    EXPECT_EQ(got[0].changed_blocks, 0u);
    EXPECT_EQ(bytes_at(sl + 2 * 72, 72), std::vector<unsigned char>(72, (unsigned char)kFill));

    // More entries than sessions: the rest are zero.
    unsigned long wide = map(5 * sizeof(struct session_list));
    EXPECT_EQ(list2(5, wide), ok());
    ASSERT_TRUE(host::user_read(wide, got.data(), 5 * 72));
    expect_entry(got[2], kThree[2], 0);
    EXPECT_EQ(bytes_at(wide + 3 * 72, 2 * 72), std::vector<unsigned char>(2 * 72, 0));

    unsigned long count = map(sizeof(s32));
    EXPECT_EQ(cmd(IOCTL_GET_VS_LIST_COUNT, count), ok());
    EXPECT_EQ(read_back<s32>(count), 3);

    // A stopped session is gone from the lists as soon as it is unlisted.
    remove_session(sessions_[0]);
    // The same array again: the former second entry moves to the front with its error flag, and
    // the slot it held now has the session with id 9.
    EXPECT_EQ(list2(2, sl), ok());
    ASSERT_TRUE(host::user_read(sl, got.data(), 2 * 72));
    expect_entry(got[0], kThree[1], 1);
    expect_entry(got[1], kThree[2], 0);
    EXPECT_EQ(cmd(IOCTL_GET_VS_LIST_COUNT, count), ok());
    EXPECT_EQ(read_back<s32>(count), 2);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

TEST_F(QueryTest, List2SizesOutsideTheUsefulRange)
{
    add_session(kThree[0]);
    // Read after add_session, so the record's own allocations are part of the baseline.
    long before = kmallocs();

    // Size 0 copies nothing, not even to an address that cannot take a byte.
    EXPECT_EQ(list2(0, kUnmapped), ok());
    EXPECT_THAT(vsk::log_texts(), IsEmpty());

    // Refused before anything is allocated: no allocator warning, only the command's line.
    const int refused[] = {-1, INT_MIN, (int)VSK_SESSION_LIST2_MAX + 1, INT_MAX};
    for (int size : refused) {
        SCOPED_TRACE(size);
        host::log_clear();
        // The array given is valid for one entry, so the failure comes from the size and not from
        // the address.
        EXPECT_EQ(list2(size, map(72)), failed());
        EXPECT_THAT(vsk::log_texts(), ElementsAre(kNoList));
    }
    EXPECT_EQ(kmallocs(), before);

    // The largest size taken: 58254 entries, 4 MiB less 16 bytes in one allocation.
    static_assert(VSK_SESSION_LIST2_MAX == 58254);
    // 58254 * 72 = 4194288 bytes. One more entry would make 4194360, which is over 4 MiB
    // (4194304).
    const size_t len = VSK_SESSION_LIST2_MAX * sizeof(struct session_list);
    host::log_clear();
    unsigned long big = map(len);
    EXPECT_EQ(list2((int)VSK_SESSION_LIST2_MAX, big), ok());
    struct session_list first = read_back<struct session_list>(big);
    expect_entry(first, kThree[0], 0);
    // The array was filled with 0x5a, so a zero id and block size in its last entry show that the
    // copy reached the far end.
    struct session_list last = read_back<struct session_list>(big + len - 72);
    EXPECT_EQ(last.id, 0);
    EXPECT_EQ(last.block_size, 0u);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
    EXPECT_EQ(kmallocs(), before);
}

TEST_F(QueryTest, ListFailuresFreeTheirBuffer)
{
    add_session(kThree[0]);
    const size_t list_len = 16 * sizeof(struct session_list);
    // Its sl stays 0, an address with nothing mapped, while the request itself can be read. Size 1
    // makes the driver attempt a copy, which size 0 would not.
    struct session_list_request unreadable_slr = {};
    unreadable_slr.size = 1;

    // One failing command with the exact lines it must log. An empty log is an expectation too:
    // that failure is silent.
    struct Case {
        const char *what;
        unsigned int request;
        unsigned long arg;
        bool fail_alloc;
        std::vector<std::string> log;
    };
    // Builds a readable request for two entries, 144 bytes, at sl; the rows then vary only what
    // lies at that address.
    auto slr_to = [&](unsigned long sl) {
        struct session_list_request slr = {};
        slr.size = 2;
        slr.sl = sl;
        return map_value(slr);
    };
    // IOCTL_GET_VS_LIST first reads the agent's array and later writes it back, so an unreadable
    // array fails silently while a read-only one gets as far as the copy out and its line. With
    // 1151 of the 1152 bytes mapped it fails like the unreadable one. LIST2 logs nothing when its
    // copy out fails.
    const Case cases[] = {
        {"list: no buffer", IOCTL_GET_VS_LIST, map(list_len), true, {kNoList}},
        {"list: unreadable", IOCTL_GET_VS_LIST, kUnmapped, false, {}},
        {"list: read-only",
         IOCTL_GET_VS_LIST,
         map(list_len, host::USER_PROT_READ),
         false,
         {"vsk: ERROR: Could not copy session list to user space."}},
        {"list: one entry short", IOCTL_GET_VS_LIST, map(list_len - 1), false, {}},
        {"list2: unreadable request",
         IOCTL_GET_VS_LIST2,
         kUnmapped,
         false,
         {"vsk: ERROR: Could not copy session list requset from user space."}},
        {"list2: no buffer", IOCTL_GET_VS_LIST2, slr_to(map(2 * 72)), true, {kNoList}},
        {"list2: read-only array",
         IOCTL_GET_VS_LIST2,
         slr_to(map(2 * 72, host::USER_PROT_READ)),
         false,
         {}},
        {"list2: array one entry short", IOCTL_GET_VS_LIST2, slr_to(map(72)), false, {}},
        {"list2: unmapped array", IOCTL_GET_VS_LIST2, map_value(unreadable_slr), false, {}},
        {"count: read-only", IOCTL_GET_VS_LIST_COUNT, map(4, host::USER_PROT_READ), false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        host::log_clear();
        // Taken in each round. The arguments of all rows were mapped when the table was built, so
        // only the command can move the balance.
        long before = kmallocs();
        if (c.fail_alloc)
            host::fault_fail_nth("kmalloc", 1);
        EXPECT_EQ(cmd(c.request, c.arg), failed());
        // Disarmed before the results are looked at, so a fault that was not used up cannot hit
        // the next row.
        host::fault_clear_all();
        EXPECT_EQ(vsk::log_texts(), c.log);
        EXPECT_EQ(kmallocs(), before) << "the buffer is freed on this path";
    }
}

TEST_F(QueryTest, TextQueriesAnswerTheSessionsTexts)
{
    // 4095 characters, 4096 bytes with the NUL: it must come back without being cut. The string
    // has to outlive the spec, which holds only its c_str().
    std::string long_path = "/" + std::string(4094, 'p');
    const SessionSpec first = {
        4, MKDEV(8, 33), 4096, VSK_MODE_IO_THREAD, "/dev/sdc1", "/var/backup/c1.cow_vsk4"};
    const SessionSpec second = {
        6, MKDEV(8, 34), 4096, VSK_MODE_IO_THREAD, long_path.c_str(), "/var/backup/c2.cow_vsk6"};
    struct cow_session *cs = add_session(first);
    add_session(second);

    EXPECT_EQ(ask(IOCTL_GET_DEV_PATH, 4), std::make_pair(0, std::string("/dev/sdc1")));
    EXPECT_EQ(ask(IOCTL_GET_BACKING_FILE, 4),
              std::make_pair(0, std::string("/var/backup/c1.cow_vsk4")));
    EXPECT_EQ(ask(IOCTL_GET_DEV_PATH, 6), std::make_pair(0, long_path));
    EXPECT_EQ(ask(IOCTL_GET_BACKING_FILE, 6),
              std::make_pair(0, std::string("/var/backup/c2.cow_vsk6")));

    // Not failed: an empty text, and error 0 in its list entry.
    EXPECT_EQ(ask(IOCTL_GET_SESSION_ERROR, 4), std::make_pair(0, std::string()));
    unsigned long sl = map(72);
    // Size 1 reports the oldest session only, which is the one with id 4.
    EXPECT_EQ(list2(1, sl), ok());
    EXPECT_EQ(read_back<struct session_list>(sl).error, 0);

    // The first reason stays.
    invalidate_session(cs, "VIRT FILE SPLIT");
    // A second failure does not replace the text: the query still answers "VIRT FILE SPLIT", and
    // the other session's text stays empty.
    invalidate_session(cs, "FILE ERROR");
    EXPECT_EQ(ask(IOCTL_GET_SESSION_ERROR, 4), std::make_pair(0, std::string("VIRT FILE SPLIT")));
    EXPECT_EQ(ask(IOCTL_GET_SESSION_ERROR, 6), std::make_pair(0, std::string()));
    EXPECT_EQ(list2(1, sl), ok());
    EXPECT_EQ(read_back<struct session_list>(sl).error, 1);

    // An id no session has: the path queries leave the bytes alone, the error query says so.
    expect_unanswered(IOCTL_GET_DEV_PATH, 5);
    expect_unanswered(IOCTL_GET_BACKING_FILE, 255);
    EXPECT_EQ(ask(IOCTL_GET_SESSION_ERROR, 5), std::make_pair(0, std::string("NO ERROR")));

    // Once the session is gone, its id is unknown again.
    remove_session(cs);
    // The answer changes from the failure text to "NO ERROR", although the session failed: the
    // reason is gone with the record.
    EXPECT_EQ(ask(IOCTL_GET_SESSION_ERROR, 4), std::make_pair(0, std::string("NO ERROR")));
    expect_unanswered(IOCTL_GET_DEV_PATH, 4);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

// A session is listed in the middle of its start and gets its id only once its snapshot
// device exists: until then it has id 0, which no query by id may find.
TEST_F(QueryTest, IdsBelowOneAreNoSession)
{
    // With id 0 the record equals the first id asked for below, so a look-up that merely compared
    // ids would find it.
    const SessionSpec starting = {0,           MKDEV(8, 1),           4096, VSK_MODE_IO_THREAD,
                                  "/dev/sda1", "/b/starting.cow_vsk3"};
    struct cow_session *cs = add_session(starting);
    // Failed on purpose: if a query did find the record, it would answer "FILE ERROR" instead of
    // "NO ERROR".
    invalidate_session(cs, "FILE ERROR");

    for (int id : {0, -1, INT_MIN}) {
        SCOPED_TRACE(id);
        expect_unanswered(IOCTL_GET_DEV_PATH, id);
        expect_unanswered(IOCTL_GET_BACKING_FILE, id);
        EXPECT_EQ(ask(IOCTL_GET_SESSION_ERROR, id), std::make_pair(0, std::string("NO ERROR")));
    }

    // Its device is not found under id 0 either ...
    struct snap_shot_request ssr = {};
    // A marker for the reply: 77 still there after the call means that nothing was written back.
    ssr.id = 77;
    ssr.major = 8;
    ssr.minor = 1;
    unsigned long dev = map_value(ssr);
    EXPECT_EQ(cmd(IOCTL_GET_VS_DEV, dev), failed());
    EXPECT_EQ(read_back<struct snap_shot_request>(dev).id, 77);

    // ... but once it has its id, it is.
    WRITE_ONCE(cs->clone_id, 3);
    // The same mapping as before, so the 77 is now overwritten by the session's id.
    EXPECT_EQ(cmd(IOCTL_GET_VS_DEV, dev), ok());
    EXPECT_EQ(read_back<struct snap_shot_request>(dev).id, 3);
    EXPECT_EQ(ask(IOCTL_GET_SESSION_ERROR, 3), std::make_pair(0, std::string("FILE ERROR")));
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

TEST_F(QueryTest, DeviceLookUpFindsTheOldestSessionOfTheDevice)
{
    // Ids 7 and 9 share device (8,16). The look-up must answer 7, the one registered first.
    add_session({7, MKDEV(8, 16), 4096, VSK_MODE_IO_THREAD, "/dev/sdb", "/b/x.cow_vsk7"});
    add_session({3, MKDEV(8, 17), 4096, VSK_MODE_IO_THREAD, "/dev/sdb1", "/b/y.cow_vsk3"});
    add_session({9, MKDEV(8, 16), 4096, VSK_MODE_IO_THREAD, "/dev/sdb", "/b/z.cow_vsk9"});
    // The largest major and minor a kernel dev_t can hold, 12 and 20 bits. Packed together they
    // are 0xFFFFFFFF, which matters for the (-1,-1) case below.
    add_session({11, MKDEV(4095, 0xFFFFF), 4096, VSK_MODE_IO_THREAD, "/dev/x", "/b/w.cow_vsk11"});

    struct Case {
        int major, minor, id;
    };
    // The numbers must be compared unpacked. MKDEV(8 + 4096, 16) loses its top bit in 32 bits and
    // equals MKDEV(8, 16), which would find session 7; MKDEV(-1, -1) is 0xFFFFFFFF and would find
    // session 11. The last case swaps major and minor. An id of -1 means not found.
    const Case cases[] = {
        {8, 16, 7},
        {8, 17, 3},
        {4095, 0xFFFFF, 11},
        {8, 18, -1},
        {8 + 4096, 16, -1},      // not folded into major 8
        {8, 16 + (1 << 20), -1}, // nor into minor 16
        {-1, -1, -1},
        {16, 8, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.major << "," << c.minor << ")");
        struct snap_shot_request ssr;
        memset(&ssr, 0x44, sizeof(ssr));
        ssr.id = 0;
        ssr.major = c.major;
        ssr.minor = c.minor;
        unsigned long addr = map_value(ssr);
        if (c.id < 0) {
            EXPECT_EQ(cmd(IOCTL_GET_VS_DEV, addr), failed());
        } else {
            EXPECT_EQ(cmd(IOCTL_GET_VS_DEV, addr), ok());
            // ssr becomes the expected reply: the request as sent, with the id as the only
            // difference.
            ssr.id = c.id;
        }
        struct snap_shot_request back = read_back<struct snap_shot_request>(addr);
        EXPECT_EQ(memcmp(&back, &ssr, sizeof(ssr)), 0) << "only id changes, and only when found";
    }
    EXPECT_THAT(vsk::log_texts(), IsEmpty());

    // Found but the reply cannot be written; not found and nothing is written.
    struct snap_shot_request ssr = {};
    // Device (8,17) is found as session 3, so the command gets as far as the reply and fails on
    // the read-only page.
    ssr.major = 8;
    ssr.minor = 17;
    EXPECT_EQ(cmd(IOCTL_GET_VS_DEV, map_value(ssr, host::USER_PROT_READ)), failed());
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre("vsk: ERROR: Could not copy snapshot request to user space."));
    host::log_clear();
    // No session has (8,18), so this fails without a line, and the single line expected below
    // belongs to the unmapped request after it.
    ssr.minor = 18;
    EXPECT_EQ(cmd(IOCTL_GET_VS_DEV, map_value(ssr, host::USER_PROT_READ)), failed());
    EXPECT_EQ(cmd(IOCTL_GET_VS_DEV, kUnmapped), failed());
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre("vsk: ERROR: Could not copy snapshot request from user space."));
}

TEST_F(QueryTest, ListLocksReportsSessionsWithAStartedThread)
{
    struct Case {
        int id;
        int started;
        int queued;
    };
    // Sessions 1 and 4 have no started thread and are left out, even with 7 bios counted. Session
    // 3 counts two started threads but has one thread entry, and gives one line.
    const Case cases[] = {{1, 0, 0}, {2, 1, 5}, {3, 2, 0}, {4, 0, 7}};
    for (const auto &c : cases) {
        struct cow_session *cs =
            add_session({c.id, MKDEV(8, c.id), 4096, VSK_MODE_IO_THREAD, "/dev/d", "/b/d"});
        atomic_set(&cs->thread_info->io_threads_started, c.started);
        atomic_set(&cs->thread_info->io_threads[0]->bio_list_count, c.queued);
    }

    // Nothing is read from or written to the agent.
    EXPECT_EQ(cmd(IOCTL_LIST_LOCKS, kUnmapped), ok());
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: INFO: SESSION 2: tid: 0, bio_list_count: 5",
                                              "vsk: INFO: SESSION 3: tid: 0, bio_list_count: 0"));
    // Level 6 is KERN_INFO: the report is not logged as an error.
    for (const auto &r : host::log_records())
        EXPECT_EQ(r.level, 6) << r.text;
}

TEST_F(QueryTest, VersionIsFourSixFourSeventyFourOneFiftyOne)
{
    struct version_info vi;
    // The driver's own struct starts as 0xff and the agent's as 0x5a, so the two can only be equal
    // at the end if both calls wrote all the bytes.
    memset(&vi, 0xff, sizeof(vi));
    ioctl_get_version(&vi);
    EXPECT_EQ(vi.major, 4u);
    EXPECT_EQ(vi.minor, 6u);
    EXPECT_EQ(vi.maint, 474u);
    EXPECT_EQ(vi.build, 151u);

    // Write-only memory: the command succeeds only if it does not read its argument first.
    unsigned long addr = map(sizeof(vi), host::USER_PROT_WRITE);
    EXPECT_EQ(cmd(IOCTL_GET_VERSION, addr), ok());
    ASSERT_EQ(host::user_protect(addr, sizeof(vi), host::USER_PROT_READ), 0);
    struct version_info back = read_back<struct version_info>(addr);
    EXPECT_EQ(memcmp(&back, &vi, sizeof(vi)), 0);
}

// The queries take session_list_lock only: they answer while a start or stop holds workLock.
TEST_F(QueryTest, QueriesAnswerWhileTheCommandLockIsHeld)
{
    // Before workLock is taken below, because add_session takes that semaphore itself and would
    // wait for this thread.
    add_session(kThree[0]);
    unsigned long count = map(sizeof(s32));
    unsigned long sl = map(2 * 72);
    unsigned long gs = map_value(string_request(5));
    std::atomic<int> answered{0};

    down(&workLock);
    // The commands run on a second thread, so that one that blocks on workLock leaves this thread
    // able to notice it and release the lock.
    host::Thread t = host::spawn_thread(current, "tlm-query", [&] {
        EXPECT_EQ(cmd(IOCTL_GET_VS_LIST_COUNT, count), ok());
        EXPECT_EQ(list2(2, sl), ok());
        EXPECT_EQ(cmd(IOCTL_GET_BACKING_FILE, gs), ok());
        EXPECT_EQ(cmd(IOCTL_LIST_LOCKS, 0), ok());
        answered = 1;
    });
    // Waits up to about five seconds, 5000 sleeps of a millisecond, and stops early once all four
    // commands have returned.
    for (int i = 0; i < 5000 && !answered.load(); i++)
        usleep(1000);
    // EXPECT and not ASSERT: after a failure the lock must still be released, so that a blocked
    // query can finish and join() can return.
    EXPECT_EQ(answered.load(), 1) << "a query waited for workLock";
    up(&workLock);
    t.join();
    EXPECT_EQ(read_back<s32>(count), 1);
}

// Sessions come and go and fail while queries walk the registry; every answer is one that
// some moment of the registry gives.
TEST_F(QueryTest, QueriesWhileSessionsComeAndGo)
{
    // Stays listed for the whole test, which fixes what the query thread may see: a count of 1 or
    // 2, and id 5 in the first entry.
    add_session(kThree[0]);
    std::atomic<bool> done{false};
    // The threads count wrong answers in bad, and the test checks it once after both have joined.
    // rounds lets the churn thread see how far the queries have come.
    std::atomic<int> bad{0}, rounds{0};

    host::Thread churn = host::spawn_thread(current, "churn", [&] {
        // At least 200 sessions, and more until the queries have made 100 rounds. i % 2 picks id 2
        // or 9; i % 3 picks failed before listing, failed while listed or not failed. Six turns
        // cover each combination: i = 0 is id 2 failed beforehand, i = 1 is id 9 failing while
        // listed.
        for (int i = 0; i < 200 || rounds.load() < 100; i++) {
            struct cow_session *cs =
                add_session(kThree[1 + i % 2], i % 3 == 0 ? "VIRT READ BIT" : nullptr);
            // Failing while listed: a query may see the text being written.
            if (i % 3 == 1)
                invalidate_session(cs, "VIRT READ BIT");
            remove_session(cs);
        }
        done = true;
    });
    host::Thread query = host::spawn_thread(current, "tlm-query", [&] {
        unsigned long count = map(sizeof(s32));
        unsigned long sl = map(3 * 72);
        struct snap_shot_request ssr = {};
        ssr.major = 8;
        ssr.minor = 17;
        unsigned long dev = map_value(ssr);
        while (!done.load()) {
            if (cmd(IOCTL_GET_VS_LIST_COUNT, count) != ok())
                bad++;
            s32 n = read_back<s32>(count);
            if (n < 1 || n > 2)
                bad++;
            if (list2(3, sl) != ok())
                bad++;
            struct session_list e[3];
            ASSERT_TRUE(host::user_read(sl, e, sizeof(e)));
            // The third entry stays empty because at most two sessions are listed at once. The
            // second may be empty or either of the churned ids; it is not compared with the count,
            // since the registry can change between two commands.
            if (e[0].id != 5 || (e[1].id != 0 && e[1].id != 2 && e[1].id != 9) || e[2].id != 0)
                bad++;
            std::pair<int, std::string> err = ask(IOCTL_GET_SESSION_ERROR, 2);
            // find() returning 0 means that the answer is a beginning of the full text: "" and
            // "VIRT" pass, while "READ" is found at position 5 and counts as bad. "NO ERROR" is
            // the answer while id 2 is not listed.
            if (err.first != 0 ||
                (err.second != "NO ERROR" && std::string("VIRT READ BIT").find(err.second) != 0))
                bad++;
            std::pair<int, int> found = cmd(IOCTL_GET_VS_DEV, dev);
            // Either result is right, depending on whether the session for (8,17) is listed at
            // that moment.
            if (found != ok() && found != failed())
                bad++;
            cmd(IOCTL_LIST_LOCKS, 0);
            rounds++;
        }
    });
    churn.join();
    query.join();
    EXPECT_EQ(bad.load(), 0);
}

// Sessions started through the control device on a memory disk whose two partitions are
// mounted with 4 KiB blocks.
class StartedQueryTest : public QueryTest
{
  protected:
    void SetUp() override
    {
        QueryTest::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so the failure has to be
        // checked here before the machine is used.
        if (HasFatalFailure())
            return;
        host::disk_config c;
        // 2048 sectors in front, two partitions of 8192 and 2048 behind them: 20480 in all. The
        // partitions start at sectors 2048 and 10240 and are 4 MiB each.
        c.sectors = 2048 + 2 * 8192 + 2048;
        c.mbr_partitions = {{2048, 8192}, {2048 + 8192, 8192}};
        disk_ = machine_.disk_add("", c);
        ASSERT_NE(disk_, nullptr);
        for (int partno : {1, 2}) {
            int err = 0;
            // The block size given to the mount is what the list entries must later report as
            // block_size.
            struct super_block *sb = machine_.mount_dev(host::devt(disk_, partno), 4096, &err);
            ASSERT_NE(sb, nullptr) << err;
        }
        host::log_clear();
    }

    int minor_of(int partno)
    {
        return (int)MINOR(host::devt(disk_, partno));
    }

    // IOCTL_START_VS2 on partition partno: the id of the reply (below 1 when refused).
    int start_cmd(int partno, int mode, const std::string &backing, const std::string &path)
    {
        struct snap_shot_request req;
        memset(&req, 0, sizeof(req));
        req.major = 8;
        req.minor = minor_of(partno);
        req.mode = mode;
        strscpy(req.backing_file, backing.c_str(), sizeof(req.backing_file));
        strscpy(req.device_path, path.c_str(), sizeof(req.device_path));
        unsigned long addr = map_value(req);
        // A refused start gives 0, which cannot be mistaken for a session since real ids begin at
        // 1.
        if (cmd(IOCTL_START_VS2, addr) != ok())
            return 0;
        return read_back<struct snap_shot_request>(addr).id;
    }

    // For the commands that pick their session by id; the rest of the request is zero.
    std::pair<int, int> id_cmd(unsigned int request, int id)
    {
        struct snap_shot_request req;
        memset(&req, 0, sizeof(req));
        req.id = id;
        return cmd(request, map_value(req));
    }

    // IOCTL_GET_VS_DEV for partition partno: the id found, or -1.
    int vs_dev(int partno)
    {
        struct snap_shot_request req;
        memset(&req, 0, sizeof(req));
        req.major = 8;
        req.minor = minor_of(partno);
        unsigned long addr = map_value(req);
        if (cmd(IOCTL_GET_VS_DEV, addr) != ok())
            return -1;
        return read_back<struct snap_shot_request>(addr).id;
    }

    host::disk *disk_ = nullptr;
};

TEST_F(StartedQueryTest, QueriesAfterAStartAnswerWhatTheStartReplied)
{
    // Partition 2 is started first, so start order and partition order differ and the list check
    // below can tell them apart. The variables are named after the partition, not the start.
    int second = start_cmd(2, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES, "/b/p2", "/dev/sda2");
    int first = start_cmd(1, VSK_MODE_IO_THREAD, "/b/p1", "/dev/sda1");
    ASSERT_GE(second, 1);
    ASSERT_GE(first, 1);
    ASSERT_NE(first, second);

    EXPECT_EQ(vs_dev(2), second);
    EXPECT_EQ(vs_dev(1), first);
    EXPECT_EQ(ask(IOCTL_GET_DEV_PATH, first), std::make_pair(0, std::string("/dev/sda1")));
    EXPECT_EQ(ask(IOCTL_GET_BACKING_FILE, second),
              std::make_pair(0, "/b/p2.cow_vsk" + std::to_string(second)));
    EXPECT_EQ(ask(IOCTL_GET_SESSION_ERROR, second), std::make_pair(0, std::string()));

    // Start order, the device's block size, the agent's own mode, zero times.
    unsigned long sl = map(3 * 72);
    EXPECT_EQ(list2(3, sl), ok());
    struct session_list e[3];
    ASSERT_TRUE(host::user_read(sl, e, sizeof(e)));
    // The device and the two texts are not compared by expect_entry, so they are left as 0 and
    // empty.
    expect_entry(e[0], {second, 0, 4096, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES, "", ""}, 0);
    expect_entry(e[1], {first, 0, 4096, VSK_MODE_IO_THREAD, "", ""}, 0);
    EXPECT_EQ(e[2].id, 0);

    // Without an I/O thread the session is shut down and gone: "NO ERROR" for its id.
    EXPECT_EQ(id_cmd(IOCTL_NO_THREAD_SHUTDOWN, second), failed());
    EXPECT_EQ(ask(IOCTL_GET_SESSION_ERROR, second), std::make_pair(0, std::string("NO ERROR")));
    EXPECT_EQ(vs_dev(2), -1);
    EXPECT_EQ(vs_dev(1), first);
    unsigned long count = map(sizeof(s32));
    EXPECT_EQ(cmd(IOCTL_GET_VS_LIST_COUNT, count), ok());
    EXPECT_EQ(read_back<s32>(count), 1);

    EXPECT_EQ(id_cmd(IOCTL_STOP_VS, first), ok());
    EXPECT_EQ(vs_dev(1), -1);
    EXPECT_EQ(cmd(IOCTL_GET_VS_LIST_COUNT, count), ok());
    EXPECT_EQ(read_back<s32>(count), 0);
}

// Starts and stops run while another agent thread keeps asking: every answer is one that
// some moment of the registry gives, and a session half way through its start has no id.
TEST_F(StartedQueryTest, QueriesDuringStartsAndStops)
{
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, rounds{0};

    host::Thread query = host::spawn_thread(current, "tlm-query", [&] {
        unsigned long sl = map(2 * 72);
        unsigned long count = map(sizeof(s32));
        while (!done.load()) {
            int id = vs_dev(1);
            // Ids run from 1 to 255. A 0 here would mean that the look-up found a session that is
            // listed but has no id yet.
            if (id != -1 && (id < 1 || id > 255))
                bad++;
            if (list2(2, sl) != ok() || cmd(IOCTL_GET_VS_LIST_COUNT, count) != ok())
                bad++;
            struct session_list e[2];
            ASSERT_TRUE(host::user_read(sl, e, sizeof(e)));
            // Each session is stopped before the next starts, so there is at most one. The first
            // entry is not checked, because a session in the middle of its start is listed with id
            // 0.
            if (e[1].id != 0 || read_back<s32>(count) > 1)
                bad++;
            // The session may have been stopped since its id was read. That is no error: the query
            // then succeeds with "NO ERROR", so only the result is checked and not the text.
            if (id > 0 && ask(IOCTL_GET_SESSION_ERROR, id).first != 0)
                bad++;
            cmd(IOCTL_LIST_LOCKS, 0);
            rounds++;
        }
    });
    // At least 30 starts and stops, and more until the query thread has made 50 rounds, so that
    // the two really overlap. Each start names a backing file of its own.
    for (int i = 0; i < 30 || rounds.load() < 50; i++) {
        int id = start_cmd(1, VSK_MODE_IO_THREAD, "/b/churn" + std::to_string(i), "/dev/sda1");
        ASSERT_GE(id, 1);
        ASSERT_EQ(id_cmd(IOCTL_STOP_VS, id), ok());
    }
    done = true;
    query.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
