// Files: references and the leak check, host regular files with both kinds of operations,
// kiocb/iov_iter, fallocate and the injected faults.
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <optional>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <linux/file.h>
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/uio.h>

#include <host/account.h>
#include <host/fault.h>
#include <host/files.h>
#include <host/syscall.h>
#include <host/task.h>

#include "io_test.h"

using namespace vsk_io_test;
using host::file_io;

namespace
{

// Both helpers go through the operation table of f, so one test body serves files opened with
// either kind of operations. The offset is passed by value: the caller's own variable does not
// advance, and the next call has to name its position again.
class Files : public IoTest
{
  protected:
    // Writes len bytes of user memory at uaddr into f at pos the way kernel code does: the
    // file's own write, else write_iter over one vector.
    static ssize_t kwrite(struct file *f, unsigned long uaddr, size_t len, loff_t pos)
    {
        if (f->f_op->write)
            return f->f_op->write(f, (const char __user *)uaddr, len, &pos);
        // The vector, the kiocb and the iterator live in this stack frame. That is enough because
        // init_sync_kiocb makes the request synchronous, so write_iter is done with them when it
        // returns.
        struct iovec iov = {(void *)uaddr, len};
        struct kiocb kiocb;
        struct iov_iter iter;
        init_sync_kiocb(&kiocb, f);
        kiocb.ki_pos = pos;
        iov_iter_init(&iter, WRITE, &iov, 1, len);
        return f->f_op->write_iter(&kiocb, &iter);
    }
    // Mirror of kwrite with the data going the other way: the user memory at uaddr is the
    // destination and so has to be writable. The result is the number of bytes moved, short or 0
    // at the end of the file, or a negative errno.
    static ssize_t kread(struct file *f, unsigned long uaddr, size_t len, loff_t pos)
    {
        if (f->f_op->read)
            return f->f_op->read(f, (char __user *)uaddr, len, &pos);
        struct iovec iov = {(void *)uaddr, len};
        struct kiocb kiocb;
        struct iov_iter iter;
        init_sync_kiocb(&kiocb, f);
        kiocb.ki_pos = pos;
        iov_iter_init(&iter, READ, &iov, 1, len);
        return f->f_op->read_iter(&kiocb, &iter);
    }
};

TEST_F(Files, FgetFputCountReferencesAndTheLeakCheckSeesALeak)
{
    int fd = host::file_open(path("f"), O_RDWR | O_CREAT);
    ASSERT_GE(fd, 0);
    struct file *f = fget((unsigned)fd);
    ASSERT_NE(f, nullptr);
    // One reference belongs to the descriptor table and one to the fget above.
    EXPECT_EQ(file_count(f), 2);
    EXPECT_EQ(fget(12345), nullptr);
    struct file *again = fget((unsigned)fd);
    EXPECT_EQ(again, f);
    EXPECT_EQ(file_count(f), 3);
    fput(again);
    EXPECT_EQ(file_count(f), 2);

    // Closing the descriptor while a reference is still held leaves the file alive, and the
    // leak check names it.
    ASSERT_EQ(sys::close(fd), 0);
    // Closing gave back the table's reference only (2 - 1), so f may still be used here although
    // its number no longer finds it.
    EXPECT_EQ(file_count(f), 1);
    EXPECT_EQ(fget((unsigned)fd), nullptr);
    std::string report = leaks();
    EXPECT_NE(report.find("file: "), std::string::npos) << report;

    // Drops the last reference, which frees the file; only then can the report be empty.
    fput(f);
    EXPECT_EQ(leaks(), "");
}

TEST_F(Files, DescriptorsAreLowestFreeAndPerProcess)
{
    int a = host::file_open(path("a"), O_RDWR | O_CREAT);
    int b = host::file_open(path("b"), O_RDWR | O_CREAT);
    ASSERT_GE(a, 0);
    ASSERT_EQ(b, a + 1);
    ASSERT_EQ(sys::close(a), 0);
    // The number of a is free again while b is still open, so the lowest free number is the gap
    // below b and not b + 1.
    int c = host::file_open(path("c"), O_RDWR | O_CREAT);
    EXPECT_EQ(c, a);
    EXPECT_EQ(sys::close(c), 0);
    EXPECT_EQ(sys::close(b), 0);
    // The sys:: calls follow the user-space convention of -1 plus errno, whereas host::file_open
    // returns the negative errno itself.
    EXPECT_EQ(sys::close(b), -1);
    EXPECT_EQ(sys::get_errno(), EBADF);

    // Another process has a table of its own; what it leaves open is closed when it ends.
    bool other_saw_nothing = false;
    {
        // The body writes a local of this frame by reference, so join has to come before the flag
        // is read. It also has to come before the leak check, because the file left open is closed
        // only when the process ends.
        host::Thread p = host::spawn_process("other", [&] {
            other_saw_nothing = fget((unsigned)a) == nullptr;
            EXPECT_GE(host::file_open(path("left-open"), O_RDWR | O_CREAT), 0);
        });
        p.join();
    }
    EXPECT_TRUE(other_saw_nothing);
    EXPECT_EQ(leaks(), "");
}

// One kind of operations to ask for, with the pointer pairs that the opened file must then have:
// rw for read and write, iter for read_iter and write_iter.
struct OpsCase {
    host::file_ops ops;
    bool rw, iter;
};

class FileOps : public Files, public ::testing::WithParamInterface<OpsCase>
{
};

TEST_P(FileOps, OfferTheChosenOperationsAndMoveUserBytes)
{
    const OpsCase c = GetParam();
    // Both rounds use the same path. O_TRUNC empties it again, without which the second round
    // would not find a fresh hole at the start of the file.
    for (bool falloc : {false, true}) {
        host::file_options opts;
        opts.ops = c.ops;
        opts.fallocate = falloc;
        struct file *f = host::file_open_file(path("ops"), O_RDWR | O_CREAT | O_TRUNC, opts);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(f->f_op->read != nullptr, c.rw);
        EXPECT_EQ(f->f_op->write != nullptr, c.rw);
        EXPECT_EQ(f->f_op->read_iter != nullptr, c.iter);
        EXPECT_EQ(f->f_op->write_iter != nullptr, c.iter);
        EXPECT_EQ(f->f_op->fallocate != nullptr, falloc);
        EXPECT_TRUE(f->f_mode & FMODE_READ);
        EXPECT_TRUE(f->f_mode & FMODE_WRITE);

        Mapping m(8192);
        m.fill(0, std::string(4096, 'A') + std::string(4096, 'B'));
        // Writing 8192 bytes at 4096 into an empty file leaves a hole at 0-4095 that reads as
        // zeros, and a size of 4096 + 8192 = 12288.
        EXPECT_EQ(kwrite(f, m.addr(), 8192, 4096), 8192);
        EXPECT_EQ(slurp(path("ops")),
                  std::string(4096, '\0') + std::string(4096, 'A') + std::string(4096, 'B'));
        // This overwrites the mapping with the first 8192 bytes of the file, so its two halves
        // change from A and B to zeros and A.
        EXPECT_EQ(kread(f, m.addr(), 8192, 0), 8192);
        EXPECT_EQ(m.bytes(0, 8192), std::string(4096, '\0') + std::string(4096, 'A'));
        // From 8192 only 12288 - 8192 = 4096 bytes are left. A read that starts beyond the end, at
        // 20000, is not an error and returns 0.
        EXPECT_EQ(kread(f, m.addr(), 8192, 8192), 4096) << "short at the end of the file";
        EXPECT_EQ(kread(f, m.addr(), 10, 20000), 0);
        EXPECT_EQ(i_size_read(file_inode(f)), 12288);
        // Without a fallocate operation in the table vfs_fallocate answers -EOPNOTSUPP. The range
        // lies inside the file, so the size checked above is not affected.
        EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 100), falloc ? 0 : -EOPNOTSUPP);
        fput(f);
    }
}

// In the case with both kinds, kwrite and kread use the plain read and write pointers, because
// they test for those first. The name generator has to give distinct suffixes, as gtest rejects
// duplicate test names.
INSTANTIATE_TEST_SUITE_P(Kinds, FileOps,
                         ::testing::Values(OpsCase{host::file_ops::rw, true, false},
                                           OpsCase{host::file_ops::iter, false, true},
                                           OpsCase{host::file_ops::both, true, true}),
                         [](const ::testing::TestParamInfo<OpsCase> &info) {
                             return std::string(info.param.rw && info.param.iter ? "both"
                                                : info.param.rw                  ? "rw"
                                                                                 : "iter");
                         });

TEST_F(Files, UnmappedUserBufferFailsWithEfaultAndChangesNothing)
{
    spit(path("u"), "original");
    for (host::file_ops ops : {host::file_ops::rw, host::file_ops::iter}) {
        host::file_options opts;
        opts.ops = ops;
        struct file *f = host::file_open_file(path("u"), O_RDWR, opts);
        ASSERT_FALSE(IS_ERR(f));
        Mapping m(4096);
        Mapping ro(4096, host::USER_PROT_READ);
        // Only 4096 - 4000 = 96 of the 200 bytes lie inside m. A single buffer is taken whole or
        // not at all, so those 96 bytes must not reach the file either.
        EXPECT_EQ(kwrite(f, m.addr() + 4000, 200, 0), -EFAULT);
        // Reading from a file stores into user memory, so a mapping with read permission alone has
        // to fail.
        EXPECT_EQ(kread(f, ro.addr(), 8, 0), -EFAULT) << "a read into read-only memory";
        EXPECT_EQ(slurp(path("u")), "original");
        fput(f);
    }
}

TEST_F(Files, IterOverSeveralVectorsStopsAtTheFirstBadOne)
{
    host::file_options opts;
    opts.ops = host::file_ops::iter;
    struct file *f = host::file_open_file(path("v"), O_RDWR | O_CREAT, opts);
    ASSERT_FALSE(IS_ERR(f));
    Mapping m(4096);
    m.fill(0, "0123456789");
    // The third vector starts 6 bytes before the end of the mapping and asks for 100, so it is the
    // bad one; the first two pick out "012" and "56789".
    struct iovec iov[3] = {{m.uptr(0), 3}, {m.uptr(5), 5}, {(void *)(m.addr() + 4090), 100}};
    struct kiocb kiocb;
    struct iov_iter iter;
    init_sync_kiocb(&kiocb, f);
    iov_iter_init(&iter, WRITE, iov, 3, 108);
    EXPECT_EQ(iov_iter_count(&iter), 108u);
    // The total asked for is 3 + 5 + 100 = 108. The two good vectors give 8, and the bad one is
    // left out whole, including its 6 mapped bytes. Because something was written, the result is
    // the short count and not -EFAULT.
    EXPECT_EQ(f->f_op->write_iter(&kiocb, &iter), 8);
    EXPECT_EQ(kiocb.ki_pos, 8);
    EXPECT_EQ(slurp(path("v")), "01256789");

    struct iovec back[2] = {{m.uptr(100), 2}, {m.uptr(200), 6}};
    // Setting the kiocb up again puts its position back to 0. Left at 8, where the write ended,
    // the read would start at the end of the file and return 0.
    init_sync_kiocb(&kiocb, f);
    iov_iter_init(&iter, READ, back, 2, 8);
    EXPECT_EQ(f->f_op->read_iter(&kiocb, &iter), 8);
    EXPECT_EQ(m.bytes(100, 2), "01");
    EXPECT_EQ(m.bytes(200, 6), "256789");
    fput(f);
}

TEST_F(Files, KiocbTakesFlagsAndHintFromTheFile)
{
    struct file *f = host::file_open_file(path("k"), O_RDWR | O_CREAT | O_APPEND | O_DSYNC);
    ASSERT_FALSE(IS_ERR(f));
    // The hint is set on the inode while the file has none of its own, so the kiocb has to fall
    // back to the inode's value.
    file_inode(f)->i_write_hint = WRITE_LIFE_LONG;
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, f);
    EXPECT_EQ(kiocb.ki_flags, IOCB_APPEND | IOCB_DSYNC);
    EXPECT_EQ(kiocb.ki_hint, WRITE_LIFE_LONG);
    EXPECT_TRUE(is_sync_kiocb(&kiocb));
    // A hint on the file itself wins over the inode's. The kiocb holds a copy taken at setup, so
    // it has to be initialised again to show the new value.
    f->f_write_hint = WRITE_LIFE_SHORT;
    init_sync_kiocb(&kiocb, f);
    EXPECT_EQ(kiocb.ki_hint, WRITE_LIFE_SHORT);
    fput(f);
}

TEST_F(Files, NoSpacePastALimitIsPartialThenEnospc)
{
    host::file_options opts;
    // The limit is a file offset: a write may fill the file up to byte 6000 and no further.
    opts.faults.space_limit = 6000;
    struct file *f = host::file_open_file(path("s"), O_RDWR | O_CREAT, opts);
    ASSERT_FALSE(IS_ERR(f));
    Mapping m(8192);
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 0), 4096);
    // The write would end at 8192, so only the 6000 - 4096 = 1904 bytes below the limit go in. The
    // next one starts on the limit, where nothing fits, and gets the error.
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 4096), 6000 - 4096);
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 6000), -ENOSPC);
    // Unlike a write, fallocate is never partial here: a range ending at 8192 is refused whole,
    // while the one ending at 4096 stays under the limit and succeeds.
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 4096, 4096), -ENOSPC);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 4096), 0);
    EXPECT_EQ(i_size_read(file_inode(f)), 6000);
    // A record holds the operation, offset, length asked for, result and fallocate mode. The
    // partial write therefore shows 4096 asked and 1904 done, and refused calls are recorded too.
    EXPECT_EQ(host::file_trace(f),
              (std::vector<file_io>{{file_io::write, 0, 4096, 4096, 0},
                                    {file_io::write, 4096, 4096, 6000 - 4096, 0},
                                    {file_io::write, 6000, 4096, -ENOSPC, 0},
                                    {file_io::fallocate, 4096, 4096, -ENOSPC, FALLOC_FL_ZERO_RANGE},
                                    {file_io::fallocate, 0, 4096, 0, FALLOC_FL_ZERO_RANGE}}));
    fput(f);
}

TEST_F(Files, IoErrorRangesAndShortTransfers)
{
    spit(path("e"), std::string(16384, 'd'));
    host::file_options opts;
    // Each range is a start, a length, and whether reads and whether writes fail on it. Bytes
    // 8192-8201 fail reads only; byte 12288 fails writes only.
    opts.faults.io_errors = {{8192, 10, true, false}, {12288, 1, false, true}};
    struct file *f = host::file_open_file(path("e"), O_RDWR, opts);
    ASSERT_FALSE(IS_ERR(f));
    Mapping m(16384);
    // Covers 4096-8191 and so stops one byte short of the failing range.
    EXPECT_EQ(kread(f, m.addr(), 4096, 4096), 4096);
    // Bytes 8190 and 8191 are good, but touching the range fails the whole read instead of
    // returning a short count of 2.
    EXPECT_EQ(kread(f, m.addr(), 4096, 8190), -EIO);
    EXPECT_EQ(kread(f, m.addr(), 4096, 8202), 4096) << "the range ends at 8202";
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 8192), 4096) << "reads only";
    // 12000 + 4096 = 16096, so the write runs over byte 12288. The fallocate after it touches the
    // same byte and counts as a write.
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 12000), -EIO);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 12288, 10), -EIO);

    host::file_faults shorter;
    // Caps a single transfer at 1000 bytes. The caller sees a successful short count, not an
    // error.
    shorter.short_max = 1000;
    ASSERT_EQ(host::file_set_faults(f, shorter), 0);
    EXPECT_EQ(kread(f, m.addr(), 4096, 0), 1000);
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 0), 1000);
    fput(f);
}

TEST_F(Files, FallocateModes)
{
    spit(path("z"), std::string(8192, 'x'));
    struct file *f = host::file_open_file(path("z"), O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    // Zeroing within the file, then past its end with and without KEEP_SIZE.
    ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 100, 50), 0);
    std::string s = slurp(path("z"));
    // The slice covers bytes 95-154, five on either side of the zeroed 100-149, so a range off by
    // one at either end would show.
    EXPECT_EQ(s.substr(95, 60), std::string(5, 'x') + std::string(50, '\0') + std::string(5, 'x'));
    // The range ends at 9000, past the size of 8192. With KEEP_SIZE only 8192 - 8000 = 192 bytes
    // are zeroed and the file does not grow.
    ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 8000, 1000), 0);
    s = slurp(path("z"));
    EXPECT_EQ(s.size(), 8192u);
    EXPECT_EQ(s.substr(7990, 202), std::string(10, 'x') + std::string(192, '\0'));
    // Without KEEP_SIZE the same mode extends the file to the end of the range, 8192 + 4096 =
    // 12288.
    ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 8192, 4096), 0);
    EXPECT_EQ(slurp(path("z")).size(), 12288u);
    ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 10), 0);
    EXPECT_EQ(slurp(path("z")).substr(0, 11), std::string(10, '\0') + "x");
    ASSERT_EQ(vfs_fallocate(f, 0, 0, 20000), 0);
    EXPECT_EQ(slurp(path("z")).size(), 20000u);
    // Byte 11 lies just behind the punched bytes 0-9 and inside the range allocated last, so it
    // shows that mode 0 grows the file without zeroing what is there.
    EXPECT_EQ(slurp(path("z"))[11], 'x') << "plain allocation keeps the data";

    // The generic checks come before the file's operation.
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE, 0, 10), -EOPNOTSUPP);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE, 0, 10), -EOPNOTSUPP);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, -1, 10), -EINVAL);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 0), -EINVAL);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_COLLAPSE_RANGE, 0, 4096), -EOPNOTSUPP);
    host::file_faults refuse;
    // The call below uses a mode and range that are valid for this file, so the refusal can come
    // only from the injected error.
    refuse.fallocate_error = -EOPNOTSUPP;
    host::file_set_faults(f, refuse);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 10), -EOPNOTSUPP);
    fput(f);

    struct file *ro = host::file_open_file(path("z"), O_RDONLY);
    ASSERT_FALSE(IS_ERR(ro));
    // Fallocate changes the file and so needs one opened for writing.
    EXPECT_EQ(vfs_fallocate(ro, FALLOC_FL_ZERO_RANGE, 0, 10), -EBADF);
    fput(ro);
}

// Whether the host file's byte at off lies in an unwritten extent (allocated, reads as zeros,
// no data written), after syncing; nullopt when the host file system cannot say.
std::optional<bool> unwritten_at(const std::string &p, loff_t off)
{
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    // struct fiemap ends in an array of extents without a size, so the buffer reserves room for
    // the header and one extent. It starts zeroed, which leaves the reserved fields at 0.
    alignas(struct fiemap) char buf[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
    auto *fm = reinterpret_cast<struct fiemap *>(buf);
    fm->fm_start = (u64)off;
    fm->fm_length = 1;
    // Has the file system write out pending data first; otherwise the block may not have its final
    // extent yet and the flag read below would not be settled.
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = 1;
    int r = ::ioctl(fd, _IOWR('f', 11, struct fiemap), fm); // FS_IOC_FIEMAP
    ::close(fd);
    // A hole maps no extent at all, so it counts as "cannot say" along with a failing ioctl.
    if (r < 0 || fm->fm_mapped_extents != 1)
        return std::nullopt;
    return (fm->fm_extents[0].fe_flags & FIEMAP_EXTENT_UNWRITTEN) != 0;
}

struct ZeroCase {
    const char *name;
    int mode;
    loff_t offset, len;
    size_t size_after; // of the host file and the inode
    // Half-open range expected to read as zeros after the call, up to size_after; equal ends mean
    // that nothing changes.
    size_t zeros_from, zeros_to;
};

class ZeroRange : public Files, public ::testing::WithParamInterface<ZeroCase>
{
};

// An 8192-byte file of 'x' zeroed by the host's ZERO_RANGE and by the fallback that writes
// zeros: the same bytes, size and trace either way.
TEST_P(ZeroRange, ZeroesTheRangeAndKeepsOrExtendsTheSize)
{
    const ZeroCase c = GetParam();
    for (bool host_has_it : {true, false}) {
        SCOPED_TRACE(host_has_it ? "the host's ZERO_RANGE" : "writing zeros");
        // Written anew for each round, since the round before has already zeroed part of the file.
        spit(path("z"), std::string(8192, 'x'));
        host::file_options opts;
        opts.faults.no_zero_range = !host_has_it;
        struct file *f = host::file_open_file(path("z"), O_RDWR, opts);
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_EQ(vfs_fallocate(f, c.mode, c.offset, c.len), 0);
        std::string expect(c.size_after, '\0');
        // The expected bytes start as zeros, and 'x' is put back only for original bytes outside
        // the range. For offset 4096 and length 8192 that gives 'x' at 0-4095 and zeros up to
        // 12287, including the part past the old end.
        for (size_t i = 0; i < c.size_after; i++)
            if (i < 8192 && (i < c.zeros_from || i >= c.zeros_to))
                expect[i] = 'x';
        EXPECT_EQ(slurp(path("z")), expect);
        EXPECT_EQ(i_size_read(file_inode(f)), (loff_t)c.size_after);
        // The fallback leaves the same single fallocate record; the zeros it writes do not appear
        // as writes of their own.
        EXPECT_EQ(host::file_trace(f),
                  (std::vector<file_io>{{file_io::fallocate, c.offset, (size_t)c.len, 0, c.mode}}));
        // The host's own ZERO_RANGE writes no data inside the file: ext4 marks whole blocks
        // unwritten; the fallback leaves written blocks.
        if (c.zeros_from == 0 && c.zeros_to >= 4096) {
            // Only ranges that start at 0 and cover at least 4096 bytes get here, so that byte 0
            // lies in a block zeroed whole. When the host file system gives no answer the check is
            // skipped.
            std::optional<bool> unwritten = unwritten_at(path("z"), 0);
            if (unwritten) {
                EXPECT_EQ(*unwritten, host_has_it);
            }
        }
        fput(f);
    }
}

// PastTheEnd zeroes 16384-20479 of an 8192-byte file: the size becomes 20480 and the gap from 8192
// reads as zeros too. With KEEP_SIZE the same range changes no byte, hence its empty 8192-8192.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroRange,
    ::testing::Values(
        ZeroCase{"Inside", FALLOC_FL_ZERO_RANGE, 100, 50, 8192, 100, 150},
        ZeroCase{"InsideKeep", FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, 4096, 8192, 0, 4096},
        ZeroCase{"AcrossTheEnd", FALLOC_FL_ZERO_RANGE, 4096, 8192, 12288, 4096, 12288},
        ZeroCase{"AcrossTheEndKeep", FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 8000, 1000, 8192,
                 8000, 8192},
        ZeroCase{"PastTheEnd", FALLOC_FL_ZERO_RANGE, 16384, 4096, 20480, 8192, 20480},
        ZeroCase{"PastTheEndKeep", FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 16384, 4096, 8192,
                 8192, 8192},
        ZeroCase{"Whole", FALLOC_FL_ZERO_RANGE, 0, 8192, 8192, 0, 8192}),
    [](const ::testing::TestParamInfo<ZeroCase> &info) { return std::string(info.param.name); });

// The stand-in's fault rules come first: nothing of the file changes, the host is not asked.
TEST_F(Files, ZeroRangeFaultsComeBeforeTheHost)
{
    struct Case {
        host::file_faults faults;
        loff_t offset, len;
        long result;
    } cases[3] = {{{}, 0, 4096, -EIO}, {{}, 8192, 4096, -ENOSPC}, {{}, 0, 4096, -EIO}};
    // The three rules in turn are a fixed error, a range ending at 8192 + 4096 = 12288 past the
    // limit of 12000, and a write error on bytes 4000-4009 inside the range 0-4095.
    cases[0].faults.fallocate_error = -EIO;
    cases[1].faults.space_limit = 12000;
    cases[2].faults.io_errors = {{4000, 10, false, true}};
    for (const Case &c : cases) {
        // KEEP_SIZE makes no difference to the rules: the space limit refuses the range even when
        // the size would not have grown.
        for (int keep : {0, FALLOC_FL_KEEP_SIZE}) {
            spit(path("f"), std::string(8192, 'x'));
            host::file_options opts;
            opts.faults = c.faults;
            struct file *f = host::file_open_file(path("f"), O_RDWR, opts);
            ASSERT_FALSE(IS_ERR(f));
            EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE | keep, c.offset, c.len), c.result);
            EXPECT_EQ(slurp(path("f")), std::string(8192, 'x'));
            EXPECT_EQ(i_size_read(file_inode(f)), 8192);
            // The refused call is still recorded, with the error as its result.
            EXPECT_EQ(host::file_trace(f),
                      (std::vector<file_io>{{file_io::fallocate, c.offset, (size_t)c.len, c.result,
                                             FALLOC_FL_ZERO_RANGE | keep}}));
            fput(f);
        }
    }
}

struct BehindCase {
    const char *name;
    size_t new_size; // the host file is cut or grown to this behind the stand-in's back
    loff_t pos;
    size_t len;
    // Bytes returned by the second read, or a negative errno.
    long result;
    bool read_error_range; // reads fail on [12288, 12298)
};

class BehindTheBack : public Files, public ::testing::WithParamInterface<BehindCase>
{
};

// A 16384-byte file read once (so the stand-in knows its size), changed on the host, read
// again: the read sees the host's file as it is now, and so does the inode's size.
TEST_P(BehindTheBack, AReadSeesTheHostFileAsItIsNow)
{
    const BehindCase c = GetParam();
    std::string data;
    // The pattern repeats every 26 bytes, which does not divide 4096, so data taken from a wrong
    // block differs from what is expected.
    for (size_t i = 0; i < 32768; i++)
        data += (char)('a' + i % 26);
    spit(path("b"), data.substr(0, 16384));
    host::file_options opts;
    if (c.read_error_range)
        opts.faults.io_errors = {{12288, 10, true, false}};
    for (host::file_ops ops : {host::file_ops::rw, host::file_ops::iter}) {
        opts.ops = ops;
        struct file *f = host::file_open_file(path("b"), O_RDWR, opts);
        ASSERT_FALSE(IS_ERR(f));
        Mapping m(32768);
        // This first read happens at the old size of 16384; only then is the host file changed,
        // while f stays open.
        ASSERT_EQ(kread(f, m.addr(), 4096, 0), 4096);
        ASSERT_EQ(::truncate(path("b").c_str(), (off_t)c.new_size), 0);
        // Growing with truncate leaves zeros behind the old end. Writing the pattern there lets
        // the test tell the new data from a gap filled with zeros.
        if (c.new_size > 16384) {
            int fd = ::open(path("b").c_str(), O_WRONLY);
            ASSERT_EQ(::pwrite(fd, data.data() + 16384, c.new_size - 16384, 16384),
                      (ssize_t)(c.new_size - 16384));
            ::close(fd);
        }
        // Forgets the first read, so that the trace compared below holds the second one alone.
        host::file_trace_clear(f);
        EXPECT_EQ(kread(f, m.addr(), c.len, c.pos), c.result);
        if (c.result > 0) {
            EXPECT_EQ(m.bytes(0, (size_t)c.result), data.substr((size_t)c.pos, (size_t)c.result));
        }
        // The size follows the host file even when the read returned 0 or failed.
        EXPECT_EQ(i_size_read(file_inode(f)), (loff_t)c.new_size);
        EXPECT_EQ(host::file_trace(f),
                  (std::vector<file_io>{{file_io::read, c.pos, c.len, c.result, 0}}));
        fput(f);
        // Puts the original 16384 bytes back for the round with the other kind of operations.
        spit(path("b"), data.substr(0, 16384));
    }
}

// The failing range counts only where the file still has data. Reading 12288 bytes from 4096
// reaches byte 12288 in the unchanged file and gives -EIO; with the file cut at 8192 the same read
// ends there and returns 8192 - 4096 = 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, BehindTheBack,
    ::testing::Values(BehindCase{"GrownReadPastTheOldEnd", 24576, 12288, 8192, 8192, false},
                      BehindCase{"GrownReadFromTheOldEnd", 24576, 16384, 4096, 4096, false},
                      BehindCase{"CutReadAcrossTheNewEnd", 6000, 4096, 8192, 6000 - 4096, false},
                      BehindCase{"CutReadPastTheNewEnd", 6000, 8192, 4096, 0, false},
                      BehindCase{"CutToNothing", 0, 0, 4096, 0, false},
                      // Cut at 8192: the read stops there, short of the failing range.
                      BehindCase{"CutBeforeAFailingRange", 8192, 4096, 12288, 4096, true},
                      BehindCase{"GrownOverAFailingRange", 24576, 16384, 4096, 4096, true},
                      BehindCase{"UnchangedIntoAFailingRange", 16384, 4096, 12288, -EIO, true}),
    [](const ::testing::TestParamInfo<BehindCase> &info) { return std::string(info.param.name); });

// Writes go straight from user memory to the host: across adjacent regions in one call, all or
// nothing when part of the range is not readable, and the user-copy fault point is asked once
// per write, as a copy would ask it.
TEST_F(Files, WritesFromUserMemoryKeepTheCopyChecks)
{
    for (host::file_ops ops : {host::file_ops::rw, host::file_ops::iter}) {
        host::file_options opts;
        opts.ops = ops;
        struct file *f = host::file_open_file(path("w"), O_RDWR | O_CREAT | O_TRUNC, opts);
        ASSERT_FALSE(IS_ERR(f));
        Mapping a(4096);
        std::vector<unsigned char> mine(4096, 'm');
        // Places the vector's memory directly behind a, so that one user range runs through two
        // separate regions.
        ASSERT_EQ(
            host::user_map_host(mine.data(), mine.size(), host::USER_PROT_RW, a.addr() + 4096),
            a.addr() + 4096);
        a.fill(0, std::string(4096, 'a'));
        host::fault_reset_counts();
        // Starting at 96, the write takes 4096 - 96 = 4000 bytes from the first region and the
        // other 2000 from the second.
        EXPECT_EQ(kwrite(f, a.addr() + 96, 6000, 0), 6000);
        EXPECT_EQ(slurp(path("w")), std::string(4000, 'a') + std::string(2000, 'm'));
        EXPECT_EQ(host::fault_count("usercopy"), 1u);

        // Its second part not readable: nothing written.
        ASSERT_EQ(host::user_protect(a.addr() + 4096, 4096, host::USER_PROT_WRITE), 0);
        EXPECT_EQ(kwrite(f, a.addr(), 8192, 0), -EFAULT);
        ASSERT_EQ(host::user_unmap(a.addr() + 4096, 4096), 0);
        EXPECT_EQ(kwrite(f, a.addr(), 8192, 0), -EFAULT) << "unmapped";
        // The count starts from this call, so it is the very next copy that fails, although three
        // were asked before. The range below is readable, which leaves the injected fault as the
        // only cause.
        host::fault_fail_nth("usercopy", 1);
        EXPECT_EQ(kwrite(f, a.addr(), 4096, 0), -EFAULT);
        EXPECT_EQ(slurp(path("w")), std::string(4000, 'a') + std::string(2000, 'm'));
        // One for each of the four writes since the reset, whether they succeeded or not.
        EXPECT_EQ(host::fault_count("usercopy"), 4u);
        EXPECT_EQ(i_size_read(file_inode(f)), 6000);
        EXPECT_EQ(host::file_trace(f),
                  (std::vector<file_io>{{file_io::write, 0, 6000, 6000, 0},
                                        {file_io::write, 0, 8192, -EFAULT, 0},
                                        {file_io::write, 0, 8192, -EFAULT, 0},
                                        {file_io::write, 0, 4096, -EFAULT, 0}}));
        host::fault_clear_all();
        fput(f);
    }
}

TEST_F(Files, GenericReadWriteCheckTheMode)
{
    spit(path("m"), "data");
    struct file *ro = host::file_open_file(path("m"), O_RDONLY);
    ASSERT_FALSE(IS_ERR(ro));
    Mapping m(64);
    loff_t pos = 0;
    // Refused for the mode before anything moves: pos is still 0, and the read that follows gets
    // the file from its start.
    EXPECT_EQ(vfs_write(ro, (const char __user *)m.uptr(), 4, &pos), -EBADF);
    EXPECT_EQ(vfs_read(ro, (char __user *)m.uptr(), 4, &pos), 4);
    EXPECT_EQ(pos, 4);
    pos = -1;
    EXPECT_EQ(vfs_read(ro, (char __user *)m.uptr(), 4, &pos), -EINVAL);
    fput(ro);
    // A failed open returns an error pointer and not null, so there is no reference to give back.
    EXPECT_TRUE(IS_ERR(host::file_open_file(path("missing"), O_RDONLY)));
    EXPECT_EQ(PTR_ERR(host::file_open_file(path("missing"), O_RDONLY)), -ENOENT);
}

TEST_F(Files, FileAllocationAndDescriptorFaults)
{
    // The two fault points give different errors: no file object is -ENFILE, no descriptor is
    // -EMFILE. The final count shows that neither failed open kept a descriptor.
    host::fault_fail_nth("file", 1);
    EXPECT_EQ(host::file_open(path("x"), O_RDWR | O_CREAT), -ENFILE);
    host::fault_fail_nth("fd", 1);
    EXPECT_EQ(host::file_open(path("x"), O_RDWR | O_CREAT), -EMFILE);
    EXPECT_EQ(host::open_fd_count(), 0);
}

} // namespace
