// Files: references and the leak check, host regular files with both kinds of operations,
// kiocb/iov_iter, fallocate and the injected faults.
#include <cstring>

#include <gtest/gtest.h>

#include <linux/file.h>
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/uio.h>

#include <host/account.h>
#include <host/files.h>
#include <host/syscall.h>
#include <host/task.h>

#include "io_test.h"

using namespace vsk_io_test;
using host::file_io;

namespace
{

class Files : public IoTest
{
  protected:
    // Writes len bytes of user memory at uaddr into f at pos the way kernel code does: the
    // file's own write, else write_iter over one vector.
    static ssize_t kwrite(struct file *f, unsigned long uaddr, size_t len, loff_t pos)
    {
        if (f->f_op->write)
            return f->f_op->write(f, (const char __user *)uaddr, len, &pos);
        struct iovec iov = {(void *)uaddr, len};
        struct kiocb kiocb;
        struct iov_iter iter;
        init_sync_kiocb(&kiocb, f);
        kiocb.ki_pos = pos;
        iov_iter_init(&iter, WRITE, &iov, 1, len);
        return f->f_op->write_iter(&kiocb, &iter);
    }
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
    EXPECT_EQ(file_count(f), 1);
    EXPECT_EQ(fget((unsigned)fd), nullptr);
    std::string report = leaks();
    EXPECT_NE(report.find("file: "), std::string::npos) << report;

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
    int c = host::file_open(path("c"), O_RDWR | O_CREAT);
    EXPECT_EQ(c, a);
    EXPECT_EQ(sys::close(c), 0);
    EXPECT_EQ(sys::close(b), 0);
    EXPECT_EQ(sys::close(b), -1);
    EXPECT_EQ(sys::get_errno(), EBADF);

    // Another process has a table of its own; what it leaves open is closed when it ends.
    bool other_saw_nothing = false;
    {
        host::Thread p = host::spawn_process("other", [&] {
            other_saw_nothing = fget((unsigned)a) == nullptr;
            EXPECT_GE(host::file_open(path("left-open"), O_RDWR | O_CREAT), 0);
        });
        p.join();
    }
    EXPECT_TRUE(other_saw_nothing);
    EXPECT_EQ(leaks(), "");
}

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
        EXPECT_EQ(kwrite(f, m.addr(), 8192, 4096), 8192);
        EXPECT_EQ(slurp(path("ops")),
                  std::string(4096, '\0') + std::string(4096, 'A') + std::string(4096, 'B'));
        EXPECT_EQ(kread(f, m.addr(), 8192, 0), 8192);
        EXPECT_EQ(m.bytes(0, 8192), std::string(4096, '\0') + std::string(4096, 'A'));
        EXPECT_EQ(kread(f, m.addr(), 8192, 8192), 4096) << "short at the end of the file";
        EXPECT_EQ(kread(f, m.addr(), 10, 20000), 0);
        EXPECT_EQ(i_size_read(file_inode(f)), 12288);
        EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 100), falloc ? 0 : -EOPNOTSUPP);
        fput(f);
    }
}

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
        EXPECT_EQ(kwrite(f, m.addr() + 4000, 200, 0), -EFAULT);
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
    struct iovec iov[3] = {{m.uptr(0), 3}, {m.uptr(5), 5}, {(void *)(m.addr() + 4090), 100}};
    struct kiocb kiocb;
    struct iov_iter iter;
    init_sync_kiocb(&kiocb, f);
    iov_iter_init(&iter, WRITE, iov, 3, 108);
    EXPECT_EQ(iov_iter_count(&iter), 108u);
    EXPECT_EQ(f->f_op->write_iter(&kiocb, &iter), 8);
    EXPECT_EQ(kiocb.ki_pos, 8);
    EXPECT_EQ(slurp(path("v")), "01256789");

    struct iovec back[2] = {{m.uptr(100), 2}, {m.uptr(200), 6}};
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
    file_inode(f)->i_write_hint = WRITE_LIFE_LONG;
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, f);
    EXPECT_EQ(kiocb.ki_flags, IOCB_APPEND | IOCB_DSYNC);
    EXPECT_EQ(kiocb.ki_hint, WRITE_LIFE_LONG);
    EXPECT_TRUE(is_sync_kiocb(&kiocb));
    f->f_write_hint = WRITE_LIFE_SHORT;
    init_sync_kiocb(&kiocb, f);
    EXPECT_EQ(kiocb.ki_hint, WRITE_LIFE_SHORT);
    fput(f);
}

TEST_F(Files, NoSpacePastALimitIsPartialThenEnospc)
{
    host::file_options opts;
    opts.faults.space_limit = 6000;
    struct file *f = host::file_open_file(path("s"), O_RDWR | O_CREAT, opts);
    ASSERT_FALSE(IS_ERR(f));
    Mapping m(8192);
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 0), 4096);
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 4096), 6000 - 4096);
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 6000), -ENOSPC);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 4096, 4096), -ENOSPC);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 4096), 0);
    EXPECT_EQ(i_size_read(file_inode(f)), 6000);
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
    opts.faults.io_errors = {{8192, 10, true, false}, {12288, 1, false, true}};
    struct file *f = host::file_open_file(path("e"), O_RDWR, opts);
    ASSERT_FALSE(IS_ERR(f));
    Mapping m(16384);
    EXPECT_EQ(kread(f, m.addr(), 4096, 4096), 4096);
    EXPECT_EQ(kread(f, m.addr(), 4096, 8190), -EIO);
    EXPECT_EQ(kread(f, m.addr(), 4096, 8202), 4096) << "the range ends at 8202";
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 8192), 4096) << "reads only";
    EXPECT_EQ(kwrite(f, m.addr(), 4096, 12000), -EIO);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 12288, 10), -EIO);

    host::file_faults shorter;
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
    EXPECT_EQ(s.substr(95, 60), std::string(5, 'x') + std::string(50, '\0') + std::string(5, 'x'));
    ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 8000, 1000), 0);
    s = slurp(path("z"));
    EXPECT_EQ(s.size(), 8192u);
    EXPECT_EQ(s.substr(7990, 202), std::string(10, 'x') + std::string(192, '\0'));
    ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 8192, 4096), 0);
    EXPECT_EQ(slurp(path("z")).size(), 12288u);
    ASSERT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 10), 0);
    EXPECT_EQ(slurp(path("z")).substr(0, 11), std::string(10, '\0') + "x");
    ASSERT_EQ(vfs_fallocate(f, 0, 0, 20000), 0);
    EXPECT_EQ(slurp(path("z")).size(), 20000u);
    EXPECT_EQ(slurp(path("z"))[11], 'x') << "plain allocation keeps the data";

    // The generic checks come before the file's operation.
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE, 0, 10), -EOPNOTSUPP);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE, 0, 10), -EOPNOTSUPP);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, -1, 10), -EINVAL);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 0), -EINVAL);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_COLLAPSE_RANGE, 0, 4096), -EOPNOTSUPP);
    host::file_faults refuse;
    refuse.fallocate_error = -EOPNOTSUPP;
    host::file_set_faults(f, refuse);
    EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_ZERO_RANGE, 0, 10), -EOPNOTSUPP);
    fput(f);

    struct file *ro = host::file_open_file(path("z"), O_RDONLY);
    ASSERT_FALSE(IS_ERR(ro));
    EXPECT_EQ(vfs_fallocate(ro, FALLOC_FL_ZERO_RANGE, 0, 10), -EBADF);
    fput(ro);
}

TEST_F(Files, GenericReadWriteCheckTheMode)
{
    spit(path("m"), "data");
    struct file *ro = host::file_open_file(path("m"), O_RDONLY);
    ASSERT_FALSE(IS_ERR(ro));
    Mapping m(64);
    loff_t pos = 0;
    EXPECT_EQ(vfs_write(ro, (const char __user *)m.uptr(), 4, &pos), -EBADF);
    EXPECT_EQ(vfs_read(ro, (char __user *)m.uptr(), 4, &pos), 4);
    EXPECT_EQ(pos, 4);
    pos = -1;
    EXPECT_EQ(vfs_read(ro, (char __user *)m.uptr(), 4, &pos), -EINVAL);
    fput(ro);
    EXPECT_TRUE(IS_ERR(host::file_open_file(path("missing"), O_RDONLY)));
    EXPECT_EQ(PTR_ERR(host::file_open_file(path("missing"), O_RDONLY)), -ENOENT);
}

TEST_F(Files, FileAllocationAndDescriptorFaults)
{
    host::fault_fail_nth("file", 1);
    EXPECT_EQ(host::file_open(path("x"), O_RDWR | O_CREAT), -ENFILE);
    host::fault_fail_nth("fd", 1);
    EXPECT_EQ(host::file_open(path("x"), O_RDWR | O_CREAT), -EMFILE);
    EXPECT_EQ(host::open_fd_count(), 0);
}

} // namespace
