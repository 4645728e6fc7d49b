// Eight writers against two sessions on two partitions of one disk whose completions run in
// atomic context on the disk's completion task: afterwards every session's saved blocks are
// the device as it was when the session started, bit for bit, each block saved once, and
// the change records cover every written sector of each partition and nothing outside it.
// VSK_STRESS_WRITES sets the writes per writer (a bounded number by default; the long form
// is built with more).
#include <random>
#include <set>

#include "write_fixture.h"

#ifndef VSK_STRESS_WRITES
#define VSK_STRESS_WRITES 120
#endif

using vskw::queued_records;
using vskw::saved_copy;
using vskw::WriteTest;

namespace
{

u8 pattern(u64 offset)
{
    return (u8)((offset / 512) * 13 + offset % 241);
}

struct one_write {
    int part; // 1 or 2
    sector_t sector;
    unsigned int len;
};

class StressTest : public WriteTest
{
  protected:
    void SetUp() override
    {
        hook_ = cow_request;
        WriteTest::SetUp();
    }
};

TEST_F(StressTest, EightWritersTwoPartitionsSavedContentsAndRecordsAreExact)
{
    const u64 starts[3] = {0, 2048, 6144};
    const u64 lens[3] = {0, 4096, 4096};
    host::disk *d = make_disk(16384, {{2048, 4096}, {6144, 4096}}, host::completion::thread);
    {
        std::vector<u8> all(16384 * 512);
        for (size_t i = 0; i < all.size(); i++)
            all[i] = pattern(i);
        ASSERT_TRUE(host::write_data(d, 0, all.data(), all.size()));
    }
    struct block_device *parts[3] = {nullptr, bdev_of(d, 1), bdev_of(d, 2)};
    // Started as the start command starts them, with different block sizes.
    struct cow_session *cs[3] = {nullptr, start_real(d, 1, 4096, true),
                                 start_real(d, 2, 1024, true)};
    ASSERT_TRUE(cs[1] && cs[2]);
    run_io_thread(cs[1]);
    run_io_thread(cs[2]);

    const int writers = 8;
    std::vector<std::vector<one_write>> done(writers);
    std::vector<host::Thread> threads;
    std::atomic<int> failures{0};
    for (int w = 0; w < writers; w++) {
        threads.push_back(host::spawn_kthread("writer", [&, w] {
            std::mt19937 rng(1234 + w);
            const unsigned sizes[] = {512, 1024, 4096, 4096, 8192, 12288};
            std::vector<one_write> hot;
            for (int i = 0; i < VSK_STRESS_WRITES; i++) {
                one_write x;
                if (!hot.empty() && rng() % 4 == 0) {
                    x = hot[rng() % hot.size()]; // repeated
                } else {
                    x.part = 1 + rng() % 2;
                    x.len = sizes[rng() % 6];
                    x.sector = rng() % (lens[x.part] - x.len / 512 + 1);
                    if (hot.size() < 8)
                        hot.push_back(x);
                }
                // Half the writers stand for file-system writeback: they submit under a plug.
                struct blk_plug plug;
                if (w % 2)
                    blk_start_plug(&plug);
                if (submit_wait(parts[x.part], REQ_OP_WRITE, x.sector, x.len, w * 16 + i % 16))
                    failures++;
                if (w % 2)
                    blk_finish_plug(&plug);
                done[w].push_back(x);
            }
        }));
    }
    for (auto &t : threads)
        t.join();
    stop_io_threads();
    EXPECT_EQ(failures.load(), 0);

    for (int p = 1; p <= 2; p++) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(is_valid_session(cs[p])) << cs[p]->errorMsg;
        EXPECT_EQ(get_users(cs[p]), 0u);
        const u32 bs = cs[p]->blk_size;
        // Blocks written: every one saved exactly once, with the contents at the start.
        std::set<u64> touched;
        for (const auto &list : done)
            for (const auto &x : list)
                if (x.part == p)
                    for (u64 b = x.sector * 512 / bs; b <= (x.sector * 512 + x.len - 1) / bs; b++)
                        touched.insert(b);
        std::map<u64, int> times;
        for (const saved_copy &c : saved(cs[p])) {
            ASSERT_EQ(c.size, bs);
            ASSERT_EQ(c.sector * 512 % bs, 0u);
            u64 b = c.sector * 512 / bs;
            times[b]++;
            u64 off = (starts[p] + c.sector) * 512;
            bool same = true;
            for (u32 i = 0; i < bs && same; i++)
                same = c.data[i] == pattern(off + i);
            EXPECT_TRUE(same) << "block " << b << " saved with other contents than at the start";
        }
        for (const auto &t : times)
            EXPECT_EQ(t.second, 1) << "block " << t.first << " saved more than once";
        for (u64 b : touched) {
            EXPECT_EQ(times.count(b), 1u) << "block " << b << " written but not saved";
            EXPECT_NE(spbm_check_bit(cs[p]->cowed, b), 0);
            EXPECT_EQ(spbm_check_bit(cs[p]->copying, b), 0);
        }
        EXPECT_EQ(times.size(), touched.size()) << "only written blocks are saved";
    }

    // Change records: every written sector of each partition, nothing outside.
    std::set<u64> recorded[3], written[3];
    size_t nwrites = 0;
    for (const auto &list : done)
        for (const auto &x : list) {
            for (u64 s = x.sector; s < x.sector + x.len / 512; s++)
                written[x.part].insert(s);
            nwrites++;
        }
    auto recs = queued_records();
    EXPECT_EQ(recs.size(), nwrites) << "one record per write";
    for (const auto &r : recs) {
        u64 major = std::get<0>(r), minor = std::get<1>(r), start = std::get<2>(r),
            len = std::get<3>(r);
        ASSERT_EQ(major, 8u);
        ASSERT_TRUE(minor == 1 || minor == 2);
        EXPECT_LE(start + len, lens[minor]) << "inside the partition";
        for (u64 s = start; s < start + len; s++)
            recorded[minor].insert(s);
    }
    EXPECT_EQ(recorded[1], written[1]);
    EXPECT_EQ(recorded[2], written[2]);
}

} // namespace
