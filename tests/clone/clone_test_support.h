// Snapshot-device tests: the module loaded, a memory disk with two partitions to snapshot,
// snapshot devices made straight through blkdev_clone with a request function of the test's
// own (reads go to the snapshotted device, writes fail), and tasks that open the devices'
// block nodes on request.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <host/disk.h>
#include <host/task.h>

#include <linux/blkdev.h>
#include <linux/types.h>

#include "platform_test.h"

struct cow_session;

namespace vsk_clone_test
{

// A task that runs jobs given to it, one at a time, until it is destroyed: a child process of
// the creating task, an unrelated process, another thread of a task's process, or a kernel
// thread.
class Actor
{
  public:
    enum class Kind { child, unrelated, thread, kthread };

    Actor(Kind kind, const std::string &name, task_struct *of = nullptr);
    ~Actor();
    Actor(const Actor &) = delete;
    Actor &operator=(const Actor &) = delete;

    // Runs fn in the task and waits for it.
    void run(std::function<void()> fn);
    // Hands fn to the task without waiting; wait() waits for everything handed over.
    void post(std::function<void()> fn);
    void wait();

    task_struct *task() const
    {
        return thread_.task();
    }
    pid_t pid() const
    {
        return thread_.pid();
    }

    // Opens path read-only in the task: the descriptor, or -errno.
    int open(const std::string &path);
    // Closes fd in the task: 0 or -errno.
    int close(int fd);

  private:
    void loop();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int pending_ = 0;
    bool stop_ = false;
    host::Thread thread_;
};

// Opens path read-only in the calling task: the descriptor, or -errno.
int open_node(const std::string &path);
// Waits (real time, up to 10 s) until t sleeps; false on timeout.
bool wait_sleeping(task_struct *t);

// Reads go to the record's snapshotted device; writes fail with BLK_STS_IOERR.
blk_qc_t forward_request(struct request_queue *q, struct bio *bio);

class CloneTest : public vsk::PlatformTest
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // A session record of nr_sects sectors (all the table reads of it), released at TearDown.
    struct cow_session *session(sector_t nr_sects);
    // blkdev_clone(dev, a session of nr_sects, forward_request); a created id is destroyed
    // at TearDown if the test did not.
    int clone(dev_t dev, sector_t nr_sects = 16384);
    // "/dev/vsk<id>", made once.
    std::string node(int id);
    // Opens node(id) in the calling task, remembering the descriptor for TearDown.
    int open_vsk(int id);
    void close_vsk(int fd);

    // Whether major 121 is free (probes by registering it).
    static bool major_free();
    // Closes the fixture's opens of the two partitions (also done at TearDown).
    void release_held();

    host::disk *disk_ = nullptr;
    dev_t part1_ = 0, part2_ = 0;

  private:
    std::vector<struct block_device *> held_; // the partitions, open for the whole test
    std::vector<struct cow_session *> sessions_;
    std::vector<int> ids_;
    std::vector<std::string> nodes_;
    std::vector<int> fds_;
};

} // namespace vsk_clone_test
