// Host API: device nodes, the paths through which processes open devices.
//
// A node binds a path (any string; by custom "/dev/<name>") to a type (character or block)
// and a device number. It has one inode for as long as it exists (i_mode S_IFCHR or S_IFBLK
// with i_rdev). Opening a node (sys::open) makes a struct file with the node's inode and
// hands it to the opener registered for the node's type:
//
//   int opener(struct inode *inode, struct file *file);
//
// The opener finds the device, installs its operations with a reference on their owner
// (file->f_op = fops_get(...), or replace_fops), runs whatever open the device has and
// returns 0, or a negative errno to refuse. On a refusal the generic layer drops the
// operations' reference (fops_put) and frees the file without calling release; on success
// the last fput calls f_op->release and drops it. Character nodes go to the character-device
// table (linux/fs.h register_chrdev) unless another opener is registered; the block layer
// registers the opener of block nodes (its opener repeats a disk open that asks for a
// restart). A node without an opener for its type cannot be opened (-ENXIO).
//
// Removing a node does not affect files already open on it; they keep its inode.
#pragma once

#include <string>
#include <vector>
#include <linux/types.h>

struct inode;
struct file;

namespace host
{

enum class node_type { chr, blk };

using devnode_opener = int (*)(struct inode *inode, struct file *file);

// Registers the opener for a type (replacing the previous one; nullptr restores the default:
// the character-device table for chr, none for blk).
void devnode_set_opener(node_type type, devnode_opener opener);

// 0, -EEXIST when the path is taken, -EINVAL for an empty path.
int mknod(const std::string &path, node_type type, dev_t dev);
// 0, or -ENOENT.
int unlink_node(const std::string &path);
// Whether a node exists, and its type and number.
bool node_lookup(const std::string &path, node_type *type = nullptr, dev_t *dev = nullptr);
std::vector<std::string> node_paths();

} // namespace host
