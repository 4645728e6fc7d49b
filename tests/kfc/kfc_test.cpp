// The staging buffer's write collection and read windows, the file operations behind them
// with their failures and exact messages, the bounds of the staging buffer, and the
// reference on the backing file.
#include "kfc_fixture.h"

#include <gmock/gmock.h>

using namespace kfc_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

using op = host::file_io;

// Every record is an error-level line ending in a line end.
void expect_error_lines(const std::vector<std::string> &texts)
{
    // The count is asserted before the loop because texts[i] is indexed by the record number. The
    // assertion returns from this helper only, so the calling test carries on after a mismatch,
    // and the full log is printed to show which line was extra or absent.
    auto recs = host::log_records();
    ASSERT_EQ(recs.size(), texts.size()) << ::testing::PrintToString(host::log_texts());
    for (size_t i = 0; i < recs.size(); i++) {
        EXPECT_EQ(recs[i].text, texts[i]);
        // Level 3 is the kernel's KERN_ERR.
        EXPECT_EQ(recs[i].level, 3) << recs[i].text;
        EXPECT_TRUE(recs[i].newline) << recs[i].text;
    }
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies [off, off + len) of b. There is no bounds check, so the caller must keep off + len within
// b.size().
bytes slice(const bytes &b, size_t off, size_t len)
{
    return bytes(b.begin() + (long)off, b.begin() + (long)(off + len));
}

// --- write collection ---

TEST_P(KfcFileTest, ConsecutiveWritesReachTheFileOncePerBufferFull)
{
    open_file();
    stage(kBlk + 8192);
    bytes model;
    // Staging kBlk + 8192 bytes leaves a write half of two blocks, so the writes with i = 1, 3 and
    // 5 fill it. The integer division (i + 1) / 2 follows that: 0, 1, 1, 2, 2, 3 file operations
    // after the six writes.
    for (unsigned i = 0; i < 6; i++) {
        bytes blk = pattern(kBlk, i);
        ASSERT_EQ(write(&ubwrite_, (loff_t)i * kBlk, blk), kBlk);
        model.insert(model.end(), blk.begin(), blk.end());
        // Only the write that fills the buffer writes, the whole window at once.
        EXPECT_EQ(trace().size(), (i + 1) / 2) << "after write " << i;
    }
    EXPECT_THAT(trace(),
                ElementsAre(fio(op::write, 0, 8192, 8192), fio(op::write, 8192, 8192, 8192),
                            fio(op::write, 16384, 8192, 8192)));
    // The last window stays in the buffer, clean, and serves reads without file I/O.
    EXPECT_EQ(window(ubwrite_), std::make_tuple(8192, (loff_t)6 * kBlk, 0));
    // A clean window still counts as used, which is what lets the read below be served from it.
    // Only dirty fell to 0 when the full buffer was written out; a flush with a last argument of 1
    // also clears used, as the next test shows.
    EXPECT_EQ(ubwrite_.used, 1);
    EXPECT_EQ(file_bytes(), model);
    clear_trace();
    bytes got;
    // The window holds 8192 bytes ending at file offset 24576, so it covers [16384, 24576). Block
    // 5 starts at 20480 and is its second half.
    ASSERT_EQ(read(&ubwrite_, 5 * kBlk, kBlk, &got), kBlk);
    EXPECT_EQ(got, slice(model, 5 * kBlk, kBlk));
    EXPECT_THAT(trace(), IsEmpty());
    // Flushing a clean window writes nothing.
    EXPECT_EQ(flush_ub(file_, &ubwrite_, 0), 0);
    EXPECT_THAT(trace(), IsEmpty());
    EXPECT_THAT(host::log_texts(), IsEmpty());
}

TEST_P(KfcFileTest, OverlappingWritesExtendTheWindowByWhatLiesPastItsEnd)
{
    open_file();
    stage(kBlk + 16384);
    bytes a = pattern(4096, 1), b = pattern(4096, 2), c = pattern(512, 3);
    ASSERT_EQ(write(&ubwrite_, 0, a), 4096);
    EXPECT_EQ(window(ubwrite_), std::make_tuple(4096, (loff_t)4096, 1));
    // Begins inside, ends past the end: the window grows by the 2048 bytes past it only.
    ASSERT_EQ(write(&ubwrite_, 2048, b), 4096);
    EXPECT_EQ(window(ubwrite_), std::make_tuple(6144, (loff_t)6144, 1));
    // Wholly inside: bytes replaced, window unchanged.
    ASSERT_EQ(write(&ubwrite_, 1024, c), 512);
    EXPECT_EQ(window(ubwrite_), std::make_tuple(6144, (loff_t)6144, 1));
    EXPECT_THAT(trace(), IsEmpty());

    // The expected bytes are built in write order: b replaced a from 2048 on, giving 2048 + 4096 =
    // 6144 bytes, and c then replaced [1024, 1536), which lies in what was left of a.
    bytes model = concat({slice(a, 0, 2048), b});
    std::copy(c.begin(), c.end(), model.begin() + 1024);
    // With a last argument of 1 the flush returns the number of bytes written and also gives up
    // the window, so the second such flush finds nothing to write and returns 0.
    EXPECT_EQ(flush_ub(file_, &ubwrite_, 1), 6144);
    EXPECT_THAT(trace(), ElementsAre(fio(op::write, 0, 6144, 6144)));
    EXPECT_EQ(file_bytes(), model);
    EXPECT_EQ(window(ubwrite_), std::make_tuple(0, (loff_t)0, 0));
    EXPECT_EQ(ubwrite_.used, 0);
    EXPECT_EQ(flush_ub(file_, &ubwrite_, 1), 0);
}

// One write that cannot join the current window, with the file I/O and the window that must
// result. The window is given as start and end; the test turns it into the (pos, file_pos) form,
// where pos is new_end - new_start and file_pos is new_end.
struct NoFitCase {
    const char *name;
    std::vector<std::pair<loff_t, unsigned>> setup; // writes that build the window
    loff_t pos;                                     // the write that does not fit
    unsigned len;
    std::vector<host::file_io> io; // the file I/O it causes
    loff_t new_start;              // the window afterwards
    loff_t new_end;
};

void PrintTo(const NoFitCase &c, std::ostream *os)
{
    *os << c.name;
}

// Does not override ops(), so these cases run with the fixture's default, the read/write kind of
// operations.
class NoFit : public KfcTest, public ::testing::WithParamInterface<NoFitCase>
{
};

TEST_P(NoFit, WriteOutsideTheWindowWritesTheDirtyWindowFirst)
{
    const NoFitCase &tc = GetParam();
    open_file();
    stage(kBlk + 8192);
    bytes model;
    unsigned seed = 10;
    // Sends one write to the buffer and to the model. The seed changes with each call, so bytes
    // left over from an earlier write cannot pass for the new ones. Growing the model fills any
    // gap with zeros, which is how a hole in the file reads back: in AfterAGap that is [4096,
    // 8192).
    auto put = [&](loff_t pos, unsigned len) {
        bytes d = pattern(len, seed++);
        ASSERT_EQ(write(&ubwrite_, pos, d), (ssize_t)len);
        if (model.size() < (size_t)pos + len)
            model.resize((size_t)pos + len);
        std::copy(d.begin(), d.end(), model.begin() + pos);
    };
    for (auto [pos, len] : tc.setup)
        put(pos, len);
    // Drops the I/O of the set-up writes. In CleanWindow the second of them fills the buffer and
    // is written out at once, and that must not be counted against the write under test.
    clear_trace();
    put(tc.pos, tc.len);
    EXPECT_EQ(trace(), tc.io);
    EXPECT_EQ(window(ubwrite_), std::make_tuple((s32)(tc.new_end - tc.new_start), tc.new_end, 1));
    // The new data is still only in the buffer, so it has to be flushed before the file can be
    // compared with the model.
    ASSERT_EQ(flush_ub(file_, &ubwrite_, 1), tc.new_end - tc.new_start);
    EXPECT_EQ(file_bytes(), model);
}

// The write half holds 8192 bytes and a window is one contiguous range. BeforeTheWindow would have
// to move the start down, AfterAGap would leave [4096, 8192) undefined inside the window, and
// PastTheCapacity does continue the window but would need 6144 + 4096 = 10240 bytes.
INSTANTIATE_TEST_SUITE_P(
    Kfc, NoFit,
    ::testing::Values(
        NoFitCase{"BeforeTheWindow",
                  {{8192, 4096}},
                  4096,
                  4096,
                  {fio(op::write, 8192, 4096, 4096)},
                  4096,
                  8192},
        NoFitCase{"PastTheCapacity",
                  {{0, 4096}, {4096, 2048}},
                  6144,
                  4096,
                  {fio(op::write, 0, 6144, 6144)},
                  6144,
                  10240},
        NoFitCase{
            "AfterAGap", {{0, 4096}}, 8192, 4096, {fio(op::write, 0, 4096, 4096)}, 8192, 12288},
        // A clean window (written out when it filled) is just forgotten.
        NoFitCase{"CleanWindow", {{0, 4096}, {4096, 4096}}, 16384, 4096, {}, 16384, 20480}),
    [](const auto &info) { return std::string(info.param.name); });

// --- read windows ---

TEST_P(KfcFileTest, ReadInsideTheWindowCausesNoFileIO)
{
    bytes content = pattern(65536, 7);
    open_file(content);
    stage(kBlk + 8192);
    bytes got;
    // The offset is a multiple of 512 but not of the block size. The fill is not rounded down to a
    // block, so the window becomes [4608, 8704), that is 4608 + 4096 at its end.
    ASSERT_EQ(read(&ubread_, 4608, 512, &got), 512);
    EXPECT_EQ(got, slice(content, 4608, 512));
    // One read of a whole read buffer, from the requested offset.
    EXPECT_THAT(trace(), ElementsAre(fio(op::read, 4608, 4096, 4096)));
    EXPECT_EQ(window(ubread_), std::make_tuple(4096, (loff_t)8704, 0));

    clear_trace();
    // The first two offsets are the start of the window and the sector after it; the third, 8192 +
    // 512 = 8704, ends exactly at the window's end and must still count as inside.
    for (loff_t pos : {4608, 5120, 8192}) {
        ASSERT_EQ(read(&ubread_, pos, 512, &got), 512) << pos;
        EXPECT_EQ(got, slice(content, (size_t)pos, 512)) << pos;
    }
    ASSERT_EQ(read(&ubread_, 4608, 4096, &got), 4096);
    EXPECT_EQ(got, slice(content, 4608, 4096));
    EXPECT_THAT(trace(), IsEmpty());

    // Past the window: one new fill.
    ASSERT_EQ(read(&ubread_, 8192, 4096, &got), 4096);
    EXPECT_EQ(got, slice(content, 8192, 4096));
    EXPECT_THAT(trace(), ElementsAre(fio(op::read, 8192, 4096, 4096)));

    // A read inside the write buffer's dirty window is served from there.
    clear_trace();
    bytes w = pattern(4096, 8);
    ASSERT_EQ(write(&ubwrite_, 40960, w), 4096);
    ASSERT_EQ(read(&ubwrite_, 40960 + 1024, 512, &got), 512);
    EXPECT_EQ(got, slice(w, 1024, 512));
    EXPECT_THAT(trace(), IsEmpty());
    EXPECT_THAT(host::log_texts(), IsEmpty());
}

TEST_P(KfcFileTest, ReadNearTheEndOfTheFileLeavesAShortWindow)
{
    bytes content = pattern(10000, 9);
    open_file(content);
    stage(kBlk + 8192);
    bytes got;
    // Only 10000 - 8192 = 1808 bytes remain in the file, so the 4096-byte fill comes back short.
    // It succeeds because the caller needs just 512, and the window is cut to the bytes really
    // read.
    ASSERT_EQ(read(&ubread_, 8192, 512, &got), 512);
    EXPECT_EQ(got, slice(content, 8192, 512));
    EXPECT_THAT(trace(), ElementsAre(fio(op::read, 8192, 4096, 1808)));
    EXPECT_EQ(window(ubread_), std::make_tuple(1808, (loff_t)10000, 0));
    // The rest of the short window still serves reads.
    clear_trace();
    ASSERT_EQ(read(&ubread_, 9216, 512, &got), 512);
    EXPECT_EQ(got, slice(content, 9216, 512));
    EXPECT_THAT(trace(), IsEmpty());
    // A whole block that ends exactly at the end of the file.
    ASSERT_EQ(read(&ubread_, 10000 - 4096, 4096, &got), 4096);
    EXPECT_EQ(got, slice(content, 10000 - 4096, 4096));
    EXPECT_THAT(host::log_texts(), IsEmpty());
}

// A fill that brings in fewer bytes than the caller needs. The field got is what the file
// operation returned, either a short count or a negative errno, and left_at is the offset after
// the call, since the message prints the moved offset and not the one asked for.
struct ShortReadCase {
    const char *name;
    size_t file_len;
    host::file_faults faults;
    loff_t pos;
    unsigned len;
    long got;
    loff_t left_at; // the offset the failed call left
};

void PrintTo(const ShortReadCase &c, std::ostream *os)
{
    *os << c.name;
}

class ShortRead : public KfcTest, public ::testing::WithParamInterface<ShortReadCase>
{
};

TEST_P(ShortRead, FailsWithItsMessage)
{
    const ShortReadCase &tc = GetParam();
    open_file(pattern(tc.file_len, 11), tc.faults);
    stage(kBlk + 8192);
    bytes got;
    EXPECT_EQ(read(&ubread_, tc.pos, tc.len, &got), 0);
    char msg[200];
    snprintf(msg, sizeof(msg),
             "An error occurred while reading from file: offset %llu, length %ld, got %ld, "
             "needed %ld",
             (unsigned long long)tc.left_at, 4096L, tc.got, (long)tc.len);
    // Two lines come from one failure: the file operation reports the details, then the transfer
    // reports that it failed. The length in the first is the 4096 bytes of the fill, while the
    // segment's own length appears as the bytes needed.
    expect_error_lines(
        {err_line(msg), err_line("An error occurred while reading from backing buffer!")});
    EXPECT_THAT(trace(), ElementsAre(fio(op::read, tc.pos, 4096, tc.got)));
    EXPECT_EQ(window(ubread_), std::make_tuple(0, (loff_t)0, 0));
}

// Limits how many bytes one file operation moves, so a longer request ends short without an error.
host::file_faults short_max(size_t n)
{
    host::file_faults f;
    f.short_max = n;
    return f;
}

// The fault applies to both directions: ShortRead uses it to fail a read, and
// WriteErrorOnTheFlushedRangeIsReported to fail a write.
host::file_faults io_error(loff_t start, loff_t len)
{
    host::file_faults f;
    f.io_errors.push_back({start, len, true, true});
    return f;
}

// PastTheEnd finds 10000 - 9728 = 272 bytes where 512 are needed and leaves the offset at 10000.
// ShortTransfer gets 1000 of the 4096 needed. IOError returns -5, which is -EIO, and does not move
// the offset.
INSTANTIATE_TEST_SUITE_P(
    Kfc, ShortRead,
    ::testing::Values(ShortReadCase{"PastTheEnd", 10000, {}, 9728, 512, 272, 10000},
                      ShortReadCase{"ShortTransfer", 65536, short_max(1000), 0, 4096, 1000, 1000},
                      ShortReadCase{"IOError", 65536, io_error(0, 4096), 0, 512, -5, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(KfcFileTest, FailedFillForgetsTheWindowItOverwrote)
{
    bytes content = pattern(65536, 12);
    open_file(content);
    stage(kBlk + 8192);
    bytes got;
    ASSERT_EQ(read(&ubread_, 0, 4096, &got), 4096);
    // A fill elsewhere that moves 1000 bytes into the buffer and then fails.
    ASSERT_EQ(host::file_set_faults(file_, short_max(1000)), 0);
    EXPECT_EQ(read(&ubread_, 32768, 4096, &got), 0);
    ASSERT_EQ(host::file_set_faults(file_, {}), 0);
    host::log_clear();
    clear_trace();
    // The old window is gone: the read goes to the file and returns the file's bytes.
    ASSERT_EQ(read(&ubread_, 0, 4096, &got), 4096);
    EXPECT_EQ(got, slice(content, 0, 4096));
    EXPECT_THAT(trace(), ElementsAre(fio(op::read, 0, 4096, 4096)));
}

// --- write failures ---

struct NoSpaceCase {
    const char *name;
    loff_t space_limit;
    long got;
    bool out_of_space;
};

void PrintTo(const NoSpaceCase &c, std::ostream *os)
{
    *os << c.name;
}

class NoSpace : public KfcTest,
                public ::testing::WithParamInterface<std::tuple<NoSpaceCase, host::file_ops>>
{
  protected:
    host::file_ops ops() const override
    {
        return std::get<1>(GetParam());
    }
};

TEST_P(NoSpace, FailedFlushFailsTheWriteAndEverythingAfter)
{
    const NoSpaceCase &tc = std::get<0>(GetParam());
    host::file_faults faults;
    faults.space_limit = tc.space_limit;
    // The file ends at 8192, where the window will begin. A limit of 8192 therefore refuses the
    // whole flush, while 12288 lets 4096 of the 8192 bytes through.
    open_file(pattern(8192, 13), faults);
    stage(kBlk + 8192);
    ASSERT_EQ(write(&ubwrite_, 8192, pattern(4096, 14)), 4096);
    // Fills the buffer: the window goes to the file and the file refuses it.
    EXPECT_EQ(write(&ubwrite_, 12288, pattern(4096, 15)), 0);
    EXPECT_THAT(trace(), ElementsAre(fio(op::write, 8192, 8192, tc.got)));
    char msg[200];
    // The out-of-space message gives the offset where the flush started. The general one gives the
    // offset the call left behind, so FullPartWay expects 8192 + 4096 = 12288 with a count of
    // 4096.
    if (tc.out_of_space)
        snprintf(msg, sizeof(msg), "Out of space on file: offset %llu, length %ld", 8192ULL, 8192L);
    else
        snprintf(msg, sizeof(msg),
                 "An error occurred while writing to file: offset %llu, length %ld, got %ld @ %s",
                 8192ULL + tc.got, 8192L, tc.got, ptr_text(ubwrite_.addr).c_str());
    expect_error_lines(
        {err_line(msg), err_line("An error occurred while writing to backing buffer!")});
    EXPECT_EQ(ubwrite_.dirty, 0);

    // The window's data is lost: nothing may succeed on top of it, not even a read of a
    // range the file still holds, and nothing reaches the file.
    host::log_clear();
    clear_trace();
    bytes got;
    // The failure is shared by both buffers: a read through the read buffer is refused too,
    // although the lost data was in the write buffer. The empty trace below shows the refusal
    // comes before any file operation.
    EXPECT_EQ(read(&ubread_, 0, 4096, &got), 0);
    EXPECT_EQ(read(&ubwrite_, 8192, 4096, &got), 0);
    EXPECT_EQ(write(&ubwrite_, 0, pattern(4096, 16)), 0);
    EXPECT_THAT(trace(), IsEmpty());
    expect_error_lines({err_line("An error occurred while reading from backing buffer!"),
                        err_line("An error occurred while reading from backing buffer!"),
                        err_line("An error occurred while writing to backing buffer!")});
}

INSTANTIATE_TEST_SUITE_P(
    Kfc, NoSpace,
    ::testing::Combine(::testing::Values(NoSpaceCase{"Full", 8192, -28, true},
                                         NoSpaceCase{"FullPartWay", 12288, 4096, false}),
                       ::testing::Values(host::file_ops::rw, host::file_ops::iter)),
    [](const auto &info) {
        // Joins the case and the operation kind, as in FullReadWrite, because test names must be
        // unique and made of letters and digits.
        return std::string(std::get<0>(info.param).name) + ops_name(std::get<1>(info.param));
    });

TEST_P(KfcFileTest, WriteErrorOnTheFlushedRangeIsReported)
{
    // The fault covers only [2048, 2560), but the window [0, 4096) goes out in a single operation,
    // so the whole flush returns -5 and the offset in the message stays at 0.
    open_file({}, io_error(2048, 512));
    stage(kBlk + 8192);
    ASSERT_EQ(write(&ubwrite_, 0, pattern(4096, 17)), 4096);
    // Does not fit: the dirty window must go out first, and that fails.
    EXPECT_EQ(write(&ubwrite_, 65536, pattern(4096, 18)), 0);
    EXPECT_THAT(trace(), ElementsAre(fio(op::write, 0, 4096, -5)));
    char msg[200];
    snprintf(msg, sizeof(msg),
             "An error occurred while writing to file: offset %llu, length %ld, got %ld @ %s", 0ULL,
             4096L, -5L, ptr_text(ubwrite_.addr).c_str());
    expect_error_lines(
        {err_line(msg), err_line("An error occurred while writing to backing buffer!")});
    // The new write is not stored either: after the failed flush the window holds neither the old
    // 4096 bytes nor those meant for 65536.
    EXPECT_EQ(window(ubwrite_), std::make_tuple(0, (loff_t)0, 0));
}

// --- files without the usual operations ---

ssize_t overlong_write(struct file *, const char __user *, size_t len, loff_t *pos)
{
    *pos += (loff_t)len;
    return (ssize_t)len + 1;
}

ssize_t overlong_read(struct file *, char __user *, size_t len, loff_t *pos)
{
    *pos += (loff_t)len;
    return (ssize_t)len + 1;
}

TEST_F(KfcTest, FileWithNeitherKindOfOperationFails)
{
    // With an empty table neither read and write nor their iter forms exist. The calls below use
    // this local file directly and leave file_ null, which the fixture's TearDown passes to
    // kernel_close_file.
    static const struct file_operations none = {};
    struct file fake = {};
    fake.f_op = &none;
    stage(kBlk + 8192);
    void __user *buf = (void __user *)staging_;
    // The last two arguments are the length to ask for and the least that counts as success. With
    // no operation to call, the result is treated as -5 and the caller gets 0; the write message
    // adds the buffer address, the read message the bytes needed.
    EXPECT_EQ(buf_to_file_f_op(1, &fake, buf, 4096, 512, 512), 0);
    EXPECT_EQ(buf_to_file_f_op(0, &fake, buf, 4096, 512, 256), 0);
    std::string p = ptr_text(staging_);
    expect_error_lines({
        err_line("I don't know how to write with this file!"),
        err_line("An error occurred while writing to file: offset 4096, length 512, got -5 @ " + p),
        err_line("I don't know how to read with this file!"),
        err_line("An error occurred while reading from file: offset 4096, length 512, got -5, "
                 "needed 256"),
    });
}

TEST_F(KfcTest, FileOperationThatReportsMoreThanAskedIsAnIOError)
{
    // Being static, the table starts zeroed, so read and write are the only operations set.
    static struct file_operations overlong;
    overlong.read = overlong_read;
    overlong.write = overlong_write;
    struct file fake = {};
    fake.f_op = &overlong;
    stage(kBlk + 8192);
    void __user *buf = (void __user *)staging_;
    EXPECT_EQ(buf_to_file_f_op(1, &fake, buf, 4096, 512, 512), 0);
    EXPECT_EQ(buf_to_file_f_op(0, &fake, buf, 4096, 512, 512), 0);
    // The offset printed is the one the operations moved, 4096 + 512 = 4608. A count of 513 for a
    // length of 512 is an error even though it exceeds what was needed.
    expect_error_lines({
        err_line("An IO error occurred while writing to file: offset 4608, length 512"),
        err_line("An IO error occurred while reading from file: offset 4608, length 512\n, "
                 "needed 512, got 513"),
    });
}

TEST_P(KfcFileTest, CountAtLeastNeededIsASuccess)
{
    open_file(pattern(65536, 19), short_max(1000));
    stage(kBlk + 8192);
    // A short count is returned as it is, not raised to the length or cut to what was needed. The
    // first call gets 1000 where 512 would do, the second writes exactly the 1000 it needs, and
    // the third stays below the limit and completes in full.
    EXPECT_EQ(buf_to_file_f_op(0, file_, (void __user *)staging_, 0, 4096, 512), 1000);
    EXPECT_EQ(buf_to_file_f_op(1, file_, (void __user *)staging_, 0, 4096, 1000), 1000);
    EXPECT_EQ(buf_to_file_f_op(1, file_, (void __user *)staging_, 0, 512, 512), 512);
    EXPECT_THAT(host::log_texts(), IsEmpty());
}

TEST_P(KfcFileTest, MissingFile)
{
    // No file is opened, so file_ stays null. The read fails at once because its window is empty
    // and must be filled from the file.
    stage(kBlk + 8192);
    bytes got;
    EXPECT_EQ(read(&ubread_, 65536, 4096, &got), 0);
    // The first write only fills the buffer; the one that fills it needs the file.
    ASSERT_EQ(write(&ubwrite_, 0, pattern(4096, 20)), 4096);
    EXPECT_EQ(write(&ubwrite_, 4096, pattern(4096, 21)), 0);
    auto recs = host::log_records();
    ASSERT_EQ(recs.size(), 4u) << ::testing::PrintToString(host::log_texts());
    // Records 0 and 2 are the first lines of the two failures. They have no line end, so
    // expect_error_lines cannot be used here, and the line that follows each must still print with
    // its own prefix and line end.
    for (int i : {0, 2}) {
        EXPECT_EQ(recs[i].text, err_line("An IO error occurred: file no longer exists."));
        EXPECT_FALSE(recs[i].newline);
        EXPECT_EQ(recs[i].level, 3);
    }
    EXPECT_EQ(recs[1].printed(),
              err_line("An error occurred while reading from backing buffer!\n"));
    EXPECT_EQ(recs[3].printed(), err_line("An error occurred while writing to backing buffer!\n"));
    // Closing a null file must be accepted; TearDown depends on it whenever a test opened none.
    kernel_close_file(nullptr);
}

TEST_P(KfcFileTest, KernelCloseFileDropsOneReference)
{
    open_file();
    ASSERT_EQ(file_count(file_), 1);
    // The extra reference keeps the file alive past the close, so its count can still be read. The
    // reference left over is dropped by TearDown.
    get_file(file_);
    ASSERT_EQ(file_count(file_), 2);
    kernel_close_file(file_);
    EXPECT_EQ(file_count(file_), 1);
}

// --- copies between the segment and the staging buffer ---

TEST_P(KfcFileTest, CopyFailuresFailTheTransfer)
{
    bytes content = pattern(65536, 22);
    open_file(content);
    stage(kBlk + 8192);
    bytes got;
    char msg[200];
    // Sets up the read window [1024, 5120), which has to survive the failures that follow.
    ASSERT_EQ(read(&ubread_, 1024, 512, &got), 512);
    for (const char *kind : {"usercopy", "page_address"}) {
        SCOPED_TRACE(kind);
        host::log_clear();
        // Fails the next call of this kind. The two kinds break different steps of the copy, yet
        // both must give the same messages and leave the same state.
        host::fault_fail_nth(kind, 1);
        EXPECT_EQ(write(&ubwrite_, 40960, pattern(4096, 23)), 0);
        snprintf(msg, sizeof(msg),
                 "Error copying %ld bytes to user space at address %s! PAGE_SIZE(%ld)", 4096L,
                 ptr_text(ubwrite_.addr).c_str(), 4096L);
        expect_error_lines(
            {err_line(msg), err_line("An error occurred while writing to backing buffer!")});
        // The failed write adds nothing to the window, so on the second pass the copy again starts
        // at ubwrite_.addr and the same address is expected.
        EXPECT_EQ(window(ubwrite_), std::make_tuple(0, (loff_t)0, 0));

        host::log_clear();
        host::fault_fail_nth(kind, 1);
        EXPECT_EQ(read(&ubread_, 2048, 512, &got), 0);
        snprintf(msg, sizeof(msg), "Error copying %ld bytes from user space at address %s!", 512L,
                 ptr_text(ubread_.addr + 1024).c_str());
        expect_error_lines(
            {err_line(msg), err_line("An error occurred while reading from backing buffer!")});
        host::fault_clear_all();
    }
    // Both buffers still work, and the read window was never given up.
    ASSERT_EQ(read(&ubread_, 2048, 512, &got), 512);
    EXPECT_EQ(got, slice(content, 2048, 512));
    // The single fill from before the loop is the only file I/O: the reads after it, failed or
    // not, used the same window, and none of the failed writes left data to flush.
    EXPECT_THAT(trace(), ElementsAre(fio(op::read, 1024, 4096, 4096)));
}

// --- bounds of the staging buffer ---

struct BoundsCase {
    const char *name;
    int buffer_size;
    // The read half takes up to one block and the write half gets the rest, neither below zero:
    // 6144 splits into 4096 and 2048, 2048 into 2048 and 0, and a negative size into 0 and 0.
    s32 read_size; // the halves init_user_buffers makes
    s32 write_size;
};

void PrintTo(const BoundsCase &c, std::ostream *os)
{
    *os << c.name;
}

class Bounds : public KfcTest, public ::testing::WithParamInterface<BoundsCase>
{
};

TEST_P(Bounds, NoTransferLeavesTheStagingBuffer)
{
    const BoundsCase &tc = GetParam();
    bytes content = pattern(65536, 24);
    open_file(content);
    stage(tc.buffer_size);
    EXPECT_EQ(ubread_.size, tc.read_size);
    EXPECT_EQ(ubwrite_.size, tc.write_size);
    EXPECT_EQ(ubread_.addr, staging_);
    EXPECT_EQ(ubwrite_.addr, staging_ + (u64)tc.read_size);
    EXPECT_EQ(ubread_.peer, &ubwrite_);
    EXPECT_EQ(ubwrite_.peer, &ubread_);

    // Every length up to a block, at offsets that make a window fill and overflow.
    bytes got;
    for (unsigned len : {512u, 2048u, 4096u}) {
        // The second write follows the first directly and the third leaves a gap. The writes end
        // at 4 * 4096 = 16384 at most, well short of 32768 where the reads start, so the reads can
        // be compared with the initial contents.
        for (loff_t pos : {(loff_t)0, (loff_t)len, (loff_t)3 * len}) {
            ssize_t w = write(&ubwrite_, pos, pattern(len, len));
            // A segment larger than its half is refused with 0, but this does not block later
            // transfers as a lost window does: in WriteHalfShort the 4096-byte reads still succeed
            // after writes of that length were refused.
            EXPECT_EQ(w, (s32)len <= tc.write_size ? (ssize_t)len : 0) << len << "@" << pos;
            ssize_t r = read(&ubread_, 32768 + pos, len, &got);
            EXPECT_EQ(r, (s32)len <= tc.read_size ? (ssize_t)len : 0) << len << "@" << pos;
            if (r) {
                EXPECT_EQ(got, slice(content, 32768 + (size_t)pos, len));
            }
        }
    }
    EXPECT_LE(ubwrite_.pos, std::max(tc.write_size, 0));
    EXPECT_LE(ubread_.pos, std::max(tc.read_size, 0));
    EXPECT_TRUE(guard_clean());
    // A fill that could not hold what is needed is refused before any file I/O.
    clear_trace();
    // One byte more than the read half holds is enough for the refusal, which populate_ub signals
    // with -1.
    EXPECT_EQ(populate_ub(file_, &ubread_, 0, tc.read_size + 1), -1);
    EXPECT_THAT(trace(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Kfc, Bounds,
                         ::testing::Values(BoundsCase{"TwoBlocks", 2 * kBlk, 4096, 4096},
                                           BoundsCase{"WriteHalfShort", 6144, 4096, 2048},
                                           BoundsCase{"BelowOneBlock", 2048, 2048, 0},
                                           BoundsCase{"Empty", 0, 0, 0},
                                           BoundsCase{"Negative", -4096, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the two buffers together ---

TEST_P(KfcFileTest, WriteOverTheReadWindowIsSeenByTheNextRead)
{
    bytes content = pattern(65536, 25);
    open_file(content);
    stage(kBlk + 8192);
    bytes got;
    ASSERT_EQ(read(&ubread_, 0, 4096, &got), 4096);
    bytes w = pattern(512, 26);
    // The new bytes are only in the write buffer. Overlapping 512 bytes is enough to drop the
    // whole read window, not just that part.
    ASSERT_EQ(write(&ubwrite_, 1024, w), 512);
    // The read window held the old bytes of [1024, 1536).
    EXPECT_EQ(window(ubread_), std::make_tuple(0, (loff_t)0, 0));
    // The file still has the old bytes when this read starts, so the fill must first write out the
    // dirty window to return w. The next read, at 512, lies before the new window and shows that
    // the neighbouring bytes were left as they were.
    ASSERT_EQ(read(&ubread_, 1024, 512, &got), 512);
    EXPECT_EQ(got, w);
    ASSERT_EQ(read(&ubread_, 512, 512, &got), 512);
    EXPECT_EQ(got, slice(content, 512, 512));
}

TEST_P(KfcFileTest, FillOverlappingTheDirtyWriteWindowWritesItOutFirst)
{
    bytes content = pattern(65536, 27);
    open_file(content);
    stage(kBlk + 8192);
    bytes w = pattern(4096, 28);
    ASSERT_EQ(write(&ubwrite_, 4096, w), 4096);
    clear_trace();
    bytes got;
    // Half inside the dirty window, half before it.
    ASSERT_EQ(read(&ubread_, 2048, 4096, &got), 4096);
    EXPECT_EQ(got, concat({slice(content, 2048, 2048), slice(w, 0, 2048)}));
    // The order matters: if the fill came first, the second half of the result, [4096, 6144),
    // would be the file's old bytes.
    EXPECT_THAT(trace(),
                ElementsAre(fio(op::write, 4096, 4096, 4096), fio(op::read, 2048, 4096, 4096)));
    EXPECT_EQ(window(ubwrite_), std::make_tuple(0, (loff_t)0, 0));
    // A fill that only comes near a dirty window leaves it alone.
    ASSERT_EQ(write(&ubwrite_, 16384, w), 4096);
    clear_trace();
    // The fill covers [12288, 16384) and the dirty window starts at 16384. The ranges touch but
    // share no byte, so there is no write in the trace and the window stays dirty.
    ASSERT_EQ(read(&ubread_, 12288, 4096, &got), 4096);
    EXPECT_THAT(trace(), ElementsAre(fio(op::read, 12288, 4096, 4096)));
    EXPECT_EQ(ubwrite_.dirty, 1);
}

// Runs the tests written for KfcFileTest once per operation kind; the fixtures with case tables
// are instantiated separately, beside their cases.
INSTANTIATE_TEST_SUITE_P(Kfc, KfcFileTest,
                         ::testing::Values(host::file_ops::rw, host::file_ops::iter),
                         [](const auto &info) { return std::string(ops_name(info.param)); });

} // namespace
