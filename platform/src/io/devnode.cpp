// Device nodes: paths bound to (type, device number), and the per-type openers.
#include <map>
#include <mutex>
#include <string>

#include <linux/fs.h>

#include <host/account.h>
#include <host/devnode.h>

#include "internal.h"

namespace
{

struct node {
    host::node_type type;
    dev_t dev;
    struct inode *inode; // the node's reference
};

// Lock rule: guards nodes and openers; an opener runs without it (it holds its own inode
// reference).
std::mutex node_lock;
std::map<std::string, node> nodes;
host::devnode_opener openers[2] = {vsk_io::chrdev_open, nullptr};

host::Counter &node_count()
{
    static host::Counter &c = host::account_counter("devnode", false);
    return c;
}

} // namespace

namespace vsk_io
{

// Finds a node: its inode referenced and its opener; false when there is no node.
bool node_open_lookup(const std::string &path, struct inode **inode, host::devnode_opener *op)
{
    std::lock_guard<std::mutex> guard(node_lock);
    auto it = nodes.find(path);
    if (it == nodes.end())
        return false;
    inode_get(it->second.inode);
    *inode = it->second.inode;
    *op = openers[(int)it->second.type];
    return true;
}

} // namespace vsk_io

namespace host
{

void devnode_set_opener(node_type type, devnode_opener opener)
{
    std::lock_guard<std::mutex> guard(node_lock);
    if (!opener && type == node_type::chr)
        opener = vsk_io::chrdev_open;
    openers[(int)type] = opener;
}

int mknod(const std::string &path, node_type type, dev_t dev)
{
    if (path.empty())
        return -EINVAL;
    std::lock_guard<std::mutex> guard(node_lock);
    if (nodes.count(path))
        return -EEXIST;
    umode_t mode = (type == node_type::chr ? S_IFCHR : S_IFBLK) | 0600;
    nodes.emplace(path, node{type, dev, vsk_io::inode_new(mode, dev)});
    node_count().add(1);
    return 0;
}

int unlink_node(const std::string &path)
{
    struct inode *inode;
    {
        std::lock_guard<std::mutex> guard(node_lock);
        auto it = nodes.find(path);
        if (it == nodes.end())
            return -ENOENT;
        inode = it->second.inode;
        nodes.erase(it);
        node_count().sub(1);
    }
    vsk_io::inode_put(inode);
    return 0;
}

bool node_lookup(const std::string &path, node_type *type, dev_t *dev)
{
    std::lock_guard<std::mutex> guard(node_lock);
    auto it = nodes.find(path);
    if (it == nodes.end())
        return false;
    if (type)
        *type = it->second.type;
    if (dev)
        *dev = it->second.dev;
    return true;
}

std::vector<std::string> node_paths()
{
    std::lock_guard<std::mutex> guard(node_lock);
    std::vector<std::string> out;
    for (auto &[path, n] : nodes)
        out.push_back(path);
    return out;
}

} // namespace host
