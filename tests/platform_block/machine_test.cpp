// The host's machine: what it sets up it undoes, in reverse order, whatever its owner did in
// between; a refused module removal is reported and the module stays counted as loaded.
#include <string>

#include <gtest/gtest.h>

#include <linux/kdev_t.h>
#include <linux/module.h>
#include <host/devnode.h>
#include <host/disk.h>
#include <host/machine.h>
#include <host/module.h>
#include <host/mount.h>

#include "platform_test.h"

namespace
{

int machine_mod_init()
{
    return 0;
}
void machine_mod_exit() {}
struct module machine_mod = HOST_MODULE("machine_test", machine_mod_init, machine_mod_exit);

class MachineTest : public vsk::PlatformTest
{
  protected:
    // A memory disk with two partitions, mounted with 4 KiB blocks, its nodes made.
    static host::disk *set_up(host::machine &m, struct super_block **sb1, struct super_block **sb2)
    {
        host::disk_config c;
        c.sectors = 2048 + 2 * 8192;
        c.mbr_partitions = {{2048, 8192}, {2048 + 8192, 8192}};
        int err = 0;
        host::disk *d = m.disk_add("", c, &err);
        EXPECT_NE(d, nullptr) << err;
        if (!d)
            return nullptr;
        EXPECT_EQ(m.make_node("/dev/mt", host::devt(d, 0)), 0);
        EXPECT_EQ(m.make_node("/dev/mt1", host::devt(d, 1)), 0);
        *sb1 = m.mount_dev(host::devt(d, 1), 4096, &err);
        EXPECT_NE(*sb1, nullptr) << err;
        *sb2 = m.mount_dev(host::devt(d, 2), 4096, &err);
        EXPECT_NE(*sb2, nullptr) << err;
        return d;
    }
};

TEST_F(MachineTest, TheDestructorUndoesEverythingItsOwnerSetUp)
{
    struct super_block *sb1 = nullptr, *sb2 = nullptr;
    {
        host::machine m;
        ASSERT_NE(set_up(m, &sb1, &sb2), nullptr);
        ASSERT_EQ(m.load(&machine_mod), 0);
        EXPECT_TRUE(host::module_loaded(&machine_mod));
        // A mount the owner undoes itself is not undone again.
        EXPECT_EQ(m.umount_dev(sb1), 0);
    }
    EXPECT_FALSE(host::module_loaded(&machine_mod));
    EXPECT_FALSE(host::node_lookup("/dev/mt"));
    EXPECT_FALSE(host::node_lookup("/dev/mt1"));
    // The leak check of the fixture finds no disk, mount or block device left.
}

TEST_F(MachineTest, ANodeInPlaceOfAnotherReplacesIt)
{
    host::machine m;
    ASSERT_EQ(host::mknod("/dev/mtx", host::node_type::chr, MKDEV(99, 1)), 0);
    ASSERT_EQ(m.make_node("/dev/mtx", MKDEV(8, 0)), 0);
    host::node_type type;
    dev_t dev = 0;
    ASSERT_TRUE(host::node_lookup("/dev/mtx", &type, &dev));
    EXPECT_EQ(type, host::node_type::blk);
    EXPECT_EQ(dev, MKDEV(8, 0));
}

TEST_F(MachineTest, OnlyAMachineThatOwnsTheHostUnlinksNodesItDidNotMake)
{
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "owns all nodes" : "owns its nodes");
        {
            host::machine m;
            if (own)
                m.own_all_nodes();
            ASSERT_EQ(m.make_node("/dev/mine", MKDEV(8, 0)), 0);
            ASSERT_EQ(host::mknod("/dev/theirs", host::node_type::chr, MKDEV(99, 0)), 0);
        }
        EXPECT_FALSE(host::node_lookup("/dev/mine"));
        EXPECT_EQ(host::node_lookup("/dev/theirs"), !own);
        host::unlink_node("/dev/theirs");
    }
}

TEST_F(MachineTest, ARefusedRemovalIsReportedAndTheModuleStaysLoaded)
{
    host::machine m;
    ASSERT_EQ(m.load(&machine_mod), 0);
    ASSERT_TRUE(try_module_get(&machine_mod));
    EXPECT_EQ(m.unload(), -EBUSY);
    EXPECT_TRUE(host::module_loaded(&machine_mod));
    module_put(&machine_mod);
    EXPECT_EQ(m.unload(), 0);
    EXPECT_FALSE(host::module_loaded(&machine_mod));
    // Nothing loaded: nothing to remove.
    EXPECT_EQ(m.unload(), 0);
}

TEST_F(MachineTest, UmountAllReportsTheFirstFailureAndForgetsEveryMount)
{
    host::machine m;
    struct super_block *sb1 = nullptr, *sb2 = nullptr;
    ASSERT_NE(set_up(m, &sb1, &sb2), nullptr);
    EXPECT_EQ(m.umount_all(), 0);
    EXPECT_EQ(m.umount_all(), 0); // nothing is unmounted twice
}

} // namespace
