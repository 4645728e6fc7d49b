// The system-call layer: device nodes and their openers, the libc result convention, and
// open/read/write/poll/mmap/ioctl/close reaching the driver in the calling task.
#include <cstring>
#include <utility>
#include <thread>

#include <gtest/gtest.h>

#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include <host/account.h>
#include <host/devnode.h>
#include <host/fault.h>
#include <host/files.h>
#include <host/module.h>
#include <host/syscall.h>
#include <host/task.h>

#include "io_test.h"
#include "testdrv.h"

using namespace vsk_io_test;

namespace
{

// td_init registers this same number, so nodes made with MKDEV(td_major, n) reach the test driver.
// The next number, 202, serves as a major without a driver.
constexpr unsigned td_major = 201;

// The test driver loaded with major 201 and a node /dev/td for minor 3.
class Syscalls : public IoTest
{
  protected:
    // testdrv is a global that keeps its values between tests, so settings and counters are put
    // back here. This must come before module_load, which runs td_init: that reads init_result and
    // major.
    void SetUp() override
    {
        IoTest::SetUp();
        std::memset((void *)&testdrv.last_vma, 0, sizeof(testdrv.last_vma));
        testdrv.major = td_major;
        testdrv.init_result = 0;
        testdrv.open_result = 0;
        testdrv.mmap_result = 0;
        testdrv.value = 0;
        __atomic_store_n(&testdrv.ready, 0u, __ATOMIC_SEQ_CST);
        atomic_set(&testdrv.opens, 0);
        atomic_set(&testdrv.releases, 0);
        atomic_set(&testdrv.flushes, 0);
        init_waitqueue_head(&testdrv.wq);
        ASSERT_EQ(host::module_load(THIS_MODULE), 0);
        ASSERT_EQ(host::mknod("/dev/td", host::node_type::chr, MKDEV(td_major, 3)), 0);
    }
    void TearDown() override
    {
        host::unlink_node("/dev/td");
        EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
        IoTest::TearDown();
    }
};

// driver_result travels through the ioctl argument and td_ioctl returns it; ret and err are what
// the caller then sees. An err of 0 means errno keeps the 0 stored before the call.
struct IoctlCase {
    long driver_result;
    int ret;
    int err;
};

TEST_F(Syscalls, NegativeIoctlResultsBecomeMinusOneWithErrno)
{
    int fd = sys::open("/dev/td", O_RDWR);
    ASSERT_GE(fd, 0);
    // -4095 is the lowest value the kernel convention treats as an error. The last two rows are
    // kernel-internal codes, which a caller must see as ordinary errno values.
    const IoctlCase cases[] = {
        {0, 0, 0},
        {1, 1, 0},
        {12345, 12345, 0},
        {-1, -1, EPERM},
        {-255, -1, 255},
        {-EFAULT, -1, EFAULT},
        {-4095, -1, 4095},
        {-ERESTARTSYS, -1, EINTR},
        {-ENOIOCTLCMD, -1, ENOTTY},
    };
    for (const IoctlCase &c : cases) {
        SCOPED_TRACE(c.driver_result);
        sys::set_errno(0);
        // The cast carries negative values unharmed: -14 becomes a huge unsigned long, and
        // td_ioctl casts it back to -14.
        EXPECT_EQ(sys::ioctl(fd, TD_RESULT, (unsigned long)c.driver_result), c.ret);
        EXPECT_EQ(sys::get_errno(), c.err) << "errno is left alone by a success";
    }
    // 0x9999 matches no case in td_ioctl, so the driver returns -ENOIOCTLCMD.
    EXPECT_EQ(sys::ioctl(fd, 0x9999, 0), -1) << "unknown command";
    EXPECT_EQ(sys::get_errno(), ENOTTY);
    EXPECT_EQ(sys::ioctl(fd + 100, TD_RESULT, 0), -1);
    EXPECT_EQ(sys::get_errno(), EBADF);
    EXPECT_EQ(sys::close(fd), 0);
}

TEST_F(Syscalls, IoctlRunsInTheCallingThreadAgainstItsAddressSpace)
{
    pid_t seen = 0, expected = 0;
    int err = 0;
    long long out = 0;
    {
        host::Thread agent = host::spawn_process("tlmagent", [&] {
            int fd = sys::open("/dev/td", O_RDWR);
            ASSERT_GE(fd, 0);
            host::Thread worker = host::spawn_thread(current, "tlmworker", [&] {
                // current is the worker here, so this is the worker's pid and not that of the
                // agent that opened the descriptor.
                expected = current->pid;
                seen = (pid_t)sys::ioctl(fd, TD_PID, 0);
                unsigned long buf = host::user_map(8);
                long long v = 0x1122334455667788LL;
                host::user_write(buf, &v, 8);
                // The 8 bytes from buf + 4 end at buf + 12, but the mapping ends at buf + 8.
                // copy_from_user then reports bytes left over and td_ioctl turns that into
                // -EFAULT.
                EXPECT_EQ(sys::ioctl(fd, TD_COPY_IN, buf + 4), -1) << "4 bytes past the end";
                err = sys::get_errno();
                EXPECT_EQ(sys::ioctl(fd, TD_COPY_IN, buf), 0);
                EXPECT_EQ(sys::ioctl(fd, TD_COPY_OUT, buf), 0);
                host::user_read(buf, &out, 8);
            });
            // The worker's errno became EFAULT on the way, while the agent's own open succeeded,
            // so the agent must still read 0.
            worker.join();
            EXPECT_EQ(sys::get_errno(), 0) << "errno is per thread";
            EXPECT_EQ(sys::close(fd), 0);
        });
        agent.join();
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(err, EFAULT);
    EXPECT_EQ(out, 0x1122334455667788LL);
}

TEST_F(Syscalls, OpenAndCloseReachTheDriverOnce)
{
    int a = sys::open("/dev/td", O_RDWR);
    ASSERT_GE(a, 0);
    // fd_peek takes no reference: the close and the single fput below are enough to bring the
    // release.
    struct file *f = host::fd_peek(a);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_op, &testdrv_fops);
    EXPECT_EQ(iminor(file_inode(f)), 3u);
    EXPECT_TRUE(S_ISCHR(file_inode(f)->i_mode));
    EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);

    // A kernel reference outlives the descriptor: release waits for the last fput.
    struct file *held = fget((unsigned)a);
    // Flush runs at the close itself, while release and the drop of the module reference wait for
    // the last file reference, which is held.
    EXPECT_EQ(sys::close(a), 0);
    EXPECT_EQ(atomic_read(&testdrv.flushes), 1);
    EXPECT_EQ(atomic_read(&testdrv.releases), 0);
    EXPECT_EQ(module_refcount(THIS_MODULE), 1);
    fput(held);
    EXPECT_EQ(atomic_read(&testdrv.releases), 1);
    EXPECT_EQ(atomic_read(&testdrv.opens), 1);
    EXPECT_EQ(module_refcount(THIS_MODULE), 0);
}

TEST_F(Syscalls, ARefusedOpenLeavesNothingBehind)
{
    // td_open counts the call before it returns this error, so opens goes to 1 here; what must
    // stay at 0 is releases.
    testdrv.open_result = -EBUSY;
    EXPECT_EQ(sys::open("/dev/td", O_RDWR), -1);
    EXPECT_EQ(sys::get_errno(), EBUSY);
    EXPECT_EQ(atomic_read(&testdrv.releases), 0) << "no release for a failed open";
    EXPECT_EQ(module_refcount(THIS_MODULE), 0);
    EXPECT_EQ(host::open_fd_count(), 0);

    // A missing node gives ENOENT, a node whose major has no driver ENXIO. The host:: calls return
    // the negative code directly, whereas the sys:: calls return -1 and set errno.
    EXPECT_EQ(sys::open("/dev/none", O_RDWR), -1);
    EXPECT_EQ(sys::get_errno(), ENOENT);
    ASSERT_EQ(host::mknod("/dev/nomajor", host::node_type::chr, MKDEV(td_major + 1, 0)), 0);
    EXPECT_EQ(host::mknod("/dev/nomajor", host::node_type::chr, MKDEV(1, 1)), -EEXIST);
    EXPECT_EQ(sys::open("/dev/nomajor", O_RDWR), -1);
    EXPECT_EQ(sys::get_errno(), ENXIO);
    EXPECT_EQ(host::unlink_node("/dev/nomajor"), 0);
    EXPECT_EQ(host::unlink_node("/dev/nomajor"), -ENOENT);
}

TEST_F(Syscalls, OpenFailsCleanlyAtEveryInjectedFault)
{
    const std::pair<const char *, int> kinds[] = {{"fd", EMFILE}, {"file", ENFILE}};
    for (const auto &[kind, err] : kinds) {
        SCOPED_TRACE(kind);
        int result = 0;
        long files_before = host::account_value("file");
        // The first lambda is the operation under test, the second checks the state after a run
        // with an injected failure. The expected count of 1 means that an open passes one failure
        // point of each kind.
        unsigned long n = host::fault_sweep(
            kind,
            [&] {
                result = sys::open("/dev/td", O_RDWR);
                // A run that succeeds must close its descriptor, or it would count as a leak in
                // the checks.
                if (result >= 0)
                    sys::close(result);
            },
            [&](unsigned long) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(sys::get_errno(), err);
                // The counters carry over from one kind to the next, and a successful run adds one
                // to both, so they are compared with each other and not with 0.
                EXPECT_EQ(atomic_read(&testdrv.opens), atomic_read(&testdrv.releases));
                EXPECT_EQ(module_refcount(THIS_MODULE), 0);
                EXPECT_EQ(host::open_fd_count(), 0);
                EXPECT_EQ(host::account_value("file"), files_before);
            });
        EXPECT_EQ(n, 1u);
    }
}

TEST_F(Syscalls, ReadWriteAndTheirChecks)
{
    int fd = sys::open("/dev/td", O_RDWR);
    ASSERT_GE(fd, 0);
    Mapping m(64);
    // The text has 7 characters: this read takes "test", the next asks for 60 and gets "drv", and
    // the third starts at position 7, the end, and gets 0.
    EXPECT_EQ(sys::read(fd, m.addr(), 4), 4);
    EXPECT_EQ(sys::read(fd, m.addr() + 4, 60), 3) << "the position moved";
    EXPECT_EQ(m.bytes(0, 7), "testdrv");
    EXPECT_EQ(sys::read(fd, m.addr(), 60), 0);
    // pread brings its own offset: 2 bytes from offset 1 are "es", and the file position stays at
    // 7.
    EXPECT_EQ(sys::pread(fd, m.addr(), 2, 1), 2);
    EXPECT_EQ(m.bytes(0, 2), "es");
    EXPECT_EQ(sys::write(fd, m.addr(), 10), 10);
    EXPECT_EQ(sys::lseek(fd, 0, SEEK_SET), -1) << "no llseek: not seekable";
    EXPECT_EQ(sys::get_errno(), ESPIPE);
    EXPECT_EQ(sys::fsync(fd), -1);
    EXPECT_EQ(sys::get_errno(), EINVAL);
    // The position is at the end of the text, where td_read returns 0 without touching the buffer.
    // EFAULT therefore has to come from a range check before the driver: the buffer would end 8
    // bytes past TASK_SIZE.
    EXPECT_EQ(sys::read(fd, TASK_SIZE - 2, 10), -1);
    EXPECT_EQ(sys::get_errno(), EFAULT);
    EXPECT_EQ(sys::close(fd), 0);

    int ro = sys::open("/dev/td", O_RDONLY);
    ASSERT_GE(ro, 0);
    // td_write accepts any count, so the refusal comes from the open mode before the driver is
    // reached.
    EXPECT_EQ(sys::write(ro, m.addr(), 1), -1);
    EXPECT_EQ(sys::get_errno(), EBADF);
    EXPECT_EQ(sys::close(ro), 0);
}

TEST_F(Syscalls, HostFilesThroughTheSameCalls)
{
    int fd = sys::open(path("plain").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(host::is_host_file(host::fd_peek(fd)));
    Mapping m(4096);
    m.fill(0, "abcdefgh");
    EXPECT_EQ(sys::write(fd, m.addr(), 8), 8);
    // Two bytes at offset 20 make the size 22 and leave a gap of zeros from 8 to 19. The later
    // lseek to the end confirms the 22.
    EXPECT_EQ(sys::pwrite(fd, m.addr(), 2, 20), 2);
    EXPECT_EQ(sys::lseek(fd, 0, SEEK_END), 22);
    EXPECT_EQ(sys::lseek(fd, 2, SEEK_SET), 2);
    EXPECT_EQ(sys::read(fd, m.addr() + 100, 3), 3);
    EXPECT_EQ(m.bytes(100, 3), "cde");
    // Offset 19 is the last byte of the gap, so 3 of the 4 bytes exist: a NUL, 'a' and 'b'. The
    // expected string needs its explicit length because of the leading NUL.
    EXPECT_EQ(sys::pread(fd, m.addr() + 200, 4, 19), 3);
    EXPECT_EQ(m.bytes(200, 3), std::string("\0ab", 3));
    EXPECT_EQ(sys::fallocate(fd, FALLOC_FL_ZERO_RANGE, 0, 2), 0);
    EXPECT_EQ(sys::fsync(fd), 0);
    EXPECT_EQ(sys::pread(fd, m.addr(), 1, -1), -1);
    EXPECT_EQ(sys::get_errno(), EINVAL);
    EXPECT_EQ(sys::close(fd), 0);
    // 2 zeroed bytes, 6 letters, 12 gap bytes and "ab" add up to the 22 bytes of the file.
    EXPECT_EQ(slurp(path("plain")), std::string("\0\0cdefgh", 8) + std::string(12, '\0') + "ab");
}

TEST_F(Syscalls, PollReportsAndWaits)
{
    int fd = sys::open("/dev/td", O_RDWR);
    ASSERT_GE(fd, 0);
    struct pollfd p[2] = {{fd, POLLIN, 0}, {fd + 50, POLLIN, 0}};
    EXPECT_EQ(sys::poll(p, 1, 0), 0) << "nothing ready, no wait";
    // A descriptor that is not open counts as a ready entry, so the result is 1 although the
    // device has nothing to report.
    EXPECT_EQ(sys::poll(p, 2, 0), 1);
    EXPECT_EQ(p[1].revents, POLLNVAL);

    // A wake-up from another task ends the wait.
    task_struct *waiter = current;
    host::Thread waker = host::spawn_process("waker", [&] {
        msleep(20);
        // The mask must be stored before the wake-up: the woken poll asks td_poll again, and with
        // the old mask of 0 it would go back to an endless wait.
        __atomic_store_n(&testdrv.ready, (unsigned)(POLLIN | POLLOUT), __ATOMIC_SEQ_CST);
        wake_up_interruptible(&testdrv.wq);
    });
    EXPECT_EQ(sys::poll(p, 1, -1), 1);
    EXPECT_EQ(p[0].revents, POLLIN) << "only what was asked for";
    waker.join();

    // A timeout on the scaled clock, then a signal.
    __atomic_store_n(&testdrv.ready, 0u, __ATOMIC_SEQ_CST);
    EXPECT_EQ(sys::poll(p, 1, 100), 0);
    host::Thread signaller = host::spawn_process("signaller", [&] {
        msleep(20);
        // The signal goes to the saved task pointer, since current inside this lambda is the
        // signaller.
        host::send_signal(waiter, SIGUSR1);
    });
    EXPECT_EQ(sys::poll(p, 1, -1), -1);
    EXPECT_EQ(sys::get_errno(), EINTR);
    signaller.join();
    // A signal left pending would interrupt later waits of this task as well.
    host::clear_signals(waiter);
    EXPECT_EQ(sys::close(fd), 0);
}

TEST_F(Syscalls, MmapHandsTheAreaToTheDriver)
{
    int fd = sys::open("/dev/td", O_RDWR);
    ASSERT_GE(fd, 0);
    // 5000 bytes round up to two pages, so the area is 8192 long, and the byte offset 8192 becomes
    // page offset 2. td_mmap copies the area into last_vma, where the checks read it.
    unsigned long at = sys::mmap(0, 5000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 8192);
    ASSERT_NE(at, (unsigned long)MAP_FAILED);
    EXPECT_EQ(testdrv.last_vma.vm_start, at);
    EXPECT_EQ(testdrv.last_vma.vm_end, at + 8192);
    EXPECT_EQ(testdrv.last_vma.vm_pgoff, 2u);
    EXPECT_TRUE(testdrv.last_vma.vm_flags & VM_SHARED);
    EXPECT_EQ(testdrv.last_vma.vm_file, host::fd_peek(fd));
    // The driver installed nothing: the area is not user memory.
    char c = 0;
    EXPECT_EQ(copy_to_user((void __user *)at, &c, 1), 1u);
    // The area keeps the file open after close.
    EXPECT_EQ(sys::close(fd), 0);
    EXPECT_EQ(atomic_read(&testdrv.releases), 0);
    EXPECT_EQ(sys::munmap(at, 4096), -1) << "part of a file mapping";
    // Removing the whole area drops the last reference to the file, which brings the release that
    // close did not.
    EXPECT_EQ(sys::munmap(at, 8192), 0);
    EXPECT_EQ(atomic_read(&testdrv.releases), 1);

    fd = sys::open("/dev/td", O_RDWR);
    testdrv.mmap_result = -EINVAL;
    EXPECT_EQ(sys::mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0), (unsigned long)MAP_FAILED);
    EXPECT_EQ(sys::get_errno(), EINVAL);
    // An offset of 100 is not a multiple of the page size.
    EXPECT_EQ(sys::mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 100), (unsigned long)MAP_FAILED);
    EXPECT_EQ(sys::close(fd), 0);
    // Neither refused mmap may leave an area behind.
    EXPECT_EQ(host::user_region_count(), 0u);

    unsigned long anon =
        sys::mmap(0, 100, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anon, (unsigned long)MAP_FAILED);
    EXPECT_EQ(copy_to_user((void __user *)(anon + 4095), &c, 1), 0u) << "a whole page";
    EXPECT_EQ(sys::munmap(anon, 100), 0);
}

// A block-device node goes to the opener the block layer registers; here a stand-in one.
int fake_blk_opens;
int fake_blk_release(struct inode *, struct file *)
{
    return 0;
}
const struct file_operations fake_blk_fops = {
    .release = fake_blk_release,
};
// Counts before it decides, so refused opens are included. Minor 9 stands for a device that is not
// there.
int fake_blk_open(struct inode *inode, struct file *file)
{
    fake_blk_opens++;
    if (MINOR(inode->i_rdev) == 9)
        return -ENXIO;
    // The opener has to install the operations itself, since later calls on the file go through
    // f_op.
    file->f_op = fops_get(&fake_blk_fops);
    return 0;
}

TEST_F(Syscalls, NodeTypesHaveTheirOwnOpeners)
{
    ASSERT_EQ(host::mknod("/dev/blk0", host::node_type::blk, MKDEV(8, 0)), 0);
    ASSERT_EQ(host::mknod("/dev/blk9", host::node_type::blk, MKDEV(8, 9)), 0);
    EXPECT_EQ(sys::open("/dev/blk0", O_RDWR), -1) << "no block opener registered";
    EXPECT_EQ(sys::get_errno(), ENXIO);
    host::devnode_set_opener(host::node_type::blk, fake_blk_open);
    fake_blk_opens = 0;
    int fd = sys::open("/dev/blk0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(S_ISBLK(file_inode(host::fd_peek(fd))->i_mode));
    EXPECT_EQ(sys::open("/dev/blk9", O_RDWR), -1);
    EXPECT_EQ(sys::get_errno(), ENXIO);
    // ENXIO is also the answer when no opener is registered; the count of 2 shows that the open of
    // blk9 did reach this one.
    EXPECT_EQ(fake_blk_opens, 2);
    // Removing the node leaves the open file intact.
    EXPECT_EQ(host::unlink_node("/dev/blk0"), 0);
    EXPECT_EQ(file_inode(host::fd_peek(fd))->i_rdev, MKDEV(8, 0));
    EXPECT_EQ(sys::close(fd), 0);
    // The registration is not tied to this test's nodes, so it is taken back for the tests that
    // follow.
    host::devnode_set_opener(host::node_type::blk, nullptr);
    host::unlink_node("/dev/blk9");
}

} // namespace
