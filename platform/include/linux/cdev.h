// struct cdev: an operations table bound to a range of character device numbers.
// cdev_add makes the range live (opens of its numbers reach ops); cdev_del takes it away.
// The region itself is claimed separately (register_chrdev_region, linux/fs.h);
// __register_chrdev does both in one call.
#pragma once

#include <linux/types.h>
#include <linux/fs.h>

struct cdev {
    struct module *owner;
    const struct file_operations *ops;
    dev_t dev;
    unsigned int count;
};

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
// 0, -EBUSY when the numbers are already live, -EINVAL for an empty or overflowing range.
int cdev_add(struct cdev *p, dev_t dev, unsigned count);
void cdev_del(struct cdev *p);
