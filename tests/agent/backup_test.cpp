// Backups to qcow2 through qemu-img, qemu-nbd and libnbd, from plain image files: a full
// backup, incrementals on it, and what is left behind when a backup cannot complete.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

#include "agent/backup.h"
#include "agent/proc.h"

namespace fs = std::filesystem;

namespace
{

using namespace agent;

// Checks backups by their content: a test backs up known bytes, from a raw file or from memory,
// then compares the image, or the raw file restored from its chain, with those bytes. Each
// AgentBackup test works in an emptied directory, dir_, which holds its sources, images and
// restored files, so listing it shows what a failed backup left. Two sources defined between the
// tests stand in for a session: one fails past a given offset, the other also keeps account of the
// buffers it lends. Extents are given in 512-byte sectors, while sources and statistics count
// bytes.
class AgentBackup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = vsk::agent_temp("backup");
        // Cleared here as well as in TearDown, which a killed run never reaches: a file still
        // lying at a target's path would make the backup fail with target_exists.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
    }
    std::string path(const std::string &name) const
    {
        return (dir_ / name).string();
    }
    static void write_file(const std::string &p, const std::vector<char> &data)
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(data.data(), (std::streamsize)data.size());
    }
    static std::vector<char> read_file(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }
    // Random data with a zero MiB in the middle (from 2 MiB on).
    static std::vector<char> image(std::size_t size, unsigned seed)
    {
        std::vector<char> d(size);
        // The seed fixes the data, so a failing comparison can be repeated with the same bytes.
        std::mt19937 rng(seed);
        for (char &c : d)
            c = (char)rng();
        // Below 2 MiB the zero range would run past the end of the vector. At 4 MiB it covers
        // bytes 2 MiB to 3 MiB; at exactly 2 MiB it is the whole second half.
        if (size >= 2 * (1 << 20))
            std::fill(d.begin() + size / 2, d.begin() + size / 2 + (1 << 20), 0);
        return d;
    }
    fs::path dir_;
};

constexpr std::size_t MiB = 1 << 20;

// Builds a chain of three images, full, inc1 and inc2, and compares each with the raw file it was
// made from. The full image is compared before the incremental is made on it, and the pair is
// moved to another directory before the restore.
TEST_F(AgentBackup, FullThenIncrementalsRestoreToEachImage)
{
    std::vector<char> v0 = image(4 * MiB, 1);
    write_file(path("v0.raw"), v0);
    file_source s0(path("v0.raw"));
    std::uint64_t last_done = 0;
    backup_options opt;
    // 4 MiB in chunks of 256 KiB makes 16 chunks, so progress has several steps to report.
    opt.chunk = 256 * 1024;
    opt.progress = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, 4 * MiB);
        // Strictly greater: a call that repeats a position or goes back fails the test, and the
        // last call has to reach the full size.
        EXPECT_GT(done, last_done);
        last_done = done;
    };
    backup_stats st = full_backup(s0, path("full.qcow2"), opt);
    EXPECT_EQ(last_done, 4 * MiB);
    EXPECT_EQ(st.bytes_read, 4 * MiB);
    // Only the zero MiB of image() counts as zero. It is read like the rest but not written as
    // data, hence 4 MiB read, 3 MiB written.
    EXPECT_EQ(st.bytes_zero, MiB);
    EXPECT_EQ(st.bytes_written, 3 * MiB);
    EXPECT_FALSE(fs::exists(path("full.qcow2.partial")));
    std::string detail;
    EXPECT_TRUE(compare_with_raw(path("full.qcow2"), path("v0.raw"), &detail)) << detail;

    // Change a few ranges, one of them to zeros over data: the incremental must hide the
    // backing file's data there.
    std::vector<char> v1 = v0;
    // Each change to v1 must lie inside an extent added below, because the incremental reads
    // nothing else: a byte changed outside them would keep its v0 value in the restored image.
    std::fill(v1.begin() + 4096, v1.begin() + 8192, 'a');
    std::fill(v1.begin() + 3 * MiB, v1.begin() + 3 * MiB + 65536, 0);
    v1[4 * MiB - 1] = 'z';
    write_file(path("v1.raw"), v1);
    extent_set changes;
    // Sector 8 is byte 4096, and 8 sectors are the 4096 bytes set to 'a'.
    changes.add(8, 8);
    // Sector 6144 is byte 3 MiB, and 128 sectors are the 65536 zeroed bytes.
    changes.add(3 * MiB / 512, 128);
    // The image has 8192 sectors and the extent starts at 8191, so of its 64 sectors one is left,
    // the one that holds the changed last byte.
    changes.add(4 * MiB / 512 - 1, 64); // runs past the end: clipped
    file_source s1(path("v1.raw"));
    st = incremental_backup(s1, changes, path("full.qcow2"), path("inc1.qcow2"));
    EXPECT_FALSE(st.full);
    EXPECT_EQ(st.bytes_read, 4096u + 65536u + 512u);
    EXPECT_EQ(st.bytes_zero, 65536u);
    // The full image must still differ from v1: the changes belong to the new image, not to its
    // backing file.
    EXPECT_FALSE(compare_with_raw(path("full.qcow2"), path("v1.raw"), &detail));
    EXPECT_TRUE(compare_with_raw(path("inc1.qcow2"), path("v1.raw"), &detail)) << detail;
    // The chain names its backing file relatively: it can be moved as a whole.
    fs::create_directories(path("moved"));
    // After both renames nothing is left at the old paths, so a backing name that held the old
    // directory could not be opened by the restore.
    fs::rename(path("full.qcow2"), path("moved/full.qcow2"));
    fs::rename(path("inc1.qcow2"), path("moved/inc1.qcow2"));
    restore_chain(path("moved/inc1.qcow2"), path("restored.raw"));
    EXPECT_EQ(read_file(path("restored.raw")), v1);

    // An incremental with no changes is the previous image again.
    st = incremental_backup(s1, extent_set{}, path("moved/inc1.qcow2"), path("moved/inc2.qcow2"));
    // With no extents the source is not read at all, and the whole content comes through two
    // levels of backing files.
    EXPECT_EQ(st.bytes_read, 0u);
    EXPECT_TRUE(compare_with_raw(path("moved/inc2.qcow2"), path("v1.raw"), &detail)) << detail;
}

TEST_F(AgentBackup, AnExistingTargetIsNeverOverwritten)
{
    write_file(path("v0.raw"), image(MiB, 2));
    // Twelve bytes that are no qcow2 image: whatever the existing file holds, it has to stay, and
    // its size is checked after the refusal.
    write_file(path("full.qcow2"), {'n', 'o', 't', ' ', 'a', ' ', 'b', 'a', 'c', 'k', 'u', 'p'});
    file_source s(path("v0.raw"));
    try {
        full_backup(s, path("full.qcow2"));
        FAIL() << "overwrote the target";
    } catch (const error &e) {
        EXPECT_EQ(e.code(), errc::target_exists);
        EXPECT_EQ(std::string(e.what()),
                  "backup target " + path("full.qcow2") + " exists; not overwriting it");
    }
    EXPECT_EQ(read_file(path("full.qcow2")).size(), 12u);
    EXPECT_FALSE(fs::exists(path("full.qcow2.partial")));
}

// A source that fails half-way, as a session that goes invalid does.
class failing_source : public image_source
{
  public:
    failing_source(std::uint64_t size, std::uint64_t fail_at) : size_(size), fail_at_(fail_at) {}
    std::uint64_t size() override
    {
        return size_;
    }
    void read(std::uint64_t offset, void *dst, std::size_t len) override
    {
        // The end of the read is tested, so with a limit of 2 MiB a read that ends exactly there
        // succeeds and the next one throws.
        if (offset + len > fail_at_)
            throw error(errc::session_failed, "session vsk1 failed: FILE IO ERROR", 5,
                        "FILE IO ERROR");
        // A nonzero filler, so the chunks read before the failure are data and not zeros that need
        // no writing.
        std::memset(dst, 0x11, len);
    }

  private:
    std::uint64_t size_, fail_at_;
};

TEST_F(AgentBackup, AFailedOrInterruptedBackupLeavesNothing)
{
    failing_source bad(4 * MiB, 2 * MiB);
    try {
        full_backup(bad, path("full.qcow2"));
        FAIL();
    } catch (const error &e) {
        EXPECT_EQ(e.code(), errc::session_failed);
        EXPECT_EQ(e.driver_text(), "FILE IO ERROR");
    }
    write_file(path("v0.raw"), image(4 * MiB, 3));
    file_source s(path("v0.raw"));
    int chunks = 0;
    backup_options opt;
    // False for the first two calls, true from the third on, so the backup is under way when it is
    // told to stop.
    opt.cancelled = [&] { return ++chunks > 2; };
    try {
        full_backup(s, path("full.qcow2"), opt);
        FAIL();
    } catch (const error &e) {
        EXPECT_EQ(e.code(), errc::interrupted);
    }
    std::vector<std::string> left;
    // Listing the directory catches a leftover under any name, not just the target or its .partial
    // file.
    for (const auto &e : fs::directory_iterator(dir_))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"v0.raw"});

    // The next attempt is not disturbed by the failed ones.
    full_backup(s, path("full.qcow2"));
    EXPECT_TRUE(compare_with_raw(path("full.qcow2"), path("v0.raw"), nullptr));
}

// A source in memory that hands out its own buffers, as a session does, and counts them.
class counting_source : public image_source
{
  public:
    // With the default limit no read can fail, since no 64-bit end offset is greater than
    // UINT64_MAX.
    counting_source(std::vector<char> data, std::uint64_t fail_at = UINT64_MAX)
        : data_(std::move(data)), fail_at_(fail_at)
    {
    }
    std::uint64_t size() override
    {
        return data_.size();
    }
    void read(std::uint64_t offset, void *dst, std::size_t len) override
    {
        bool ours = false;
        // The whole range of the read must lie inside one lent buffer; starting in one and running
        // past its end is a failure too.
        for (const auto &[p, n] : live_)
            ours |= dst >= p && (char *)dst + len <= (char *)p + n;
        EXPECT_TRUE(ours) << "read into memory the source did not hand out";
        if (offset + len > fail_at_)
            throw error(errc::session_failed, "session vsk1 failed: FILE IO ERROR", 5,
                        "FILE IO ERROR");
        std::memcpy(dst, data_.data() + offset, len);
    }
    // Records address and length of the new buffer, which release() needs to find it again, and
    // raises peak_ if more are out than before.
    void *buffer(std::size_t len) override
    {
        void *p = ::operator new(len);
        live_.emplace_back(p, len);
        peak_ = std::max(peak_, live_.size());
        return p;
    }
    void release(void *buf, std::size_t len) override
    {
        // Address and length must both match, so giving a buffer back with another length than it
        // was requested with fails the test.
        auto it = std::find(live_.begin(), live_.end(), std::make_pair(buf, len));
        EXPECT_NE(it, live_.end()) << "released a buffer twice or of another size";
        if (it != live_.end())
            live_.erase(it);
        ::operator delete(buf);
    }
    // The buffers now out, which must be none once a backup has returned or thrown. No lock guards
    // the list, so calls on one source must not overlap.
    std::vector<std::pair<void *, std::size_t>> live_;
    std::size_t peak_ = 0;

  private:
    std::vector<char> data_;
    std::uint64_t fail_at_;
};

// More chunks with data than a backup reads ahead: the reader waits for the image's writes,
// the buffers stay bounded, and the image is the source bit for bit, full and incremental.
TEST_F(AgentBackup, ABackupOfMoreDataThanItReadsAheadRestoresExactly)
{
    constexpr std::size_t size = 48 * MiB;
    std::vector<char> v0(size);
    std::mt19937 rng(9);
    std::uint64_t zero = 0;
    for (std::size_t at = 0; at < size; at += 65536) {
        // Every third 64 KiB piece is zeros, and every eighth MiB entirely.
        bool z = (at / 65536) % 3 == 1 || (at / MiB) % 8 == 5;
        zero += z ? 65536 : 0;
        // Setting the lowest bit keeps each data byte nonzero, so the only zeros are the pieces
        // counted in zero. Of the 768 pieces 256 fall to the first rule, 96 to the second and 32
        // to both: 320 pieces, 20 MiB, which leaves 28 MiB of data.
        for (std::size_t i = 0; i < 65536; i++)
            v0[at + i] = z ? 0 : (char)(rng() | 1);
    }
    write_file(path("v0.raw"), v0);
    counting_source s0(v0);
    std::uint64_t last_done = 0;
    backup_options opt;
    opt.progress = [&](std::uint64_t done, std::uint64_t) {
        EXPECT_GT(done, last_done);
        last_done = done;
    };
    backup_stats st = full_backup(s0, path("full.qcow2"), opt);
    EXPECT_EQ(last_done, size);
    EXPECT_EQ(st.bytes_read, size);
    // Holds only if zero runs as short as a single 64 KiB piece between data are counted exactly.
    EXPECT_EQ(st.bytes_zero, zero);
    EXPECT_EQ(st.bytes_written, size - zero);
    EXPECT_TRUE(s0.live_.empty());
    // The bound on memory: the source is 48 MiB long, yet no more than 32 of its buffers may be
    // out at one time.
    EXPECT_LE(s0.peak_, 32u);
    EXPECT_EQ(check_image_file(path("full.qcow2")), "");
    std::string detail;
    EXPECT_TRUE(compare_with_raw(path("full.qcow2"), path("v0.raw"), &detail)) << detail;

    // Many small extents, some of them zeros over data, across chunk boundaries.
    std::vector<char> v1 = v0;
    extent_set changes;
    // Gives 16 extents, 3 MiB and 8 KiB apart, alternately 'x' and zeros. The first starts at byte
    // 4096 with 65536 + 4096 * 1 = 69632 bytes and is added as sector 8, 136 sectors long. Starts
    // and lengths are multiples of 4096, so the divisions by 512 lose nothing.
    for (std::size_t at = 4096; at + 3 * 65536 < size; at += 3 * MiB + 8192) {
        std::size_t len = 65536 + 4096 * (at % 7);
        std::fill(v1.begin() + at, v1.begin() + at + len, (at / MiB) % 2 ? 0 : 'x');
        changes.add(at / 512, len / 512);
    }
    write_file(path("v1.raw"), v1);
    counting_source s1(v1);
    st = incremental_backup(s1, changes, path("full.qcow2"), path("inc.qcow2"));
    EXPECT_TRUE(s1.live_.empty());
    EXPECT_EQ(check_image_file(path("inc.qcow2")), "");
    restore_chain(path("inc.qcow2"), path("restored.raw"));
    EXPECT_TRUE(read_file(path("restored.raw")) == v1);
}

// A read that fails before the image is made, while it is written, or at the last chunk
// leaves nothing, every buffer given back.
TEST_F(AgentBackup, AReadFailingAnywhereLeavesNothing)
{
    // Limit 0 fails the first read, 20 MiB one in the middle, and 40 MiB - 1 just the read that
    // includes the last byte. The cast gives the braced list one element type, which the loop
    // needs.
    for (std::uint64_t fail_at : {std::uint64_t(0), 20 * MiB, 40 * MiB - 1}) {
        SCOPED_TRACE(fail_at);
        counting_source bad(std::vector<char>(40 * MiB, 'q'), fail_at);
        try {
            full_backup(bad, path("full.qcow2"));
            FAIL();
        } catch (const error &e) {
            EXPECT_EQ(e.code(), errc::session_failed);
            EXPECT_EQ(e.driver_text(), "FILE IO ERROR");
        }
        EXPECT_TRUE(bad.live_.empty());
        // The source is in memory, so the directory was empty before the backup and has to be
        // empty again, without target or partial file.
        EXPECT_TRUE(fs::is_empty(dir_));
    }
}

TEST_F(AgentBackup, AnIncrementalNeedsABaseOfTheSameSize)
{
    write_file(path("small.raw"), image(2 * MiB, 4));
    write_file(path("big.raw"), image(4 * MiB, 4));
    file_source small(path("small.raw")), big(path("big.raw"));
    full_backup(small, path("full.qcow2"));
    extent_set changes;
    // These sectors exist in both images, so the difference in size is the one reason to refuse.
    changes.add(0, 8);
    try {
        incremental_backup(big, changes, path("full.qcow2"), path("inc.qcow2"));
        FAIL();
    } catch (const error &e) {
        EXPECT_EQ(e.code(), errc::check);
    }
    EXPECT_FALSE(fs::exists(path("inc.qcow2")));
}

TEST(AgentTools, AMissingToolSaysWhatToDo)
{
    try {
        run_tool({"vsk-no-such-tool", "--version"});
        FAIL() << "ran a tool that does not exist";
    } catch (const error &e) {
        EXPECT_EQ(e.code(), errc::tool);
        EXPECT_EQ(std::string(e.what()),
                  "vsk-no-such-tool is not installed or not in PATH; scripts/deps.sh installs it");
    }
    EXPECT_THROW(require_tool("vsk-no-such-tool"), error);
    // A nonzero exit is a result for run_tool, not an error, and output holds stdout and stderr
    // together. run_tool_checked below throws for it, with the arguments joined by spaces, the
    // status and the output in its message.
    tool_result r = run_tool({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "out\nerr\n");
    try {
        run_tool_checked({"sh", "-c", "echo nope; exit 1"});
        FAIL();
    } catch (const error &e) {
        EXPECT_EQ(std::string(e.what()), "sh -c echo nope; exit 1 failed (status 1): nope\n");
    }
}

} // namespace
