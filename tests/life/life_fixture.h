// Shared pieces of the snapshot life-cycle tests: a loaded module, a memory disk with mounted
// partitions, sessions started through the start worker, bios to a snapshot device, and a
// stand-in for the I/O thread that serves a session's queue from a model of the backing file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <host/devnode.h>
#include <host/files.h>
#include <host/disk.h>
#include <host/log.h>
#include <host/machine.h>
#include <host/syscall.h>
#include <host/usermem.h>
#include <host/module.h>
#include <host/mount.h>
#include <host/task.h>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/kdev_t.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/slab.h>

#include "chunk.h"
#include "clone.h"
#include "cow.h"
#include "cow_io.h"
#include "mrf.h"
#include "platform_test.h"
#include "session.h"
#include <vsk/vskdriver.h>

namespace life
{

constexpr int kSdMajor = 8;

// One bio of the test's, over fresh pages, that records how it completed.
struct TBio {
    struct bio *bio = nullptr;
    std::vector<struct page *> pages;
    std::atomic<bool> done{false};
    std::atomic<int> status{-1};
    unsigned int bytes = 0;

    std::atomic<size_t> log_lines_at_end{0}; // kernel log lines when it completed

    static void end_io(struct bio *b)
    {
        TBio *t = static_cast<TBio *>(b->bi_private);
        t->status = b->bi_status;
        t->log_lines_at_end = host::log_records().size();
        t->done = true;
    }

    // op REQ_OP_READ or REQ_OP_WRITE; bytes a multiple of 512, any number of pages.
    TBio(struct gendisk *disk, sector_t sector, unsigned int len, unsigned int op,
         unsigned char fill = 0)
        : bytes(len)
    {
        unsigned int npages = (len + 4095) / 4096;
        bio = bio_alloc(GFP_KERNEL, npages ? npages : 1);
        bio->bi_disk = disk;
        bio->bi_partno = 0;
        bio->bi_iter.bi_sector = sector;
        bio->bi_opf = op;
        bio->bi_end_io = end_io;
        bio->bi_private = this;
        for (unsigned int done_bytes = 0; done_bytes < len;) {
            struct page *p = alloc_page(GFP_KERNEL);
            unsigned int n = std::min(4096u, len - done_bytes);
            memset(page_address(p), fill, 4096);
            bio_add_page(bio, p, n, 0);
            pages.push_back(p);
            done_bytes += n;
        }
    }
    ~TBio()
    {
        if (bio)
            bio_put(bio);
        for (struct page *p : pages)
            __free_page(p);
    }
    TBio(const TBio &) = delete;
    TBio &operator=(const TBio &) = delete;

    // The data, page after page.
    std::vector<unsigned char> data() const
    {
        std::vector<unsigned char> out;
        for (size_t i = 0; i < pages.size(); i++) {
            unsigned int n = std::min(4096u, bytes - (unsigned int)(i * 4096));
            auto *a = static_cast<unsigned char *>(page_address(pages[i]));
            out.insert(out.end(), a, a + n);
        }
        return out;
    }
    // Waits (scaled ms) for the completion.
    bool wait(unsigned int msecs = 60000)
    {
        for (unsigned int i = 0; i < msecs && !done; i++)
            msleep(1);
        return done;
    }
};

// What the session's queue holds: (op, partition sector, bytes) of each bio, oldest first.
struct Queued {
    unsigned int op;
    sector_t sector;
    unsigned int bytes;
    bool operator==(const Queued &o) const
    {
        return op == o.op && sector == o.sector && bytes == o.bytes;
    }
};
inline std::ostream &operator<<(std::ostream &os, const Queued &q)
{
    return os << "{op " << q.op << ", sector " << q.sector << ", " << q.bytes << " bytes}";
}

inline std::vector<Queued> queued(struct cow_session *cs)
{
    std::vector<Queued> out;
    unsigned long flags;
    struct bio *b;
    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    bio_list_for_each(b, &cs->thread_info->io_threads[0]->bio_list)
        out.push_back({bio_op(b), b->bi_iter.bi_sector, b->bi_iter.bi_size});
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    return out;
}

// Stands in for the I/O thread: serves every queued bio from a model of the backing file
// (block data by partition byte offset), writes first stored, reads filled from it.
struct FakeBacking {
    std::map<u64, unsigned char> bytes; // partition byte -> value

    int serve(struct cow_session *cs)
    {
        int n = 0;
        for (;;) {
            unsigned long flags;
            struct io_thread *iot = cs->thread_info->io_threads[0];
            spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
            struct bio *b = bio_list_pop(&iot->bio_list);
            if (b)
                atomic_dec(&iot->bio_list_count);
            spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
            if (!b)
                return n;
            dec_bio_page_state(b);
            u64 off = (u64)b->bi_iter.bi_sector << 9;
            struct bio_vec bv;
            struct bvec_iter it;
            bio_for_each_segment(bv, b, it) {
                auto *a = static_cast<unsigned char *>(page_address(bv.bv_page)) + bv.bv_offset;
                for (unsigned int i = 0; i < bv.bv_len; i++) {
                    if (op_is_write(bio_op(b)))
                        bytes[off + i] = a[i];
                    else
                        a[i] = bytes.count(off + i) ? bytes[off + i] : 0xEE;
                }
                off += bv.bv_len;
            }
            b->bi_status = BLK_STS_OK;
            bio_endio(b);
            n++;
        }
    }
};

class LifeTest : public vsk::PlatformTest
{
  protected:
    void SetUp() override
    {
        vsk::PlatformTest::SetUp();
        ASSERT_EQ(machine_.load(THIS_MODULE), 0);
        host::log_clear();
    }

    void TearDown() override
    {
        if (disk_) {
            // Whatever a test left held completes; from here on nothing is held.
            host::set_completion(disk_, host::completion::sync);
            host::complete_all_held(disk_);
        }
        EXPECT_EQ(machine_.unload(), 0);
        EXPECT_EQ(machine_.umount_all(), 0);
        mounts_.clear();
        machine_.teardown();
        disk_ = nullptr;
        vsk::PlatformTest::TearDown();
    }

    // A memory disk with MBR partitions (start, length), each mounted with blk_size.
    void make_disk(unsigned int blk_size, std::vector<std::pair<u64, u64>> parts,
                   host::completion mode = host::completion::sync)
    {
        host::disk_config c;
        u64 end = 0;
        for (auto &p : parts)
            end = std::max(end, p.first + p.second);
        c.sectors = end + 2048;
        c.mode = mode;
        c.mbr_partitions = parts;
        disk_ = machine_.disk_add("", c);
        ASSERT_NE(disk_, nullptr);
        blk_size_ = blk_size;
        for (size_t i = 0; i < parts.size(); i++) {
            int err = 0;
            struct super_block *sb =
                machine_.mount_dev(host::devt(disk_, (int)i + 1), blk_size, &err);
            ASSERT_NE(sb, nullptr) << err;
            mounts_.push_back(sb);
        }
    }

    // Starts a session on partition partno through the start worker; null when refused.
    struct cow_session *start(int partno, int mode = VSK_MODE_IO_THREAD,
                              const std::string &backing = "")
    {
        auto ssr = std::make_unique<struct snap_shot_request>();
        memset(ssr.get(), 0, sizeof(*ssr));
        ssr->major = kSdMajor;
        ssr->minor = MINOR(host::devt(disk_, partno));
        ssr->mode = mode;
        std::string name = backing.empty() ? "/backing/p" + std::to_string(partno) + "." +
                                                 std::to_string(++starts_)
                                           : backing;
        strncpy(ssr->backing_file, name.c_str(), sizeof(ssr->backing_file) - 1);
        last_reply_ = *ssr;
        struct cow_session *cs = ioctl_start_vsk_session(ssr.get());
        last_reply_ = *ssr;
        return cs;
    }

    // Stops session id through the stop worker: its result.
    int stop(int id)
    {
        auto ssr = std::make_unique<struct snap_shot_request>();
        memset(ssr.get(), 0, sizeof(*ssr));
        ssr->id = id;
        return ioctl_stop_vsk_session(ssr.get());
    }

    struct gendisk *vsk_disk(struct cow_session *cs)
    {
        struct blkdev_replica *r = get_blkdev_replica(cs->clone_id);
        return r ? r->disk : nullptr;
    }
    struct gendisk *orig_disk()
    {
        return host::gendisk_of(disk_);
    }
    sector_t part_start(int partno)
    {
        sector_t s = 0, n = 0;
        host::partition_geometry(disk_, partno, &s, &n);
        return s;
    }
    // The original device's requests as they arrived (whole-disk sector, bytes, op).
    std::vector<Queued> disk_requests()
    {
        std::vector<Queued> out;
        for (auto &r : host::log(disk_))
            out.push_back({r.opf & REQ_OP_MASK, r.sector, r.size});
        return out;
    }

    static int bit(struct sp_bitmap *bm, u64 b)
    {
        return spbm_check_bit(bm, b);
    }

    // The module, the disk and its mounts; mounts_ and disk_ are the tests' view of them
    // (a test unmounts or replaces them through the machine).
    host::machine machine_;
    host::disk *disk_ = nullptr;
    unsigned int blk_size_ = 0;
    std::vector<struct super_block *> mounts_;
    struct snap_shot_request last_reply_ {
    };
    int starts_ = 0;
};

// The agent's side of the control device, in the calling task's process: a handle on the node,
// payloads in the process's memory, one command at a time.
struct Ctl {
    static constexpr const char *kNode = "/dev/vskctl";
    int fd = -1;
    std::vector<std::pair<unsigned long, size_t>> maps;

    Ctl()
    {
        host::mknod(kNode, host::node_type::chr, MKDEV(VSK_CTL_MAJOR, 0));
        fd = sys::open(kNode, O_RDWR);
        EXPECT_GE(fd, 0);
    }
    ~Ctl()
    {
        if (fd >= 0)
            sys::close(fd);
        for (auto &m : maps)
            host::user_unmap(m.first, m.second);
    }
    Ctl(const Ctl &) = delete;
    Ctl &operator=(const Ctl &) = delete;

    unsigned long map(size_t len)
    {
        unsigned long addr = host::user_map(len, host::USER_PROT_RW);
        EXPECT_NE(addr, 0u);
        maps.emplace_back(addr, len);
        return addr;
    }
    template <class T> unsigned long put(const T &value)
    {
        unsigned long addr = map(sizeof(T));
        EXPECT_TRUE(host::user_write(addr, &value, sizeof(T)));
        return addr;
    }
    template <class T> T get(unsigned long addr)
    {
        T value;
        EXPECT_TRUE(host::user_read(addr, &value, sizeof(T)));
        return value;
    }
    // The command's result as the agent sees it: the ioctl result, errno when it failed.
    std::pair<int, int> cmd(unsigned long request, unsigned long arg)
    {
        sys::set_errno(0);
        int ret = sys::ioctl(fd, request, arg);
        return {ret, ret < 0 ? sys::get_errno() : 0};
    }
    // A snapshot request in the agent's memory: its address.
    static struct snap_shot_request request(int major, int minor, int mode,
                                            const std::string &backing)
    {
        struct snap_shot_request r;
        memset(&r, 0, sizeof(r));
        r.major = major;
        r.minor = minor;
        r.mode = mode;
        strncpy(r.backing_file, backing.c_str(), sizeof(r.backing_file) - 1);
        return r;
    }
};

// The session's I/O thread, as the agent runs it: a thread of a process of the agent's own
// (named "tlm..."), with a backing file behind a descriptor of that process and a staging
// buffer in its memory, inside the driver until the session stops.
struct IoThread {
    host::Thread t;
    std::atomic<bool> in{false};
    std::string path;

    IoThread(int session_id, const std::string &backing, size_t buffer = 16 * 4096) : path(backing)
    {
        t = host::spawn_process("tlmagent", [this, session_id, buffer] {
            int fd = host::file_open(path, O_RDWR | O_CREAT | O_TRUNC);
            EXPECT_GE(fd, 0);
            unsigned long addr = host::user_map(buffer);
            struct j4_thread_info ti = {0, session_id, fd, (int32_t)buffer, addr};
            in = true;
            runIOThread(ti);
            sys::close(fd);
            host::user_unmap(addr, buffer);
        });
    }
    ~IoThread()
    {
        join();
    }
    // Waits until the thread has attached (the session's io_threads_started moved).
    bool attached()
    {
        for (int i = 0; i < 10000; i++) {
            if (in) {
                down(&workLock);
                struct cow_session *cs = nullptr;
                struct cow_session *pos;
                list_for_each_entry(pos, &session_list_head, list)
                    if (pos->thread_info && atomic_read(&pos->thread_info->io_threads[0]->started))
                        cs = pos;
                up(&workLock);
                if (cs)
                    return true;
            }
            msleep(1);
        }
        return false;
    }
    void join()
    {
        t.join();
        if (!path.empty())
            unlink(path.c_str());
        path.clear();
    }
};

} // namespace life
