// Host API: one stand-in machine as a program or a test sets it up, by the host's steps:
// attach disks, make their nodes, mount file systems on them, load the module. The machine
// remembers what it did and undoes it in reverse order, so that its owner writes the set-up
// once and the teardown not at all.
//
// The steps return what the host call they wrap returns (a null disk or super block with
// the negative errno in *err, 0 or a negative errno); the owner says what a failure means,
// in its own words. Teardown (the destructor, or teardown()): the module removed if it is
// still loaded, the mounts unmounted in the order they were made, the disks destroyed in the
// order they were attached, and then the nodes: every node on the machine when the machine
// owns them all (own_all_nodes, as the tool's and the benchmark's machines are the whole
// host), else the ones it made. One machine at a time per module; not thread-safe: one task
// sets it up and tears it down.
#pragma once

#include <string>
#include <vector>

#include <linux/types.h>
#include <host/devnode.h>
#include <host/disk.h>

struct module;
struct super_block;

namespace host
{

class machine
{
  public:
    machine() = default;
    ~machine();
    machine(const machine &) = delete;
    machine &operator=(const machine &) = delete;

    // An image disk over the file at path (open_image_disk), or with an empty path a memory
    // disk (create_memory_disk). Null on failure, the reason in *err.
    disk *disk_add(const std::string &path, const disk_config &config, int *err = nullptr);

    // Makes a node at path for dev in place of whatever node was there. 0 or a negative errno.
    int make_node(const std::string &path, dev_t dev, node_type type = node_type::blk);

    // Mounts dev (host::mount). Null on failure, the reason in *err.
    struct super_block *mount_dev(dev_t dev, unsigned int blocksize = 0, int *err = nullptr);
    // Unmounts one mount of mount_dev's before the teardown. 0 or a negative errno.
    int umount_dev(struct super_block *sb);
    // Unmounts every mount still made, in the order they were made: 0, or the first failure.
    int umount_all();

    // Loads mod (module_load). 0 or a negative errno.
    int load(struct module *mod);
    // Removes the module loaded if it is still loaded: 0 (also when nothing is loaded) or
    // module_remove's refusal, the module then still counted as loaded.
    int unload();

    // Destroys every disk attached, in the order they were attached.
    void detach_all();
    // Unlinks the nodes (see own_all_nodes).
    void clear_nodes();
    // Everything in reverse order of the set-up, as the destructor does; failures are not
    // reported (unload and umount_all first where they must be).
    void teardown();

    // The machine is the whole host: its teardown unlinks every node there is, those the
    // module's callers made (the control device, snapshot devices) included.
    void own_all_nodes()
    {
        own_all_nodes_ = true;
    }

  private:
    std::vector<disk *> disks_;
    std::vector<struct super_block *> mounts_;
    std::vector<std::string> nodes_;
    struct module *module_ = nullptr;
    bool own_all_nodes_ = false;
};

} // namespace host
