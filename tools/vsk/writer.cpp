// Stamped writers and the check of images against them.
#include "writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include <linux/delay.h>
#include <host/mount.h>

namespace vsk_tool
{
namespace
{

constexpr char magic[8] = {'V', 'S', 'K', 'S', 'T', 'A', 'M', 'P'};
// Four 8-byte fields at offsets 0, 8, 16 and 24. Copies start at multiples of this length, so a
// 4096-byte block holds 128 of them.
constexpr unsigned stamp_len = 32; // magic, block, generation, check

// Ties the block number to the generation, so altering either one alone no longer matches. The
// unsigned arithmetic wraps by definition.
std::uint64_t check_of(std::uint64_t block, std::uint64_t gen)
{
    return (block * 0x9e3779b97f4a7c15ull) ^ (gen + 0x5bd1e995);
}

} // namespace

void stamp_block(char *buf, unsigned block_size, std::uint64_t block, std::uint64_t gen)
{
    std::uint64_t check = check_of(block, gen);
    for (unsigned off = 0; off + stamp_len <= block_size; off += stamp_len) {
        std::memcpy(buf + off, magic, 8);
        std::memcpy(buf + off + 8, &block, 8);
        std::memcpy(buf + off + 16, &gen, 8);
        std::memcpy(buf + off + 24, &check, 8);
    }
}

// Both outputs are already filled in when a later test fails, so callers may use them only after a
// true result.
bool read_stamp(const char *buf, unsigned block_size, std::uint64_t *block, std::uint64_t *gen)
{
    if (std::memcmp(buf, magic, 8) != 0)
        return false;
    std::memcpy(block, buf + 8, 8);
    std::memcpy(gen, buf + 16, 8);
    // Every copy must agree: a block half old and half new is no stamp.
    for (unsigned off = stamp_len; off + stamp_len <= block_size; off += stamp_len)
        if (std::memcmp(buf, buf + off, stamp_len) != 0)
            return false;
    std::uint64_t check;
    std::memcpy(&check, buf + 24, 8);
    return check == check_of(*block, *gen);
}

writer::writer(struct super_block *sb, unsigned block_size, std::vector<std::uint64_t> blocks,
               unsigned seed, std::string name, unsigned pause_ms)
    : sb_(sb), block_size_(block_size), blocks_(std::move(blocks)), seed_(seed),
      name_(std::move(name)), pause_ms_(pause_ms), rng_state_(seed)
{
}

// The task runs loop() on this object, so it must be joined before the members go away.
writer::~writer()
{
    stop();
}

void writer::start()
{
    // Cleared before the task is spawned; a flag left set by an earlier stop() would end loop() at
    // once.
    stop_ = false;
    thread_ = host::spawn_process(name_, [this] { loop(); });
}

void writer::stop()
{
    stop_ = true;
    // Makes stop() harmless before start() or when repeated, as the destructor may do. The join
    // waits out a write or pause in progress.
    if (thread_.joinable())
        thread_.join();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> writer::history() const
{
    // Copies under the lock because the running task may be appending.
    std::lock_guard<std::mutex> lk(mutex_);
    return history_;
}

void writer::write_one(std::vector<char> &buf)
{
    // splitmix64: the writer's own sequence of blocks, from its seed.
    std::uint64_t z = (rng_state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The modulo needs a non-empty list, which both callers test first.
    std::uint64_t block = blocks_[z % blocks_.size()];
    std::uint64_t gen;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        gen = issued_.load() + 1;
        // Recorded before the write is issued, so a stamp found in an image can be looked up even
        // if its write had not yet returned.
        history_.emplace_back(block, gen);
        issued_ = gen;
    }
    stamp_block(buf.data(), block_size_, block, gen);
    if (host::fs_write(sb_, block, buf.data(), host::FS_WRITE_SYNC) != 0)
        errors_++;
    // Moves only after fs_write returns, so completed never runs ahead of issued.
    completed_ = gen;
}

void writer::write_now(unsigned n)
{
    std::vector<char> buf(block_size_);
    for (unsigned i = 0; i < n && !blocks_.empty(); i++)
        write_one(buf);
}

void writer::loop()
{
    std::vector<char> buf(block_size_);
    while (!stop_ && !blocks_.empty()) {
        write_one(buf);
        if (pause_ms_)
            msleep(pause_ms_);
    }
}

image_check check_image(const std::string &raw, const std::string &pristine, unsigned block_size,
                        const std::vector<std::pair<std::uint64_t, std::uint64_t>> &history,
                        std::uint64_t done_before, std::uint64_t issued_after)
{
    image_check r;
    std::map<std::uint64_t, std::vector<std::uint64_t>> gens; // block -> its generations
    // History is in generation order, so each block's list is ascending; h.front() and g + 1 below
    // depend on that.
    for (const auto &[block, gen] : history)
        gens[block].push_back(gen);
    // Inclusive bounds on the cut. With 10 writes completed before and 14 issued after, it must
    // lie in 11..15.
    std::uint64_t lo = done_before + 1, hi = issued_after + 1;

    std::ifstream a(raw, std::ios::binary), p(pristine, std::ios::binary);
    if (!a || !p) {
        r.detail = "cannot read " + (a ? pristine : raw);
        return r;
    }
    std::vector<char> ab(block_size), pb(block_size);
    for (std::uint64_t b = 0;; b++) {
        a.read(ab.data(), block_size);
        p.read(pb.data(), block_size);
        if (a.gcount() != p.gcount()) {
            r.detail = "the image and the pristine image differ in size";
            return r;
        }
        if (a.gcount() == 0)
            break;
        // Compares only the bytes just read, since a short final read leaves older data in the
        // rest of the buffers.
        bool same = std::memcmp(ab.data(), pb.data(), (std::size_t)a.gcount()) == 0;
        auto it = gens.find(b);
        if (it == gens.end()) {
            if (!same) {
                r.detail = "block " + std::to_string(b) + " changed but no writer wrote it";
                return r;
            }
            continue;
        }
        const std::vector<std::uint64_t> &h = it->second;
        if (same) {
            // Old contents mean even the block's first write came after the freeze, so the cut
            // cannot exceed that generation.
            hi = std::min(hi, h.front());
            continue;
        }
        std::uint64_t sb, sg;
        if (!read_stamp(ab.data(), block_size, &sb, &sg) || sb != b) {
            r.detail = "block " + std::to_string(b) + " holds neither its old contents nor a stamp";
            return r;
        }
        // For a block written at 3, 9 and 20 that holds stamp 9, lo rises to at least 10 and hi
        // drops to at most 20.
        auto g = std::find(h.begin(), h.end(), sg);
        if (g == h.end()) {
            r.detail = "block " + std::to_string(b) + " holds generation " + std::to_string(sg) +
                       ", never written there";
            return r;
        }
        r.stamped++;
        lo = std::max(lo, sg + 1);
        if (g + 1 != h.end())
            hi = std::min(hi, *(g + 1));
    }
    r.cut_low = lo;
    r.cut_high = hi;
    // If one block holds write 12 while another still lacks its first write, 7, then lo is 13 and
    // hi is 7: a later write is present without an earlier one.
    if (lo > hi) {
        r.detail = "no single moment explains the image (writes " + std::to_string(lo - 1) +
                   " and " + std::to_string(hi) + " disagree)";
        return r;
    }
    r.ok = true;
    return r;
}

} // namespace vsk_tool
