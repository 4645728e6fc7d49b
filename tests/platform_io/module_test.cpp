// Modules and character devices: load and removal, references from open files, the
// character-device table.
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/module.h>

#include <host/devnode.h>
#include <host/module.h>
#include <host/syscall.h>

#include "io_test.h"
#include "testdrv.h"

using namespace vsk_io_test;

namespace
{

// testdrv is shared by the tests, so its results and counters have to be put back before the
// module is loaded: its init reports init_result and its exit unregisters the major chosen here.
// open_at_exit is left alone, and the racing test sets it itself.
void reset_testdrv(int major)
{
    testdrv.major = major;
    testdrv.init_result = 0;
    testdrv.open_result = 0;
    atomic_set(&testdrv.opens, 0);
    atomic_set(&testdrv.releases, 0);
    atomic_set(&testdrv.flushes, 0);
    init_waitqueue_head(&testdrv.wq);
}

class Modules : public IoTest
{
};

TEST_F(Modules, KernelMacrosDescribeTheModule)
{
    EXPECT_STREQ(THIS_MODULE->name, "iotestdrv");
    EXPECT_STREQ(THIS_MODULE->license, "GPL");
    EXPECT_STREQ(THIS_MODULE->description, "io test driver");
    EXPECT_STREQ(THIS_MODULE->version, "1.2.3");
    EXPECT_STREQ(THIS_MODULE->author, "io tests");
    EXPECT_NE(THIS_MODULE->init, nullptr);
    EXPECT_NE(THIS_MODULE->exit, nullptr);
    // The macros only describe the module; it does not count as loaded until module_load has run
    // its init.
    EXPECT_FALSE(host::module_loaded(THIS_MODULE));
}

TEST_F(Modules, FailingInitLeavesTheModuleUnloaded)
{
    reset_testdrv(200);
    testdrv.init_result = -1;
    // The result of init comes back unchanged, and the module is then treated as never loaded: it
    // has no name to find, gives out no references and cannot be removed.
    EXPECT_EQ(host::module_load(THIS_MODULE), -1);
    EXPECT_FALSE(host::module_loaded(THIS_MODULE));
    EXPECT_EQ(host::module_find("iotestdrv"), nullptr);
    EXPECT_FALSE(try_module_get(THIS_MODULE));
    EXPECT_EQ(host::module_remove(THIS_MODULE), -ENOENT);

    testdrv.init_result = 0;
    // The earlier failure leaves nothing behind that would stop the same module from loading.
    // Loading it once more while it is loaded gives -EEXIST.
    ASSERT_EQ(host::module_load(THIS_MODULE), 0);
    EXPECT_EQ(host::module_find("iotestdrv"), THIS_MODULE);
    EXPECT_EQ(host::module_load(THIS_MODULE), -EEXIST);
    EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
}

TEST_F(Modules, RemovalIsRefusedWhileAHandleIsOpen)
{
    reset_testdrv(200);
    ASSERT_EQ(host::module_load(THIS_MODULE), 0);
    ASSERT_EQ(host::mknod("/dev/testdrv", host::node_type::chr, MKDEV(200, 7)), 0);
    int fd = sys::open("/dev/testdrv", O_RDWR);
    ASSERT_GE(fd, 0);
    // The open file holds this one reference, and it is what makes the removal fail with -EBUSY.
    EXPECT_EQ(module_refcount(THIS_MODULE), 1);
    EXPECT_EQ(host::module_remove(THIS_MODULE), -EBUSY);
    EXPECT_TRUE(host::module_loaded(THIS_MODULE));
    // The refused removal changed nothing: the device still answers.
    EXPECT_EQ(sys::ioctl(fd, TD_RESULT, 5), 5);

    ASSERT_EQ(sys::close(fd), 0);
    // The last close runs the driver's release and drops the reference, which is what allows the
    // removal below.
    EXPECT_EQ(atomic_read(&testdrv.releases), 1);
    EXPECT_EQ(module_refcount(THIS_MODULE), 0);
    EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
    EXPECT_FALSE(host::module_loaded(THIS_MODULE));
    // Its exit unregistered the major: the node leads nowhere now.
    EXPECT_EQ(sys::open("/dev/testdrv", O_RDWR), -1);
    EXPECT_EQ(sys::get_errno(), ENXIO);
    // The node is separate from the driver and outlives it, so it has to be removed on its own.
    EXPECT_EQ(host::unlink_node("/dev/testdrv"), 0);
}

TEST_F(Modules, RemovalRacingWithOpensNeverRunsExitUnderAnOpenFile)
{
    reset_testdrv(202);
    ASSERT_EQ(host::module_load(THIS_MODULE), 0);
    ASSERT_EQ(host::mknod("/dev/race", host::node_type::chr, MKDEV(202, 0)), 0);
    // -1 marks that exit has not run. Finding 0 at the end therefore shows both that it ran and
    // that no file was open at that moment.
    testdrv.open_at_exit = -1;
    std::atomic<bool> gone{false};
    std::vector<host::Thread> openers;
    for (int i = 0; i < 2; i++) {
        openers.push_back(host::spawn_process("opener", [&] {
            while (!gone.load()) {
                int fd = sys::open("/dev/race", O_RDWR);
                // Once the module is gone, opens fail with ENXIO until the flag is set, so this is
                // an expected outcome and the loop simply goes on.
                if (fd < 0) {
                    EXPECT_EQ(sys::get_errno(), ENXIO);
                    continue;
                }
                EXPECT_EQ(sys::ioctl(fd, TD_RESULT, 3), 3);
                EXPECT_EQ(sys::close(fd), 0);
            }
        }));
    }
    int busy = 0, ret;
    // Removal succeeds only at a moment when neither opener holds a file. How often it is refused
    // first depends on scheduling, so the count is not checked.
    while ((ret = host::module_remove(THIS_MODULE)) == -EBUSY)
        busy++;
    EXPECT_EQ(ret, 0);
    // Has to be set before the openers are cleared, since their loops end only on this flag.
    gone = true;
    openers.clear();
    EXPECT_EQ(testdrv.open_at_exit, 0);
    EXPECT_EQ(atomic_read(&testdrv.opens), atomic_read(&testdrv.releases));
    EXPECT_EQ(host::unlink_node("/dev/race"), 0);
}

TEST_F(Modules, ReferencesAndTheLeakCheck)
{
    static struct module other = HOST_MODULE("other", nullptr, nullptr);
    EXPECT_TRUE(try_module_get(nullptr)) << "built-in code";
    EXPECT_FALSE(try_module_get(&other)) << "not loaded";
    ASSERT_EQ(host::module_load(&other), 0);
    EXPECT_TRUE(try_module_get(&other));
    EXPECT_NE(leaks().find("module.refs: 1"), std::string::npos) << leaks();
    module_put(&other);
    // The reference has been put back, so -EBUSY here comes from the missing exit function alone.
    EXPECT_EQ(host::module_remove(&other), -EBUSY) << "a module without exit stays";
    EXPECT_NE(leaks().find("module: 1"), std::string::npos) << "a module left loaded is a leak";
    // A different object with the same name: the clash is found by name, not by address.
    static struct module plain = HOST_MODULE("other", nullptr, nullptr);
    EXPECT_EQ(host::module_load(&plain), -EEXIST) << "a loaded module has that name";
    // With an exit function the same loaded module can be removed.
    other.exit = [] {};
    EXPECT_EQ(host::module_remove(&other), 0);
    EXPECT_EQ(leaks(), "");
}

class Chrdev : public IoTest
{
  protected:
    // An empty table is enough, because these tests only register numbers and never open a device
    // through it.
    static const struct file_operations fops;
};
const struct file_operations Chrdev::fops = {};

TEST_F(Chrdev, ATakenMajorIsRefused)
{
    // register_chrdev takes minors 0-255 of the major, which is why the registration from 256 on
    // can share it.
    ASSERT_EQ(register_chrdev(120, "first", &fops), 0);
    EXPECT_EQ(register_chrdev(120, "second", &fops), -EBUSY);
    EXPECT_EQ(__register_chrdev(120, 255, 1, "third", &fops), -EBUSY) << "overlaps 0-255";
    EXPECT_EQ(__register_chrdev(120, 256, 10, "beside", &fops), 0) << "minors of its own";
    // Minor 260 falls inside 256-265, held by "beside".
    EXPECT_EQ(register_chrdev_region(MKDEV(120, 260), 1, "region"), -EBUSY);
    unregister_chrdev(120, "first");
    EXPECT_EQ(register_chrdev(120, "second", &fops), 0) << "free again";
    unregister_chrdev(120, "second");
    // Each range is given back separately, with the base and count it was registered with; freeing
    // 0-255 above did not touch this one.
    __unregister_chrdev(120, 256, 10, "beside");
    EXPECT_EQ(leaks(), "");
}

TEST_F(Chrdev, DynamicMajorsAndLimits)
{
    // Major 0 asks for a free number. These are handed out from 254 downwards, so the region below
    // gets 252 and keeps the first minor it asked for, 3.
    int a = register_chrdev(0, "dyn-a", &fops);
    int b = register_chrdev(0, "dyn-b", &fops);
    EXPECT_EQ(a, 254);
    EXPECT_EQ(b, 253);
    EXPECT_EQ(register_chrdev(CHRDEV_MAJOR_MAX, "big", &fops), -EINVAL);
    EXPECT_EQ(__register_chrdev(10, 0, 0, "none", &fops), -EINVAL);
    // Two minors starting at the highest one would run past the end of the minor range.
    EXPECT_EQ(__register_chrdev(10, MINORMASK, 2, "over", &fops), -EINVAL);
    dev_t dev = 0;
    ASSERT_EQ(alloc_chrdev_region(&dev, 3, 4, "region"), 0);
    EXPECT_EQ(MAJOR(dev), 252u);
    EXPECT_EQ(MINOR(dev), 3u);
    host::fault_fail_nth("chrdev", 1);
    EXPECT_EQ(register_chrdev(10, "faulted", &fops), -ENOMEM);
    unregister_chrdev_region(dev, 4);
    unregister_chrdev((unsigned)b, "dyn-b");
    unregister_chrdev((unsigned)a, "dyn-a");
    EXPECT_EQ(leaks(), "");
}

TEST_F(Chrdev, DeviceNumbersAreTwelvePlusTwentyBits)
{
    // 4095 fills the 12 major bits and 0xFFFFF the 20 minor bits, so together they set all 32.
    dev_t d = MKDEV(4095, 0xFFFFF);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    EXPECT_EQ(MAJOR(d), 4095u);
    EXPECT_EQ(MINOR(d), 0xFFFFFu);
    EXPECT_EQ(MKDEV(120, 1), (120u << 20) | 1u);
}

TEST_F(Chrdev, CdevAddMakesARangeOpenable)
{
    // Static because a lambda without captures, needed for a plain function pointer, cannot reach
    // an ordinary local. It is set to 0 separately so that a repeated run starts afresh.
    static int opened;
    opened = 0;
    static const struct file_operations cfops = {
        .open =
            [](struct inode *inode, struct file *) {
                opened = (int)iminor(inode);
                return 0;
            },
    };
    // Two numbers from minor 4 cover 4 and 5, so /dev/c5 opens and /dev/c6, just outside the
    // range, gives ENXIO.
    dev_t dev = MKDEV(230, 4);
    ASSERT_EQ(register_chrdev_region(dev, 2, "cdev-test"), 0);
    struct cdev cd;
    cdev_init(&cd, &cfops);
    ASSERT_EQ(cdev_add(&cd, dev, 2), 0);
    ASSERT_EQ(host::mknod("/dev/c5", host::node_type::chr, MKDEV(230, 5)), 0);
    ASSERT_EQ(host::mknod("/dev/c6", host::node_type::chr, MKDEV(230, 6)), 0);
    int fd = sys::open("/dev/c5", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(opened, 5);
    EXPECT_EQ(sys::open("/dev/c6", O_RDONLY), -1);
    EXPECT_EQ(sys::get_errno(), ENXIO);
    sys::close(fd);
    // Has to happen before cd goes out of scope. The number range is still reserved at the open
    // below, which fails because no cdev answers for it any more.
    cdev_del(&cd);
    EXPECT_EQ(sys::open("/dev/c5", O_RDONLY), -1);
    unregister_chrdev_region(dev, 2);
    host::unlink_node("/dev/c5");
    host::unlink_node("/dev/c6");
}

} // namespace
