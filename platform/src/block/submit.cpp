// Submission: the checks, the partition remap, and the per-task flattening of recursion.
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/printk.h>
#include <linux/sched.h>

#include "internal.h"

using namespace vsk_block;

// Carries a bio from its submitter to the request function of its queue. generic_make_request runs
// the checks first; they pass the bio on, perhaps moved to whole-disk sectors or stripped of its
// flush flags, or complete it themselves, so a refusal shows in bi_status and not in the return
// value. A passed bio is parked when the task already runs a request function, and otherwise
// handed over by the loop, which then works off whatever was parked meanwhile. submit_bio is a
// plain entry to this path, and blkdev_issue_flush sends an empty bio down it and waits.
static void handle_bad_sector(struct bio *bio, sector_t maxsector)
{
    char b[BDEVNAME_SIZE];

    printk(KERN_INFO "attempt to access beyond end of device\n");
    printk(KERN_INFO "%s: rw=%u, want=%llu, limit=%llu\n",
           disk_name(bio->bi_disk, bio->bi_partno, b), bio->bi_opf,
           (unsigned long long)bio_end_sector(bio), (unsigned long long)maxsector);
}

// A bio with a size must lie inside [0, maxsector). A device of capacity 0 holds nothing.
static bool bio_beyond(struct bio *bio, sector_t maxsector)
{
    unsigned int nr_sectors = bio_sectors(bio);

    if (!nr_sectors)
        return false;
    sector_t sector = bio->bi_iter.bi_sector;
    // Subtracts instead of adding sector and size, so a huge sector cannot wrap; the first test
    // keeps the subtraction itself from wrapping. With maxsector 100 and 8 sectors, start 92
    // passes and 93 is beyond.
    return maxsector < nr_sectors || maxsector - nr_sectors < sector;
}

// Remaps a partition's bio to the whole disk, once: bi_partno is cleared. A bio without a
// size (an empty flush) is not remapped; its sector means nothing.
static int blk_partition_remap(struct bio *bio)
{
    if (!bio->bi_partno || !bio_sectors(bio))
        return 0;
    struct hd_struct *p = disk_get_part(bio->bi_disk, bio->bi_partno);

    if (!p) {
        printk(KERN_ERR "%s: fail for partition %d\n", __func__, bio->bi_partno);
        return -EIO;
    }
    sector_t nr_sects = part_nr_sects_read(p);
    if (bio_beyond(bio, nr_sects)) {
        handle_bad_sector(bio, nr_sects);
        return -EIO;
    }
    // The bound above is relative to the partition, so it has to come before this shift: sector 10
    // of a partition starting at 2048 becomes 2058.
    bio->bi_iter.bi_sector += p->start_sect;
    bio->bi_partno = 0;
    return 0;
}

static bool generic_make_request_checks(struct bio *bio)
{
    // Stands for the jumps to end_io that set no status of their own: no device, a failed remap, a
    // range beyond the end.
    blk_status_t status = BLK_STS_IOERR;
    struct request_queue *q;

    might_sleep();

    if (!bio->bi_disk || !(q = bio->bi_disk->queue)) {
        printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device (%llu)\n",
               (unsigned long long)bio->bi_iter.bi_sector);
        goto end_io;
    }
    if (bio->bi_opf & REQ_NOWAIT)
        goto not_supported;
    if (blk_partition_remap(bio))
        goto end_io;
    // Runs after the remap, since the capacity counts whole-disk sectors; for a bio sent to the
    // whole disk it is the only range check.
    if (bio_beyond(bio, get_capacity(bio->bi_disk))) {
        handle_bad_sector(bio, get_capacity(bio->bi_disk));
        goto end_io;
    }

    // Flushes reach only devices with a write cache; elsewhere there is nothing to flush.
    if (op_is_flush(bio->bi_opf) && !blk_queue_flag_test(q, QUEUE_FLAG_WC)) {
        bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
        // An empty flush is now complete and succeeds without reaching the driver; one with data
        // goes on as an ordinary write.
        if (!bio_sectors(bio)) {
            status = BLK_STS_OK;
            goto end_io;
        }
    }

    switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
        if (!blk_queue_discard(q))
            goto not_supported;
        break;
    case REQ_OP_SECURE_ERASE:
        if (!blk_queue_secure_erase(q))
            goto not_supported;
        break;
    case REQ_OP_WRITE_SAME:
        if (!q->limits.max_write_same_sectors)
            goto not_supported;
        break;
    case REQ_OP_WRITE_ZEROES:
        if (!q->limits.max_write_zeroes_sectors)
            goto not_supported;
        break;
    case REQ_OP_ZONE_REPORT:
    case REQ_OP_ZONE_RESET:
        goto not_supported;
    default:
        break;
    }
    return true;

not_supported:
    status = BLK_STS_NOTSUPP;
end_io:
    bio->bi_status = status;
    // Completion may free the bio, so a caller that gets false must not touch it again.
    bio_endio(bio);
    return false;
}

blk_qc_t generic_make_request(struct bio *bio)
{
    // bio_list_on_stack[0]: what the running request function submits;
    // bio_list_on_stack[1]: what was pending before it was called.
    struct bio_list bio_list_on_stack[2];
    blk_qc_t ret = BLK_QC_T_NONE;

    if (!generic_make_request_checks(bio))
        return ret;

    // A set list means a request function is running further up this task's stack. The bio is only
    // queued and the call returns before it has run, which keeps stacked devices from nesting
    // calls.
    if (current->bio_list) {
        bio_list_add(&current->bio_list[0], bio);
        return ret;
    }

    BUG_ON(bio->bi_next);
    bio_list_init(&bio_list_on_stack[0]);
    current->bio_list = bio_list_on_stack;
    do {
        // Taken before the call because the request function may complete and free the bio; the
        // sorting below compares against q.
        struct request_queue *q = bio->bi_disk->queue;
        blk_mq_req_flags_t flags = bio->bi_opf & REQ_NOWAIT ? BLK_MQ_REQ_NOWAIT : 0;

        if (likely(blk_queue_enter(q, flags) == 0)) {
            struct bio_list lower, same;
            ::make_request_fn *fn = READ_ONCE(q->make_request_fn);

            // Sets the older bios aside, so that list 0 afterwards holds just what this one call
            // submitted.
            bio_list_on_stack[1] = bio_list_on_stack[0];
            bio_list_init(&bio_list_on_stack[0]);
            if (fn) {
                ret = fn(q, bio);
            } else {
                printk(KERN_ERR "generic_make_request: queue without a request function\n");
                bio_io_error(bio);
            }
            blk_queue_exit(q);

            // Lower devices first, then this queue, each in submission order, all ahead of
            // what was pending before.
            bio_list_init(&lower);
            bio_list_init(&same);
            while ((bio = bio_list_pop(&bio_list_on_stack[0])) != NULL) {
                if (q == bio->bi_disk->queue)
                    bio_list_add(&same, bio);
                else
                    bio_list_add(&lower, bio);
            }
            // If X was pending and the call submitted A for q, then B and C for other queues, the
            // list becomes B, C, A, X.
            bio_list_merge(&bio_list_on_stack[0], &lower);
            bio_list_merge(&bio_list_on_stack[0], &same);
            bio_list_merge(&bio_list_on_stack[0], &bio_list_on_stack[1]);
        } else {
            bio_io_error(bio);
        }
        bio = bio_list_pop(&bio_list_on_stack[0]);
    } while (bio);
    // The list lives in this stack frame; left set, the task's next submission would be added to
    // dead memory and not run.
    current->bio_list = NULL;
    return ret;
}

blk_qc_t submit_bio(struct bio *bio)
{
    return generic_make_request(bio);
}

int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
    struct request_queue *q = bdev_get_queue(bdev);

    if (!q)
        return -ENXIO;
    struct bio *bio = bio_alloc(gfp_mask, 0);

    if (!bio)
        return -ENOMEM;
    bio_set_dev(bio, bdev);
    if (!bio->bi_disk) {
        bio_put(bio);
        return -ENXIO;
    }
    bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
    int ret = submit_bio_wait(bio);

    // Read before bio_put, which may free the bio.
    if (error_sector)
        *error_sector = bio->bi_iter.bi_sector;
    bio_put(bio);
    return ret;
}
