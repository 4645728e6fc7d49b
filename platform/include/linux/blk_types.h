// Block request types: struct bio, operations and flags, status codes.
//
// The numbers are the kernel's, so that code comparing or logging them sees the same
// values: the operation is the low 8 bits of bi_opf, and every operation that carries data
// to the device has its lowest bit set (op_is_write).
#pragma once

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/bvec.h>

struct bio;
struct bio_set;
struct gendisk;
struct block_device;
struct request_queue;

typedef void(bio_end_io_t)(struct bio *);

// Completion status of a bio (bi_status). BLK_STS_OK is 0.
typedef u8 blk_status_t;
#define BLK_STS_OK 0
#define BLK_STS_NOTSUPP ((blk_status_t)1)
#define BLK_STS_TIMEOUT ((blk_status_t)2)
#define BLK_STS_NOSPC ((blk_status_t)3)
#define BLK_STS_TRANSPORT ((blk_status_t)4)
#define BLK_STS_TARGET ((blk_status_t)5)
#define BLK_STS_NEXUS ((blk_status_t)6)
#define BLK_STS_MEDIUM ((blk_status_t)7)
#define BLK_STS_PROTECTION ((blk_status_t)8)
#define BLK_STS_RESOURCE ((blk_status_t)9)
#define BLK_STS_IOERR ((blk_status_t)10)
#define BLK_STS_DM_REQUEUE ((blk_status_t)11)
#define BLK_STS_AGAIN ((blk_status_t)12)

// The negative errno of a status (-EIO for BLK_STS_IOERR and for unknown values), and back.
int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_value);

// Cookie returned by a request function; all ones means "nothing to poll".
typedef unsigned int blk_qc_t;
#define BLK_QC_T_NONE (-1U)

// Operations: the low REQ_OP_BITS of bi_opf.
#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1U << REQ_OP_BITS) - 1)
#define REQ_FLAG_BITS 24

enum req_opf {
    REQ_OP_READ = 0,
    REQ_OP_WRITE = 1,
    REQ_OP_FLUSH = 2,
    REQ_OP_DISCARD = 3,
    REQ_OP_ZONE_REPORT = 4,
    REQ_OP_SECURE_ERASE = 5,
    REQ_OP_ZONE_RESET = 6,
    REQ_OP_WRITE_SAME = 7,
    REQ_OP_WRITE_ZEROES = 9,
    REQ_OP_SCSI_IN = 32,
    REQ_OP_SCSI_OUT = 33,
    REQ_OP_DRV_IN = 34,
    REQ_OP_DRV_OUT = 35,
    REQ_OP_LAST,
};

// Flags: the bits above the operation.
enum req_flag_bits {
    __REQ_FAILFAST_DEV = REQ_OP_BITS,
    __REQ_FAILFAST_TRANSPORT,
    __REQ_FAILFAST_DRIVER,
    __REQ_SYNC,
    __REQ_META,
    __REQ_PRIO,
    __REQ_NOMERGE,
    __REQ_IDLE,
    __REQ_INTEGRITY,
    __REQ_FUA,
    __REQ_PREFLUSH,
    __REQ_RAHEAD,
    __REQ_BACKGROUND,
    __REQ_NOWAIT,
    __REQ_NOUNMAP,
    __REQ_DRV,
    __REQ_NR_BITS,
};

#define REQ_FAILFAST_DEV (1U << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1U << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1U << __REQ_FAILFAST_DRIVER)
#define REQ_SYNC (1U << __REQ_SYNC)
#define REQ_META (1U << __REQ_META)
#define REQ_PRIO (1U << __REQ_PRIO)
#define REQ_NOMERGE (1U << __REQ_NOMERGE)
#define REQ_IDLE (1U << __REQ_IDLE)
#define REQ_INTEGRITY (1U << __REQ_INTEGRITY)
#define REQ_FUA (1U << __REQ_FUA)
#define REQ_PREFLUSH (1U << __REQ_PREFLUSH)
#define REQ_RAHEAD (1U << __REQ_RAHEAD)
#define REQ_BACKGROUND (1U << __REQ_BACKGROUND)
#define REQ_NOWAIT (1U << __REQ_NOWAIT)
#define REQ_NOUNMAP (1U << __REQ_NOUNMAP)
#define REQ_DRV (1U << __REQ_DRV)
#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)
#define REQ_NOMERGE_FLAGS (REQ_NOMERGE | REQ_PREFLUSH | REQ_FUA)

#define bio_op(bio) ((enum req_opf)((bio)->bi_opf & REQ_OP_MASK))
#define req_op(req) ((enum req_opf)((req)->cmd_flags & REQ_OP_MASK))

static inline bool op_is_write(unsigned int op)
{
    return (op & 1);
}

// A flush is asked for by the flush operation or by either flag.
static inline bool op_is_flush(unsigned int op)
{
    return op & (REQ_FUA | REQ_PREFLUSH);
}

static inline bool op_is_sync(unsigned int op)
{
    return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}

// Bits of bi_flags.
enum {
    BIO_SEG_VALID = 1, // bi_phys_segments valid
    BIO_CLONED = 2,    // shares the bio_vec array of another bio
    BIO_BOUNCED = 3,
    BIO_USER_MAPPED = 4,
    BIO_NULL_MAPPED = 5,
    BIO_QUIET = 6,  // no error messages for this bio
    BIO_CHAIN = 7,  // __bi_remaining counts chained pieces
    BIO_REFFED = 8, // __bi_cnt was raised by bio_get
    BIO_THROTTLED = 9,
    BIO_TRACE_COMPLETION = 10,
};

// One block request. A bio addresses bi_iter.bi_sector of partition bi_partno of bi_disk
// (0 = the whole disk); submission remaps a partition's sector to the disk and clears
// bi_partno. Its data are bi_io_vec[0 .. bi_vcnt) as walked by bi_iter; a clone or split
// piece shares the array of its original and has bi_vcnt 0.
//
// Ownership: whoever submits a bio gives it to the block layer until bi_end_io runs;
// bi_end_io (or the code it returns to) drops the submitter's reference with bio_put.
struct bio {
    struct bio *bi_next; // request queue link; free for the owner's use outside the block layer
    struct gendisk *bi_disk;
    u8 bi_partno;
    blk_status_t bi_status;
    unsigned int bi_opf; // bottom 8 bits: enum req_opf; above: REQ_* flags
    unsigned short bi_flags;
    unsigned short bi_ioprio;
    unsigned short bi_write_hint;

    struct bvec_iter bi_iter;

    unsigned int bi_phys_segments;
    unsigned int bi_seg_front_size;
    unsigned int bi_seg_back_size;

    atomic_t __bi_remaining; // completions still to come when BIO_CHAIN is set

    bio_end_io_t *bi_end_io;
    void *bi_private;

    unsigned short bi_vcnt;     // bio_vecs filled in
    unsigned short bi_max_vecs; // bio_vecs the array can hold
    atomic_t __bi_cnt;          // references; freed by the bio_put that drops the last
    struct bio_vec *bi_io_vec;
    struct bio_set *bi_pool; // where it came from; null for bio_kmalloc
};

// A pool of bios. The stand-in allocates every bio from the general allocator (counted and
// subject to fault injection as kind "bio"); the set names where a bio belongs.
struct bio_set {
    const char *name;
    unsigned int front_pad;
};

// Atomic here: a split chains each piece to the same parent (setting BIO_CHAIN again) while
// earlier pieces complete on other tasks and read the parent's flags. The kernel's plain
// operations rewrite an already set bit there; the stand-in makes that visible as harmless.
static inline bool bio_flagged(const struct bio *bio, unsigned int bit)
{
    return (__atomic_load_n(&bio->bi_flags, __ATOMIC_RELAXED) & (1U << bit)) != 0;
}

static inline void bio_set_flag(struct bio *bio, unsigned int bit)
{
    __atomic_fetch_or(&bio->bi_flags, (unsigned short)(1U << bit), __ATOMIC_RELAXED);
}

static inline void bio_clear_flag(struct bio *bio, unsigned int bit)
{
    __atomic_fetch_and(&bio->bi_flags, (unsigned short)~(1U << bit), __ATOMIC_RELAXED);
}

static inline void bio_set_op_attrs(struct bio *bio, unsigned int op, unsigned int flags)
{
    bio->bi_opf = op | flags;
}
