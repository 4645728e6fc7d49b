// The machine of the reliability tests, driven only as the agent drives it: the module, a
// memory disk with two mounted partitions of stamped contents, the control node, block nodes
// for the partitions and snapshot devices; and an agent's side of the control device (commands
// with payloads in the calling process's memory, I/O threads as threads of the agent process
// with a host backing file and a staging buffer, reads and writes through the block nodes).
// Every wait is bounded; what a helper could not do it reports, it never waits without end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <host/devnode.h>
#include <host/disk.h>
#include <host/files.h>
#include <host/log.h>
#include <host/module.h>
#include <host/mount.h>
#include <host/syscall.h>
#include <host/task.h>
#include <host/usermem.h>

#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/semaphore.h>

#include "cow.h"
#include "session.h"
#include <vsk/vskdriver.h>

namespace rel
{

constexpr const char *kCtlNode = "/dev/vskctl";
constexpr int kParts = 2;
constexpr u64 kPartSectors = 2048; // 1 MiB each
constexpr u64 kPartStart[kParts] = {2048, 2048 + kPartSectors};

inline long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits in real time until pred holds; false after ms.
inline bool wait_real(const std::function<bool()> &pred, int ms)
{
    long long end = now_ms() + ms;
    while (!pred()) {
        if (now_ms() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The stamp of one 512-byte sector: (partition, sector, version) repeated.
inline void stamp_sector(uint8_t *s, int part, u64 sector, u64 version)
{
    u64 w[4] = {0x72656c6961626c65ULL, (u64)part, sector, version};
    for (size_t off = 0; off < 512; off += sizeof(w))
        memcpy(s + off, w, sizeof(w));
}

struct TempDir {
    std::string path;
    TempDir()
    {
        std::string t = (std::filesystem::temp_directory_path() / "vsk-rel-XXXXXX").string();
        if (mkdtemp(t.data()))
            path = t;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The module and the disk.
struct Rig {
    host::disk *disk = nullptr;
    struct super_block *sb[kParts] = {};
    unsigned blk = 4096;
    std::vector<uint8_t> model[kParts]; // what each partition must hold
    TempDir dir;

    // Loads the module, makes the disk with version-0 stamps and mounts both partitions.
    bool setup(unsigned block_size)
    {
        blk = block_size;
        if (host::module_load(THIS_MODULE) != 0)
            return false;
        host::disk_config dc;
        dc.sectors = kPartStart[1] + kPartSectors + 2048;
        dc.mbr_partitions = {{kPartStart[0], kPartSectors}, {kPartStart[1], kPartSectors}};
        disk = host::create_memory_disk(dc);
        if (!disk)
            return false;
        for (int p = 0; p < kParts; p++) {
            model[p].resize(kPartSectors * 512);
            for (u64 s = 0; s < kPartSectors; s++)
                stamp_sector(model[p].data() + s * 512, p, s, 0);
            host::write_data(disk, kPartStart[p] * 512, model[p].data(), model[p].size());
            int err = 0;
            sb[p] = host::mount(host::devt(disk, p + 1), blk, &err);
            if (!sb[p])
                return false;
            host::mknod("/dev/sda" + std::to_string(p + 1), host::node_type::blk,
                        host::devt(disk, p + 1));
        }
        host::mknod(kCtlNode, host::node_type::chr, MKDEV(VSK_CTL_MAJOR, 0));
        return true;
    }
    // The module removed (0, or its error), the partitions unmounted, the disk destroyed.
    int teardown()
    {
        int ret = 0;
        if (host::module_loaded(THIS_MODULE))
            ret = host::module_remove(THIS_MODULE);
        for (auto *&s : sb)
            if (s) {
                host::umount(s);
                s = nullptr;
            }
        if (disk)
            host::destroy_disk(disk);
        disk = nullptr;
        for (int p = 0; p < kParts; p++)
            host::unlink_node("/dev/sda" + std::to_string(p + 1));
        for (int id = 1; id <= 16; id++)
            host::unlink_node("/dev/vsk" + std::to_string(id));
        host::unlink_node(kCtlNode);
        return ret;
    }
    // Sectors of a partition that differ from the model, as "p:sector" (empty when equal).
    std::string check_model(int p) const
    {
        std::vector<uint8_t> now(kPartSectors * 512);
        host::read_data(disk, kPartStart[p] * 512, now.data(), now.size());
        std::string bad;
        for (u64 s = 0; s < kPartSectors && bad.size() < 200; s++)
            if (memcmp(now.data() + s * 512, model[p].data() + s * 512, 512) != 0)
                bad += std::to_string(p + 1) + ":" + std::to_string(s) + " ";
        return bad;
    }
    dev_t dev(int p) const
    {
        return host::devt(disk, p + 1);
    }
};

// The driver's registry: session ids in order.
inline std::vector<int> listed()
{
    std::vector<int> ids;
    if (!host::module_loaded(THIS_MODULE))
        return ids;
    down(&session_list_lock);
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list) ids.push_back(cs->clone_id);
    up(&session_list_lock);
    return ids;
}

// A session's failure flag and whether its I/O thread attached (-1: not listed).
inline int session_error(int id, int *attached = nullptr)
{
    int err = -1;
    down(&session_list_lock);
    struct cow_session *cs;
    list_for_each_entry(cs, &session_list_head, list) if (cs->clone_id == id)
    {
        err = atomic_read(&cs->error);
        if (attached)
            *attached = atomic_read(&cs->thread_info->io_threads[0]->started);
    }
    up(&session_list_lock);
    return err;
}

// The agent's side, in the calling task's process.
struct Agent {
    int ctl = -1;

    Agent()
    {
        ctl = sys::open(kCtlNode, O_RDWR);
    }
    ~Agent()
    {
        if (ctl >= 0)
            sys::close(ctl);
    }
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // The ioctl with the payload copied into and out of a fresh mapping: (result, errno).
    template <class T> std::pair<int, int> cmd(unsigned long nr, T *payload)
    {
        unsigned long a = host::user_map(sizeof(T));
        if (!a)
            return {-1, ENOMEM};
        host::user_write(a, payload, sizeof(T));
        sys::set_errno(0);
        int ret = sys::ioctl(ctl, nr, a);
        int e = ret < 0 ? sys::get_errno() : 0;
        host::user_read(a, payload, sizeof(T));
        host::user_unmap(a, sizeof(T));
        return {ret, e};
    }
    std::pair<int, int> cmd0(unsigned long nr)
    {
        sys::set_errno(0);
        int ret = sys::ioctl(ctl, nr, 0);
        return {ret, ret < 0 ? sys::get_errno() : 0};
    }
    // IOCTL_START_VS2: the id, or -1.
    int start(dev_t dev, int mode, const std::string &backing)
    {
        auto q = std::make_unique<struct snap_shot_request>();
        memset(q.get(), 0, sizeof(*q));
        q->major = (int)MAJOR(dev);
        q->minor = (int)MINOR(dev);
        q->mode = mode;
        strncpy(q->backing_file, backing.c_str(), sizeof(q->backing_file) - 1);
        auto res = cmd(IOCTL_START_VS2, q.get());
        return res.first == 0 ? q->id : -1;
    }
    int stop(int id)
    {
        auto q = std::make_unique<struct snap_shot_request>();
        memset(q.get(), 0, sizeof(*q));
        q->id = id;
        return cmd(IOCTL_STOP_VS, q.get()).first;
    }
    // Takes up to max records without waiting (an unblock first): their count, or -1.
    int drain(std::vector<struct change_record_usr_v2> *out, int *tracking, int max = 256)
    {
        cmd0(IOCTL_UNBLOCK_CHANGE_RECORDS);
        size_t len = (size_t)max * sizeof(struct change_record_usr_v2);
        unsigned long arr = host::user_map(len);
        if (!arr)
            return -1;
        struct change_recrod_request_v2 q;
        memset(&q, 0, sizeof(q));
        q.size = max;
        q.cru = arr;
        auto res = cmd(IOCTL_GET_CHANGED_RECORDS_V2, &q);
        if (res.first > 0) {
            std::vector<struct change_record_usr_v2> recs(res.first);
            host::user_read(arr, recs.data(), recs.size() * sizeof(recs[0]));
            out->insert(out->end(), recs.begin(), recs.end());
        }
        host::user_unmap(arr, len);
        if (tracking)
            *tracking = q.tracking;
        return res.first;
    }

    // pread/pwrite of a block node: true when the whole range moved.
    static bool block_io(const std::string &node, bool write, u64 off, void *buf, size_t len)
    {
        int fd = sys::open(node.c_str(), write ? O_RDWR : O_RDONLY);
        if (fd < 0)
            return false;
        unsigned long a = host::user_map(len);
        bool ok = false;
        if (a) {
            if (write) {
                host::user_write(a, buf, len);
                ok = sys::pwrite(fd, a, len, (loff_t)off) == (ssize_t)len;
            } else {
                ok = sys::pread(fd, a, len, (loff_t)off) == (ssize_t)len;
                host::user_read(a, buf, len);
            }
            host::user_unmap(a, len);
        }
        sys::close(fd);
        return ok;
    }
    static std::string vsk_node(int id)
    {
        std::string node = "/dev/vsk" + std::to_string(id);
        host::mknod(node, host::node_type::blk, MKDEV(VSK_CLONE_MAJOR, id));
        return node;
    }
};

// An I/O thread of the agent process for a session, through IOCTL_RUN_IO_THREAD. It may be
// held before its command (go()) so that a test can point fault injection at its task first.
struct IoThread {
    host::Thread t;
    std::atomic<bool> go_flag{false}, done{false};
    std::atomic<int> result{-100};
    std::string path;

    IoThread(task_struct *agent, int ctl, int session_id, const std::string &backing,
             bool hold = false)
        : path(backing)
    {
        go_flag = !hold;
        t = host::spawn_thread(agent, "tlmio", [this, ctl, session_id] {
            int fd = host::file_open(path, O_RDWR | O_CREAT | O_TRUNC);
            size_t len = 16 * 4096;
            unsigned long buf = host::user_map(len);
            struct j4_thread_info ti = {0, session_id, fd, (int32_t)len, buf};
            unsigned long a = host::user_map(sizeof(ti));
            host::user_write(a, &ti, sizeof(ti));
            wait_real([this] { return go_flag.load(); }, 60000);
            result = sys::ioctl(ctl, IOCTL_RUN_IO_THREAD, a);
            if (fd >= 0)
                sys::close(fd);
            host::user_unmap(a, sizeof(ti));
            host::user_unmap(buf, len);
            done = true;
        });
    }
    ~IoThread()
    {
        go_flag = true;
        t.join();
        unlink(path.c_str());
    }
    pid_t pid() const
    {
        return t.pid();
    }
    // Waits until the session shows an attached thread or this one returned.
    bool attached_or_done(int session_id, int ms = 10000)
    {
        return wait_real(
            [&] {
                int att = 0;
                return done || (session_error(session_id, &att) >= 0 && att > 0);
            },
            ms);
    }
};

} // namespace rel
