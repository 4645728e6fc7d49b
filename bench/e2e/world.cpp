// The stand-in world of the run, the workloads and the session as the agent drives it.
#include "e2e.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include <linux/fcntl.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <host/account.h>
#include <host/clock.h>
#include <host/devnode.h>
#include <host/disk.h>
#include <host/machine.h>
#include <host/syscall.h>
#include <host/task.h>
#include <host/usermem.h>

#include "agent/error.h"
#include "chunk.h"
#include "cow.h"
#include "session.h"
#include <vsk/vskdriver.h>

namespace e2e
{

// ---- World ------------------------------------------------------------------------------------

namespace
{

std::string make_dir(const options &opt)
{
    // A directory given in the options is used as it is and is not created here.
    if (!opt.dir.empty())
        return opt.dir;
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsk-e2e-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("cannot make a work directory under " + tmpl);
    return buf.data();
}

// A fully allocated image file with non-zero contents, so that reads of it are reads of data.
void make_image(const std::string &path, u64 bytes)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    std::vector<char> buf(1 << 20);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (char)(i * 131 + 7);
    // Whole 1 MiB buffers are written, which fits because the caller passes a whole number of MiB;
    // another size would be rounded up.
    for (u64 off = 0; off < bytes; off += buf.size())
        if (::pwrite(fd, buf.data(), buf.size(), (off_t)off) != (ssize_t)buf.size()) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
    ::fsync(fd);
    ::close(fd);
}

} // namespace

world::world(const options &opt) : machine(std::make_unique<host::machine>())
{
    dir = make_dir(opt);
    image_path = dir + "/image.raw";
    const u64 bytes = (u64)opt.mib << 20;
    make_image(image_path, bytes);

    // Both disks alike: 4 KiB physical blocks, requests of up to 512 KiB.
    host::disk_config cfg;
    cfg.sectors = bytes / 512;
    cfg.physical_block_size = 4096;
    cfg.max_hw_sectors = 1024;
    cfg.partition_scan = false;

    machine->own_all_nodes();
    for (const char *label : {"image", "memory"}) {
        target t;
        t.label = label;
        int err = 0;
        if (t.label == "image") {
            host::disk_config c = cfg;
            c.mode =
                opt.image_mode == "async" ? host::completion::async : host::completion::submitter;
            c.o_direct = opt.o_direct;
            t.disk = machine->disk_add(image_path, c, &err);
        } else {
            host::disk_config c = cfg;
            c.mode = host::completion::sync;
            t.disk = machine->disk_add("", c, &err);
        }
        if (!t.disk)
            throw std::runtime_error(std::string("cannot make the ") + label +
                                     " disk: " + std::strerror(-err));
        t.dev = host::devt(t.disk, 0);
        t.name = host::gendisk_of(t.disk)->disk_name;
        t.node = "/dev/" + t.name;
        t.bytes = bytes;
        targets.push_back(t);
        if (machine->make_node(t.node, t.dev) != 0)
            throw std::runtime_error("cannot make " + t.node);
        targets.back().sb = machine->mount_dev(t.dev, 4096, &err);
        if (!targets.back().sb)
            throw std::runtime_error("cannot mount " + t.node + ": " + std::strerror(-err));
    }
    if (machine->load(THIS_MODULE) != 0)
        throw std::runtime_error("the vskdriver module did not load");
}

world::~world()
{
    if (machine->unload() != 0)
        std::fprintf(stderr, "bench_e2e: the module could not be removed\n");
    machine->teardown();
    ::unlink(image_path.c_str());
    ::rmdir(dir.c_str());
}

// ---- Workloads ----------------------------------------------------------------------------------

load_result run_writes(const std::string &node, const std::vector<u64> &offsets, size_t len,
                       int tasks, int fill)
{
    // Each task opens the node, maps and fills its buffer, reports ready and then blocks on go, so
    // the measured time holds the writes and not the setup.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<double> ends((size_t)tasks, 0);
    std::vector<host::Thread> threads;
    for (int i = 0; i < tasks; i++) {
        threads.push_back(host::spawn_process("e2e_wr/" + std::to_string(i), [&, i] {
            int fd = sys::open(node.c_str(), O_RDWR);
            unsigned long buf = host::user_map(len);
            // A task whose setup failed still counts itself ready below; if it returned here, the
            // wait for all tasks would never end.
            if (fd < 0 || !buf)
                failed = true;
            else
                std::memset(host::user_host_ptr(buf, len), fill + i, len);
            ready.fetch_add(1);
            ready.notify_all();
            // Returns at once if go is already true, so a task that gets here late does not miss
            // the notification.
            go.wait(false);
            if (fd >= 0 && buf)
                for (size_t k = (size_t)i; k < offsets.size(); k += (size_t)tasks)
                    if (sys::pwrite(fd, buf, len, (loff_t)offsets[k]) != (ssize_t)len)
                        failed = true;
            // Each task has its own slot, read only after the joins, so no lock is needed. The
            // time is taken before the close to keep that out of the figure.
            ends[(size_t)i] = now_s();
            if (fd >= 0)
                sys::close(fd);
        }));
    }
    // wait(n) sleeps only while ready still equals n, so an increment between the load and the
    // wait is not lost.
    for (int n = ready.load(); n < tasks; n = ready.load())
        ready.wait(n);
    double t0 = now_s();
    go = true;
    go.notify_all();
    for (host::Thread &t : threads)
        t.join();
    load_result r;
    // Starting from t0 gives 0 seconds when there are no tasks. Otherwise the slowest task sets
    // the end.
    double end = t0;
    for (double e : ends)
        end = std::max(end, e);
    r.seconds = end - t0;
    // ops and bytes describe the work asked for, even if a write failed; check failed before using
    // them.
    r.ops = offsets.size();
    r.bytes = (u64)offsets.size() * len;
    r.failed = failed;
    return r;
}

std::vector<char> read_blocks(const std::string &node, const std::vector<u64> &offsets)
{
    // All or nothing: the blocks are joined in the order of offsets, and one failed or short read
    // makes the whole result empty.
    const size_t len = 4096;
    std::vector<char> out;
    int fd = sys::open(node.c_str(), O_RDONLY);
    unsigned long buf = host::user_map(len);
    bool ok = fd >= 0 && buf;
    for (size_t i = 0; ok && i < offsets.size(); i++) {
        ok = sys::pread(fd, buf, len, (loff_t)offsets[i]) == (ssize_t)len;
        const char *p = (const char *)host::user_host_ptr(buf, len);
        if (ok)
            out.insert(out.end(), p, p + len);
    }
    if (buf)
        host::user_unmap(buf, len);
    if (fd >= 0)
        sys::close(fd);
    return ok ? out : std::vector<char>();
}

void flush_device(const std::string &node)
{
    int fd = sys::open(node.c_str(), O_RDWR);
    if (fd >= 0) {
        sys::fsync(fd);
        sys::close(fd);
    }
}

load_result run_read(const std::string &node, u64 bytes, size_t len)
{
    load_result r;
    int fd = sys::open(node.c_str(), O_RDONLY);
    unsigned long buf = host::user_map(len);
    if (fd < 0 || !buf) {
        r.failed = true;
    } else {
        double t0 = now_s();
        // Reads go front to back in steps of len, so 1 MiB with a len of 128 KiB takes 8
        // operations. If bytes is not a multiple of len, the last read still asks for a full len.
        for (u64 off = 0; off < bytes; off += len) {
            ssize_t n = sys::pread(fd, buf, len, (loff_t)off);
            // A short read ends the run as a failure; ops and bytes then cover only the full reads
            // before it.
            if (n != (ssize_t)len) {
                r.failed = true;
                break;
            }
            r.ops++;
            r.bytes += (u64)n;
        }
        r.seconds = now_s() - t0;
    }
    if (buf)
        host::user_unmap(buf, len);
    if (fd >= 0)
        sys::close(fd);
    return r;
}

// ---- Session ------------------------------------------------------------------------------------

long extent_nodes_alive()
{
    // Counts the nodes of the whole cache, not of one session, which is why session keeps a base
    // value to subtract.
    return host::account_value("cache:j4_extent_node");
}

unsigned extent_node_size()
{
    // The size is 0 while the slab cache does not exist.
    return extent_node_slab ? kmem_cache_size(extent_node_slab) : 0;
}

session::session(agent::driver &drv, const target &t, const std::string &backing, bool track,
                 size_t staging)
    : drv_(drv), backing_(backing)
{
    agent::syscalls &sys = drv.sys();
    backing_fd_ = sys.open(backing, agent::open_mode::create_trunc);
    if (backing_fd_ < 0)
        throw agent::system_error("creating " + backing, sys.last_error());
    // Taken before the start, so nodes allocated while the session starts are counted as its own.
    extent_base_ = extent_nodes_alive();

    agent::start_request req;
    req.device = {MAJOR(t.dev), MINOR(t.dev)};
    req.device_name = t.name;
    req.device_path = t.node;
    req.backing_file = backing;
    req.mode = VSK_MODE_IO_THREAD | (track ? VSK_MODE_TRACK_CHANGES : 0);
    double t0 = now_s();
    try {
        id_ = drv.start(req).id;
    } catch (...) {
        // The destructor does not run when a constructor throws, so the backing file is closed and
        // removed by hand here and in the failure branch below.
        sys.close(backing_fd_);
        sys.unlink(backing);
        throw;
    }
    start_ms_ = (now_s() - t0) * 1e3;
    running_ = true;

    // The thread gets copies of the id and the descriptor and does not touch the session object.
    // drv and sys are captured by reference and must outlive the thread.
    int id = id_, fd = backing_fd_;
    io_ = sys.start_thread("tlm_io/" + std::to_string(id), [&drv, &sys, id, fd, staging] {
        try {
            // The staging buffer is mapped by the thread that uses it and lives until
            // run_io_thread returns.
            agent::mapping buf(sys, staging);
            drv.run_io_thread(0, id, fd, buf.addr(), (int)staging);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "bench_e2e: I/O thread of vsk%d: %s\n", id, e.what());
        }
    });
    // The session is shut down before the join, because the thread may still be inside the driver.
    // stop is called only when no_thread_shutdown returns false.
    if (!io_ || !drv.wait_for_thread(id_)) {
        if (!drv.no_thread_shutdown(id_))
            drv.stop(id_);
        running_ = false;
        if (io_)
            io_->join();
        sys.close(backing_fd_);
        sys.unlink(backing_);
        backing_fd_ = -1;
        throw agent::error(agent::errc::no_io_thread,
                           "the I/O thread of vsk" + std::to_string(id_) + " did not attach");
    }
    // Measured from the same t0 as start_ms_, so it includes the start: a start of 3 ms and an
    // attach 2 ms later give about 5.
    attach_ms_ = (now_s() - t0) * 1e3;

    std::string node = snapshot_node();
    // Nodes outlast their sessions, so an earlier session with the same id may have left this one.
    // The minor number is the session id.
    if (!host::node_lookup(node))
        host::mknod(node, host::node_type::blk, MKDEV(VSK_CLONE_MAJOR, id_));
}

session::~session()
{
    if (running_) {
        // An exception must not leave a destructor, so a failed stop is only reported. Releasing
        // io_ then skips the join below, which would wait for a thread that is still being served.
        try {
            stop();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "bench_e2e: stopping vsk%d: %s\n", id_, e.what());
            // Still running: its I/O thread stays in the driver until the unload.
            (void)io_.release();
        }
    }
    // After a successful stop() io_ is empty and backing_fd_ is -1, so neither of these steps runs
    // again.
    if (io_)
        io_->join();
    if (backing_fd_ >= 0) {
        drv_.sys().close(backing_fd_);
        drv_.sys().unlink(backing_);
    }
}

std::string session::snapshot_node() const
{
    return agent::snapshot_device_path(id_);
}

double session::stop()
{
    if (!running_)
        return nan;
    double t0 = now_s();
    std::uint64_t v0 = host::clock_now_ns();
    drv_.stop(id_);
    double ms = (now_s() - t0) * 1e3;
    stop_standin_ms_ = (double)(host::clock_now_ns() - v0) / 1e6;
    running_ = false;
    io_->join();
    io_.reset();
    drv_.sys().close(backing_fd_);
    drv_.sys().unlink(backing_);
    backing_fd_ = -1;
    return ms;
}

// The queue's count is looked at under workLock, as the commands look sessions up by id.
static int queued(int id)
{
    // -1 means that the session or its first I/O thread was not found; wait_idle stops polling on
    // that as it does on 0.
    int n = -1;
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(id);
    if (cs && cs->thread_info && cs->thread_info->io_threads[0])
        n = atomic_read(&cs->thread_info->io_threads[0]->bio_list_count);
    up(&workLock);
    return n;
}

int session::queue_peak() const
{
    int n = -1;
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(id_);
    if (cs && cs->thread_info && cs->thread_info->io_threads[0])
        n = READ_ONCE(cs->thread_info->io_threads[0]->bio_list_peak);
    up(&workLock);
    return n;
}

void session::wait_idle()
{
    while (queued(id_) > 0)
        ::usleep(1000);
    // The thread may still be writing the last one it took.
    ::usleep(5000);
}

static u64 bitmap_pages(struct sp_bitmap *b, u64 *table_bytes)
{
    if (!b)
        return 0;
    // Counts the pages that are really allocated, plus the cache page. table_bytes is added to,
    // not set, so one total can run over several bitmaps. With 8 slots of 8 bytes, 3 of them
    // filled, and a cache page, the result is 4 pages and 64 more table bytes.
    u64 n = b->cache ? 1 : 0;
    for (u32 i = 0; i < b->pages; i++)
        if (b->pt[i])
            n++;
    *table_bytes += (u64)b->pages * sizeof(b->pt[0]);
    return n;
}

session_memory session::memory() const
{
    session_memory m;
    u64 tables = 0;
    // workLock is held for the whole walk, since the session is looked up by id and its bitmaps
    // are read through the pointer found.
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(id_);
    if (cs)
        m.bitmap_pages = bitmap_pages(cs->copying, &tables) + bitmap_pages(cs->cowed, &tables) +
                         bitmap_pages(cs->reading, &tables);
    up(&workLock);
    // Pages count as 4096 bytes each and the pointer tables are added: 4 pages and 64 table bytes
    // give 16448.
    m.bitmap_bytes = m.bitmap_pages * 4096 + tables;
    long nodes = extent_nodes_alive() - extent_base_;
    // The count is shared by all sessions, so nodes of another one freed since the base was taken
    // can make the difference negative; it is then reported as 0.
    m.extent_nodes = nodes > 0 ? (u64)nodes : 0;
    m.extent_bytes = m.extent_nodes * extent_node_size();
    return m;
}

std::string session::error_text()
{
    return drv_.error_text(id_);
}

} // namespace e2e
