// Module entry and exit, the control device and its command table, driven as the agent
// drives them: a process opens the control node and gives ioctl commands whose arguments
// are addresses in its own simulated address space.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/devnode.h>
#include <host/fault.h>
#include <host/log.h>
#include <host/module.h>
#include <host/syscall.h>
#include <host/usermem.h>

#include <linux/fs.h>
#include <linux/ioctl.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/printk.h>

#include "cow.h"
#include "mrf.h"
#include "platform_test.h"
#include <vsk/vskdriver.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The ABI header agrees with the platform's own ioctl encoding.
static_assert(IOCTL_START_VS == _IOW(0x2a, 21, struct snap_shot_request));
// The argument type here is a pointer, so the size field holds 8 on a 64-bit build: write
// direction 0x40000000, size 0x00080000, type 0x2a00 and number 0x20 add up to 0x40082a20, the
// value the command table below expects.
static_assert(IOCTL_GET_VERSION == _IOW(0x2a, 32, struct version_info *));
static_assert(IOCTL_GET_VS_LIST == _IOW(0x2a, 23, struct session_list));
static_assert(IOCTL_UNLOAD == _IOW(0x2a, 35, int));
static_assert(IOCTL_GET_CHANGED_RECORDS_V2 == _IOW(0x2a, 42, struct change_recrod_request_v2));
static_assert(sizeof(struct change_record) == 56);

extern "C" {
// The tables are defined in abi_c_check.c, hence the C linkage. They are declared without a bound,
// so the loops that walk them take their length from the C++ arrays, which must list the same
// entries in the same order.
extern const size_t vsk_abi_c_sizes[];
extern const size_t vsk_abi_c_offsets[];
extern const uint32_t vsk_abi_c_cmds[];
}

namespace
{

constexpr const char *kNode = "/dev/vskctl";

// The whole line is compared, version, build and CPU count included, so a version change has to be
// made here as well as in the module and version tests.
const char *const kLoaded = "vsk: INFO: vsk driver loaded: 4.6.474 151, NR_CPUS: 8192";
const char *const kShutdown = "vsk: INFO: vsk driver has been shutdown.";
const char *const kUnloaded = "vsk: INFO: driver unloaded.";
const char *const kNotFound = "vsk: ERROR: ioctl command not found.";
const char *const kSsrCopyIn = "vsk: ERROR: Could not copy snapshot request from user space.";

// An address below the lowest mappable one: every copy from or to it fails.
constexpr unsigned long kUnmapped = 0x1000;

// Loading is left to each test, because some arm a fault first or expect the load to fail. Handles
// and mappings are recorded as they are made, so a test that stops at a failed assertion still
// gets them released.
class CowTest : public vsk::PlatformTest
{
  protected:
    // The base class goes first because it takes the accounting snapshot that TearDown compares
    // with. The node needs no loaded driver: it only names a major and minor, and it outlives a
    // removal of the module.
    void SetUp() override
    {
        vsk::PlatformTest::SetUp();
        ASSERT_EQ(host::mknod(kNode, host::node_type::chr, MKDEV(VSK_CTL_MAJOR, 7)), 0);
    }

    // The order matters: an open handle makes module_remove answer -EBUSY, so handles are closed
    // before the module goes. The base class comes last, since its leak check must see the module,
    // the mappings and the node already released.
    void TearDown() override
    {
        for (int fd : fds_)
            sys::close(fd);
        // A test may have removed the module itself, or may have ended with a load that failed;
        // removal is then skipped.
        if (host::module_loaded(THIS_MODULE)) {
            EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
        }
        for (const auto &m : maps_)
            host::user_unmap(m.first, m.second);
        host::unlink_node(kNode);
        vsk::PlatformTest::TearDown();
    }

    void load()
    {
        ASSERT_EQ(host::module_load(THIS_MODULE), 0);
    }

    // A failed open is reported with EXPECT because ASSERT macros need a function returning void.
    // The bad descriptor is still returned but not recorded, so TearDown does not try to close it.
    int open_ctl()
    {
        int fd = sys::open(kNode, O_RDWR);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            fds_.push_back(fd);
        return fd;
    }

    // The descriptor must come from open_ctl and still be open, as erase needs a valid position.
    // Forgetting it here keeps TearDown from closing the same number a second time.
    void close_ctl(int fd)
    {
        EXPECT_EQ(sys::close(fd), 0);
        fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    }

    // len bytes of the agent's memory, filled with fill.
    unsigned long map(size_t len, unsigned prot = host::USER_PROT_RW, int fill = 0)
    {
        // The memory starts out read-write whatever prot asks for, because the fill has to be
        // written first; the requested protection is applied afterwards. The length matters to
        // callers: some map less than a command transfers to make its copy fail.
        unsigned long addr = host::user_map(len, host::USER_PROT_RW);
        EXPECT_NE(addr, 0u);
        std::vector<unsigned char> bytes(len, (unsigned char)fill);
        EXPECT_TRUE(host::user_write(addr, bytes.data(), len));
        if (prot != host::USER_PROT_RW) {
            EXPECT_EQ(host::user_protect(addr, len, prot), 0);
        }
        maps_.emplace_back(addr, len);
        return addr;
    }

    template <class T> unsigned long map_value(const T &value, unsigned prot = host::USER_PROT_RW)
    {
        // As in map, the value is written while the memory is still writable, and only then is it
        // made read-only, for instance. A read-only request lets the driver's copy in succeed and
        // its copy out fail.
        unsigned long addr = map(sizeof(T));
        EXPECT_TRUE(host::user_write(addr, &value, sizeof(T)));
        if (prot != host::USER_PROT_RW) {
            EXPECT_EQ(host::user_protect(addr, sizeof(T), prot), 0);
        }
        return addr;
    }

    // This goes through a user-space read, so the address must be readable; a write-only mapping
    // has to be reprotected first. T must be plain data, since it is filled byte by byte.
    template <class T> T read_back(unsigned long addr)
    {
        T value;
        EXPECT_TRUE(host::user_read(addr, &value, sizeof(T)));
        return value;
    }

    // One command: the ioctl result and errno (0 when the call succeeded).
    std::pair<int, int> cmd(int fd, unsigned long request, unsigned long arg)
    {
        // The errno is cleared so that a value left by an earlier call cannot pass for this one's.
        // It is reported only for a negative result, which lets a positive answer such as 1 count
        // as success.
        sys::set_errno(0);
        int ret = sys::ioctl(fd, request, arg);
        return {ret, ret < 0 ? sys::get_errno() : 0};
    }

    // A change record waiting for the agent, as the write path queues it.
    static void queue_record(sector_t start)
    {
        // The record is zeroed before use, so everything but the start sector is 0. Once linked it
        // belongs to the driver, which frees it when the queue is dropped; the caller keeps no
        // pointer.
        struct change_record *rec = alloc_change_record();
        ASSERT_NE(rec, nullptr);
        memset(rec, 0, sizeof(*rec));
        rec->start_sector = start;
        unsigned long flags;
        // The link and the counter change under one lock hold, because the driver and the tests
        // take the counter to be the length of the list.
        spin_lock_irqsave(&record_list_lock, flags);
        list_add_tail(&rec->list, &record_list);
        atomic_inc(&record_list_lenght);
        spin_unlock_irqrestore(&record_list_lock, flags);
    }

    std::vector<int> fds_;
    std::vector<std::pair<unsigned long, size_t>> maps_;
};

std::pair<int, int> ok(int value = 0)
{
    return {value, 0};
}
// By the Linux convention a handler's return of -N reaches the caller as -1 with errno N, so
// failed(1) matches a handler that returned -1 and failed(255) one that returned -255.
std::pair<int, int> failed(int err)
{
    return {-1, err};
}

// Needs no fixture, as it only compares constants. The literals pin the binary interface itself:
// if the header changed, C and C++ could still agree with each other, but not with these figures.
TEST(CowAbi, CAndCxxAgreeOnEveryLayoutAndNumber)
{
    const size_t sizes[] = {
        sizeof(struct snap_shot_request),     sizeof(struct session_list),
        sizeof(struct session_list_request),  sizeof(struct get_string),
        sizeof(struct version_info),          sizeof(struct set_cow_file),
        sizeof(struct change_recrod_request), sizeof(struct change_recrod_request_v2),
        sizeof(struct change_record_usr),     sizeof(struct change_record_usr_v2),
        sizeof(struct j4_thread_info),
    };
    const size_t expected[] = {12616, 72, 16, 4100, 32, 4104, 24, 24, 24, 32, 24};
    for (size_t i = 0; i < ARRAY_SIZE(sizes); i++) {
        EXPECT_EQ(sizes[i], expected[i]) << i;
        EXPECT_EQ(vsk_abi_c_sizes[i], expected[i]) << i;
    }
    const size_t offsets[] = {8468, 12568, 12608, 64, 8, 16, 8, 16};
    for (size_t i = 0; i < ARRAY_SIZE(offsets); i++)
        EXPECT_EQ(vsk_abi_c_offsets[i], offsets[i]) << i;
    // Each value packs direction, argument size, type 0x2a and number. A snapshot request is 12616
    // bytes, 0x3148; with the write bit 0x4000 above it the upper half is 0x7148, and number 21 is
    // 0x15, giving 0x71482a15. A get_string of 4100 bytes, 0x1004, gives 0x5004 in the same way.
    const uint32_t cmds[] = {
        0x71482a15, 0x71482a16, 0x40482a17, 0x71482a19, 0x50042a1a, 0x50042a1b, 0x50042a1c,
        0x40182a1d, 0x40042a1e, 0x40042a1f, 0x40082a20, 0x40102a21, 0x40042a22, 0x40042a23,
        0x40042a24, 0x50082a25, 0x71482a26, 0x40182a27, 0x71482a28, 0x71482a29, 0x40182a2a,
    };
    for (size_t i = 0; i < ARRAY_SIZE(cmds); i++)
        EXPECT_EQ(vsk_abi_c_cmds[i], cmds[i]) << i;
}

TEST_F(CowTest, LoadAndRemoveLogInOrderAndReleaseEverything)
{
    EXPECT_STREQ(THIS_MODULE->name, "vskdriver");
    EXPECT_STREQ(THIS_MODULE->description, "Linux Vesker Driver");
    EXPECT_STREQ(THIS_MODULE->version, "4.6.474 build 151");

    load();
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kLoaded));
    EXPECT_EQ(host::log_records()[0].level, LOGLEVEL_INFO);
    // These two globals are set by a load and null again after removal, so the tests use them to
    // tell whether set-up and release took place.
    EXPECT_NE(mrf_hash, nullptr);
    EXPECT_NE(record_cache, nullptr);
    EXPECT_EQ(atomic_read(&shutdown_requested), 0);

    // Every minor of major 120 reaches the driver.
    int fd = open_ctl();
    // The counter follows open control handles, one for each open, and falls again on close.
    EXPECT_EQ(atomic_read(&users), 1);
    close_ctl(fd);
    EXPECT_EQ(atomic_read(&users), 0);

    host::log_clear();
    ASSERT_EQ(host::module_remove(THIS_MODULE), 0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kShutdown, kUnloaded));
    EXPECT_EQ(mrf_hash, nullptr);
    EXPECT_EQ(record_cache, nullptr);
    sys::set_errno(0);
    EXPECT_EQ(sys::open(kNode, O_RDWR), -1) << "the major is gone with the module";
    // ENXIO says that the node is still there but no driver answers for its major; a missing node
    // would give ENOENT instead.
    EXPECT_EQ(sys::get_errno(), ENXIO);
}

TEST_F(CowTest, RemovalIsRefusedWhileAControlHandleIsOpen)
{
    load();
    int fd = open_ctl();
    // The open handle pins the module. The refusal must also leave the driver untouched, so the
    // exit line must not appear and a command on the same handle must still work.
    EXPECT_EQ(host::module_remove(THIS_MODULE), -EBUSY);
    EXPECT_EQ(host::log_count("driver unloaded."), 0u);
    EXPECT_EQ(cmd(fd, IOCTL_GET_VERSION, map(32)), ok());
    close_ctl(fd);
    EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
}

// One way for a load to fail: arm sets up the failure, disarm takes back what arm itself acquired,
// and log holds the exact lines expected. Injected faults need no disarm because the loop clears
// them before each case.
struct LoadFailure {
    const char *name;
    std::function<void()> arm;
    std::function<void()> disarm;
    std::vector<std::string> log;
};

TEST_F(CowTest, EachLoadFailureReleasesWhatWasSetUp)
{
    // Static storage lets the lambda below use the table without capturing it and keeps it alive
    // for as long as it is registered.
    static struct file_operations busy_fops = {};
    // The cases differ in how far the load gets. An extent cache failure is reported by other
    // lines than the later two, which share the closing "something failed" line.
    const LoadFailure cases[] = {
        {"extent cache",
         [] { host::fault_fail_nth("kmem_cache_create", 1); },
         [] {},
         {"vsk: ERROR: Failed to create extent_node slab!",
          "vsk: ERROR: Failed to initialize spbm slabs!"}},
        {"hash table",
         [] { host::fault_fail_nth("kmalloc", 1); },
         [] {},
         {"vsk: ERROR: Could not initialize mrf hash!", "vsk: ERROR: vsk_init: something failed!"}},
        {"character major taken",
         [] { ASSERT_EQ(register_chrdev(VSK_CTL_MAJOR, "busy", &busy_fops), 0); },
         [] { unregister_chrdev(VSK_CTL_MAJOR, "busy"); },
         {"vsk: ERROR: Could not register char device.",
          "vsk: ERROR: vsk_init: something failed!"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host::log_clear();
        host::fault_clear_all();
        c.arm();
        EXPECT_EQ(host::module_load(THIS_MODULE), -1);
        // The test's own registration of the major has to go before the leak check, or it would be
        // counted against the module.
        c.disarm();
        // If the load succeeded after all, the module is removed again so that the next case
        // starts unloaded, and the checks for a failed load are skipped.
        if (host::module_loaded(THIS_MODULE)) {
            ADD_FAILURE() << "loaded";
            host::module_remove(THIS_MODULE);
            continue;
        }
        EXPECT_EQ(vsk::log_texts(), c.log);
        for (const auto &r : host::log_records())
            EXPECT_EQ(r.level, LOGLEVEL_ERR);
        EXPECT_EQ(mrf_hash, nullptr);
        EXPECT_EQ(record_cache, nullptr);
        // The snapshot dates from SetUp, so an empty report covers what this case and the ones
        // before it set up.
        EXPECT_EQ(leaks(), "");
    }
}

TEST_F(CowTest, LoadWithoutRecordCacheWorksFromTheGeneralAllocator)
{
    // Failing the first creation makes the load fail, as the previous test shows; failing the
    // second only costs the record cache, and the load still succeeds.
    host::fault_fail_nth("kmem_cache_create", 2); // the extent cache comes first
    load();
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre("vsk: ERROR: Could not create tlm record cache.", kLoaded));
    EXPECT_EQ(record_cache, nullptr);

    long before = host::account_value("kmalloc");
    struct change_record *rec = alloc_change_record();
    ASSERT_NE(rec, nullptr);
    // With no cache, one record is one kmalloc, and put_change_record must give it back to the
    // same allocator; a count that rises by one and returns shows both halves agree.
    EXPECT_EQ(host::account_value("kmalloc"), before + 1);
    put_change_record(rec);
    EXPECT_EQ(host::account_value("kmalloc"), before);

    host::log_clear();
    ASSERT_EQ(host::module_remove(THIS_MODULE), 0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kShutdown, kUnloaded));
}

TEST_F(CowTest, UnloadCommandThenRemovalReleasesNothingTwice)
{
    load();
    int fd = open_ctl();
    // A queued record gives the unload something to release, so the list, its counter and the
    // wake-up flag can all be checked.
    queue_record(8);
    host::log_clear();
    EXPECT_EQ(cmd(fd, IOCTL_UNLOAD, 0), ok());
    // Only the shutdown line appears: the command ends the service, but the module stays loaded
    // while the handle is open, so the unloaded line waits for the removal.
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kShutdown));
    EXPECT_EQ(mrf_hash, nullptr);
    EXPECT_EQ(atomic_read(&shutdown_requested), 1);
    EXPECT_TRUE(list_empty(&record_list)) << "the queue is emptied";
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_EQ(atomic_read(&record_list_unblock), 1) << "waiting readers are woken";

    // The device keeps answering; a second unload is as harmless as the first.
    EXPECT_EQ(cmd(fd, IOCTL_GET_VERSION, map(32)), ok());
    // The unmapped address does not matter, because the command succeeds without reading its
    // argument.
    EXPECT_EQ(cmd(fd, IOCTL_UNLOAD, kUnmapped), ok());
    close_ctl(fd);

    host::log_clear();
    ASSERT_EQ(host::module_remove(THIS_MODULE), 0);
    // The removal logs the shutdown line again although the command already did the work; the bug
    // report count then shows that the second pass released nothing twice.
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kShutdown, kUnloaded));
    EXPECT_EQ(host::bug_report_count(), 0u);

    // A new load starts in service again.
    load();
    // The flag is not left over from the earlier unload. Without this reset, starts would stay
    // refused after a reload.
    EXPECT_EQ(atomic_read(&shutdown_requested), 0);
}

TEST_F(CowTest, StartAfterUnloadIsRefused)
{
    load();
    int fd = open_ctl();
    EXPECT_EQ(cmd(fd, IOCTL_UNLOAD, 0), ok());
    EXPECT_EQ(atomic_read(&shutdown_requested), 1);

    struct snap_shot_request ssr = {};
    ssr.major = 8;
    ssr.mode = VSK_MODE_IO_THREAD;
    // The request is readable and writable, so the failure below cannot come from copying it.
    unsigned long addr = map_value(ssr);
    EXPECT_EQ(cmd(fd, IOCTL_START_VS2, addr), failed(1));
    EXPECT_EQ(read_back<struct snap_shot_request>(addr).active_sessions, 0);
    EXPECT_EQ(session_count, 0);
}

TEST_F(CowTest, OnlyTheLastCloseDropsQueuedChangeRecords)
{
    load();
    int a = open_ctl();
    int b = open_ctl();
    EXPECT_EQ(atomic_read(&users), 2);

    queue_record(8);
    queue_record(16);

    close_ctl(a);
    EXPECT_EQ(atomic_read(&users), 1);
    // Both records survive the first close because another handle may still collect them. Only
    // when the user count reaches 0 is the queue dropped and the unblock flag set.
    EXPECT_EQ(atomic_read(&record_list_lenght), 2);
    EXPECT_EQ(atomic_read(&record_list_unblock), 0);

    close_ctl(b);
    EXPECT_EQ(atomic_read(&users), 0);
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_TRUE(list_empty(&record_list));
    EXPECT_EQ(atomic_read(&record_list_unblock), 1) << "waiting readers are woken";
}

TEST_F(CowTest, ReadWritePollAndMmapDoNothing)
{
    load();
    int fd = open_ctl();
    // The pattern 0x5a shows whether a read touches the buffer: a result of 0 alone would not
    // prove that the bytes were left as they were.
    unsigned long buf = map(64, host::USER_PROT_RW, 0x5a);
    EXPECT_EQ(sys::read(fd, buf, 64), 0);
    EXPECT_EQ(sys::write(fd, buf, 64), 0);
    std::vector<unsigned char> bytes(64);
    host::user_read(buf, bytes.data(), 64);
    EXPECT_EQ(bytes, std::vector<unsigned char>(64, 0x5a));

    // A zero timeout makes poll return at once. Nothing is ever ready, so both the result and the
    // returned events are 0.
    struct pollfd pfd = {fd, POLLIN | POLLOUT, 0};
    EXPECT_EQ(sys::poll(&pfd, 1, 0), 0);
    EXPECT_EQ(pfd.revents, 0);

    unsigned long addr = sys::mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(addr, (unsigned long)MAP_FAILED);
    // The mapping is undone only if it was made, so that a failed mmap is reported once and its
    // error value is not passed on to munmap.
    if (addr != (unsigned long)MAP_FAILED) {
        EXPECT_EQ(sys::munmap(addr, 4096), 0);
    }
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kLoaded));
}

TEST_F(CowTest, NumbersOutsideTheTableAreRefused)
{
    load();
    int fd = open_ctl();
    // The argument is big enough for a full snapshot request, so a refusal can only be due to the
    // number.
    unsigned long arg = map(sizeof(struct snap_shot_request));
    // Commands match on the whole number, not on the command index alone. GET_VERSION with size 32
    // would be 0x40202a20, which differs from 0x40082a20 only in the size field and is refused.
    const unsigned long numbers[] = {
        VSK_IOC(VSK_IOC_WRITE, 0x2a, 32, 32),    // GET_VERSION with its real size
        VSK_IOC(2, 0x2a, 32, 8),                 // GET_VERSION read
        VSK_IOC(3, 0x2a, 35, 4),                 // UNLOAD read-write
        VSK_IOC(0, 0x2a, 35, 4),                 // UNLOAD without direction
        VSK_IOC(VSK_IOC_WRITE, 0x2a, 24, 12616), // the gap in the numbers
        VSK_IOC(VSK_IOC_WRITE, 0x2b, 35, 4),     // another type
        VSK_IOC(VSK_IOC_WRITE, 0x2a, 43, 24),    // past the last
        0,
    };
    for (unsigned long n : numbers) {
        SCOPED_TRACE(n);
        host::log_clear();
        EXPECT_EQ(cmd(fd, n, arg), failed(1));
        EXPECT_THAT(vsk::log_texts(), ElementsAre(kNotFound));
        EXPECT_EQ(host::log_records()[0].level, LOGLEVEL_ERR);
    }
    // Three of the numbers are near misses of UNLOAD, so this flag would show it if one of them
    // had been accepted.
    EXPECT_EQ(atomic_read(&shutdown_requested), 0) << "no command ran";
}

TEST_F(CowTest, OutOfDateStartReadsNothing)
{
    load();
    int fd = open_ctl();
    // An unmapped address, a usable buffer and null must all give the same answer, since the
    // command is refused before its argument matters. The copy count is reset for each one, so 0
    // applies to that call alone.
    for (unsigned long arg : {kUnmapped, map(sizeof(struct snap_shot_request)), 0UL}) {
        host::log_clear();
        host::fault_reset_counts();
        EXPECT_EQ(cmd(fd, IOCTL_START_VS, arg), failed(255));
        EXPECT_THAT(vsk::log_texts(),
                    ElementsAre("vsk: ERROR: The vesker or tlm-agent making this snapshot "
                                "request is out of date. Please update to the latest version."));
        EXPECT_EQ(host::fault_count("usercopy"), 0u);
    }
}

TEST_F(CowTest, UnreadableSnapshotRequestsChangeNothing)
{
    load();
    int fd = open_ctl();
    // One byte short of a request: the copy moves nothing.
    unsigned long short_arg = map(sizeof(struct snap_shot_request) - 1);
    const unsigned int commands[] = {IOCTL_START_VS2, IOCTL_STOP_VS, IOCTL_GET_VS_DEV,
                                     IOCTL_THREAD_WAIT_TIMEOUT, IOCTL_NO_THREAD_SHUTDOWN};
    // These commands all begin by allocating a kernel copy of the request and filling it from user
    // memory, so they share their two failure messages.
    for (unsigned int c : commands) {
        for (unsigned long arg : {kUnmapped, short_arg}) {
            SCOPED_TRACE(testing::Message() << std::hex << c << " at " << arg);
            host::log_clear();
            long kmallocs = host::account_value("kmalloc");
            EXPECT_EQ(cmd(fd, c, arg), failed(1));
            EXPECT_THAT(vsk::log_texts(), ElementsAre(kSsrCopyIn));
            EXPECT_EQ(host::account_value("kmalloc"), kmallocs) << "the copy is freed";
        }
        host::log_clear();
        // The argument is still too short, yet the allocation message appears instead of the copy
        // message: the buffer is allocated before anything is read.
        host::fault_fail_nth("kmalloc", 1);
        EXPECT_EQ(cmd(fd, c, short_arg), failed(1));
        EXPECT_THAT(vsk::log_texts(),
                    ElementsAre("vsk: ERROR: Could not allocate kernel snapshot request."));
        host::fault_clear_all();
    }
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(atomic_read(&shutdown_requested), 0);
    std::vector<unsigned char> bytes(sizeof(struct snap_shot_request) - 1);
    host::user_read(short_arg, bytes.data(), bytes.size());
    EXPECT_EQ(bytes, std::vector<unsigned char>(bytes.size(), 0)) << "nothing written back";
}

TEST_F(CowTest, StopOfAnUnknownIdCopiesTheRequestBack)
{
    load();
    int fd = open_ctl();
    struct snap_shot_request ssr = {};
    ssr.id = 9;
    // A nonzero count is sent so that the 0 read back proves the driver filled the field in. The
    // id and file name come back as sent.
    ssr.active_sessions = 77;
    strcpy(ssr.backing_file, "/backup/file");
    unsigned long addr = map_value(ssr);
    EXPECT_EQ(cmd(fd, IOCTL_STOP_VS, addr), ok());
    struct snap_shot_request back = read_back<struct snap_shot_request>(addr);
    EXPECT_EQ(back.id, 9);
    EXPECT_EQ(back.active_sessions, 0);
    EXPECT_STREQ(back.backing_file, "/backup/file");
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kLoaded));

    // A reply that cannot be written back fails without a message.
    host::log_clear();
    // The request can be read but not written, so the command gets as far as its reply and fails
    // only there.
    unsigned long ro = map_value(ssr, host::USER_PROT_READ);
    EXPECT_EQ(cmd(fd, IOCTL_STOP_VS, ro), failed(1));
    EXPECT_THAT(vsk::log_texts(), IsEmpty());

    // A start that started nothing still reports the count; an unwritable reply is logged.
    unsigned long start = map_value(ssr);
    EXPECT_EQ(cmd(fd, IOCTL_START_VS2, start), failed(1));
    EXPECT_EQ(read_back<struct snap_shot_request>(start).active_sessions, 0);
    EXPECT_EQ(cmd(fd, IOCTL_START_VS2, ro), failed(1));
    const char *no_device[] = {"vsk: ERROR: could not get block device info for (0,0).",
                               "vsk: ERROR: please check that the device (0,0) is mounted!",
                               "vsk: ERROR: could not create new session for device:(0,0)."};
    // The two starts log together: three lines for the one whose reply is written, then the same
    // three plus the copy failure for the one with read-only memory, seven in all.
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(no_device[0], no_device[1], no_device[2], no_device[0], no_device[1],
                            no_device[2],
                            "vsk: ERROR: Could not copy snapshot request to user space."));
}

TEST_F(CowTest, StringQueriesOfAnUnknownId)
{
    load();
    int fd = open_ctl();
    struct get_string gs;
    // Filling the whole structure with 0x41 leaves no terminator in the string, so any byte the
    // driver writes, or fails to clear, shows up.
    memset(&gs, 0x41, sizeof(gs));
    gs.id = 3;

    for (unsigned int c : {IOCTL_GET_BACKING_FILE, IOCTL_GET_DEV_PATH}) {
        unsigned long addr = map_value(gs);
        EXPECT_EQ(cmd(fd, c, addr), failed(1));
        struct get_string back = read_back<struct get_string>(addr);
        EXPECT_EQ(memcmp(&back, &gs, sizeof(gs)), 0) << "the agent's bytes come back unchanged";
    }

    unsigned long addr = map_value(gs);
    EXPECT_EQ(cmd(fd, IOCTL_GET_SESSION_ERROR, addr), ok());
    struct get_string back = read_back<struct get_string>(addr);
    EXPECT_EQ(back.id, 3);
    EXPECT_STREQ(back.string, "NO ERROR");
    // The rest of the string must be zero to its end, so neither the caller's 0x41 bytes nor stale
    // kernel memory follows the text.
    for (size_t i = strlen("NO ERROR"); i < sizeof(back.string); i++)
        ASSERT_EQ(back.string[i], 0) << i;
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kLoaded));

    struct Case {
        unsigned long arg;
        bool fail_alloc;
        const char *text;
    };
    const Case cases[] = {
        {kUnmapped, false, "vsk: ERROR: Could not copy string request from user space."},
        {map_value(gs, host::USER_PROT_READ), false,
         "vsk: ERROR: Could not copy string erquest to user space."},
        {map_value(gs), true, "vsk: ERROR: Could not allocate string."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        host::log_clear();
        // The fault is armed directly before the command, so that the first kmalloc it hits is the
        // command's own string buffer.
        if (c.fail_alloc)
            host::fault_fail_nth("kmalloc", 1);
        EXPECT_EQ(cmd(fd, IOCTL_GET_SESSION_ERROR, c.arg), failed(1));
        EXPECT_THAT(vsk::log_texts(), ElementsAre(c.text));
        host::fault_clear_all();
    }
}

TEST_F(CowTest, VersionIsThirtyTwoBytesOfFourNumbers)
{
    load();
    int fd = open_ctl();
    unsigned long addr = map(32, host::USER_PROT_WRITE, 0xff); // nothing is read
    EXPECT_EQ(cmd(fd, IOCTL_GET_VERSION, addr), ok());
    // The memory was write-only to show that the command does not read it. It has to become
    // readable now, or read_back could not fetch the result.
    EXPECT_EQ(host::user_protect(addr, 32, host::USER_PROT_READ), 0);
    struct version_info vi = read_back<struct version_info>(addr);
    EXPECT_EQ(vi.major, 4u);
    EXPECT_EQ(vi.minor, 6u);
    EXPECT_EQ(vi.maint, 474u);
    EXPECT_EQ(vi.build, 151u);

    // The size field says 8, but 32 bytes are written: 8 bytes of room are not enough.
    host::log_clear();
    EXPECT_EQ(cmd(fd, IOCTL_GET_VERSION, map(8)), failed(1));
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: Could not copy version info to user "
                                              "space."));
}

TEST_F(CowTest, SetCowFileAnswersOneForAnyPayload)
{
    load();
    int fd = open_ctl();
    struct set_cow_file scf = {};
    scf.id = 1;
    scf.fd = 3;
    strcpy(scf.backing_file, "/x");

    // The answer is a positive 1, which ioctl passes through as success with no errno.
    EXPECT_EQ(cmd(fd, IOCTL_SET_COW_FILE, map_value(scf)), ok(1));
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kLoaded));

    host::log_clear();
    // A failed copy gives the same answer as a good one, and so does a failed allocation below;
    // only the log tells them apart.
    EXPECT_EQ(cmd(fd, IOCTL_SET_COW_FILE, kUnmapped), ok(1));
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre("vsk: ERROR: Could not copy set file requset from user space."));

    host::log_clear();
    host::fault_fail_nth("kmalloc", 1);
    EXPECT_EQ(cmd(fd, IOCTL_SET_COW_FILE, map_value(scf)), ok(1));
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: Could not allocate set file request."));
}

} // namespace
