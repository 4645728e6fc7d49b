// Backups to qcow2 images, made with the real tools: qemu-img creates the image, qemu-nbd
// serves it on a unix socket, libnbd writes it.
//
// A full backup copies the whole source into a new qcow2 image (blocks that read as zeros
// are left unallocated: a new image reads zeros). An incremental backup copies only the
// changed extents into a new qcow2 image whose backing file is the previous backup, so the
// chain from the full backup to the newest one is the device at the newest session's
// freeze; zeroed extents are written as zeros so they hide what the backing file holds.
// Restoring a chain is `qemu-img convert` of its newest image.
//
// The source is read while the image is being made and written: the calling thread reads,
// other threads find the zeros and write. At most 32 MiB of chunks are read ahead of the
// writes; progress and cancellation are the reading thread's, and progress is reported
// once the image exists.
//
// A target that exists is never overwritten (errc::target_exists). The image is built under
// "<target>.partial" and renamed to the target when complete; a failed or cancelled backup
// removes the partial image and leaves nothing else behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/changes.h"
#include "agent/sys.h"

namespace agent
{

class session;

// What a backup reads: a snapshot session, or a plain image (tests, the baseline read).
class image_source
{
  public:
    virtual ~image_source() = default;
    virtual std::uint64_t size() = 0;
    virtual void read(std::uint64_t offset, void *dst, std::size_t len) = 0;
    // Memory for reads of up to len bytes, released with release() by the thread that
    // reads; a source may read into its own without a copy.
    virtual void *buffer(std::size_t len)
    {
        return ::operator new(len);
    }
    virtual void release(void *buf, std::size_t len)
    {
        (void)len;
        ::operator delete(buf);
    }
};

class session_source : public image_source
{
  public:
    explicit session_source(session &s) : s_(s) {}
    std::uint64_t size() override;
    void read(std::uint64_t offset, void *dst, std::size_t len) override;
    void *buffer(std::size_t len) override;
    void release(void *buf, std::size_t len) override;

  private:
    session &s_;
};

// A block device read through the seam (the plain sequential read a backup is measured
// against, or a device without a session).
class device_source : public image_source
{
  public:
    device_source(syscalls &sys, const std::string &path, std::size_t read_size = 1 << 20);
    ~device_source() override;
    std::uint64_t size() override
    {
        return size_;
    }
    void read(std::uint64_t offset, void *dst, std::size_t len) override;

  private:
    syscalls &sys_;
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    mapping buf_;
};

// A raw image file of the host, read with pread.
class file_source : public image_source
{
  public:
    explicit file_source(const std::string &path);
    ~file_source() override;
    std::uint64_t size() override
    {
        return size_;
    }
    void read(std::uint64_t offset, void *dst, std::size_t len) override;

  private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct backup_options {
    std::size_t chunk = 1 << 20; // bytes per read and write
    // Called after each chunk with the bytes done and the bytes to do.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Polled before each chunk; true ends the backup with errc::interrupted.
    std::function<bool()> cancelled;
    // The qcow2 cluster size of the new image (0: qemu-img's default, 64 KiB). An
    // incremental's clusters are written whole, so a cluster much larger than the blocks that
    // change makes the image larger than the data it holds.
    std::uint64_t cluster_size = 0;
    // Where qemu-nbd's socket goes: a fresh directory made inside this one (so a run's
    // private scratch directory holds it), or under $TMPDIR (else /tmp) when empty or when
    // the socket's path would be too long for a unix socket.
    std::string socket_parent;
};

struct backup_stats {
    bool full = true;
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_written = 0; // data written (zeros left out or written as zeros)
    std::uint64_t bytes_zero = 0;
    std::uint64_t covered = 0; // bytes the image stands for: the device, or the changed extents
    double seconds = 0;
};

backup_stats full_backup(image_source &source, const std::string &target,
                         const backup_options &options = {});
// changes are in 512-byte sectors of the source; base is the previous backup.
backup_stats incremental_backup(image_source &source, const extent_set &changes,
                                const std::string &base, const std::string &target,
                                const backup_options &options = {});

// Writes the chain ending in top as a raw image (qemu-img convert).
void restore_chain(const std::string &top, const std::string &raw);
// The backing file qemu-img records in image ("" for none), as written in the image.
std::string backing_of(const std::string &image);
// qemu-img check of one image without its backing file: "" when clean, else the tool's words.
std::string check_image_file(const std::string &image);
// qemu-img compare of the chain ending in top with a raw image: true when they hold the
// same data; false when they differ (*detail: the tool's words).
bool compare_with_raw(const std::string &top, const std::string &raw, std::string *detail);
// The virtual size of a qcow2 image (qemu-img info).
std::uint64_t image_size(const std::string &image);
// errc::tool unless qemu-img and qemu-nbd can run.
void require_backup_tools();

} // namespace agent
