// The fixture of the write-path tests: the module loaded, memory disks with partitions,
// sessions and change tracking put in place on them as a session start leaves them (the
// request function hooked, the session listed, its tracking started), a stand-in for the
// session's I/O thread that takes the queued copies, and the agent's side of the
// change-record commands.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/devnode.h>
#include <host/disk.h>
#include <host/log.h>
#include <host/module.h>
#include <host/mount.h>
#include <host/syscall.h>
#include <host/task.h>
#include <host/usermem.h>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/highmem.h>
#include <linux/kdev_t.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/vmstat.h>

#include "chunk.h"
#include "cow.h"
#include "cow_io.h"
#include "mrf.h"
#include "platform_test.h"
#include "session.h"
#include <vsk/vskdriver.h>

namespace vskw
{

constexpr const char *kCtlNode = "/dev/vskctl_w";

// Spins (yielding) until cond holds or about ten real seconds pass.
inline bool wait_until(const std::function<bool()> &cond, int seconds = 10)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// One copy the I/O thread stand-in took off a session's queue.
struct saved_copy {
    sector_t sector;      // partition-relative, as queued
    unsigned int size;    // bytes
    std::vector<u8> data; // size bytes
    unsigned int opf;
};

// What the agent's retrieval returned.
struct retrieval {
    int ret = 0;
    int err = 0;
    struct change_recrod_request crr = {};
    std::vector<struct change_record_usr_v2> entries; // v1 entries widened
};

class WriteTest : public vsk::PlatformTest
{
  protected:
    void SetUp() override
    {
        vsk::PlatformTest::SetUp();
        ASSERT_EQ(host::mknod(kCtlNode, host::node_type::chr, MKDEV(VSK_CTL_MAJOR, 3)), 0);
        ASSERT_EQ(host::module_load(THIS_MODULE), 0);
    }

    void TearDown() override
    {
        stop_io_threads();
        for (auto *cs : sessions_)
            stop_session(cs, false);
        sessions_.clear();
        for (int fd : fds_)
            sys::close(fd);
        // Removal stops the sessions started through the start command.
        if (host::module_loaded(THIS_MODULE)) {
            EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
        }
        for (auto *sb : mounts_)
            EXPECT_EQ(host::umount(sb), 0);
        for (auto *b : bdevs_)
            blkdev_put(b, FMODE_READ | FMODE_WRITE);
        for (auto *d : disks_)
            host::destroy_disk(d);
        for (const auto &m : maps_)
            host::user_unmap(m.first, m.second);
        host::unlink_node(kCtlNode);
        vsk::PlatformTest::TearDown();
    }

    // A memory disk of sectors sectors with the given primary partitions (start, length).
    host::disk *make_disk(u64 sectors, std::vector<std::pair<u64, u64>> parts = {},
                          host::completion mode = host::completion::sync)
    {
        host::disk_config cfg;
        cfg.sectors = sectors;
        cfg.mode = mode;
        cfg.mbr_partitions = std::move(parts);
        host::disk *d = host::create_memory_disk(cfg);
        EXPECT_NE(d, nullptr);
        if (d)
            disks_.push_back(d);
        return d;
    }

    // Partition partno of d (0: the whole disk), held open until TearDown, as a writer holds
    // the device it writes to: a block device's disk is known only while it is open.
    struct block_device *bdev_of(host::disk *d, int partno)
    {
        struct block_device *b =
            blkdev_get_by_dev(host::devt(d, partno), FMODE_READ | FMODE_WRITE, NULL);
        EXPECT_FALSE(IS_ERR(b));
        if (IS_ERR(b))
            return nullptr;
        bdevs_.push_back(b);
        return b;
    }

    static void geometry(host::disk *d, int partno, sector_t *start, sector_t *nr)
    {
        if (partno == 0) {
            *start = 0;
            *nr = get_capacity(host::gendisk_of(d));
            return;
        }
        ASSERT_TRUE(host::partition_geometry(d, partno, start, nr));
    }

    // Started change tracking of partition partno, without a session: listed, and hooked
    // with hook_ when there is one, as a session start leaves the device's tracking after
    // that session has ended.
    struct ct_session *track(host::disk *d, int partno)
    {
        struct gendisk *gd = host::gendisk_of(d);
        struct ct_session *cts = alloc_cts_session();
        sector_t start = 0, nr = 0;

        geometry(d, partno, &start, &nr);
        cts->dev = host::devt(d, partno);
        cts->major = gd->major;
        cts->first_minor = gd->first_minor;
        cts->start_sect = start;
        cts->nr_sects = nr;
        if (hook_) {
            cts->smrf = get_smrf(gd);
            EXPECT_EQ(set_mrf(cts->smrf, bdev_of(d, partno), hook_), 0);
            atomic_set(&cts->mapped, 1);
        }
        down(&session_list_lock);
        down_write(&session_walk_lock);
        start_cts(cts);
        up_write(&session_walk_lock);
        up(&session_list_lock);
        return cts;
    }

    // A listed, hooked session on partition partno (0: the whole disk) with blocks of
    // blk_size bytes, and its started tracking when tracked.
    struct cow_session *start_session(host::disk *d, int partno, u32 blk_size, bool tracked)
    {
        struct gendisk *gd = host::gendisk_of(d);
        struct cow_session *cs = alloc_cow_session();
        u64 bits;

        cs->dev = host::devt(d, partno);
        cs->major = gd->major;
        cs->first_minor = gd->first_minor;
        geometry(d, partno, &cs->part.start_sect, &cs->part.nr_sects);
        cs->blk_size = blk_size;
        cs->chunk_len = 131072 / blk_size;
        cs->mode = VSK_MODE_IO_THREAD | (tracked ? VSK_MODE_TRACK_CHANGES : 0);
        spin_lock_init(&cs->users_lock);
        sema_init(&cs->em_lock, 1);
        cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
        cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
        spin_lock_init(&cs->thread_info->io_threads_lock);
        init_completion(&cs->thread_info->io_thread_done);
        EXPECT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
        bits = (u64)cs->part.nr_sects * 512 / blk_size + 1;
        EXPECT_EQ(init_spbm(&cs->copying, bits), 0);
        EXPECT_EQ(init_spbm(&cs->cowed, bits), 0);
        EXPECT_EQ(init_spbm(&cs->reading, bits), 0);
        EXPECT_EQ(init_extent_map(&cs->em), 1);
        cs->bdev = blkdev_get_by_dev(cs->dev, FMODE_READ, NULL); // held open, as creation does
        EXPECT_FALSE(IS_ERR(cs->bdev));
        cs->smrf = get_smrf(gd);
        if (tracked) {
            struct ct_session *cts = alloc_cts_session();
            populate_cts_cs(cs, cts);
            cts->smrf = cs->smrf;
            grab_smrf(cts->smrf);
            cs->cts = cts;
        }
        EXPECT_EQ(set_mrf(cs->smrf, cs->bdev, hook_), 0);
        down(&session_list_lock);
        down_write(&session_walk_lock);
        list_add_tail(&cs->list, &session_list_head);
        if (cs->cts) {
            start_cts(cs->cts);
            inc_mapped(cs->cts->smrf);
            atomic_set(&cs->cts->mapped, 1);
        }
        up_write(&session_walk_lock);
        up(&session_list_lock);
        sessions_.push_back(cs);
        return cs;
    }

    // A session started as the start command starts it (creation, freeze, hook, listing,
    // tracking, snapshot device) on partition partno, mounted with blk_size-byte blocks;
    // module removal stops it. Null when refused.
    struct cow_session *start_real(host::disk *d, int partno, u32 blk_size, bool tracked)
    {
        int err = 0;
        struct super_block *sb = host::mount(host::devt(d, partno), blk_size, &err);
        EXPECT_NE(sb, nullptr) << err;
        if (!sb)
            return nullptr;
        mounts_.push_back(sb);
        auto ssr = std::make_unique<struct snap_shot_request>();
        memset(ssr.get(), 0, sizeof(*ssr));
        ssr->major = MAJOR(host::devt(d, partno));
        ssr->minor = MINOR(host::devt(d, partno));
        ssr->mode = VSK_MODE_IO_THREAD | (tracked ? VSK_MODE_TRACK_CHANGES : 0);
        std::string name =
            "/backing/p" + std::to_string(partno) + "." + std::to_string(mounts_.size());
        strncpy(ssr->backing_file, name.c_str(), sizeof(ssr->backing_file) - 1);
        struct cow_session *cs = ioctl_start_vsk_session(ssr.get());
        EXPECT_NE(cs, nullptr);
        return cs;
    }

    // Stops and releases cs as the stop command does: unlisted, shut down, unhooked, its
    // users waited for; copies still queued are completed by the release.
    void stop_session(struct cow_session *cs, bool forget = true)
    {
        down(&session_list_lock);
        atomic_inc(&cs->sd);
        cow_wake_all_waiters(); // as the stop does
        down_write(&session_walk_lock);
        list_del_init(&cs->list);
        up_write(&session_walk_lock);
        up(&session_list_lock);
        unset_mrf(cs->smrf);
        EXPECT_TRUE(wait_until([&] { return get_users(cs) == 0; }));
        put_cow_session(cs);
        if (forget)
            sessions_.erase(std::find(sessions_.begin(), sessions_.end(), cs));
    }

    // An unsubmitted bio of size bytes (no data pages) at whole-disk sector of d.
    static struct bio *bare_bio(host::disk *d, sector_t sector, unsigned int size,
                                unsigned int op = REQ_OP_WRITE)
    {
        struct bio *bio = bio_alloc(GFP_KERNEL, 0);
        bio->bi_disk = host::gendisk_of(d);
        bio->bi_partno = 0;
        bio->bi_iter.bi_sector = sector;
        bio->bi_iter.bi_size = size;
        bio->bi_opf = op;
        return bio;
    }

    // The I/O thread's part: takes every copy queued for cs, keeps what it carries, and
    // completes it. Returns how many it took.
    size_t take_copies(struct cow_session *cs, std::vector<saved_copy> *out = nullptr)
    {
        struct io_thread *iot = cs->thread_info->io_threads[0];
        struct bio_list taken;
        unsigned long flags;
        struct bio *bio;
        size_t n = 0;

        spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
        taken = iot->bio_list;
        bio_list_init(&iot->bio_list);
        atomic_set(&iot->bio_list_count, 0);
        spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
        cow_wake_queue(iot); // as the I/O thread's takes do
        while ((bio = bio_list_pop(&taken))) {
            dec_bio_page_state(bio);
            saved_copy c;
            c.sector = bio->bi_iter.bi_sector;
            c.size = bio->bi_iter.bi_size;
            c.opf = bio->bi_opf;
            c.data.resize(c.size);
            struct bio_vec bv;
            struct bvec_iter it;
            size_t at = 0;
            bio_for_each_segment(bv, bio, it) {
                memcpy(c.data.data() + at, (u8 *)page_address(bv.bv_page) + bv.bv_offset,
                       bv.bv_len);
                at += bv.bv_len;
            }
            EXPECT_EQ(at, c.size);
            {
                std::lock_guard<std::mutex> g(saved_mu_);
                saved_[cs].push_back(c);
            }
            if (out)
                out->push_back(c);
            bio->bi_status = BLK_STS_OK;
            bio_endio(bio);
            n++;
        }
        return n;
    }

    // A task per session that takes its copies as they come, as the I/O thread does.
    void run_io_thread(struct cow_session *cs)
    {
        io_stop_ = false;
        io_threads_.push_back(host::spawn_kthread("vsk_io_test", [this, cs] {
            struct io_thread *iot = cs->thread_info->io_threads[0];
            while (!io_stop_.load()) {
                wait_event_timeout(iot->io_wait,
                                   atomic_read(&iot->bio_list_count) > 0 || io_stop_.load(), 2);
                take_copies(cs);
            }
            take_copies(cs);
        }));
    }

    void stop_io_threads()
    {
        io_stop_ = true;
        for (auto &t : io_threads_)
            t.join();
        io_threads_.clear();
    }

    std::vector<saved_copy> saved(struct cow_session *cs)
    {
        std::lock_guard<std::mutex> g(saved_mu_);
        return saved_[cs];
    }

    // A write (or any operation) of len bytes of fill at sector of bdev (partition
    // relative), submitted and waited for: the completion status as an errno.
    static int submit_wait(struct block_device *bdev, unsigned int op, sector_t sector,
                           unsigned int len, int fill = 0xab,
                           const std::function<void()> &before_submit = nullptr,
                           const std::function<void()> &after_submit = nullptr)
    {
        bool no_data = op == REQ_OP_DISCARD || op == REQ_OP_WRITE_ZEROES;
        unsigned int pages = no_data ? 0 : (len + PAGE_SIZE - 1) / PAGE_SIZE;
        struct bio *bio = bio_alloc(GFP_KERNEL, pages ? pages : 1);
        std::vector<struct page *> held;
        int ret;

        bio_set_dev(bio, bdev);
        bio->bi_iter.bi_sector = sector;
        bio->bi_opf = op;
        if (no_data) {
            bio->bi_iter.bi_size = len;
        } else {
            for (unsigned int done = 0; done < len; done += PAGE_SIZE) {
                struct page *p = alloc_page(GFP_KERNEL);
                unsigned int n = len - done < PAGE_SIZE ? len - done : (unsigned int)PAGE_SIZE;
                memset(page_address(p), fill, PAGE_SIZE);
                EXPECT_EQ(bio_add_page(bio, p, n, 0), (int)n);
                held.push_back(p);
            }
        }
        if (before_submit)
            before_submit();
        ret = submit_bio_wait(bio);
        if (after_submit)
            after_submit();
        bio_put(bio);
        for (auto *p : held)
            __free_page(p);
        return ret;
    }

    static int write_at(struct block_device *bdev, sector_t sector, unsigned int len,
                        int fill = 0xab)
    {
        return submit_wait(bdev, REQ_OP_WRITE, sector, len, fill);
    }

    // The disk's contents, bypassing the block layer.
    static std::vector<u8> disk_bytes(host::disk *d, u64 offset, size_t len)
    {
        std::vector<u8> b(len);
        EXPECT_TRUE(host::read_data(d, offset, b.data(), len));
        return b;
    }

    // Requests that reached the disk: (op, whole-disk sector, size).
    static std::vector<std::tuple<unsigned, sector_t, unsigned>> requests(host::disk *d)
    {
        std::vector<std::tuple<unsigned, sector_t, unsigned>> out;
        for (const auto &r : host::log(d))
            out.emplace_back(r.opf & REQ_OP_MASK, r.sector, r.size);
        return out;
    }

    // ---- The agent's side -----------------------------------------------------------------

    int open_ctl()
    {
        int fd = sys::open(kCtlNode, O_RDWR);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            fds_.push_back(fd);
        return fd;
    }

    void close_ctl(int fd)
    {
        EXPECT_EQ(sys::close(fd), 0);
        fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    }

    unsigned long map(size_t len)
    {
        unsigned long addr = host::user_map(len ? len : 1, host::USER_PROT_RW);
        EXPECT_NE(addr, 0u);
        maps_.emplace_back(addr, len ? len : 1);
        return addr;
    }

    // One retrieval of up to size records (version 2 unless v1) through the control device.
    retrieval get_records(int fd, int size, bool v1 = false, int padding = 0)
    {
        retrieval r;
        size_t esz = v1 ? sizeof(struct change_record_usr) : sizeof(struct change_record_usr_v2);
        size_t n = size > 0 ? (size_t)size : 0;
        unsigned long cru = map(n * esz);
        struct change_recrod_request crr = {};
        crr.size = size;
        crr.padding = padding;
        crr.cru = cru;
        unsigned long arg = map(sizeof(crr));
        EXPECT_TRUE(host::user_write(arg, &crr, sizeof(crr)));
        sys::set_errno(0);
        r.ret = sys::ioctl(fd, v1 ? IOCTL_GET_CHANGED_RECORDS : IOCTL_GET_CHANGED_RECORDS_V2, arg);
        r.err = r.ret < 0 ? sys::get_errno() : 0;
        EXPECT_TRUE(host::user_read(arg, &r.crr, sizeof(r.crr)));
        for (size_t i = 0; i < n; i++) {
            struct change_record_usr_v2 e = {};
            if (v1) {
                struct change_record_usr u;
                EXPECT_TRUE(host::user_read(cru + i * esz, &u, esz));
                e.major = u.major;
                e.minor = u.minor;
                e.start_sector = u.start_sector;
                e.num_sectors = u.num_sectors;
            } else {
                EXPECT_TRUE(host::user_read(cru + i * esz, &e, esz));
            }
            r.entries.push_back(e);
        }
        return r;
    }

    int cmd(int fd, unsigned long request)
    {
        return sys::ioctl(fd, request, 0);
    }

    // The request function sessions and tracking install (cow_request for the write-path
    // tests); the record tests install none.
    make_request_fn *hook_ = nullptr;
    std::vector<struct cow_session *> sessions_;
    std::vector<struct super_block *> mounts_;
    std::vector<host::disk *> disks_;
    std::vector<struct block_device *> bdevs_;
    std::vector<int> fds_;
    std::vector<std::pair<unsigned long, size_t>> maps_;
    std::vector<host::Thread> io_threads_;
    std::atomic<bool> io_stop_{false};
    std::mutex saved_mu_;
    std::map<struct cow_session *, std::vector<saved_copy>> saved_;
};

// The records queued now, oldest first, as (major, minor, start, length).
inline std::vector<std::tuple<u64, u64, u64, u64>> queued_records()
{
    std::vector<std::tuple<u64, u64, u64, u64>> out;
    struct change_record *rec;
    unsigned long flags;

    spin_lock_irqsave(&record_list_lock, flags);
    list_for_each_entry(rec, &record_list, list)
        out.emplace_back(rec->major, rec->minor, rec->start_sector, rec->num_sectors);
    spin_unlock_irqrestore(&record_list_lock, flags);
    return out;
}

} // namespace vskw
