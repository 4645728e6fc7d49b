// Writer tasks of the default run, and the check of an image against what they wrote.
//
// A writer is a stand-in process that writes stamped blocks, one at a time and each waited
// for, to free blocks of a mounted file system (so the file system stays consistent). A
// stamp carries the block's number and the write's generation (1, 2, ... per writer, in the
// order the writes are made), so an image tells which write each block holds.
//
// The check of an image taken at a session's freeze: every block no writer touched equals
// the pristine image; every touched block holds the pristine contents or a stamp of one of
// its own writes; and there is one cut C such that the image holds exactly the writes with
// generation below C: for a block written with generations h1 < h2 < ..., pristine means
// C <= h1 and the stamp of hi means hi < C <= h(i+1). C must also lie between the writes
// completed before the session was asked for and those begun after it was started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <host/task.h>

struct super_block;

namespace vsk_tool
{

void stamp_block(char *buf, unsigned block_size, std::uint64_t block, std::uint64_t gen);
// The block and generation of a stamped block; false when buf is no stamp.
bool read_stamp(const char *buf, unsigned block_size, std::uint64_t *block, std::uint64_t *gen);

class writer
{
  public:
    writer(struct super_block *sb, unsigned block_size, std::vector<std::uint64_t> blocks,
           unsigned seed, std::string name, unsigned pause_ms);
    ~writer();

    void start();
    void stop();
    bool running() const
    {
        return thread_.joinable();
    }
    // Makes n writes in the calling task (the writer must be stopped): a burst of changes.
    void write_now(unsigned n);
    // Generations: the last one handed out, and the last one whose write completed.
    std::uint64_t issued() const
    {
        return issued_.load();
    }
    std::uint64_t completed() const
    {
        return completed_.load();
    }
    // (block, generation) of every write, in generation order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> history() const;
    int errors() const
    {
        return errors_.load();
    }
    const std::string &name() const
    {
        return name_;
    }

  private:
    void loop();
    void write_one(std::vector<char> &buf);

    struct super_block *sb_;
    unsigned block_size_;
    std::vector<std::uint64_t> blocks_;
    unsigned seed_;
    std::string name_;
    unsigned pause_ms_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> issued_{0}, completed_{0};
    std::atomic<int> errors_{0};
    std::uint64_t rng_state_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> history_;
    host::Thread thread_;
};

struct image_check {
    bool ok = false;
    std::string detail;                      // what differed first, when not ok
    std::uint64_t stamped = 0;               // blocks holding a write
    std::uint64_t cut_low = 0, cut_high = 0; // the cuts the image allows
};

// Checks the raw image against the pristine one and the writer's history (see above):
// done_before = writes completed before the session was asked for, issued_after = writes
// handed out once it had started.
image_check check_image(const std::string &raw, const std::string &pristine, unsigned block_size,
                        const std::vector<std::pair<std::uint64_t, std::uint64_t>> &history,
                        std::uint64_t done_before, std::uint64_t issued_after);

} // namespace vsk_tool
