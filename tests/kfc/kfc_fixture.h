// Shared set-up for the staging-buffer tests: a host backing file opened with the operation
// kind under test, a staging buffer mapped into the test process followed by a guard that
// must stay untouched, two pages for the segments, and helpers that move bytes through a
// user_buffer and read what the file and the trace say.
#pragma once

#include "platform_test.h"

#include <host/fault.h>
#include <host/files.h>
#include <host/log.h>
#include <host/usermem.h>

#include <linux/err.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/mm.h>

#include "kfc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kfc_test
{

constexpr int kBlk = 4096;
constexpr size_t kGuard = 4096;

using bytes = std::vector<u8>;

// Deterministic bytes that differ between seeds and offsets.
inline bytes pattern(size_t len, unsigned seed)
{
    bytes b(len);
    u32 x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (u8)(x >> 24);
    }
    return b;
}

inline std::string ptr_text(unsigned long addr)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", (void *)addr);
    return buf;
}

inline std::string err_line(const std::string &text)
{
    return "vsk: ERROR: " + text;
}

inline host::file_io fio(host::file_io::op_kind op, loff_t pos, size_t len, long result)
{
    return host::file_io{op, pos, len, result, 0};
}

inline const char *ops_name(host::file_ops ops)
{
    switch (ops) {
    case host::file_ops::rw:
        return "ReadWrite";
    case host::file_ops::iter:
        return "IterOnly";
    case host::file_ops::both:
        return "Both";
    }
    return "?";
}

class KfcTest : public vsk::PlatformTest
{
  protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsk-kfc-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        path_ = dir_ + "/backing";
        src_ = alloc_page(GFP_KERNEL);
        dst_ = alloc_page(GFP_KERNEL);
        ASSERT_NE(src_, nullptr);
        ASSERT_NE(dst_, nullptr);
        // Taken once here, so that a test can make the unit's own page_address fail.
        src_mem_ = (char *)page_address(src_);
        dst_mem_ = (char *)page_address(dst_);
    }

    void TearDown() override
    {
        host::fault_clear_all();
        kernel_close_file(file_);
        file_ = nullptr;
        if (staging_)
            host::user_unmap(staging_, staging_len_);
        if (src_)
            __free_page(src_);
        if (dst_)
            __free_page(dst_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        PlatformTest::TearDown();
    }

    virtual host::file_ops ops() const
    {
        return host::file_ops::rw;
    }

    // Creates the backing file with initial contents and opens it with the kind of
    // operations under test.
    void open_file(const bytes &initial = {}, const host::file_faults &faults = {})
    {
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, initial.data(), initial.size(), 0), (ssize_t)initial.size());
        ::close(fd);
        host::file_options opts;
        opts.ops = ops();
        opts.fallocate = false;
        opts.faults = faults;
        struct file *f = host::file_open_file(path_, O_RDWR, opts);
        ASSERT_FALSE(IS_ERR_OR_NULL(f));
        file_ = f;
    }

    // Maps a staging buffer of buffer_size bytes (plus the guard behind it) and splits it.
    void stage(int buffer_size, int blk = kBlk)
    {
        staging_len_ = (size_t)std::max(buffer_size, 0) + kGuard;
        staging_ = host::user_map(staging_len_);
        ASSERT_NE(staging_, 0ul);
        buffer_size_ = buffer_size;
        init_user_buffers(&ubread_, &ubwrite_, staging_, buffer_size, blk);
    }

    // Whether the guard behind the staging buffer still holds only zeros.
    bool guard_clean()
    {
        bytes g(kGuard);
        if (!host::user_read(staging_ + std::max(buffer_size_, 0), g.data(), g.size()))
            return false;
        for (u8 c : g)
            if (c)
                return false;
        return true;
    }

    // A segment of len bytes at the end of page p (so that bv_offset matters).
    static struct bio_vec segment(struct page *p, unsigned len)
    {
        struct bio_vec bv;
        bv.bv_page = p;
        bv.bv_len = len;
        bv.bv_offset = len < PAGE_SIZE ? (unsigned)(PAGE_SIZE - len) : 0;
        return bv;
    }

    ssize_t write(struct user_buffer *ub, loff_t pos, const bytes &data)
    {
        struct bio_vec bv = segment(src_, (unsigned)data.size());
        memcpy(src_mem_ + bv.bv_offset, data.data(), data.size());
        return bvec_to_file_f_op(1, file_, ub, &bv, pos);
    }

    // Reads len bytes at pos through ub into *out (poisoned first, so a failed read never
    // looks like a good one).
    ssize_t read(struct user_buffer *ub, loff_t pos, unsigned len, bytes *out)
    {
        struct bio_vec bv = segment(dst_, len);
        char *kaddr = dst_mem_ + bv.bv_offset;
        memset(kaddr, 0xa5, len);
        ssize_t r = bvec_to_file_f_op(0, file_, ub, &bv, pos);
        out->assign((u8 *)kaddr, (u8 *)kaddr + len);
        return r;
    }

    // The backing file as the host's file system holds it.
    bytes file_bytes() const
    {
        return vsk::host_file_bytes(path_);
    }

    std::vector<host::file_io> trace() const
    {
        return host::file_trace(file_);
    }
    void clear_trace()
    {
        host::file_trace_clear(file_);
    }

    // (pos, file_pos, dirty) of a buffer, for compact expectations.
    static std::tuple<s32, loff_t, s32> window(const struct user_buffer &ub)
    {
        return {ub.pos, ub.file_pos, ub.dirty};
    }

    std::string dir_, path_;
    struct file *file_ = nullptr;
    unsigned long staging_ = 0;
    size_t staging_len_ = 0;
    int buffer_size_ = 0;
    struct user_buffer ubread_ = {};
    struct user_buffer ubwrite_ = {};
    struct page *src_ = nullptr;
    struct page *dst_ = nullptr;
    char *src_mem_ = nullptr;
    char *dst_mem_ = nullptr;
};

// The same, run once with read/write and once with only read_iter/write_iter.
class KfcFileTest : public KfcTest, public ::testing::WithParamInterface<host::file_ops>
{
  protected:
    host::file_ops ops() const override
    {
        return GetParam();
    }
};

} // namespace kfc_test
