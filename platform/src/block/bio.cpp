// Bios: allocation, data, chaining, splitting, completion.
#include <cstdlib>
#include <cstring>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <host/account.h>
#include <host/fault.h>

#include "internal.h"

using namespace vsk_block;

// Looked up once: every request allocates and frees bios, and a look-up by name takes the
// registry's lock.
static host::Counter &bio_counter()
{
    static host::Counter &c = host::account_counter(kAccountBio);
    return c;
}

static host::FaultPoint &bio_fault()
{
    static host::FaultPoint &f = host::fault_point(kFaultBio);
    return f;
}

static struct bio_set fs_bio_set_storage = {"fs_bio_set", 0};
struct bio_set *fs_bio_set = &fs_bio_set_storage;

int blk_status_to_errno(blk_status_t status)
{
    switch (status) {
    case BLK_STS_OK:
        return 0;
    case BLK_STS_NOTSUPP:
        return -EOPNOTSUPP;
    case BLK_STS_TIMEOUT:
        return -ETIMEDOUT;
    case BLK_STS_NOSPC:
        return -ENOSPC;
    case BLK_STS_TRANSPORT:
        return -ENOLINK;
    case BLK_STS_TARGET:
        return -EREMOTEIO;
    case BLK_STS_NEXUS:
        return -EBADE;
    case BLK_STS_MEDIUM:
        return -ENODATA;
    case BLK_STS_PROTECTION:
        return -EILSEQ;
    case BLK_STS_RESOURCE:
        return -ENOMEM;
    case BLK_STS_AGAIN:
        return -EAGAIN;
    default:
        return -EIO;
    }
}

blk_status_t errno_to_blk_status(int errno_value)
{
    switch (errno_value) {
    case 0:
        return BLK_STS_OK;
    case -EOPNOTSUPP:
        return BLK_STS_NOTSUPP;
    case -ETIMEDOUT:
        return BLK_STS_TIMEOUT;
    case -ENOSPC:
        return BLK_STS_NOSPC;
    case -ENOLINK:
        return BLK_STS_TRANSPORT;
    case -EREMOTEIO:
        return BLK_STS_TARGET;
    case -EBADE:
        return BLK_STS_NEXUS;
    case -ENODATA:
        return BLK_STS_MEDIUM;
    case -EILSEQ:
        return BLK_STS_PROTECTION;
    case -ENOMEM:
        return BLK_STS_RESOURCE;
    case -EAGAIN:
        return BLK_STS_AGAIN;
    default:
        return BLK_STS_IOERR;
    }
}

// One allocation holds the bio and its bio_vec array. A bio of a set comes from the set's
// reserve (the general allocator here, failing only by fault kind "bio", except for the
// queues' split set, which the kernel's block layer relies on never failing); bio_kmalloc is
// kmalloc, with kmalloc's checks, faults and accounting.
static struct bio *bio_new(gfp_t gfp_mask, unsigned int nr_iovecs, struct bio_set *bs)
{
    might_sleep_if(gfp_mask & __GFP_DIRECT_RECLAIM);
    if (bs != split_bio_set() && host::fault_should_fail(bio_fault()))
        return NULL;
    size_t bytes = sizeof(struct bio) + (size_t)nr_iovecs * sizeof(struct bio_vec);
    // Only the bio is cleared, as the kernel's bio_init does: the vectors are written as
    // segments are added, and a large array would cost its clearing on every allocation.
    struct bio *bio = static_cast<struct bio *>(bs ? std::malloc(bytes) : kmalloc(bytes, gfp_mask));
    if (!bio)
        return NULL;
    std::memset(bio, 0, sizeof(*bio));
    atomic_set(&bio->__bi_remaining, 1);
    atomic_set(&bio->__bi_cnt, 1);
    bio->bi_max_vecs = (unsigned short)nr_iovecs;
    bio->bi_io_vec = nr_iovecs ? reinterpret_cast<struct bio_vec *>(bio + 1) : NULL;
    bio->bi_pool = bs;
    bio_counter().add(1);
    return bio;
}

struct bio *bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, struct bio_set *bs)
{
    if (!bs)
        return bio_kmalloc(gfp_mask, nr_iovecs);
    if (nr_iovecs > BIO_MAX_PAGES)
        return NULL;
    return bio_new(gfp_mask, nr_iovecs, bs);
}

struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
    if (nr_iovecs > BIO_MAX_KMALLOC_VECS)
        return NULL;
    return bio_new(gfp_mask, nr_iovecs, NULL);
}

static void bio_free(struct bio *bio)
{
    if (bio->bi_pool)
        std::free(bio);
    else
        kfree(bio);
    bio_counter().sub(1);
}

void bio_get(struct bio *bio)
{
    bio_set_flag(bio, BIO_REFFED);
    atomic_inc(&bio->__bi_cnt);
}

void bio_put(struct bio *bio)
{
    if (!bio_flagged(bio, BIO_REFFED)) {
        bio_free(bio);
        return;
    }
    BUG_ON(!atomic_read(&bio->__bi_cnt));
    if (atomic_dec_and_test(&bio->__bi_cnt))
        bio_free(bio);
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset)
{
    if (WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED)))
        return 0;
    // A segment must stay inside its page: the stand-in's pages are exactly PAGE_SIZE.
    if (WARN_ON_ONCE(!page || offset > PAGE_SIZE || len > PAGE_SIZE - offset))
        return 0;
    if (bio->bi_vcnt > 0) {
        struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt - 1];

        if (page == bv->bv_page && offset == bv->bv_offset + bv->bv_len) {
            bv->bv_len += len;
            bio->bi_iter.bi_size += len;
            return (int)len;
        }
    }
    if (bio->bi_vcnt >= bio->bi_max_vecs)
        return 0;
    struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt];

    bv->bv_page = page;
    bv->bv_len = len;
    bv->bv_offset = offset;
    bio->bi_vcnt++;
    bio->bi_iter.bi_size += len;
    return (int)len;
}

// A chained piece completes by completing its parent; the loop in bio_endio keeps long
// chains from recursing.
static void bio_chain_endio(struct bio *bio);

static struct bio *__bio_chain_endio(struct bio *bio)
{
    struct bio *parent = static_cast<struct bio *>(bio->bi_private);

    // Pieces of one parent may complete at once in different tasks: the first error wins.
    blk_status_t status = __atomic_load_n(&bio->bi_status, __ATOMIC_RELAXED);
    blk_status_t none = BLK_STS_OK;

    if (status)
        __atomic_compare_exchange_n(&parent->bi_status, &none, status, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
    bio_put(bio);
    return parent;
}

static void bio_chain_endio(struct bio *bio)
{
    bio_endio(__bio_chain_endio(bio));
}

// True when this is the last completion the bio waits for.
static bool bio_remaining_done(struct bio *bio)
{
    if (!bio_flagged(bio, BIO_CHAIN))
        return true;
    BUG_ON(atomic_read(&bio->__bi_remaining) <= 0);
    if (atomic_dec_and_test(&bio->__bi_remaining)) {
        bio_clear_flag(bio, BIO_CHAIN);
        return true;
    }
    return false;
}

void bio_endio(struct bio *bio)
{
    for (;;) {
        if (!bio_remaining_done(bio))
            return;
        if (bio->bi_end_io != bio_chain_endio)
            break;
        bio = __bio_chain_endio(bio);
    }
    if (bio->bi_end_io)
        bio->bi_end_io(bio);
}

void bio_chain(struct bio *bio, struct bio *parent)
{
    BUG_ON(bio->bi_private || bio->bi_end_io);
    bio->bi_private = parent;
    bio->bi_end_io = bio_chain_endio;
    bio_inc_remaining(parent);
}

struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs)
{
    struct bio *b = bs ? bio_alloc_bioset(gfp_mask, 0, bs) : bio_kmalloc(gfp_mask, 0);

    if (!b)
        return NULL;
    b->bi_disk = bio->bi_disk;
    b->bi_partno = bio->bi_partno;
    bio_set_flag(b, BIO_CLONED);
    b->bi_opf = bio->bi_opf;
    b->bi_ioprio = bio->bi_ioprio;
    b->bi_write_hint = bio->bi_write_hint;
    b->bi_iter = bio->bi_iter;
    b->bi_io_vec = bio->bi_io_vec;
    return b;
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs)
{
    BUG_ON(sectors <= 0);
    BUG_ON((unsigned int)sectors >= bio_sectors(bio));

    struct bio *split = bio_clone_fast(bio, gfp, bs);

    if (!split)
        return NULL;
    split->bi_iter.bi_size = (unsigned int)sectors << 9;
    bio_advance(bio, split->bi_iter.bi_size);
    return split;
}

void bio_advance(struct bio *bio, unsigned int bytes)
{
    bio_advance_iter(bio, &bio->bi_iter, bytes);
}

void bio_set_dev(struct bio *bio, struct block_device *bdev)
{
    bio->bi_disk = __atomic_load_n(&bdev->bd_disk, __ATOMIC_ACQUIRE);
    bio->bi_partno = bdev->bd_partno;
}

dev_t bio_dev(const struct bio *bio)
{
    if (!bio->bi_disk)
        return 0;
    return MKDEV(bio->bi_disk->major, bio->bi_disk->first_minor + bio->bi_partno);
}

static void submit_bio_wait_endio(struct bio *bio)
{
    complete(static_cast<struct completion *>(bio->bi_private));
}

int submit_bio_wait(struct bio *bio)
{
    struct completion done;

    init_completion(&done);
    bio->bi_private = &done;
    bio->bi_end_io = submit_bio_wait_endio;
    bio->bi_opf |= REQ_SYNC;
    submit_bio(bio);
    wait_for_completion_io(&done);
    return blk_status_to_errno(bio->bi_status);
}

void zero_fill_bio(struct bio *bio)
{
    struct bio_vec bv;
    struct bvec_iter iter;

    bio_for_each_segment(bv, bio, iter) std::memset(bvec_data(bv), 0, bv.bv_len);
}

void bio_free_pages(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;

    bio_for_each_segment_all(bvec, bio, i) __free_page(bvec->bv_page);
}
