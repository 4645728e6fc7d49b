/*
 * Runs test jobs inside simulated tasks and builds the disk, sessions and snapshot devices that
 * the clone tests work on. A job queued by post() is taken by the task's loop, and one mutex and
 * one condition variable serve both the queue and the callers waiting for it to drain. The fixture
 * records each descriptor, device id, session and node it hands out, so that teardown can release
 * them in dependency order. Reads sent to a snapshot device are redirected to the block device in
 * its queue data, while writes are ended with an error.
 */
#include "clone_test_support.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fcntl.h>

#include <host/devnode.h>
#include <host/module.h>
#include <host/syscall.h>

#include <linux/bio.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/sched.h>

#include "clone.h"
#include "session.h"

namespace vsk_clone_test
{

Actor::Actor(Kind kind, const std::string &name, task_struct *of)
{
    auto fn = [this] { loop(); };
    switch (kind) {
    case Kind::child:
        thread_ = host::spawn_child_process(name, fn);
        break;
    case Kind::unrelated:
        thread_ = host::spawn_process(name, fn);
        break;
    case Kind::thread:
        thread_ = host::spawn_thread(of, name, fn);
        break;
    case Kind::kthread:
        thread_ = host::spawn_kthread(name, fn);
        break;
    }
}

// Jobs already queued still run before the join returns, because the loop exits only once stop_ is
// set and the queue is empty.
Actor::~Actor()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void Actor::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job runs unlocked so that others can post meanwhile. pending_ drops only after it
        // returns, so wait() covers the running job as well as the queued ones.
        job();
        {
            std::lock_guard<std::mutex> lock(m_);
            pending_--;
        }
        cv_.notify_all();
    }
}

void Actor::post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        jobs_.push_back(std::move(fn));
        pending_++;
    }
    cv_.notify_all();
}

void Actor::wait()
{
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return pending_ == 0; });
}

// Also waits for jobs posted earlier. It must not be called from the actor's own job: that job is
// still counted in pending_, so the wait would never end.
void Actor::run(std::function<void()> fn)
{
    post(std::move(fn));
    wait();
}

int Actor::open(const std::string &path)
{
    int fd = 0;
    // Capturing locals by reference works because run() returns only after the job has finished.
    run([&] { fd = open_node(path); });
    return fd;
}

int Actor::close(int fd)
{
    int ret = 0;
    run([&] {
        sys::set_errno(0);
        ret = sys::close(fd) < 0 ? -sys::get_errno() : 0;
    });
    return ret;
}

int open_node(const std::string &path)
{
    sys::set_errno(0);
    int fd = sys::open(path.c_str(), O_RDONLY);
    return fd >= 0 ? fd : -sys::get_errno();
}

bool wait_sleeping(task_struct *t)
{
    for (int i = 0; i < 10000; i++) {
        // The state is written by another thread, hence the atomic load. Any state but
        // TASK_RUNNING counts as sleeping.
        if (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_RUNNING)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

blk_qc_t forward_request(struct request_queue *q, struct bio *bio)
{
    struct blkdev_replica *clone = (struct blkdev_replica *)q->queuedata;

    if (bio_data_dir(bio) == WRITE) {
        bio->bi_status = BLK_STS_IOERR;
        bio_endio(bio);
        return BLK_QC_T_NONE;
    }
    bio_set_dev(bio, clone->bdev);
    return generic_make_request(bio);
}

void CloneTest::SetUp()
{
    vsk::PlatformTest::SetUp();
    ASSERT_EQ(host::module_load(THIS_MODULE), 0);
    host::disk_config config;
    config.sectors = 36864;
    // Start and length in sectors: the first partition ends at 2048 + 16384 = 18432, where the
    // second begins, and that one ends at 34816, inside the 36864-sector disk.
    config.mbr_partitions = {{2048, 16384}, {18432, 16384}};
    disk_ = host::create_memory_disk(config);
    ASSERT_NE(disk_, nullptr);
    ASSERT_EQ(host::partition_count(disk_), 2);
    part1_ = host::devt(disk_, 1);
    part2_ = host::devt(disk_, 2);
    // Held open, as a session holds the device it snapshots: a block device's disk is known
    // only while it is open.
    for (dev_t dev : {part1_, part2_}) {
        struct block_device *bdev = blkdev_get_by_dev(dev, FMODE_READ, NULL);
        ASSERT_FALSE(IS_ERR(bdev));
        held_.push_back(bdev);
    }
    host::log_clear();
}

// Descriptors are closed before their devices are destroyed, sessions are put after the devices
// that use them, and the partitions are released before the disk goes.
void CloneTest::TearDown()
{
    for (int fd : fds_)
        sys::close(fd);
    for (int id : ids_)
        blkdev_unclone(id);
    for (struct cow_session *cs : sessions_)
        put_cow_session(cs);
    release_held();
    for (const auto &path : nodes_)
        host::unlink_node(path);
    if (disk_)
        host::destroy_disk(disk_);
    EXPECT_EQ(atomic_read(&clone_count), 0);
    EXPECT_TRUE(major_free()) << "major 121 is still registered";
    if (host::module_loaded(THIS_MODULE)) {
        EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
    }
    vsk::PlatformTest::TearDown();
}

void CloneTest::release_held()
{
    for (struct block_device *bdev : held_)
        blkdev_put(bdev, FMODE_READ);
    held_.clear();
}

struct cow_session *CloneTest::session(sector_t nr_sects)
{
    struct cow_session *cs = alloc_cow_session();
    EXPECT_NE(cs, nullptr);
    if (cs) {
        cs->part.nr_sects = nr_sects;
        sessions_.push_back(cs);
    }
    return cs;
}

int CloneTest::clone(dev_t dev, sector_t nr_sects)
{
    // The session is recorded before the clone is tried, so it is released even if the clone
    // fails.
    int id = blkdev_clone(dev, session(nr_sects), forward_request);
    if (id > 0)
        ids_.push_back(id);
    return id;
}

std::string CloneTest::node(int id)
{
    std::string path = "/dev/vsk" + std::to_string(id);
    if (std::find(nodes_.begin(), nodes_.end(), path) == nodes_.end()) {
        EXPECT_EQ(host::mknod(path, host::node_type::blk, MKDEV(VSK_CLONE_MAJOR, id)), 0);
        nodes_.push_back(path);
    }
    return path;
}

int CloneTest::open_vsk(int id)
{
    int fd = open_node(node(id));
    if (fd >= 0)
        fds_.push_back(fd);
    return fd;
}

void CloneTest::close_vsk(int fd)
{
    EXPECT_EQ(sys::close(fd), 0);
    // fd must come from open_vsk() and still be recorded. Forgetting it here keeps TearDown from
    // closing that number again.
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
}

bool CloneTest::major_free()
{
    // A successful probe holds the major itself, so it is given back at once.
    if (register_blkdev(VSK_CLONE_MAJOR, "probe") != 0)
        return false;
    unregister_blkdev(VSK_CLONE_MAJOR, "probe");
    return true;
}

} // namespace vsk_clone_test
