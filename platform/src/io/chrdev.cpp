// Character devices: number regions, cdevs and the opener of character nodes.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/printk.h>

#include <host/account.h>
#include <host/fault.h>

#include "internal.h"

namespace
{

// A claim on a range of numbers, which by itself makes nothing openable: opens search live
// instead. register_chrdev_region() and alloc_chrdev_region() add only a claim, cdev_add() adds
// only to live, and __register_chrdev() does both.
struct chrdev_region {
    unsigned int major;
    unsigned int baseminor;
    unsigned int count;
    std::string name;
    struct cdev *cdev; // made by __register_chrdev, else null
};

// Lock rule: guards regions and live; held across the module reference an open takes, so
// that an unregistration cannot slip between finding a cdev and pinning its owner.
std::mutex chrdev_lock;
std::vector<chrdev_region> regions;
// Entries from cdev_add() belong to the caller, while those made by __register_chrdev() are
// deleted by __unregister_chrdev().
std::vector<struct cdev *> live;

host::Counter &registrations()
{
    static host::Counter &c = host::account_counter("chrdev", true);
    return c;
}

// Ranges are half-open. Minors 0-3 against a range of 4 starting at 4 give 0 < 8 but not 4 < 4, so
// neighbours do not overlap; starting at 3, both tests hold.
bool ranges_overlap(unsigned a, unsigned alen, unsigned b, unsigned blen)
{
    return a < b + blen && b < a + alen;
}

bool major_free(unsigned major)
{
    for (const chrdev_region &r : regions)
        if (r.major == major)
            return false;
    return true;
}

// Searches downwards, first from 254 and then through the extended range, for a major with no
// region at all, even one with disjoint minors.
int find_dynamic_major()
{
    for (unsigned i = 254; i >= CHRDEV_MAJOR_DYN_END; i--)
        if (major_free(i))
            return (int)i;
    for (unsigned i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--)
        if (major_free(i))
            return (int)i;
    return -EBUSY;
}

// Claims a region; the major (allocated when 0) or a negative errno. Holding chrdev_lock.
int claim(unsigned major, unsigned baseminor, unsigned count, const char *name, struct cdev *cd)
{
    if (major >= CHRDEV_MAJOR_MAX) {
        printk(KERN_ERR "CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n",
               name, major, CHRDEV_MAJOR_MAX - 1);
        return -EINVAL;
    }
    // Written with subtraction so that baseminor + count cannot overflow. With baseminor at
    // MINORMASK, a count of 1 passes (0 > 0 is false) and 2 fails.
    if (count == 0 || baseminor > MINORMASK || count - 1 > MINORMASK - baseminor)
        return -EINVAL;
    if (host::fault_should_fail("chrdev"))
        return -ENOMEM;
    if (major == 0) {
        int m = find_dynamic_major();
        if (m < 0)
            return m;
        major = (unsigned)m;
    }
    // One major may be shared by regions whose minors are disjoint. A major just picked by
    // find_dynamic_major() has no regions to clash with.
    for (const chrdev_region &r : regions)
        if (r.major == major && ranges_overlap(r.baseminor, r.count, baseminor, count))
            return -EBUSY;
    regions.push_back(chrdev_region{major, baseminor, count, name ? name : "", cd});
    registrations().add(1);
    return (int)major;
}

// Releases the region registered exactly so; its internal cdev, or null.
bool release(unsigned major, unsigned baseminor, unsigned count, struct cdev **cd)
{
    for (auto it = regions.begin(); it != regions.end(); ++it) {
        if (it->major == major && it->baseminor == baseminor && it->count == count) {
            *cd = it->cdev;
            regions.erase(it);
            registrations().sub(1);
            return true;
        }
    }
    return false;
}

bool cdev_overlaps(dev_t dev, unsigned count)
{
    for (struct cdev *p : live)
        if (MAJOR(p->dev) == MAJOR(dev) &&
            ranges_overlap(MINOR(p->dev), p->count, MINOR(dev), count))
            return true;
    return false;
}

void cdev_unlist(struct cdev *p)
{
    for (auto it = live.begin(); it != live.end(); ++it) {
        if (*it == p) {
            live.erase(it);
            return;
        }
    }
}

} // namespace

// Claims the numbers and publishes a cdev under one hold of the lock. Returns the chosen major
// when major is 0, otherwise 0 on success.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops)
{
    auto *cd = new cdev{};
    cdev_init(cd, fops);
    cd->owner = fops ? fops->owner : nullptr;
    std::lock_guard<std::mutex> guard(chrdev_lock);
    int ret = claim(major, baseminor, count, name, cd);
    if (ret < 0) {
        delete cd;
        return ret;
    }
    cd->dev = MKDEV((unsigned)ret, baseminor);
    cd->count = count;
    // A free region does not mean free numbers, because cdev_add() does not consult regions. On a
    // clash the claim just made is rolled back.
    if (cdev_overlaps(cd->dev, count)) {
        struct cdev *ignored;
        release((unsigned)ret, baseminor, count, &ignored);
        delete cd;
        return -EBUSY;
    }
    live.push_back(cd);
    return major == 0 ? ret : 0;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *)
{
    struct cdev *cd = nullptr;
    std::lock_guard<std::mutex> guard(chrdev_lock);
    // The matching region may have been made without a cdev; then releasing it is all there is to
    // do.
    if (!release(major, baseminor, count, &cd) || !cd)
        return;
    cdev_unlist(cd);
    delete cd;
}

int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
    // claim() would take major 0 as a request for a dynamic major, and this function has no way to
    // report the one chosen.
    if (MAJOR(from) == 0)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(chrdev_lock);
    int ret = claim(MAJOR(from), MINOR(from), count, name, nullptr);
    return ret < 0 ? ret : 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
    std::lock_guard<std::mutex> guard(chrdev_lock);
    int ret = claim(0, baseminor, count, name, nullptr);
    if (ret < 0)
        return ret;
    *dev = MKDEV((unsigned)ret, baseminor);
    return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count)
{
    struct cdev *cd = nullptr;
    std::lock_guard<std::mutex> guard(chrdev_lock);
    release(MAJOR(from), MINOR(from), count, &cd);
}

// Clears the whole structure, so owner and other fields must be set afterwards.
void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
    std::memset(cdev, 0, sizeof(*cdev));
    cdev->ops = fops;
}

// Stores the caller's pointer without copying, so the cdev must stay alive until cdev_del().
int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
    // The 64-bit sum keeps a huge count from wrapping: minor 2 with count 4294967295 would give 0
    // in 32 bits and pass.
    if (count == 0 || MINOR(dev) + (u64)count - 1 > MINORMASK)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(chrdev_lock);
    if (cdev_overlaps(dev, count))
        return -EBUSY;
    p->dev = dev;
    p->count = count;
    live.push_back(p);
    return 0;
}

// Stops new opens only; a number region claimed for the device stays until it is unregistered. A
// cdev that is not listed is ignored.
void cdev_del(struct cdev *p)
{
    std::lock_guard<std::mutex> guard(chrdev_lock);
    cdev_unlist(p);
}

namespace vsk_io
{

int chrdev_open(struct inode *inode, struct file *filp)
{
    const struct file_operations *fops = nullptr;
    {
        std::lock_guard<std::mutex> guard(chrdev_lock);
        struct cdev *found = nullptr;
        for (struct cdev *p : live) {
            // The minor is first checked to be no smaller than the base, so the unsigned
            // subtraction cannot wrap.
            if (MAJOR(p->dev) == imajor(inode) && iminor(inode) >= MINOR(p->dev) &&
                iminor(inode) - MINOR(p->dev) < p->count) {
                found = p;
                break;
            }
        }
        if (!found)
            return -ENXIO;
        fops = fops_get(found->ops);
        if (!fops)
            return -ENXIO;
        inode->i_cdev = found;
    }
    // Runs after the lock is dropped, so the driver's open may itself register or remove devices.
    replace_fops(filp, fops);
    if (filp->f_op->open)
        return filp->f_op->open(inode, filp);
    return 0;
}

} // namespace vsk_io
