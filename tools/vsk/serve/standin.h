// The daemon's side of the stand-in, behind plain C++ types: the FUSE and socket units include
// system headers whose dev_t is not the stand-in's, so nothing here names a kernel type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct block_device;

namespace host
{
class machine;
} // namespace host

namespace vsk_serve
{

// A thread of the calling task's stand-in process (the caller must be a task).
class task_thread
{
  public:
    task_thread();
    task_thread(task_thread &&) noexcept;
    task_thread &operator=(task_thread &&) noexcept;
    ~task_thread(); // joins
    static task_thread spawn(const std::string &name, std::function<void()> fn);
    void join();
    bool joinable() const;

  private:
    struct impl;
    std::unique_ptr<impl> p_;
};

// The calling host thread becomes the first task of a stand-in process named comm.
void become_process(const char *comm);
void leave_process();
// The stand-in's resources alive now, and a report of those that differ later ("" when clean).
void leak_baseline();
std::string leak_report();

// Per-worker bounce pages for bios (1 MiB). With head room, the pages are one contiguous
// region with a page before it and one after it, so that a buffer received into it can hold
// a request's header in front of its data and the data in the pages themselves.
class io_pages
{
  public:
    explicit io_pages(bool head_room = false);
    ~io_pages();
    io_pages(const io_pages &) = delete;
    io_pages &operator=(const io_pages &) = delete;
    static constexpr std::size_t bytes = 1 << 20;
    void *page(std::size_t i) const;
    // Without head room: null. With it: the page before page(0); page(0) .. page(255) and the
    // page after them follow it contiguously.
    void *head_room() const
    {
        return head_room_;
    }
    struct page_list;
    page_list *list() const
    {
        return list_;
    }

  private:
    page_list *list_;
    void *block_ = nullptr; // the head-room allocation's first page (a struct page)
    void *head_room_ = nullptr;
};

// A stand-in block device held open by the daemon; each operation becomes bios submitted
// with generic_make_request in the calling task and waited for there. Results: 0 or -errno.
class block_target
{
  public:
    // Opens device (major, minor) in the calling task (for a snapshot device: the session's
    // owner). nullptr and *err on failure.
    static std::shared_ptr<block_target> open(unsigned major, unsigned minor, bool write,
                                              std::string *err);
    ~block_target(); // closes it (in whatever task drops the last reference)
    block_target(const block_target &) = delete;
    block_target &operator=(const block_target &) = delete;

    std::uint64_t bytes() const
    {
        return bytes_;
    }
    unsigned logical_block_size() const
    {
        return lbs_;
    }
    // Sector-aligned range; len <= io_pages::bytes.
    int read(std::uint64_t off, void *dst, std::size_t len, io_pages &pages);
    int write(std::uint64_t off, const void *src, std::size_t len, io_pages &pages);
    // Reads into the pages themselves (page i holds bytes [i * 4096, (i + 1) * 4096)).
    int read_pages(std::uint64_t off, std::size_t len, io_pages &pages);
    // Writes what the pages themselves hold (page i: bytes [i * 4096, (i + 1) * 4096)).
    int write_pages(std::uint64_t off, std::size_t len, io_pages &pages);
    int flush();
    // A flush of the disk that covers every write, discard and write-zeroes through any target
    // of the same disk (the whole disk and its partitions) that completed before the call;
    // none is sent when such a flush has completed since the last of them did.
    int sync();
    int discard(std::uint64_t off, std::uint64_t len);
    int write_zeroes(std::uint64_t off, std::uint64_t len);
    // Flush bios sync() sent for this target's disk so far.
    std::uint64_t syncs_sent() const;

    // The writes completed on one disk and the count the last completed flush covered.
    struct disk_writes;

  private:
    block_target() = default;
    int data_bio(int op, std::uint64_t off, std::size_t len, io_pages &pages);
    int range_bio(int op, std::uint64_t off, std::uint64_t len);
    // Counts a completed write: after its bio ended, before its caller replies.
    int wrote(int ret);
    ::block_device *bdev_ = nullptr;
    std::shared_ptr<disk_writes> writes_;
    unsigned mode_ = 0;
    std::uint64_t bytes_ = 0;
    unsigned lbs_ = 512;
};

// The stand-in's world for the daemon: image disks attached, their nodes, the driver
// module loaded.
struct partition_info {
    std::string name; // "sda1"
    unsigned major = 0, minor = 0;
    std::uint64_t bytes = 0;
};
struct disk_info {
    std::string name; // "sda"
    std::string image;
    unsigned major = 0, minor = 0;
    std::uint64_t bytes = 0;
    std::vector<partition_info> partitions;
};

class standin_world
{
  public:
    standin_world();
    ~standin_world(); // unloads the module, detaches the disks, removes the nodes
    // Attaches an image file or a host block device (throws std::runtime_error).
    const disk_info &attach(const std::string &path, bool o_direct = false);
    void load_driver();
    void unload_driver();
    const std::vector<disk_info> &disks() const
    {
        return disks_;
    }

  private:
    std::vector<disk_info> disks_;
    std::unique_ptr<host::machine> machine_; // the disks, their nodes and the module
};

// A stand-in mount of a device (the driver freezes the file system of a device it
// snapshots); 0 or -errno. block_size 0: from the device's super block.
int standin_mount(unsigned major, unsigned minor, unsigned block_size, void **sb);
int standin_umount(void *sb);

// The stand-in's kernel log since index `from`.
struct log_line {
    int level;
    std::string text;
    std::uint64_t time_ns;
};
std::vector<log_line> kernel_log(std::size_t from, std::size_t *next);

} // namespace vsk_serve

namespace vsk_serve
{
// Called at the first freeze and the last thaw of a stand-in device (in the freezing task,
// with the device's freeze mutex held); an empty function removes it.
void set_freeze_through(std::function<void(unsigned major, unsigned minor, bool freeze)> fn);
} // namespace vsk_serve
