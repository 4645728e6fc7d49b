// Host API: the stand-in's real disks, for tests and tools.
//
// Two kinds, both bio-based drivers with a request function of their own, both sd-like:
// block major 8 ("sd", registered while any exists), 16 minors per disk (partitions 1-15),
// named sda, sdb, ... by index (the lowest free one). Their partition tables (MBR, GPT) are
// read with libblkid when they are added, so an image prepared with sfdisk shows its
// partitions as MKDEV(8, 16 * index + partno).
//  - memory disk: data in anonymous shared memory, zeroed or loaded from an image file;
//  - image disk: a disk-image file, read and written by the submitting task itself with
//    preadv/pwritev (the submitter mode, the default), or with io_uring and a completion task
//    (async), or, where io_uring is not available (or not wanted), with a completion task
//    that does plain preadv/pwritev.
//
// Completion (see linux/blkdev.h, "What completes where"): every bio these disks complete is
// completed in atomic context, so a completion that sleeps is caught.
//  - sync: the request function does the transfer and completes the bio before it returns,
//    in the submitting task;
//  - thread: the request function queues the bio; the disk's completion task transfers and
//    completes it, in submission order;
//  - held: the request function queues the request and returns; nothing happens until the
//    host releases it with complete_held (with the status it picks; the transfer is done only
//    for BLK_STS_OK), in the releasing task. This is how in-flight states are tested.
//  - async (image disks only): io_uring, completed by the completion task.
//  - submitter (image disks: the default): the request function transfers with
//    preadv/pwritev in the submitting task and completes the bio there before it returns, in
//    atomic context: an image disk at the cost of the file below it, no hand-off between
//    tasks (a memory disk's sync is the same). Segments contiguous in memory go to the host
//    as one vector, as blk_rq_map_sg joins them.
//    A plug's requests sent by its own task (blk_finish_plug) go as one io_uring batch that
//    the task reaps itself (use_uring); those a plug sends when its task sleeps go to the
//    completion task.
// A disk's completion mode may be changed at any time; requests already queued or held
// stay where they are.
//
// Request-based (the default; disk_config::request_based): bios are split to the queue's
// limits and plugged in tasks with a plug; a request plugged is started when the plug is
// flushed: in that task by blk_finish_plug, on the completion task when the task sleeps or
// calls io_schedule (see linux/blkdev.h, "Per-task plugging"). A bio that continues or
// precedes a request on the plug (same operation, no REQ_NOMERGE/PREFLUSH/FUA, within
// max_sectors and max_segments) is merged into it, as 4.15 does: the request is then
// transferred as one unit (one host preadv/pwritev on an image disk, one pass on a memory
// disk) and completes its bios in sector order, each with its own end_io.
//
// Every bio reaching a disk's request function is logged (log(), one entry per bio, with the
// request it went into), and may meet a fault (add_fault): the first matching fault fails it
// with the fault's status. A request is transferred up to its first bio that met a fault;
// the bios before complete as transferred, that bio and the rest of the request fail (with
// their own fault's status, or else that bio's), as a disk that fails a request at a sector
// fails it from there to its end. A delay (set_delay, scaled milliseconds) is waited before
// the transfer in sync and thread modes.
//
// A read and a write of the same sectors may be in flight at once, from different tasks: the
// block layer orders neither against the other, and the read's data is then either version.
// A memory disk moves each 4 KiB of its data under the lock of its stripe, as a disk's media
// serialises such transfers: each sector of the read is one version whole (when the bio's
// segments are whole sectors), and the memory does not race. read_data and write_data take
// the same locks; image disks leave it to the host's file.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>
#include <linux/types.h>
#include <linux/blk_types.h>

struct gendisk;
struct block_device;

namespace host
{

enum class completion { sync, thread, held, async, submitter };

struct disk; // one disk of the stand-in

struct disk_config {
    u64 sectors = 0;                    // size; for image disks 0 means the file's size
    completion mode = completion::sync; // image disks: sync means submitter (the default)
    unsigned logical_block_size = 512;
    unsigned physical_block_size = 0; // 0: the logical block size
    unsigned max_hw_sectors = 0;      // 0: the default (255; the queue's max_sectors follows)
    unsigned max_segments = 0;        // 0: the default (128)
    unsigned max_segment_size = 0;    // 0: the default (65536)
    bool write_cache = true;          // flushes reach the disk (QUEUE_FLAG_WC)
    bool discard = true;              // discards and write-zeroes accepted (zero the range)
    bool partition_scan = true;       // read the partition table when added
    std::string image;                // memory disk: load this file's contents at creation
    // Memory disk: write an MBR with these primary partitions (start, length in sectors; at
    // most 4, type 0x83) before the table is read, so that tests need no tools for it.
    std::vector<std::pair<u64, u64>> mbr_partitions;
    bool use_uring = true;  // image disk: false forces the portable path
    bool read_only = false; // image disk: open the file read-only (writes fail)
    // Image disk: transfers bypass the host's page cache (O_DIRECT) when their memory, length
    // and offset are aligned to 512 bytes; others, and the host's read_data/write_data, use a
    // second, cached descriptor (the host keeps the two coherent).
    bool o_direct = false;
    // Request-based, as sd is in the kernel: a bio over the queue's limits is split
    // (blk_queue_split: the rest is resubmitted and comes back through the queue's request
    // function, a hook installed there included), and a bio submitted by a task with a plug
    // waits on the plug until it is flushed (see linux/blkdev.h, "Per-task plugging"). false:
    // a plain bio-based driver that takes every bio as it comes.
    bool request_based = true;
};

// A memory disk of config.sectors sectors (or the image's size, rounded up to a sector),
// added. Null on failure (errno-style reason in *err when given).
disk *create_memory_disk(const disk_config &config, int *err = nullptr);
// An image disk over the file at path, added; the file must exist. Null on failure.
disk *open_image_disk(const std::string &path, const disk_config &config, int *err = nullptr);
// Deletes the disk (del_gendisk), tears its queue down (waiting for dispatches in progress),
// lets the completion tasks finish what they were given, fails what is still held with
// BLK_STS_IOERR, and drops the host's reference. Block devices still referenced stay offline.
void destroy_disk(disk *d);

struct gendisk *gendisk_of(disk *d);
dev_t devt(disk *d, int partno = 0);
// Partitions found when the disk was added: count, and (start, length) of partno.
int partition_count(disk *d);
bool partition_geometry(disk *d, int partno, sector_t *start, sector_t *nr_sects);
bool uses_uring(disk *d); // image disks: true when io_uring carries the I/O
// Image disks: the host operations that moved request data so far, each preadv/pwritev call
// and each io_uring read or write (a short transfer's continuation counts again): one per
// request unless the host transferred short. Memory disks: 0.
u64 host_transfers(disk *d);
// Image disks: the host operations that moved request data so far, each preadv/pwritev call
// and each io_uring read or write (a short transfer's continuation counts again): one per
// request unless the host transferred short. Memory disks: 0.

// Direct access to the data, bypassing the block layer (for checking what reached the disk
// and preparing contents). Offsets in bytes; false when out of range.
bool read_data(disk *d, u64 offset, void *buf, size_t len);
bool write_data(disk *d, u64 offset, const void *buf, size_t len);

// How bdget and bd_disk behave (see linux/fs_block.h and docs/platform.md, "bdget and bd_disk
// against 4.15"). kernel, the default, as 4.15: bdget returns a block device for any number,
// and bd_disk, bd_part, bd_queue and bd_contains are set by the first open and cleared by the
// last close (a mount holds an open). simple: bdget finds only numbers an added disk
// provides, and fills those fields at the look-up (the stand-in's own tests of that form).
// Change it only while no block device is referenced. Returns the model before.
enum class bdev_model { simple, kernel };
bdev_model set_bdev_model(bdev_model model);

// Faults.
struct disk_fault {
    int op = -1;               // REQ_OP_*, or -1 for any
    sector_t sector = 0;       // first whole-disk sector of the range
    sector_t nr_sects = ~0ULL; // range length; a request matches when it overlaps the range
    blk_status_t status = BLK_STS_IOERR;
    int count = -1; // how many requests it fails; -1: all
};
void add_fault(disk *d, const disk_fault &fault);
void clear_faults(disk *d);
void set_delay(disk *d, unsigned int msecs);
void set_completion(disk *d, completion mode);

// The request log: its bios, in arrival order at the request function; it keeps the latest
// 65536.
struct disk_request {
    u64 seq;           // arrival number, from 0
    u64 request;       // the request it went into: the seq of that request's first bio
                       // (its own seq unless it was merged into one on the plug)
    unsigned int opf;  // bi_opf as it arrived
    sector_t sector;   // whole-disk sector
    unsigned int size; // bytes
    unsigned int segments;
    u8 partno;           // bi_partno as it arrived (0 once remapped)
    int pid;             // submitting task
    blk_status_t status; // how it completed (BLK_STS_OK until then)
    bool completed;
    bool plugged; // waited on the submitting task's plug before it was started
};
std::vector<disk_request> log(disk *d);
void clear_log(disk *d);

// The bios of the held requests, oldest request first, each request's in sector order.
std::vector<disk_request> held(disk *d);
// Waits (scaled milliseconds) until at least n bios are held; false on timeout.
bool wait_held(disk *d, size_t n, unsigned int timeout_msecs = 600000);
// Completes the held request holding the bio with arrival number seq with status (every bio
// of it: a merged request goes as one); false when none is held.
bool complete_held(disk *d, u64 seq, blk_status_t status = BLK_STS_OK);
// Completes every request held when it is called, oldest first; returns how many bios.
// Requests that arrive meanwhile (submitted by the completions it runs) stay held.
size_t complete_all_held(disk *d, blk_status_t status = BLK_STS_OK);

} // namespace host
