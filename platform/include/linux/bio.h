// Block requests: allocation, data, chaining, splitting, completion, and the singly linked
// bio_list that queues them.
//
// Completion model. bio_endio(bio) runs the bio's bi_end_io in the caller's context, once
// every chained piece has completed: bio_chain(piece, parent) raises the parent's
// __bi_remaining and makes the piece's completion complete the parent (the parent takes the
// piece's error status if it has none of its own). A completion must not sleep: the stand-in's
// disks call bio_endio in atomic context (see linux/blkdev.h, "What completes where").
//
// Allocation. Every bio is counted (kind "bio" in the stand-in's accounting) and fault kind
// "bio" makes the next allocation(s) fail. A bio of a bio_set comes from the set's reserve
// (nothing else makes it fail); bio_kmalloc, and a null set, use kmalloc, with its checks,
// faults and accounting. An allocation whose flags may sleep checks that the caller may.
#pragma once

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/blk_types.h>
#include <linux/bvec.h>

struct page;
struct block_device;

#define BIO_MAX_PAGES 256 // most bio_vecs a bio from a bio_set may have
#define BIO_MAX_KMALLOC_VECS 1024

// The shared pool that file systems and drivers allocate from.
extern struct bio_set *fs_bio_set;

// bio_alloc_bioset: a bio with room for nr_iovecs bio_vecs, bi_opf 0, one reference; null
// when nr_iovecs is above BIO_MAX_PAGES or the allocation fails. bs null means bio_kmalloc.
struct bio *bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, struct bio_set *bs);
struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs);
static inline struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
    return bio_alloc_bioset(gfp_mask, nr_iovecs, fs_bio_set);
}

// bio_get takes another reference; bio_put drops one and frees the bio with the last.
void bio_get(struct bio *bio);
void bio_put(struct bio *bio);

// Adds len bytes of page at offset as a new segment (or extends the last one when it is the
// same page and contiguous). Returns the bytes added: len, or 0 when the bio is full or a
// clone. offset + len must lie within the page.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);

// Completes the bio (see the model above). bio_io_error sets BLK_STS_IOERR first.
void bio_endio(struct bio *bio);
// The status is stored as a racy single access: a bio that pieces were split off and chained
// to may be failed by its submitter while a piece's completion records its own error in it.
static inline void bio_io_error(struct bio *bio)
{
    WRITE_ONCE(bio->bi_status, BLK_STS_IOERR);
    bio_endio(bio);
}
static inline void bio_wouldblock_error(struct bio *bio)
{
    bio->bi_status = BLK_STS_AGAIN;
    bio_endio(bio);
}

// The parent completes only after bio has; bio must have no bi_end_io and no bi_private yet.
void bio_chain(struct bio *bio, struct bio *parent);

// One more completion to wait for before the bio's own bi_end_io runs.
static inline void bio_inc_remaining(struct bio *bio)
{
    bio_set_flag(bio, BIO_CHAIN);
    atomic_inc(&bio->__bi_remaining);
}

// A new bio for the same disk, operation and data (the array is shared, not copied); it must
// not outlive bio's data. Null when the allocation fails.
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs);

// Cuts the first sectors off bio: returns them as a new bio sharing bio's data and advances
// bio past them. 0 < sectors < bio_sectors(bio). Null when the allocation fails (bio is then
// unchanged). bs null allocates from the general allocator.
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);

// Moves the bio's iterator (sector, size, segment position) forward by bytes.
void bio_advance(struct bio *bio, unsigned int bytes);

// Points the bio at a block device: its disk and its partition number.
void bio_set_dev(struct bio *bio, struct block_device *bdev);
#define bio_copy_dev(dst, src)                                                                     \
    do {                                                                                           \
        (dst)->bi_disk = (src)->bi_disk;                                                           \
        (dst)->bi_partno = (src)->bi_partno;                                                       \
    } while (0)
// The device number the bio addresses (partition included), 0 without a disk.
dev_t bio_dev(const struct bio *bio);

// Submits the bio and sleeps until it completes; returns 0 or the negative errno of its
// status. The bio's bi_end_io and bi_private are replaced.
int submit_bio_wait(struct bio *bio);

// Zeroes the data the bio's iterator covers.
void zero_fill_bio(struct bio *bio);
// Frees the page of every filled segment (order 0 each).
void bio_free_pages(struct bio *bio);

static inline unsigned int bio_sectors(const struct bio *bio)
{
    return bio->bi_iter.bi_size >> 9;
}

static inline sector_t bio_end_sector(const struct bio *bio)
{
    return bio->bi_iter.bi_sector + bio_sectors(bio);
}

static inline int bio_data_dir(const struct bio *bio)
{
    return op_is_write(bio_op(bio)) ? WRITE : READ;
}

// Operations that carry a size but no data: the iterator moves without segments.
static inline bool bio_no_advance_iter(const struct bio *bio)
{
    return bio_op(bio) == REQ_OP_DISCARD || bio_op(bio) == REQ_OP_SECURE_ERASE ||
           bio_op(bio) == REQ_OP_WRITE_SAME || bio_op(bio) == REQ_OP_WRITE_ZEROES;
}

static inline bool bio_has_data(const struct bio *bio)
{
    return bio && bio->bi_iter.bi_size && bio_op(bio) != REQ_OP_DISCARD &&
           bio_op(bio) != REQ_OP_SECURE_ERASE && bio_op(bio) != REQ_OP_WRITE_ZEROES;
}

static inline void bio_advance_iter(const struct bio *bio, struct bvec_iter *iter,
                                    unsigned int bytes)
{
    iter->bi_sector += bytes >> 9;
    if (bio_no_advance_iter(bio))
        iter->bi_size -= bytes;
    else
        bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}

#define bio_iter_iovec(bio, iter) bvec_iter_bvec((bio)->bi_io_vec, (iter))
#define bio_iter_page(bio, iter) bvec_iter_page((bio)->bi_io_vec, (iter))
#define bio_iter_len(bio, iter) bvec_iter_len((bio)->bi_io_vec, (iter))
#define bio_iter_offset(bio, iter) bvec_iter_offset((bio)->bi_io_vec, (iter))
#define bio_iovec(bio) bio_iter_iovec((bio), (bio)->bi_iter)

// Walks the segments the bio's iterator still covers: bvl is a struct bio_vec, iter a struct
// bvec_iter (a copy; the bio is not changed).
#define __bio_for_each_segment(bvl, bio, iter, start)                                              \
    for (iter = (start); (iter).bi_size && ((bvl = bio_iter_iovec((bio), (iter))), 1);             \
         bio_advance_iter((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)

// Walks every filled bio_vec of the array (bi_io_vec[0 .. bi_vcnt)), ignoring the iterator;
// bvl is a struct bio_vec *, i an int.
#define bio_for_each_segment_all(bvl, bio, i)                                                      \
    for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

// Number of segments the iterator still covers (1 for the data-less operations with a size).
static inline unsigned int bio_segments(const struct bio *bio)
{
    unsigned int segs = 0;
    struct bio_vec bv;
    struct bvec_iter iter;

    switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
        return 0;
    case REQ_OP_WRITE_SAME:
        return 1;
    default:
        break;
    }
    bio_for_each_segment(bv, bio, iter) segs++;
    return segs;
}

// A singly linked FIFO of bios through bi_next, with head and tail.
struct bio_list {
    struct bio *head;
    struct bio *tail;
};

#define BIO_EMPTY_LIST                                                                             \
    {                                                                                              \
        NULL, NULL                                                                                 \
    }

static inline int bio_list_empty(const struct bio_list *bl)
{
    return bl->head == NULL;
}

static inline void bio_list_init(struct bio_list *bl)
{
    bl->head = bl->tail = NULL;
}

#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)

static inline unsigned int bio_list_size(const struct bio_list *bl)
{
    unsigned int sz = 0;
    struct bio *bio;

    bio_list_for_each(bio, bl) sz++;
    return sz;
}

static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
    bio->bi_next = NULL;
    if (bl->tail)
        bl->tail->bi_next = bio;
    else
        bl->head = bio;
    bl->tail = bio;
}

static inline void bio_list_add_head(struct bio_list *bl, struct bio *bio)
{
    bio->bi_next = bl->head;
    bl->head = bio;
    if (!bl->tail)
        bl->tail = bio;
}

// Appends bl2 to bl (bl2 is left as it was; its bios now belong to bl).
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
    if (!bl2->head)
        return;
    if (bl->tail)
        bl->tail->bi_next = bl2->head;
    else
        bl->head = bl2->head;
    bl->tail = bl2->tail;
}

static inline void bio_list_merge_head(struct bio_list *bl, struct bio_list *bl2)
{
    if (!bl2->head)
        return;
    if (bl->head)
        bl2->tail->bi_next = bl->head;
    else
        bl->tail = bl2->tail;
    bl->head = bl2->head;
}

static inline struct bio *bio_list_peek(struct bio_list *bl)
{
    return bl->head;
}

static inline struct bio *bio_list_pop(struct bio_list *bl)
{
    struct bio *bio = bl->head;

    if (bio) {
        bl->head = bl->head->bi_next;
        if (!bl->head)
            bl->tail = NULL;
        bio->bi_next = NULL;
    }
    return bio;
}

static inline struct bio *bio_list_get(struct bio_list *bl)
{
    struct bio *bio = bl->head;

    bl->head = bl->tail = NULL;
    return bio;
}
