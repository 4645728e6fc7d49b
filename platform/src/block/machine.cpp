// The host's set-up of one machine, undone in reverse order (host/machine.h).
#include <host/machine.h>

#include <algorithm>

#include <host/module.h>
#include <host/mount.h>

namespace host
{

machine::~machine()
{
    // Repeats harmlessly after an explicit teardown(): the lists are empty by then, and unload()
    // returns 0 once module_ is null.
    teardown();
}

disk *machine::disk_add(const std::string &path, const disk_config &config, int *err)
{
    disk *d = path.empty() ? create_memory_disk(config, err) : open_image_disk(path, config, err);
    if (d)
        disks_.push_back(d);
    return d;
}

int machine::make_node(const std::string &path, dev_t dev, node_type type)
{
    unlink_node(path);
    int rc = mknod(path, type, dev);
    // A path made twice is recorded once, so clear_nodes() unlinks it once.
    if (rc == 0 && std::find(nodes_.begin(), nodes_.end(), path) == nodes_.end())
        nodes_.push_back(path);
    return rc;
}

struct super_block *machine::mount_dev(dev_t dev, unsigned int blocksize, int *err)
{
    struct super_block *sb = mount(dev, blocksize, err);
    if (sb)
        mounts_.push_back(sb);
    return sb;
}

int machine::umount_dev(struct super_block *sb)
{
    // Forgotten before the unmount, so umount_all() does not unmount sb a second time.
    auto it = std::find(mounts_.begin(), mounts_.end(), sb);
    if (it != mounts_.end())
        mounts_.erase(it);
    return umount(sb);
}

int machine::umount_all()
{
    // A failure does not stop the loop, and the first one is reported: results 0, -16, -5 return
    // -16.
    int first = 0;
    for (struct super_block *sb : mounts_) {
        int rc = umount(sb);
        if (rc != 0 && first == 0)
            first = rc;
    }
    mounts_.clear();
    return first;
}

int machine::load(struct module *mod)
{
    int rc = module_load(mod);
    if (rc == 0)
        module_ = mod;
    return rc;
}

int machine::unload()
{
    // A module that is no longer loaded only has its record dropped, which counts as success.
    if (!module_ || !module_loaded(module_)) {
        module_ = nullptr;
        return 0;
    }
    int rc = module_remove(module_);
    // After a failed removal module_ stays set, so a later unload() tries again.
    if (rc == 0)
        module_ = nullptr;
    return rc;
}

void machine::detach_all()
{
    for (disk *d : disks_)
        destroy_disk(d);
    disks_.clear();
}

void machine::clear_nodes()
{
    for (const std::string &n : own_all_nodes_ ? node_paths() : nodes_)
        unlink_node(n);
    nodes_.clear();
}

void machine::teardown()
{
    // Users go before what they use: the module, then the mounts, then the disks under them.
    // Results are ignored so that one failure does not keep the later steps from running.
    unload();
    umount_all();
    detach_all();
    clear_nodes();
}

} // namespace host
