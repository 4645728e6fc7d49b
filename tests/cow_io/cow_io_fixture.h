// Shared set-up for the I/O-thread tests: the module loaded (module-wide locks, the extent
// cache), a hand-built session with its I/O queue (listed when a thread must find it), a
// host backing file, a staging buffer, and bios whose completions are recorded.
#pragma once

#include "platform_test.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/account.h>
#include <host/devnode.h>
#include <host/fault.h>
#include <host/files.h>
#include <host/log.h>
#include <host/module.h>
#include <host/syscall.h>
#include <host/task.h>
#include <host/usermem.h>

#include <linux/bio.h>
#include <linux/completion.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/kdev_t.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/vmstat.h>

#include "chunk.h"
#include "cow.h"
#include "cow_io.h"
#include "kfc.h"
#include "session.h"
#include <vsk/vskdriver.h>

namespace cow_io_test
{

using bytes = std::vector<u8>;

// Bytes in one slot of the backing file; make_session() divides it by the block size, so blocks of
// 4096 bytes give chunks of 32 blocks.
constexpr u32 kSlot = 131072;

// Deterministic bytes that differ between seeds.
inline bytes pattern(size_t len, unsigned seed)
{
    bytes b(len);
    // The arithmetic wraps at 32 bits, and the top byte is taken because the low bits of such a
    // generator repeat quickly. Seed 0 starts at 977, steps to 97615414 and yields 5 as its first
    // byte.
    u32 x = seed * 2654435761u + 977u;
    for (size_t i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (u8)(x >> 24);
    }
    return b;
}

inline std::string err(const std::string &text)
{
    return "vsk: ERROR: " + text;
}
inline std::string info(const std::string &text)
{
    return "vsk: INFO: " + text;
}

// Completion order across all recorded bios.
inline std::atomic<int> &completion_clock()
{
    // One counter for the whole process, never reset: compare two bios' order values with each
    // other, not with fixed numbers.
    static std::atomic<int> c{0};
    return c;
}

// A bio with its own pages (one per segment, the segment at the page's end so that
// bv_offset matters) whose completions are counted.
struct TestBio {
    struct bio *bio = nullptr;
    std::vector<struct page *> pages;
    std::atomic<int> ends{0};
    // -1 means not completed yet, which keeps it apart from BLK_STS_OK, which is 0.
    std::atomic<int> status{-1};
    std::atomic<int> order{-1};

    static void end_io(struct bio *bio)
    {
        auto *tb = (TestBio *)bio->bi_private;
        // Status and order are stored before ends is raised, so a thread that waits for ends to
        // change then reads both values complete.
        tb->status = bio->bi_status;
        tb->order = completion_clock()++;
        tb->ends++;
    }

    // op: REQ_OP_READ / REQ_OP_WRITE / others; seg_lens: the segments' lengths.
    TestBio(unsigned op, sector_t sector, const std::vector<unsigned> &seg_lens)
    {
        // Room for at least one segment even when the list is empty, as it is for sized().
        bio = bio_kmalloc(GFP_KERNEL, (unsigned)std::max<size_t>(seg_lens.size(), 1));
        bio->bi_opf = op;
        bio->bi_iter.bi_sector = sector;
        bio->bi_end_io = end_io;
        bio->bi_private = this;
        for (unsigned len : seg_lens) {
            struct page *p = alloc_page(GFP_KERNEL);
            // A known fill, so that bytes a read never reached can be told from data.
            memset(page_address(p), 0x5a, PAGE_SIZE);
            pages.push_back(p);
            // A segment of 512 bytes in a 4096-byte page starts at offset 3584; a full page starts
            // at 0.
            unsigned off = len < PAGE_SIZE ? (unsigned)PAGE_SIZE - len : 0;
            EXPECT_EQ(bio_add_page(bio, p, len, off), (int)len);
        }
    }
    // A data-less request of a size (discard and the like).
    static std::unique_ptr<TestBio> sized(unsigned op, sector_t sector, unsigned size)
    {
        auto tb = std::make_unique<TestBio>(op, sector, std::vector<unsigned>{});
        // Without pages nothing has added to bi_size, so it is set by hand. data() then returns
        // nothing, since it loops over pages.
        tb->bio->bi_iter.bi_size = size;
        return tb;
    }
    // The bio's bi_private points at this object, so it must outlive the completion. The bio is
    // put before the pages it refers to are freed.
    ~TestBio()
    {
        if (bio)
            bio_put(bio);
        for (struct page *p : pages)
            __free_page(p);
    }
    TestBio(const TestBio &) = delete;
    TestBio &operator=(const TestBio &) = delete;

    // Looks in bi_io_vec, not through bi_iter, so the segments can still be found after the
    // iterator has advanced.
    u8 *seg(size_t i) const
    {
        const struct bio_vec &bv = bio->bi_io_vec[i];
        return (u8 *)page_address(bv.bv_page) + bv.bv_offset;
    }
    unsigned seg_len(size_t i) const
    {
        return bio->bi_io_vec[i].bv_len;
    }
    // Fills the segments with data, in order.
    void fill(const bytes &data)
    {
        // The data must be at least as long as all segments together, since no length is checked.
        // Segments of 2048 and 2048 take bytes 0 to 2047 and 2048 to 4095.
        size_t at = 0;
        for (size_t i = 0; i < pages.size(); i++) {
            memcpy(seg(i), data.data() + at, seg_len(i));
            at += seg_len(i);
        }
    }
    bytes data() const
    {
        bytes out;
        for (size_t i = 0; i < pages.size(); i++)
            out.insert(out.end(), seg(i), seg(i) + seg_len(i));
        return out;
    }
};

// Without segs the data becomes one segment of its full length.
inline std::unique_ptr<TestBio> write_bio(sector_t sector, const bytes &data,
                                          std::vector<unsigned> segs = {})
{
    if (segs.empty())
        segs = {(unsigned)data.size()};
    auto tb = std::make_unique<TestBio>(REQ_OP_WRITE, sector, segs);
    tb->fill(data);
    return tb;
}

inline std::unique_ptr<TestBio> read_bio(sector_t sector, std::vector<unsigned> segs)
{
    return std::make_unique<TestBio>(REQ_OP_READ, sector, segs);
}

// SetUp provides only the module, its control node and an empty backing file. A test that calls
// process() first builds the rest with make_session(), make_em(), open_file() and stage(), and
// TearDown releases whatever of it exists.
class CowIoTest : public vsk::PlatformTest
{
  protected:
    static constexpr const char *kNode = "/dev/vskio";

    void SetUp() override
    {
        PlatformTest::SetUp();
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsk-cowio-XXXXXX";
        // mkdtemp() writes the chosen name over the X's, so it needs a writable, terminated copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        path_ = dir_ + "/backing";
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(host::module_load(THIS_MODULE), 0);
        ASSERT_EQ(host::mknod(kNode, host::node_type::chr, MKDEV(VSK_CTL_MAJOR, 0)), 0);
        host::log_clear();
    }

    void TearDown() override
    {
        // Injected faults go first, so that they cannot strike the clean-up itself.
        host::fault_clear_all();
        for (struct cow_session *cs : sessions_)
            release_session(cs);
        sessions_.clear();
        free_em();
        kernel_close_file(file_);
        file_ = nullptr;
        if (staging_)
            host::user_unmap(staging_, staging_len_);
        host::unlink_node(kNode);
        // A test may have removed the module already. Otherwise sessions, map and file are gone by
        // now, so the removal finds none of them in use.
        if (host::module_loaded(THIS_MODULE)) {
            EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
        }
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        PlatformTest::TearDown();
    }

    // A session as creation leaves it, reduced to what the I/O thread reads: block size,
    // chunk length, id, error buffer, counts and the thread set with its one queue.
    struct cow_session *make_session(u32 blk_size, int clone_id, bool listed)
    {
        // The checks here are EXPECTs because an ASSERT cannot be used in a function that returns
        // a value.
        struct cow_session *cs = alloc_cow_session();
        EXPECT_NE(cs, nullptr);
        cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
        cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
        EXPECT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
        atomic_set(&cs->thread_info->io_threads_started, 0);
        atomic_set(&cs->thread_info->io_threads_stop, 0);
        spin_lock_init(&cs->thread_info->io_threads_lock);
        init_completion(&cs->thread_info->io_thread_done);
        spin_lock_init(&cs->users_lock);
        cs->blk_size = blk_size;
        cs->chunk_len = kSlot / blk_size;
        cs->clone_id = clone_id;
        // Needed for unlisted sessions too: release_session() asks list_empty() on this head.
        INIT_LIST_HEAD(&cs->list);
        if (listed) {
            // workLock is taken before session_list_lock, as in release_session(); mixing the two
            // orders could deadlock.
            down(&workLock);
            down(&session_list_lock);
            list_add_tail(&cs->list, &session_list_head);
            up(&session_list_lock);
            up(&workLock);
        }
        sessions_.push_back(cs);
        return cs;
    }

    // Takes the session off the list under both locks before giving up the reference, so a list
    // walk cannot meet it afterwards. It stays in sessions_, which TearDown releases, so a test
    // that calls this itself must also erase it there.
    void release_session(struct cow_session *cs)
    {
        down(&workLock);
        down(&session_list_lock);
        if (!list_empty(&cs->list))
            list_del_init(&cs->list);
        up(&session_list_lock);
        up(&workLock);
        put_cow_session(cs);
    }

    // What stop does to the thread: the shutdown flag, the stop count, the wake-up, then
    // the wait for every user.
    static void stop_session(struct cow_session *cs)
    {
        // Both counters are raised before the wake-up, so the woken thread finds the stop already
        // set.
        atomic_inc(&cs->sd);
        atomic_inc(&cs->thread_info->io_threads_stop);
        if (atomic_read(&cs->thread_info->io_threads[0]->started) > 0)
            wake_up(&cs->thread_info->io_threads[0]->io_wait);
        // Waits without a time limit: a user reference that a test still holds keeps this loop
        // going.
        while (get_users(cs))
            schedule_timeout_uninterruptible(1);
    }

    static struct io_thread *queue_of(struct cow_session *cs)
    {
        return cs->thread_info->io_threads[calc_thread_id(cs, 0)];
    }

    // The producer's protocol.
    static int queue(struct cow_session *cs, TestBio &tb)
    {
        // Counted before submit(), because once the bio is queued another thread may complete it
        // before submit() returns.
        inc_bio_page_state(tb.bio);
        return submit(cs, queue_of(cs), tb.bio);
    }

    // The backing file opened by the test process (for processBIO without a thread).
    void open_file(bool fallocate = true, host::file_ops ops = host::file_ops::rw,
                   const host::file_faults &faults = {})
    {
        host::file_options opts;
        opts.ops = ops;
        opts.fallocate = fallocate;
        opts.faults = faults;
        struct file *f = host::file_open_file(path_, O_RDWR, opts);
        // A failed open returns here with file_ untouched, so TearDown never closes an error
        // pointer.
        ASSERT_FALSE(IS_ERR_OR_NULL(f));
        file_ = f;
    }

    // Overwrites the previous mapping's address and length, so unmap an earlier buffer before
    // staging again. The length is kept for user_unmap().
    void stage(int buffer_size, int blk)
    {
        staging_len_ = (size_t)buffer_size;
        staging_ = host::user_map(staging_len_);
        ASSERT_NE(staging_, 0ul);
        init_user_buffers(&ubread_, &ubwrite_, staging_, buffer_size, blk);
    }

    // Serves the bio on the calling thread. Position, buffers and map are members, so successive
    // calls build on each other as one I/O thread's work would.
    void process(struct cow_session *cs, TestBio &tb)
    {
        processBIO(cs, &pos_, &ubread_, &ubwrite_, em_, file_, tb.bio);
    }

    // Replaces em_ without freeing it; call free_em() first when a map exists.
    void make_em()
    {
        ASSERT_EQ(init_extent_map(&em_), 1);
    }
    void free_em()
    {
        free_extent_map(em_);
        // Cleared because TearDown calls free_em() again after a test that has used it.
        em_ = nullptr;
    }

    bytes file_bytes() const
    {
        return vsk::host_file_bytes(path_);
    }
    bytes file_range(size_t off, size_t len) const
    {
        bytes all = file_bytes();
        // A range past the end of the file gives an empty result: with a 4096-byte file, offset
        // 4096 and length 1 return nothing, so a comparison fails instead of reading out of
        // bounds.
        if (off + len > all.size())
            return {};
        return bytes(all.begin() + (long)off, all.begin() + (long)(off + len));
    }

    std::string dir_, path_;
    std::vector<struct cow_session *> sessions_;
    struct file *file_ = nullptr;
    unsigned long staging_ = 0;
    size_t staging_len_ = 0;
    struct user_buffer ubread_ = {};
    struct user_buffer ubwrite_ = {};
    struct extent_map *em_ = nullptr;
    // The slot counter, passed by address and carried from bio to bio; a test that starts over
    // with an emptied file must set it back to 0.
    u64 pos_ = 0;
};

} // namespace cow_io_test
