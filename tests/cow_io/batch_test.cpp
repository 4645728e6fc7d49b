// Runs of queued reads and batches of queued writes: where a run or a batch ends, and that
// serving the queue with them (serveQueue) ends exactly as serving the same bios one by one
// (processBIO each) does: the same statuses, data, log lines, error text, file, buffers and
// slot counter, also when a transfer fails. A batch zeroes its new slots with one transfer per
// stretch of consecutive ones and does not zero a slot it writes whole.
#include "cow_io_fixture.h"

#include <linux/uaccess.h>

#include <functional>
#include <optional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace cow_io_test
{
namespace
{

constexpr u32 kBlk = 4096;
// Chunk 7 (blocks 224..255) gets slot 0, chunk 8 (blocks 256..287) slot 1.
constexpr u64 kFirst = 224, kLast = 287;

constexpr sector_t sec(u64 b)
{
    return b * 8;
}

// One queued request: a read or a write of a sector range, in segments.
struct Req {
    bool write;
    sector_t sector;
    std::vector<unsigned> segs;
};

Req rd(u64 b)
{
    return {false, sec(b), {kBlk}};
}
Req wr(u64 b)
{
    return {true, sec(b), {kBlk}};
}
std::vector<Req> rds(u64 from, u64 to)
{
    std::vector<Req> v;
    for (u64 b = from; b <= to; b++)
        v.push_back(rd(b));
    return v;
}
std::vector<Req> wrs(u64 from, u64 to)
{
    std::vector<Req> v;
    for (u64 b = from; b <= to; b++)
        v.push_back(wr(b));
    return v;
}
// One read of the blocks from..to, a segment each (as the snapshot device queues saved runs).
Req rd_run(u64 from, u64 to)
{
    return {false, sec(from), std::vector<unsigned>(to - from + 1, kBlk)};
}
std::vector<Req> operator+(std::vector<Req> a, const std::vector<Req> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char *name = "";
    std::vector<Req> reqs = {};
    std::vector<int> runs = {};    // what serveQueue returns, call by call
    int staging_blocks = 40;       // the read buffer is one of them
    std::vector<Req> window = {};  // writes after the set-up, left in the write buffer
    bool clean_window = false;     // ... and written out, the window kept
    host::file_faults faults = {}; // set after the set-up
    loff_t truncate_at = -1;       // the host file cut here after the set-up
    long protect_off = -1;         // staging-buffer bytes made inaccessible: offset ...
    size_t protect_len = 0;        // ... and length
    bool in_error = false;         // the session in error before the queue is served
    bool stopping = false;         // the thread told to stop before the queue is served
    std::vector<std::pair<loff_t, size_t>> reads = {}; // the file reads, when given
    // Slots 2 to 6 filled with stale bytes after the set-up: new slots must not show them.
    bool stale_slots = false;
    // The zeroing transfers (fallocate offset, length) of the queued pass, when given.
    std::optional<std::vector<std::pair<loff_t, size_t>>> zeroing = {};
    // A transfer fails after the batch skipped zeroing a slot it meant to write whole: that
    // slot is left unzeroed (the session is in error; nothing reads the file any more).
    bool file_differs = false;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// Everything a pass leaves that the two ways must agree on.
struct Outcome {
    std::vector<int> ends, status;
    std::vector<bytes> data; // of each read that succeeded
    std::vector<std::string> lines;
    std::string error;
    bytes file;
    struct user_buffer ubread, ubwrite;
    u64 pos;
    std::vector<int> runs;
    std::vector<std::pair<loff_t, size_t>> reads, zeroing;
    long dirty;
};

class BatchTest : public CowIoTest, public ::testing::WithParamInterface<Case>
{
  protected:
    // A new session, map, file and staging buffer; the set-up writes every block of chunks 7
    // and 8 (each with its own bytes) and writes the write buffer out.
    struct cow_session *fresh(const Case &c, int id)
    {
        kernel_close_file(file_);
        file_ = nullptr;
        free_em();
        if (staging_)
            host::user_unmap(staging_, staging_len_);
        staging_ = 0;
        pos_ = 0;
        int fd = ::open(path_.c_str(), O_RDWR | O_TRUNC);
        ::close(fd);

        struct cow_session *cs = make_session(kBlk, id, false);
        make_em();
        open_file(true);
        stage(c.staging_blocks * (int)kBlk, (int)kBlk);
        for (u64 b = kFirst; b <= kLast; b++) {
            auto w = write_bio(sec(b), pattern(kBlk, (unsigned)b));
            process(cs, *w);
            EXPECT_EQ(w->status, BLK_STS_OK);
        }
        EXPECT_GE(flush_ub(file_, &ubwrite_, 1), 0);
        for (const Req &r : c.window) {
            auto w = write_bio(r.sector, pattern(r.segs[0], (unsigned)r.sector + 1000), r.segs);
            process(cs, *w);
            EXPECT_EQ(w->status, BLK_STS_OK);
        }
        if (c.clean_window) {
            EXPECT_GE(flush_ub(file_, &ubwrite_, 0), 0);
        }
        if (c.stale_slots) {
            int fd = ::open(path_.c_str(), O_WRONLY);
            bytes junk(5 * kSlot, 0xee);
            EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), 2 * kSlot), (ssize_t)junk.size());
            ::close(fd);
        }
        EXPECT_EQ(host::file_set_faults(file_, c.faults), 0);
        if (c.truncate_at >= 0) {
            EXPECT_EQ(::truncate(path_.c_str(), c.truncate_at), 0);
        }
        if (c.protect_off >= 0) {
            EXPECT_EQ(host::user_protect(staging_ + (unsigned long)c.protect_off, c.protect_len,
                                         host::USER_PROT_NONE),
                      0);
        }
        if (c.in_error)
            invalidate_session(cs, "OTHER ERROR");
        if (c.stopping)
            atomic_inc(&cs->thread_info->io_threads_stop);
        host::file_trace_clear(file_);
        host::log_clear();
        return cs;
    }

    Outcome pass(const Case &c, bool queued)
    {
        Outcome o;
        struct cow_session *cs = fresh(c, queued ? 6 : 7);
        std::vector<std::unique_ptr<TestBio>> bios;
        for (size_t i = 0; i < c.reqs.size(); i++) {
            const Req &r = c.reqs[i];
            unsigned len = 0;
            for (unsigned s : r.segs)
                len += s;
            bios.push_back(r.write ? write_bio(r.sector, pattern(len, 5000 + (unsigned)i), r.segs)
                                   : read_bio(r.sector, r.segs));
        }
        long before = (long)global_node_page_state(NR_FILE_DIRTY);
        if (queued) {
            for (auto &tb : bios)
                EXPECT_EQ(queue(cs, *tb), 1);
            while (int n = serveQueue(cs, queue_of(cs), &pos_, &ubread_, &ubwrite_, em_, file_))
                o.runs.push_back(n);
        } else {
            // The thread's rule for each bio it takes, then processBIO.
            for (auto &tb : bios) {
                if (atomic_read(&cs->thread_info->io_threads_stop) || is_error(cs)) {
                    tb->bio->bi_status = BLK_STS_IOERR;
                    bio_endio(tb->bio);
                } else {
                    process(cs, *tb);
                }
            }
        }
        o.dirty = (long)global_node_page_state(NR_FILE_DIRTY) - before;
        for (size_t i = 0; i < bios.size(); i++) {
            o.ends.push_back(bios[i]->ends);
            o.status.push_back(bios[i]->status);
            if (!c.reqs[i].write && bios[i]->status == BLK_STS_OK)
                o.data.push_back(bios[i]->data());
        }
        // The two passes stage in buffers of their own: addresses are not compared.
        for (std::string line : vsk::log_texts()) {
            for (size_t at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 2))
                line.erase(at + 2, line.find_first_not_of("0123456789abcdef", at + 2) - at - 2);
            o.lines.push_back(line);
        }
        o.error = cs->errorMsg;
        for (const host::file_io &io : host::file_trace(file_))
            if (io.op == host::file_io::read)
                o.reads.emplace_back(io.pos, io.len);
            else if (io.op == host::file_io::fallocate)
                o.zeroing.emplace_back(io.pos, io.len);
        if (c.protect_off >= 0)
            host::user_protect(staging_ + (unsigned long)c.protect_off, c.protect_len,
                               host::USER_PROT_RW);
        o.ubread = ubread_;
        o.ubwrite = ubwrite_;
        o.pos = pos_;
        // What the write buffer's window holds counts too: it reaches the file now.
        EXPECT_GE(flush_ub(file_, &ubwrite_, 1), 0);
        o.file = file_bytes();
        return o;
    }
};

void expect_same_buffer(const struct user_buffer &a, const struct user_buffer &b, const char *what)
{
    EXPECT_EQ(a.pos, b.pos) << what;
    EXPECT_EQ(a.file_pos, b.file_pos) << what;
    EXPECT_EQ(a.dirty, b.dirty) << what;
    EXPECT_EQ(a.used, b.used) << what;
    EXPECT_EQ(a.lost, b.lost) << what;
}

TEST_P(BatchTest, RunsEndWhereTheyMustAndServeAsOneByOneDoes)
{
    const Case &c = GetParam();
    Outcome one = pass(c, false);
    Outcome runs = pass(c, true);

    EXPECT_THAT(runs.runs, ElementsAreArray(c.runs));
    if (!c.reads.empty()) {
        EXPECT_THAT(runs.reads, ElementsAreArray(c.reads));
    }
    if (c.zeroing) {
        EXPECT_THAT(runs.zeroing, ElementsAreArray(*c.zeroing));
    }
    EXPECT_EQ(runs.ends, std::vector<int>(c.reqs.size(), 1));
    EXPECT_EQ(one.ends, std::vector<int>(c.reqs.size(), 1));
    EXPECT_EQ(runs.status, one.status);
    EXPECT_EQ(runs.data, one.data);
    EXPECT_EQ(runs.lines, one.lines);
    EXPECT_EQ(runs.error, one.error);
    EXPECT_EQ(runs.pos, one.pos);
    expect_same_buffer(runs.ubread, one.ubread, "read buffer");
    expect_same_buffer(runs.ubwrite, one.ubwrite, "write buffer");
    if (!c.file_differs) {
        EXPECT_TRUE(runs.file == one.file) << "the backing files differ";
    }
    EXPECT_EQ(runs.dirty, 0);
    // The window of the read buffer holds what the file holds there.
    if (runs.ubread.pos > 0 && runs.ubread.file_pos <= (loff_t)runs.file.size()) {
        bytes held(runs.ubread.pos);
        ASSERT_TRUE(host::user_read(runs.ubread.addr, held.data(), held.size()));
        EXPECT_TRUE(std::equal(held.begin(), held.end(),
                               runs.file.begin() + (long)(runs.ubread.file_pos - runs.ubread.pos)));
    }
}

host::file_faults read_error_at(loff_t start, loff_t len)
{
    host::file_faults f;
    f.io_errors.push_back({start, len, true, false});
    return f;
}
host::file_faults write_error_at(loff_t start, loff_t len)
{
    host::file_faults f;
    f.io_errors.push_back({start, len, false, true});
    return f;
}
host::file_faults short_reads(size_t most)
{
    host::file_faults f;
    f.short_max = most;
    return f;
}

// Slot 0 holds block 224 + i at offset i * 4096, slot 1 block 256 + i at 131072 + i * 4096.
std::vector<Case> cases()
{
    const std::vector<int> ones8(8, 1);
    return {
        {.name = "OneRun", .reqs = rds(224, 231), .runs = {8}, .reads = {{0, 32768}}},
        {.name = "AWholeChunk", .reqs = rds(224, 255), .runs = {32}},
        {.name = "SlotEdge",
         .reqs = rds(250, 261),
         .runs = {6, 6},
         .reads = {{26 * 4096, 6 * 4096}, {131072, 6 * 4096}}},
        {.name = "Gap", .reqs = rds(224, 226) + rds(228, 229), .runs = {3, 2}},
        {.name = "Backwards", .reqs = {rd(226), rd(225), rd(224)}, .runs = {1, 1, 1}},
        {.name = "DirectionChange",
         .reqs = rds(224, 225) + std::vector<Req>{wr(226)} + rds(227, 228),
         .runs = {2, 1, 2}},
        {.name = "PartialBlock",
         .reqs = std::vector<Req>{rd(224), {false, sec(225) + 2, {1024}}} + rds(226, 227),
         .runs = {1, 1, 2}},
        {.name = "SplitSegments",
         .reqs = std::vector<Req>{rd(224), {false, sec(225), {2048, 2048}}} + rds(226, 227),
         .runs = {1, 1, 2}},
        {.name = "StagingBufferSize",
         .reqs = rds(224, 231),
         .runs = {3, 3, 2},
         .staging_blocks = 4},
        {.name = "NoRoomForRuns", .reqs = rds(224, 231), .runs = ones8, .staging_blocks = 2},
        {.name = "DirtyWindowTakesSpare",
         .reqs = rds(224, 229),
         .runs = {2, 2, 2},
         .staging_blocks = 4,
         .window = {wr(240)}},
        {.name = "DirtyWindowInsideRun",
         .reqs = rds(224, 231),
         .runs = {3, 1, 4},
         .window = {wr(227)}},
        {.name = "CleanWindowInsideRun",
         .reqs = rds(224, 231),
         .runs = {3, 1, 4},
         .window = {wr(227)},
         .clean_window = true},
        {.name = "DirtyWindowOverlapsABlock",
         .reqs = rds(224, 231),
         .runs = {3, 1, 4},
         .window = {{true, sec(227) + 3, {512}}}},
        {.name = "ReadBufferHoldsTheFirst",
         .reqs = {rd(224), rd(224), rd(225), rd(226)},
         .runs = {1, 1, 2}},
        {.name = "ChunkWithoutSlot",
         .reqs = rds(224, 225) + std::vector<Req>{rd(300), rd(301)},
         .runs = {2, 1, 1}},
        {.name = "ReadErrorInsideRun",
         .reqs = rds(224, 231),
         .runs = {8},
         .faults = read_error_at(3 * 4096, 4096)},
        {.name = "ShortReads", .reqs = rds(224, 231), .runs = {8}, .faults = short_reads(8192)},
        {.name = "ShortReadsBelowABlock",
         .reqs = rds(224, 231),
         .runs = {8},
         .faults = short_reads(2048)},
        {.name = "FileEndsInsideRun", .reqs = rds(224, 231), .runs = {8}, .truncate_at = 6 * 4096},
        {.name = "ReadBufferUnreachable",
         .reqs = rds(224, 231),
         .runs = {8},
         .protect_off = 0,
         .protect_len = kBlk},
        {.name = "SpareUnreachable",
         .reqs = rds(224, 231),
         .runs = {8},
         .protect_off = 5 * kBlk,
         .protect_len = kBlk},
        {.name = "SessionInError", .reqs = rds(224, 231), .runs = ones8, .in_error = true},
        {.name = "Stopping", .reqs = rds(224, 231), .runs = ones8, .stopping = true},
        // Chunk 9 is blocks 288..319, chunk 10 320..351, and so on; the batch gives new chunks
        // slots 2, 3, ... in the order of their first write.
        {.name = "AWholeNewSlotIsNotZeroed",
         .reqs = wrs(288, 319),
         .runs = {32},
         .stale_slots = true,
         .zeroing = std::vector<std::pair<loff_t, size_t>>{}},
        {.name = "AWholeNewSlotInAnyOrder",
         .reqs = wrs(304, 319) + wrs(288, 303) + std::vector<Req>{wr(300)},
         .runs = {33},
         .stale_slots = true,
         .zeroing = std::vector<std::pair<loff_t, size_t>>{}},
        {.name = "ConsecutiveNewSlotsZeroedAtOnce",
         .reqs = {wr(330), wr(352), wr(390), wr(331)},
         .runs = {4},
         .stale_slots = true,
         .zeroing = std::vector<std::pair<loff_t, size_t>>{{2 * kSlot, 3 * kSlot}}},
        {.name = "AWholeSlotBreaksTheZeroing",
         .reqs = std::vector<Req>{wr(330)} + wrs(352, 383) + std::vector<Req>{wr(390), wr(420)},
         .runs = {35},
         .stale_slots = true,
         .zeroing =
             std::vector<std::pair<loff_t, size_t>>{{2 * kSlot, kSlot}, {4 * kSlot, 2 * kSlot}}},
        {.name = "OldAndNewSlotsMixed",
         .reqs = {wr(230), wr(330), wr(260), wr(352)},
         .runs = {4},
         .stale_slots = true,
         .zeroing = std::vector<std::pair<loff_t, size_t>>{{2 * kSlot, 2 * kSlot}}},
        {.name = "AReadEndsTheBatch",
         .reqs = {wr(330), rd(224), wr(352)},
         .runs = {1, 1, 1},
         .stale_slots = true,
         .zeroing = std::vector<std::pair<loff_t, size_t>>{{2 * kSlot, kSlot}, {3 * kSlot, kSlot}}},
        {.name = "APartialWriteEndsTheBatch",
         .reqs = {wr(330), {true, sec(352) + 1, {512}}, wr(390)},
         .runs = {1, 1, 1},
         .stale_slots = true},
        {.name = "SplitSegmentsEndTheBatch",
         .reqs = {wr(330), {true, sec(352), {2048, 2048}}, wr(390)},
         .runs = {1, 1, 1},
         .stale_slots = true},
        {.name = "AWriteErrorInsideTheBatch",
         .reqs = std::vector<Req>{wr(330)} + wrs(352, 383) + std::vector<Req>{wr(390), wr(420)},
         .runs = {35},
         // Block 357's copy into the write buffer fails (its window starts at 352).
         .protect_off = 6 * kBlk,
         .protect_len = kBlk,
         .stale_slots = true,
         .file_differs = true},
        {.name = "AWriteErrorInTheFirstSlot",
         .reqs = {wr(330), wr(331), wr(400), wr(420)},
         .runs = {4},
         .staging_blocks = 2,
         .faults = write_error_at(2 * kSlot + 10 * 4096, 4096)},
        {.name = "BatchInError",
         .reqs = wrs(288, 295),
         .runs = {1, 1, 1, 1, 1, 1, 1, 1},
         .in_error = true},
        {.name = "BatchStopping",
         .reqs = wrs(288, 295),
         .runs = {1, 1, 1, 1, 1, 1, 1, 1},
         .stopping = true},
        // A queued read of several saved blocks: one file read per stretch within a slot.
        {.name = "ASavedRunAcrossASlotEdge",
         .reqs = {rd_run(250, 261)},
         .runs = {1},
         .reads = {{26 * 4096, 6 * 4096}, {131072, 6 * 4096}}},
        {.name = "ASavedRunReachingAChunkWithoutSlot",
         .reqs = {rd_run(284, 290)},
         .runs = {1},
         .reads = {{kSlot + 28 * 4096, 4 * 4096}}},
        {.name = "ASavedRunWithADirtyWindowInside",
         .reqs = {rd_run(224, 231)},
         .runs = {1},
         .window = {wr(227)},
         .reads = {{0, 3 * 4096}, {4 * 4096, 4 * 4096}}},
        {.name = "ASavedRunWithAReadError",
         .reqs = {rd_run(224, 231)},
         .runs = {1},
         .faults = read_error_at(3 * 4096, 4096)},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// The lines of a failure inside a run are those of the one failing block, and the blocks after
// it fail without a line.
TEST_F(CowIoTest, AReadErrorInsideARunFailsThatBlockWithItsLines)
{
    struct cow_session *cs = make_session(kBlk, 3, false);
    make_em();
    open_file(true);
    stage(40 * (int)kBlk, (int)kBlk);
    for (u64 b = 224; b <= 231; b++)
        process(cs, *write_bio(sec(b), pattern(kBlk, (unsigned)b)));
    ASSERT_GE(flush_ub(file_, &ubwrite_, 1), 0);
    ASSERT_EQ(host::file_set_faults(file_, read_error_at(3 * 4096 + 512, 512)), 0);
    host::log_clear();

    std::vector<std::unique_ptr<TestBio>> bios;
    for (u64 b = 224; b <= 231; b++) {
        bios.push_back(read_bio(sec(b), {kBlk}));
        queue(cs, *bios.back());
    }
    EXPECT_EQ(serveQueue(cs, queue_of(cs), &pos_, &ubread_, &ubwrite_, em_, file_), 8);
    EXPECT_EQ(serveQueue(cs, queue_of(cs), &pos_, &ubread_, &ubwrite_, em_, file_), 0);
    for (u64 i = 0; i < 8; i++) {
        EXPECT_EQ(bios[i]->ends, 1);
        EXPECT_EQ(bios[i]->status, i < 3 ? BLK_STS_OK : BLK_STS_IOERR) << i;
        if (i < 3) {
            EXPECT_EQ(bios[i]->data(), pattern(kBlk, 224 + (unsigned)i));
        }
    }
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(err("An error occurred while reading from file: offset 12288, length "
                                "4096, got -5, needed 4096"),
                            err("An error occurred while reading from backing buffer!"),
                            err("Failed to do IO on block, return value 0 expected 4096"),
                            err("Failed to do file io!")));
    EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
    // The run's read, then the reads of blocks 224 to 227 one by one.
    std::vector<std::pair<loff_t, size_t>> reads;
    for (const host::file_io &io : host::file_trace(file_))
        if (io.op == host::file_io::read)
            reads.emplace_back(io.pos, io.len);
    EXPECT_THAT(reads, ElementsAre(std::make_pair(loff_t(0), size_t(32768)),
                                   std::make_pair(loff_t(0), size_t(4096)),
                                   std::make_pair(loff_t(4096), size_t(4096)),
                                   std::make_pair(loff_t(8192), size_t(4096)),
                                   std::make_pair(loff_t(12288), size_t(4096))));
}

// A queued read of several saved blocks (the snapshot device's saved run) returns each block's
// bytes, reads each stretch within a slot once, and fails at a block whose chunk has no slot
// with the lines a read of that block alone gives.
TEST_F(CowIoTest, AReadOfSeveralSavedBlocksReadsEachStretchOnce)
{
    struct cow_session *cs = make_session(kBlk, 3, false);
    make_em();
    open_file(true);
    stage(40 * (int)kBlk, (int)kBlk);
    for (u64 b = kFirst; b <= kLast; b++)
        process(cs, *write_bio(sec(b), pattern(kBlk, (unsigned)b)));
    ASSERT_GE(flush_ub(file_, &ubwrite_, 1), 0);
    host::file_trace_clear(file_);
    host::log_clear();

    auto run = read_bio(sec(250), std::vector<unsigned>(12, kBlk));
    ASSERT_EQ(queue(cs, *run), 1);
    EXPECT_EQ(serveQueue(cs, queue_of(cs), &pos_, &ubread_, &ubwrite_, em_, file_), 1);
    EXPECT_EQ(run->status, BLK_STS_OK);
    bytes expect;
    for (u64 b = 250; b <= 261; b++) {
        bytes one = pattern(kBlk, (unsigned)b);
        expect.insert(expect.end(), one.begin(), one.end());
    }
    EXPECT_TRUE(run->data() == expect) << "the blocks' bytes";
    std::vector<std::pair<loff_t, size_t>> reads;
    for (const host::file_io &io : host::file_trace(file_))
        if (io.op == host::file_io::read)
            reads.emplace_back(io.pos, io.len);
    EXPECT_THAT(reads, ElementsAre(std::make_pair(loff_t(26 * 4096), size_t(6 * 4096)),
                                   std::make_pair(loff_t(kSlot), size_t(6 * 4096))));
    EXPECT_TRUE(vsk::log_texts().empty());
    // The read buffer holds the last block, as a read of it alone would leave it.
    EXPECT_EQ(ubread_.file_pos, (loff_t)(kSlot + 6 * 4096));

    auto alone = read_bio(sec(288), {kBlk});
    process(cs, *alone);
    std::vector<std::string> alone_lines = vsk::log_texts();
    struct cow_session *cs2 = make_session(kBlk, 4, false);
    host::log_clear();
    auto past = read_bio(sec(284), std::vector<unsigned>(7, kBlk));
    process(cs2, *past);
    EXPECT_EQ(past->status, BLK_STS_IOERR);
    EXPECT_EQ(vsk::log_texts(), alone_lines);
    EXPECT_STREQ(cs2->errorMsg, "FILE IO ERROR");
}

// A file that serves reads from memory and, at its first read, runs a hook (a stop or an
// error arriving while the thread reads).
struct HookFile {
    static inline bytes content;
    static inline std::function<void()> hook;
    static ssize_t read(struct file *, char __user *buf, size_t len, loff_t *pos)
    {
        if (hook) {
            hook();
            hook = nullptr;
        }
        if (*pos >= (loff_t)content.size())
            return 0;
        len = std::min(len, content.size() - (size_t)*pos);
        if (copy_to_user(buf, content.data() + *pos, len))
            return -EFAULT;
        *pos += (loff_t)len;
        return (ssize_t)len;
    }
};

// What arrives during the run's one read is seen by the bios after the first, as it would be
// seen after the first bio's read one by one.
TEST_F(CowIoTest, AStopOrErrorDuringARunsReadFailsTheBiosAfterTheFirst)
{
    static const struct file_operations ops = {.read = HookFile::read};
    struct file fake = {};
    fake.f_op = &ops;
    HookFile::content = pattern(kSlot, 11);
    stage(40 * (int)kBlk, (int)kBlk);
    make_em();
    ASSERT_NE(extent_add(em_, 7, 0), nullptr); // chunk 7 in slot 0

    for (bool stop : {true, false}) {
        for (bool queued : {false, true}) {
            SCOPED_TRACE(std::string(stop ? "stop" : "error") + (queued ? ", queued" : ""));
            struct cow_session *cs = make_session(kBlk, queued ? 4 : 5, false);
            empty_ub(&ubread_);
            HookFile::hook = [cs, stop] {
                if (stop) {
                    atomic_inc(&cs->sd);
                    atomic_inc(&cs->thread_info->io_threads_stop);
                } else {
                    invalidate_session(cs, "OTHER ERROR");
                }
            };
            std::vector<std::unique_ptr<TestBio>> bios;
            for (u64 b = 224; b < 230; b++)
                bios.push_back(read_bio(sec(b), {kBlk}));
            if (queued) {
                for (auto &tb : bios)
                    queue(cs, *tb);
                EXPECT_EQ(serveQueue(cs, queue_of(cs), &pos_, &ubread_, &ubwrite_, em_, &fake), 6);
            } else {
                // The thread's check before each bio, then processBIO.
                for (auto &tb : bios) {
                    if (atomic_read(&cs->thread_info->io_threads_stop) || is_error(cs)) {
                        tb->bio->bi_status = BLK_STS_IOERR;
                        bio_endio(tb->bio);
                    } else {
                        processBIO(cs, &pos_, &ubread_, &ubwrite_, em_, &fake, tb->bio);
                    }
                }
            }
            for (size_t i = 0; i < bios.size(); i++) {
                EXPECT_EQ(bios[i]->ends, 1) << i;
                EXPECT_EQ(bios[i]->status, i == 0 ? BLK_STS_OK : BLK_STS_IOERR) << i;
            }
            EXPECT_EQ(bios[0]->data(),
                      bytes(HookFile::content.begin(), HookFile::content.begin() + kBlk));
            EXPECT_TRUE(vsk::log_texts().empty());
        }
    }
    HookFile::content.clear();
}

} // namespace
} // namespace cow_io_test
