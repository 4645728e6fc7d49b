// Random writes and reads of whole blocks and of sector runs, queued in bursts (among them
// reads of consecutive blocks, which the I/O thread serves as runs) and served as the thread
// serves its queue (serveQueue), checked against a model of the snapshot (device bytes per
// chunk, slots in order of first write), over block sizes 512 to 4096, staging-buffer sizes
// and both ways of zeroing a slot. At the end every slot of the backing file must hold
// exactly its chunk.
#include "cow_io_fixture.h"

#include <map>
#include <random>
#include <tuple>

namespace cow_io_test
{
namespace
{

constexpr u64 kChunks = 6;

struct ModelParam {
    u32 blk;
    int buffer_blocks; // staging buffer in blocks (read buffer one of them)
    bool fallocate;
    host::file_ops ops;
};

class ModelTest : public CowIoTest, public ::testing::WithParamInterface<ModelParam>
{
  protected:
    // The model: bytes of each chunk that has a slot, and the slot order.
    std::map<u64, bytes> chunk_bytes_;
    std::map<u64, u64> slot_of_;

    void model_write(u64 byte_off, const bytes &data)
    {
        for (size_t i = 0; i < data.size(); i++) {
            u64 b = byte_off + i;
            u64 chunk = b / kSlot;
            if (!slot_of_.count(chunk)) {
                u64 slot = slot_of_.size();
                slot_of_[chunk] = slot;
                chunk_bytes_[chunk] = bytes(kSlot, 0);
            }
            chunk_bytes_[chunk][b % kSlot] = data[i];
        }
    }

    bool model_readable(u64 byte_off, u64 len) const
    {
        for (u64 c = byte_off / kSlot; c <= (byte_off + len - 1) / kSlot; c++)
            if (!slot_of_.count(c))
                return false;
        return true;
    }

    bytes model_read(u64 byte_off, u64 len) const
    {
        bytes out(len);
        for (u64 i = 0; i < len; i++) {
            u64 b = byte_off + i;
            out[i] = chunk_bytes_.at(b / kSlot)[b % kSlot];
        }
        return out;
    }
};

// Cuts len bytes into segments of whole sectors, each at most a page.
std::vector<unsigned> cut(std::mt19937 &rng, unsigned len)
{
    std::vector<unsigned> segs;
    while (len) {
        unsigned most = std::min(len, 4096u) / 512;
        unsigned n = std::uniform_int_distribution<unsigned>(1, most)(rng) * 512;
        segs.push_back(n);
        len -= n;
    }
    return segs;
}

// One request of a burst with what a read must return, known when it is made.
struct Queued {
    std::unique_ptr<TestBio> tb;
    bool write;
    bytes expect;
};

TEST_P(ModelTest, QueuedBurstsAgreeWithTheModelAndTheSlotsHoldTheirChunks)
{
    const ModelParam p = GetParam();
    struct cow_session *cs = make_session(p.blk, 5, false);
    make_em();
    open_file(p.fallocate, p.ops);
    stage(p.buffer_blocks * (int)p.blk, (int)p.blk);

    std::mt19937 rng(p.blk * 131 + (unsigned)p.buffer_blocks * 7 + p.fallocate);
    const u64 sectors = kChunks * kSlot / 512;
    const u32 per_block = p.blk / 512;
    const u64 blocks = sectors / per_block;
    int reads = 0, writes = 0, in_runs = 0;

    // A request at sector, len bytes, queued behind the burst so far; the model follows the
    // queue order.
    auto add = [&](std::vector<Queued> &burst, sector_t sector, unsigned len, bool want_write,
                   unsigned seed) {
        std::vector<unsigned> segs =
            (std::uniform_int_distribution<int>(0, 2)(rng) == 0 || len > 4096)
                ? cut(rng, len)
                : std::vector<unsigned>{len};
        u64 byte_off = (u64)sector * 512;
        Queued q;
        q.write = want_write || !model_readable(byte_off, len);
        if (q.write) {
            bytes data = pattern(len, seed);
            q.tb = write_bio(sector, data, segs);
            model_write(byte_off, data);
            writes++;
        } else {
            q.tb = read_bio(sector, segs);
            q.expect = model_read(byte_off, len);
            reads++;
        }
        burst.push_back(std::move(q));
    };

    for (int round = 0; round < 120; round++) {
        std::vector<Queued> burst;
        int shape = std::uniform_int_distribution<int>(0, 2)(rng);
        if (shape == 0) {
            // Reads of consecutive whole blocks, often across a chunk's end.
            u64 first = std::uniform_int_distribution<u64>(0, blocks - 2)(rng);
            u64 n = std::uniform_int_distribution<u64>(2, 40)(rng);
            for (u64 b = first; b < std::min(first + n, blocks); b++)
                add(burst, b * per_block, p.blk, false, 0);
            // ... sometimes cut by a write or a piece of a block.
            if (std::uniform_int_distribution<int>(0, 1)(rng)) {
                u64 b = first + std::uniform_int_distribution<u64>(0, 3)(rng);
                add(burst, std::min(b, blocks - 1) * per_block, p.blk, true,
                    (unsigned)round * 31u + 7);
                add(burst, std::min(b + 1, blocks - 1) * per_block + per_block / 2,
                    std::max(512u, p.blk / 2), false, 0);
            }
        } else {
            // Any of the single requests, one to a dozen.
            int n = shape == 1 ? 1 : std::uniform_int_distribution<int>(2, 12)(rng);
            for (int i = 0; i < n; i++) {
                int kind = std::uniform_int_distribution<int>(0, 3)(rng);
                sector_t sector;
                unsigned len;
                if (kind % 2 == 0) {
                    // One whole block, aligned (sometimes in several segments).
                    sector = std::uniform_int_distribution<u64>(0, blocks - 1)(rng) * per_block;
                    len = p.blk;
                } else {
                    // A run of sectors anywhere, up to two pages.
                    sector = std::uniform_int_distribution<u64>(0, sectors - 16)(rng);
                    len = std::uniform_int_distribution<unsigned>(1, 16)(rng) * 512;
                }
                add(burst, sector, len, kind < 2, (unsigned)(round * 16 + i) * 7919u + 1);
            }
        }

        for (Queued &q : burst)
            ASSERT_EQ(queue(cs, *q.tb), 1);
        size_t taken = 0;
        while (int n = serveQueue(cs, queue_of(cs), &pos_, &ubread_, &ubwrite_, em_, file_)) {
            taken += (size_t)n;
            if (n > 1)
                in_runs += n;
        }
        ASSERT_EQ(taken, burst.size());
        for (size_t i = 0; i < burst.size(); i++) {
            const Queued &q = burst[i];
            ASSERT_EQ(q.tb->ends, 1) << "round " << round << " request " << i;
            ASSERT_EQ(q.tb->status, BLK_STS_OK) << "round " << round << " request " << i;
            if (!q.write) {
                ASSERT_EQ(q.tb->data(), q.expect) << "round " << round << " request " << i;
            }
        }
    }
    EXPECT_GT(reads, 50);
    EXPECT_GT(writes, 50);
    if (p.buffer_blocks >= 9) {
        EXPECT_GT(in_runs, 20);
    }
    EXPECT_EQ(is_valid_session(cs), 1);
    EXPECT_EQ(pos_, slot_of_.size());
    for (const auto &[chunk, slot] : slot_of_) {
        ASSERT_NE(extent_search(em_, chunk), nullptr);
        EXPECT_EQ(extent_search(em_, chunk)->value, slot);
    }

    // The write buffer's window reaches the file; then the file is nothing but the slots.
    ASSERT_GE(flush_ub(file_, &ubwrite_, 1), 0);
    bytes file = file_bytes();
    ASSERT_EQ(file.size(), slot_of_.size() * kSlot);
    for (const auto &[chunk, slot] : slot_of_)
        EXPECT_TRUE(std::equal(chunk_bytes_[chunk].begin(), chunk_bytes_[chunk].end(),
                               file.begin() + (long)(slot * kSlot)))
            << "chunk " << chunk << " slot " << slot;
}

std::vector<ModelParam> params()
{
    std::vector<ModelParam> v;
    for (u32 blk : {512u, 1024u, 2048u, 4096u})
        for (int blocks : {2, 3, 9, 40})
            for (bool fa : {true, false})
                v.push_back(
                    {blk, blocks, fa, blocks == 3 ? host::file_ops::iter : host::file_ops::rw});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ModelTest, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<ModelParam> &i) {
                             return "Blk" + std::to_string(i.param.blk) + "Buf" +
                                    std::to_string(i.param.buffer_blocks) +
                                    (i.param.fallocate ? "Fallocate" : "Writes");
                         });

} // namespace
} // namespace cow_io_test
