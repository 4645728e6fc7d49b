// Segments of a block request and the iterator that walks them.
//
// A bio_vec is one piece of a page; a bvec_iter is a position inside an array of them plus
// the bytes and the disk sector that remain. Advancing an iterator never changes the array,
// so a split piece and its original can share one array with iterators of their own.
#pragma once

#include <linux/types.h>
#include <linux/kernel.h>

struct page;

struct bio_vec {
    struct page *bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};

struct bvec_iter {
    sector_t bi_sector;        // device address in 512-byte sectors
    unsigned int bi_size;      // bytes left
    unsigned int bi_idx;       // current index into the bio_vec array
    unsigned int bi_bvec_done; // bytes done in the current bio_vec
};

// The segment at the iterator: the current bio_vec cut to what is left of it and of the
// iterator.
#define __bvec_iter_bvec(bvec, iter) (&(bvec)[(iter).bi_idx])
#define bvec_iter_page(bvec, iter) (__bvec_iter_bvec((bvec), (iter))->bv_page)
#define bvec_iter_len(bvec, iter)                                                                  \
    min_t(unsigned int, (iter).bi_size,                                                            \
          __bvec_iter_bvec((bvec), (iter))->bv_len - (iter).bi_bvec_done)
#define bvec_iter_offset(bvec, iter)                                                               \
    (__bvec_iter_bvec((bvec), (iter))->bv_offset + (iter).bi_bvec_done)
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bvec, struct bvec_iter iter)
{
    struct bio_vec bv;

    bv.bv_page = bvec_iter_page(bvec, iter);
    bv.bv_len = bvec_iter_len(bvec, iter);
    bv.bv_offset = bvec_iter_offset(bvec, iter);
    return bv;
}

// Moves the iterator forward by bytes. Advancing past what is left is a bug: it is reported
// (WARN) and the iterator is left where it was, as the kernel does.
static inline bool bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter,
                                     unsigned int bytes)
{
    if (WARN_ON(bytes > iter->bi_size)) {
        iter->bi_size = 0;
        return false;
    }
    while (bytes) {
        unsigned int iter_len = bvec_iter_len(bv, *iter);
        unsigned int len = min(bytes, iter_len);

        bytes -= len;
        iter->bi_size -= len;
        iter->bi_bvec_done += len;
        if (iter->bi_bvec_done == __bvec_iter_bvec(bv, *iter)->bv_len) {
            iter->bi_bvec_done = 0;
            iter->bi_idx++;
        }
    }
    return true;
}

#define for_each_bvec(bvl, bio_vec, iter, start)                                                   \
    for (iter = (start); (iter).bi_size && ((bvl = bvec_iter_bvec((bio_vec), (iter))), 1);         \
         bvec_iter_advance((bio_vec), &(iter), (bvl).bv_len))
