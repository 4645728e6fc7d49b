// The helpers of the I/O thread's batched reads: the write buffer's spare part, the read that
// logs nothing, the copy out of the staging buffer, and the fill of the read buffer from a
// segment.
#include "kfc_fixture.h"

#include <tuple>

namespace kfc_test
{
namespace
{

using KfcBatchTest = KfcFileTest;

host::file_faults at_most(size_t n)
{
    host::file_faults f;
    f.short_max = n;
    return f;
}

TEST_P(KfcBatchTest, QuietReadBringsWhatTheFileHoldsAndLogsNothing)
{
    bytes initial = pattern(65536, 3);
    open_file(initial);
    stage(kBlk + 32768);
    void __user *buf = (void __user *)(staging_ + kBlk);

    EXPECT_EQ(buf_read_quiet(file_, buf, 4096, 16384), 16384);
    bytes got(16384);
    ASSERT_TRUE(host::user_read(staging_ + kBlk, got.data(), got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), initial.begin() + 4096));
    // The end of the file: what is there.
    EXPECT_EQ(buf_read_quiet(file_, buf, 65536 - 4096, 16384), 4096);
    // A failing range, a short transfer, no file: the result as it came.
    host::file_faults f;
    f.io_errors.push_back({8192, 512, true, false});
    ASSERT_EQ(host::file_set_faults(file_, f), 0);
    EXPECT_EQ(buf_read_quiet(file_, buf, 0, 16384), -EIO);
    ASSERT_EQ(host::file_set_faults(file_, at_most(1000)), 0);
    EXPECT_EQ(buf_read_quiet(file_, buf, 0, 16384), 1000);
    EXPECT_EQ(buf_read_quiet(nullptr, buf, 0, 16384), -EIO);
    // Memory the file operation cannot write.
    ASSERT_EQ(host::file_set_faults(file_, {}), 0);
    ASSERT_EQ(host::user_protect(staging_ + kBlk + 8192, 4096, host::USER_PROT_READ), 0);
    EXPECT_EQ(buf_read_quiet(file_, buf, 0, 16384), -EFAULT);
    EXPECT_TRUE(vsk::log_texts().empty());
    EXPECT_TRUE(guard_clean());
}

TEST_F(KfcTest, QuietReadOfAFileWithoutReadOperationsFailsSilently)
{
    static const struct file_operations none = {};
    struct file fake = {};
    fake.f_op = &none;
    stage(kBlk + 8192);
    EXPECT_EQ(buf_read_quiet(&fake, (void __user *)staging_, 0, 512), -EIO);
    EXPECT_TRUE(vsk::log_texts().empty());
}

TEST_P(KfcBatchTest, TheSpareLiesPastTheWriteWindow)
{
    open_file();
    stage(kBlk + 4 * kBlk);
    u64 at = 0;
    // Empty: all of it.
    EXPECT_EQ(ub_spare(&ubwrite_, &at), 4 * kBlk);
    EXPECT_EQ(at, ubwrite_.addr);
    // A window of one block and a half: what follows it.
    ASSERT_EQ(write(&ubwrite_, 8192, pattern(kBlk, 1)), kBlk);
    ASSERT_EQ(write(&ubwrite_, 8192 + kBlk, pattern(2048, 2)), 2048);
    EXPECT_EQ(ub_spare(&ubwrite_, &at), 3 * kBlk - 2048);
    EXPECT_EQ(at, ubwrite_.addr + kBlk + 2048);
    // Full (written out, the window kept): none.
    ASSERT_EQ(write(&ubwrite_, 8192 + kBlk + 2048, pattern(2048, 3)), 2048);
    ASSERT_EQ(write(&ubwrite_, 8192 + 2 * kBlk, pattern(kBlk, 4)), kBlk);
    ASSERT_EQ(write(&ubwrite_, 8192 + 3 * kBlk, pattern(kBlk, 5)), kBlk);
    EXPECT_EQ(window(ubwrite_), std::make_tuple(4 * kBlk, (loff_t)8192 + 4 * kBlk, 0));
    EXPECT_EQ(ub_spare(&ubwrite_, &at), 0);
    // Lost, on either half: none.
    empty_ub(&ubwrite_);
    EXPECT_EQ(ub_spare(&ubwrite_, &at), 4 * kBlk);
    ubread_.lost = 1;
    EXPECT_EQ(ub_spare(&ubwrite_, &at), 0);
}

TEST_P(KfcBatchTest, FillFromASegmentLeavesTheWindowAFillWould)
{
    bytes initial = pattern(65536, 5);
    open_file(initial);
    stage(kBlk + 4 * kBlk);
    // What a fill at 12288 leaves...
    bytes out;
    ASSERT_EQ(read(&ubread_, 12288, kBlk, &out), kBlk);
    auto filled = window(ubread_);
    bytes held(kBlk);
    ASSERT_TRUE(host::user_read(ubread_.addr, held.data(), held.size()));
    // ... a segment with the same bytes leaves as well.
    empty_ub(&ubread_);
    ASSERT_TRUE(host::user_write(ubread_.addr, pattern(kBlk, 9).data(), kBlk));
    struct bio_vec bv = segment(src_, kBlk);
    memcpy(src_mem_ + bv.bv_offset, initial.data() + 12288, kBlk);
    EXPECT_EQ(ub_fill_bvec(&ubread_, &bv, 12288), 0);
    EXPECT_EQ(window(ubread_), filled);
    bytes now(kBlk);
    ASSERT_TRUE(host::user_read(ubread_.addr, now.data(), now.size()));
    EXPECT_EQ(now, held);
    clear_trace();
    ASSERT_EQ(read(&ubread_, 12288, kBlk, &out), kBlk);
    EXPECT_TRUE(trace().empty());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), initial.begin() + 12288));

    // Another length, or a dirty buffer: refused, nothing changed.
    struct bio_vec half = segment(src_, kBlk / 2);
    EXPECT_EQ(ub_fill_bvec(&ubread_, &half, 0), -1);
    EXPECT_EQ(window(ubread_), filled);
    ubread_.dirty = 1;
    EXPECT_EQ(ub_fill_bvec(&ubread_, &bv, 0), -1);
    EXPECT_EQ(ubread_.file_pos, 12288 + kBlk);
    ubread_.dirty = 0;
    // A buffer it cannot write: refused, the window gone (what a failed fill leaves).
    ASSERT_EQ(host::user_protect(ubread_.addr, kBlk, host::USER_PROT_READ), 0);
    EXPECT_EQ(ub_fill_bvec(&ubread_, &bv, 0), -1);
    EXPECT_EQ(window(ubread_), std::make_tuple(0, (loff_t)0, 0));
    EXPECT_TRUE(vsk::log_texts().empty());
}

TEST_F(KfcTest, CopyOutOfTheStagingBufferFailsSilently)
{
    stage(kBlk + 4 * kBlk);
    bytes data = pattern(kBlk, 7);
    ASSERT_TRUE(host::user_write(staging_ + kBlk, data.data(), data.size()));
    struct bio_vec bv = segment(dst_, kBlk);
    EXPECT_EQ(bvec_from_user(&bv, staging_ + kBlk), 0);
    EXPECT_EQ(memcmp(dst_mem_ + bv.bv_offset, data.data(), kBlk), 0);
    ASSERT_EQ(host::user_protect(staging_ + kBlk, kBlk, host::USER_PROT_NONE), 0);
    EXPECT_EQ(bvec_from_user(&bv, staging_ + kBlk), -1);
    EXPECT_TRUE(vsk::log_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Kfc, KfcBatchTest,
                         ::testing::Values(host::file_ops::rw, host::file_ops::iter),
                         [](const ::testing::TestParamInfo<host::file_ops> &i) {
                             return ops_name(i.param);
                         });

} // namespace
} // namespace kfc_test
