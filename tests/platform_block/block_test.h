// Shared pieces of the block-layer tests: disks made by hand with a request function of the
// test's, bios over fresh pages, and a temporary directory for images.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <host/disk.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/mm.h>

#include "platform_test.h"

namespace vsk_test
{

// A disk of one minor whose request function is the test's own.
struct FakeDisk {
    struct gendisk *gd = nullptr;
    struct request_queue *q = nullptr;

    FakeDisk(int major, int minor, sector_t sectors, make_request_fn *fn, void *data = nullptr,
             int minors = 1)
    {
        q = blk_alloc_queue(GFP_KERNEL);
        gd = alloc_disk(minors);
        blk_queue_make_request(q, fn);
        q->queuedata = data;
        gd->major = major;
        gd->first_minor = minor;
        gd->queue = q;
        gd->private_data = data;
        gd->flags |= GENHD_FL_NO_PART_SCAN;
        snprintf(gd->disk_name, sizeof(gd->disk_name), "fake%d", minor);
        set_capacity(gd, sectors);
        add_disk(gd);
    }
    ~FakeDisk()
    {
        del_gendisk(gd);
        blk_cleanup_queue(q);
        put_disk(gd);
    }
    dev_t dev() const
    {
        return disk_devt(gd);
    }
};

// A host disk that is destroyed at the end of the scope.
struct HostDisk {
    host::disk *d = nullptr;
    explicit HostDisk(host::disk *disk) : d(disk) {}
    ~HostDisk()
    {
        host::destroy_disk(d);
    }
    HostDisk(const HostDisk &) = delete;
    HostDisk &operator=(const HostDisk &) = delete;
    host::disk *operator->() const
    {
        return d;
    }
    // Gives the disk up to the caller, who destroys it.
    host::disk *release()
    {
        host::disk *r = d;
        d = nullptr;
        return r;
    }
    operator host::disk *() const
    {
        return d;
    }
};

inline HostDisk memory_disk(u64 sectors, host::completion mode = host::completion::sync)
{
    host::disk_config c;
    c.sectors = sectors;
    c.mode = mode;
    host::disk *d = host::create_memory_disk(c);
    EXPECT_NE(d, nullptr);
    return HostDisk(d);
}

// A bio of npages fresh pages (filled with fill) addressed to disk/partno at sector; its
// pages are freed by free_bio.
inline struct bio *page_bio(struct gendisk *disk, int partno, sector_t sector, unsigned npages,
                            unsigned op, int fill = 0, gfp_t gfp = GFP_KERNEL)
{
    struct bio *bio = bio_alloc(gfp, npages);
    for (unsigned i = 0; i < npages; i++) {
        struct page *page = alloc_page(gfp);
        memset(page_address(page), fill, PAGE_SIZE);
        EXPECT_EQ(bio_add_page(bio, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
    }
    bio->bi_disk = disk;
    bio->bi_partno = (u8)partno;
    bio->bi_iter.bi_sector = sector;
    bio->bi_opf = op;
    return bio;
}

inline void free_bio(struct bio *bio)
{
    bio_free_pages(bio);
    bio_put(bio);
}

// A directory under the system's temporary directory, removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vsk-block-XXXXXX").string();
        char *p = mkdtemp(tmpl.data());
        EXPECT_NE(p, nullptr);
        path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const
    {
        return (path / name).string();
    }
};

// Runs a shell command line; true when it exited with 0.
inline bool run(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace vsk_test
