// The daemon's side of the stand-in: tasks, bios on its block devices, disks and the module.
#include "standin.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/kdev_t.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <host/account.h>
#include <host/devnode.h>
#include <host/disk.h>
#include <host/log.h>
#include <host/machine.h>
#include <host/mount.h>
#include <host/task.h>

namespace vsk_serve
{

struct task_thread::impl {
    host::Thread t;
};

task_thread::task_thread() = default;
task_thread::task_thread(task_thread &&) noexcept = default;
task_thread &task_thread::operator=(task_thread &&) noexcept = default;
task_thread::~task_thread()
{
    join();
}

task_thread task_thread::spawn(const std::string &name, std::function<void()> fn)
{
    task_thread t;
    t.p_ = std::make_unique<impl>();
    t.p_->t = host::spawn_thread(current, name, std::move(fn));
    return t;
}

void task_thread::join()
{
    if (p_)
        p_->t.join();
}

bool task_thread::joinable() const
{
    return p_ && p_->t.joinable();
}

void become_process(const char *comm)
{
    host::platform_init();
    host::adopt_current_thread(comm);
}

namespace
{
host::AccountSnapshot g_baseline;
}

void leak_baseline()
{
    g_baseline = host::account_snapshot();
}

std::string leak_report()
{
    return host::leak_check(g_baseline);
}

void leave_process()
{
    host::release_current_thread();
}

struct io_pages::page_list {
    struct page *pages[io_pages::bytes / PAGE_SIZE];
    // Taken once, when the page is got: a lowmem page's address never changes, and the
    // copies of every request then have no step that can fail.
    void *addr[io_pages::bytes / PAGE_SIZE];
};

namespace
{
// The head-room block: 512 contiguous pages, of which 1 .. 256 carry data.
constexpr unsigned kHeadRoomOrder = 9;
} // namespace

io_pages::io_pages(bool head_room) : list_(new page_list{})
{
    if (head_room) {
        struct page *block = alloc_pages(GFP_KERNEL, kHeadRoomOrder);
        void *base = block ? page_address(block) : nullptr;
        if (!base) {
            if (block)
                __free_pages(block, kHeadRoomOrder);
            delete list_;
            throw std::runtime_error("out of memory for the bridge's pages");
        }
        block_ = block;
        head_room_ = base;
        // One allocation: the pages' addresses follow the first one's.
        for (std::size_t i = 0; i < std::size(list_->pages); i++) {
            list_->pages[i] = block + 1 + i;
            list_->addr[i] = (char *)base + (i + 1) * PAGE_SIZE;
        }
        return;
    }
    for (std::size_t i = 0; i < std::size(list_->pages); i++) {
        struct page *&p = list_->pages[i];
        p = alloc_page(GFP_KERNEL);
        list_->addr[i] = p ? page_address(p) : nullptr;
        if (!list_->addr[i]) {
            // The destructor does not run for a constructor that throws.
            for (auto *q : list_->pages)
                if (q)
                    __free_page(q);
            delete list_;
            throw std::runtime_error("out of memory for the bridge's pages");
        }
    }
}

io_pages::~io_pages()
{
    if (block_)
        __free_pages((struct page *)block_, kHeadRoomOrder);
    else
        for (auto *p : list_->pages)
            if (p)
                __free_page(p);
    delete list_;
}

void *io_pages::page(std::size_t i) const
{
    return list_->addr[i];
}

namespace
{

void bridge_end_io(struct bio *bio)
{
    complete((struct completion *)bio->bi_private);
}

// Submits and waits in the calling task; the completion only wakes it.
int submit_and_wait(struct bio *bio)
{
    struct completion done;
    init_completion(&done);
    bio->bi_private = &done;
    bio->bi_end_io = bridge_end_io;
    generic_make_request(bio);
    wait_for_completion_io(&done);
    int ret = blk_status_to_errno(bio->bi_status);
    bio_put(bio);
    return ret;
}

} // namespace

// Shared by every target open on one disk: a partition's writes are the disk's, and a flush
// of either covers both.
struct block_target::disk_writes {
    // Writes completed. From 1, so that a disk's first sync is always sent: writes a former
    // daemon acknowledged may still wait in the host's cache.
    std::atomic<std::uint64_t> completed{1};
    std::atomic<std::uint64_t> flushed{0}; // the count the last successful flush covered
    std::atomic<std::uint64_t> sent{0};    // flushes sync() sent
};

namespace
{
std::mutex g_writes_m; // guards g_writes
std::map<const struct gendisk *, std::weak_ptr<block_target::disk_writes>> g_writes;

std::shared_ptr<block_target::disk_writes> writes_of(const struct gendisk *disk)
{
    std::lock_guard<std::mutex> lock(g_writes_m);
    std::shared_ptr<block_target::disk_writes> w = g_writes[disk].lock();
    if (!w) {
        w = std::make_shared<block_target::disk_writes>();
        g_writes[disk] = w;
    }
    // Entries of disks gone with their targets.
    for (auto it = g_writes.begin(); it != g_writes.end();)
        it = it->second.expired() ? g_writes.erase(it) : std::next(it);
    return w;
}
} // namespace

std::shared_ptr<block_target> block_target::open(unsigned major, unsigned minor, bool write,
                                                 std::string *err)
{
    fmode_t mode = FMODE_READ | (write ? FMODE_WRITE : 0);
    struct block_device *bdev = blkdev_get_by_dev(MKDEV(major, minor), mode, nullptr);
    if (IS_ERR(bdev)) {
        if (err)
            *err = "cannot open device " + std::to_string(major) + ":" + std::to_string(minor) +
                   " (error " + std::to_string(PTR_ERR(bdev)) + ")";
        return nullptr;
    }
    std::shared_ptr<block_target> t(new block_target());
    t->bdev_ = bdev;
    t->mode_ = mode;
    t->bytes_ = (std::uint64_t)part_nr_sects_read(bdev->bd_part) * 512;
    t->lbs_ = bdev_logical_block_size(bdev);
    t->writes_ = writes_of(bdev->bd_disk);
    return t;
}

block_target::~block_target()
{
    if (bdev_)
        blkdev_put(bdev_, mode_);
}

int block_target::data_bio(int op, std::uint64_t off, std::size_t len, io_pages &pages)
{
    unsigned nr = (unsigned)((len + PAGE_SIZE - 1) / PAGE_SIZE);
    struct bio *bio = bio_alloc(GFP_NOIO, nr);
    if (!bio)
        return -ENOMEM;
    bio_set_dev(bio, bdev_);
    bio->bi_iter.bi_sector = off >> 9;
    bio->bi_opf = op;
    for (unsigned i = 0; i < nr; i++) {
        unsigned n = (unsigned)std::min<std::size_t>(PAGE_SIZE, len - (std::size_t)i * PAGE_SIZE);
        if (bio_add_page(bio, pages.list()->pages[i], n, 0) != (int)n) {
            bio_put(bio);
            return -EIO;
        }
    }
    return submit_and_wait(bio);
}

int block_target::read(std::uint64_t off, void *dst, std::size_t len, io_pages &pages)
{
    int ret = data_bio(REQ_OP_READ, off, len, pages);
    if (ret)
        return ret;
    for (std::size_t i = 0; i * PAGE_SIZE < len; i++)
        std::memcpy((char *)dst + i * PAGE_SIZE, pages.page(i),
                    std::min<std::size_t>(PAGE_SIZE, len - i * PAGE_SIZE));
    return 0;
}

int block_target::read_pages(std::uint64_t off, std::size_t len, io_pages &pages)
{
    return data_bio(REQ_OP_READ, off, len, pages);
}

int block_target::write(std::uint64_t off, const void *src, std::size_t len, io_pages &pages)
{
    for (std::size_t i = 0; i * PAGE_SIZE < len; i++)
        std::memcpy(pages.page(i), (const char *)src + i * PAGE_SIZE,
                    std::min<std::size_t>(PAGE_SIZE, len - i * PAGE_SIZE));
    return wrote(data_bio(REQ_OP_WRITE, off, len, pages));
}

int block_target::write_pages(std::uint64_t off, std::size_t len, io_pages &pages)
{
    return wrote(data_bio(REQ_OP_WRITE, off, len, pages));
}

// A failed write counts too: part of it may have reached the disk.
int block_target::wrote(int ret)
{
    writes_->completed.fetch_add(1);
    return ret;
}

// The count is read after the call arrived, so it includes every write completed (and so
// acknowledged) before; the flush is sent after the read, so it covers them. A flush that
// completed with the same count covered the same writes, and the next one need not be sent.
int block_target::sync()
{
    std::uint64_t seen = writes_->completed.load();
    if (writes_->flushed.load() == seen)
        return 0;
    writes_->sent.fetch_add(1);
    int ret = flush();
    if (ret)
        return ret;
    // Raised only: a slower flush that read an older count must not lower it.
    std::uint64_t f = writes_->flushed.load();
    while (f < seen && !writes_->flushed.compare_exchange_weak(f, seen)) {
    }
    return 0;
}

std::uint64_t block_target::syncs_sent() const
{
    return writes_->sent.load();
}

int block_target::flush()
{
    struct bio *bio = bio_alloc(GFP_NOIO, 0);
    if (!bio)
        return -ENOMEM;
    bio_set_dev(bio, bdev_);
    bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
    return submit_and_wait(bio);
}

int block_target::range_bio(int op, std::uint64_t off, std::uint64_t len)
{
    // bi_size is 32 bits: pieces of at most 1 GiB, one after the other.
    while (len) {
        std::uint64_t n = std::min<std::uint64_t>(len, 1ULL << 30);
        struct bio *bio = bio_alloc(GFP_NOIO, 0);
        if (!bio)
            return -ENOMEM;
        bio_set_dev(bio, bdev_);
        bio->bi_iter.bi_sector = off >> 9;
        bio->bi_iter.bi_size = (unsigned)n;
        bio->bi_opf = op;
        int ret = submit_and_wait(bio);
        if (ret)
            return ret;
        off += n;
        len -= n;
    }
    return 0;
}

int block_target::discard(std::uint64_t off, std::uint64_t len)
{
    return wrote(range_bio(REQ_OP_DISCARD, off, len));
}

int block_target::write_zeroes(std::uint64_t off, std::uint64_t len)
{
    return wrote(range_bio(REQ_OP_WRITE_ZEROES, off, len));
}

standin_world::standin_world() : machine_(std::make_unique<host::machine>())
{
    // The disks' nodes and those the agent makes (the control device, snapshot devices) go
    // with the world.
    machine_->own_all_nodes();
}

standin_world::~standin_world()
{
    // A destructor must not throw: the daemon's stop has said why the module stayed.
    try {
        unload_driver();
    } catch (const std::exception &) {
    }
}

const disk_info &standin_world::attach(const std::string &path, bool o_direct)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path + ": " + std::strerror(errno));
    host::disk_config cfg;
    cfg.o_direct = o_direct;
    // A bridge request (up to 1 MiB, a page per segment) is one request and one host call,
    // not split at the default 255 sectors and 128 segments.
    cfg.max_hw_sectors = 2048;
    cfg.max_segments = 256;
    if (S_ISBLK(st.st_mode)) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        unsigned long long bytes = 0;
        if (fd < 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            if (fd >= 0)
                ::close(fd);
            throw std::runtime_error("cannot read the size of " + path);
        }
        ::close(fd);
        cfg.sectors = bytes / 512;
    } else if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error(path + " is neither a disk image nor a block device");
    }
    int err = 0;
    host::disk *d = machine_->disk_add(path, cfg, &err);
    if (!d)
        throw std::runtime_error("cannot attach " + path + " (error " + std::to_string(err) + ")");
    disk_info info;
    dev_t whole = host::devt(d, 0);
    info.major = MAJOR(whole);
    info.minor = MINOR(whole);
    char name[BDEVNAME_SIZE];
    info.name = disk_name(host::gendisk_of(d), 0, name);
    info.image = path;
    info.bytes = (std::uint64_t)get_capacity(host::gendisk_of(d)) * 512;
    machine_->make_node("/dev/" + info.name, whole);
    for (int i = 1; i <= host::partition_count(d); i++) {
        sector_t start = 0, len = 0;
        if (!host::partition_geometry(d, i, &start, &len))
            continue;
        partition_info p;
        p.name = info.name + std::to_string(i);
        dev_t pd = host::devt(d, i);
        p.major = MAJOR(pd);
        p.minor = MINOR(pd);
        p.bytes = (std::uint64_t)len * 512;
        machine_->make_node("/dev/" + p.name, pd);
        info.partitions.push_back(p);
    }
    disks_.push_back(info);
    return disks_.back();
}

void standin_world::load_driver()
{
    if (machine_->load(THIS_MODULE) != 0)
        throw std::runtime_error("the vskdriver module did not load");
}

void standin_world::unload_driver()
{
    if (machine_->unload() != 0)
        throw std::runtime_error("the vskdriver module could not be removed");
}

int standin_mount(unsigned major, unsigned minor, unsigned block_size, void **sb)
{
    int err = 0;
    struct super_block *s = host::mount(MKDEV(major, minor), block_size, &err);
    *sb = s;
    return s ? 0 : err;
}

int standin_umount(void *sb)
{
    return host::umount((struct super_block *)sb);
}

std::vector<log_line> kernel_log(std::size_t from, std::size_t *next)
{
    std::vector<host::LogRecord> all = host::log_records();
    std::vector<log_line> out;
    for (std::size_t i = from; i < all.size(); i++)
        out.push_back({all[i].level, all[i].text, all[i].time_ns});
    *next = all.size();
    return out;
}

} // namespace vsk_serve

namespace vsk_serve
{
namespace
{
std::mutex g_freeze_mutex;
std::function<void(unsigned, unsigned, bool)> g_freeze_through;

void observe_freeze(dev_t dev, bool freeze)
{
    std::function<void(unsigned, unsigned, bool)> fn;
    {
        std::lock_guard<std::mutex> lock(g_freeze_mutex);
        fn = g_freeze_through;
    }
    if (fn)
        fn(MAJOR(dev), MINOR(dev), freeze);
}
} // namespace

void set_freeze_through(std::function<void(unsigned major, unsigned minor, bool freeze)> fn)
{
    bool on = (bool)fn;
    {
        std::lock_guard<std::mutex> lock(g_freeze_mutex);
        g_freeze_through = std::move(fn);
    }
    host::set_freeze_observer(on ? observe_freeze : nullptr);
}

} // namespace vsk_serve
