// User memory: all-or-nothing copies, per-process address spaces, mapping changes.
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <linux/spinlock.h>
#include <linux/uaccess.h>

#include <host/checks.h>
#include <host/fault.h>
#include <host/task.h>
#include <host/usermem.h>

#include "io_test.h"

using namespace vsk_io_test;

namespace
{

class UserMem : public IoTest
{
};

// A layout with holes: [a, a+8192) read-write, then a one-page hole, then 4096 bytes
// read-only, then 4096 bytes write-only right behind it.
struct Layout {
    unsigned long base;
    unsigned long rw, ro, wo;
    // Relative to base, rw covers 0 to 8191, the hole 8192 to 12287, ro 12288 to 16383 and wo
    // 16384 to 20479. The test cases count their offsets from these borders.
    Layout()
    {
        base = host::user_map(1, host::USER_PROT_RW); // find a free area, then place fixed
        host::user_unmap(base, 1);
        rw = base;
        ro = base + 8192 + 4096;
        wo = ro + 4096;
        EXPECT_EQ(host::user_map(8192, host::USER_PROT_RW, rw), rw);
        EXPECT_EQ(host::user_map(4096, host::USER_PROT_READ, ro), ro);
        EXPECT_EQ(host::user_map(4096, host::USER_PROT_WRITE, wo), wo);
        // The fill goes through host pointers because a user copy could not write to the read-only
        // part.
        std::memset(host::user_host_ptr(rw, 8192), 'r', 8192);
        std::memset(host::user_host_ptr(ro, 4096), 'o', 4096);
        std::memset(host::user_host_ptr(wo, 4096), 'w', 4096);
    }
    ~Layout()
    {
        // One call covers the full span of 20480 bytes, hole included.
        host::user_unmap(base, wo + 4096 - base);
    }
    // Every mapped byte, to show that a failed copy changed nothing.
    std::string snapshot() const
    {
        // ro and wo adjoin, so a single read of 8192 bytes takes in both; the hole has no bytes to
        // save.
        std::string s(8192 + 8192, '\0');
        host::user_read(rw, s.data(), 8192);
        host::user_read(ro, s.data() + 8192, 8192);
        return s;
    }
};

struct CopyCase {
    const char *name;
    long offset; // from base
    unsigned long len;
    bool to_ok;   // copy_to_user succeeds
    bool from_ok; // copy_from_user succeeds
};

TEST_F(UserMem, CopiesMoveEveryByteOrNone)
{
    // Each range is judged as a whole. "rw tail into hole" ends at 8400, past the border at 8192,
    // and "wo past its end" ends at 20481, one byte too far. A length of 0 touches nothing and
    // succeeds even in the hole.
    const CopyCase cases[] = {
        {"inside rw", 100, 4000, true, true},
        {"whole rw", 0, 8192, true, true},
        {"rw tail into hole", 8000, 400, false, false},
        {"wholly in hole", 8192 + 100, 200, false, false},
        {"hole into ro", 8192 + 4000, 200, false, false},
        {"ro only", 8192 + 4096, 4096, false, true},
        {"ro into wo", 8192 + 4096 + 4000, 200, false, false},
        {"wo only", 8192 + 8192, 4096, true, false},
        {"wo past its end", 8192 + 8192 + 4000, 97, false, false},
        {"one byte past wo", 8192 + 8192 + 4096, 1, false, false},
        {"zero length in hole", 8192 + 10, 0, true, true},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh layout for each case, since a copy or clear that succeeds overwrites the fill.
        Layout l;
        unsigned long at = l.base + c.offset;
        std::string before = l.snapshot();
        std::vector<char> src(c.len, 'X');
        // The copy functions return the number of bytes not copied. With all-or-nothing copies
        // that is either 0 or the full length.
        EXPECT_EQ(copy_to_user((void __user *)at, src.data(), c.len), c.to_ok ? 0 : c.len);
        if (!c.to_ok) {
            EXPECT_EQ(l.snapshot(), before) << "a failed copy wrote something";
        }
        EXPECT_EQ(clear_user((void __user *)at, c.len), c.to_ok ? 0 : c.len);
        // The 'K' fill tells zeros written by a failed copy from untouched memory, and the extra
        // byte at the end guards against writing past the length.
        std::vector<char> dst(c.len + 1, 'K');
        EXPECT_EQ(copy_from_user(dst.data(), (const void __user *)at, c.len),
                  c.from_ok ? 0 : c.len);
        if (!c.from_ok) {
            for (unsigned long i = 0; i < c.len; i++)
                ASSERT_EQ(dst[i], 0) << "a failed copy_from_user leaves zeros";
        }
        EXPECT_EQ(dst[c.len], 'K') << "nothing past the length is touched";
    }
}

TEST_F(UserMem, AdjacentRegionsFormOneRange)
{
    Mapping a(4096);
    ASSERT_NE(a.addr(), 0u);
    // A second region right behind the first (fixed address), backed by the test's memory.
    std::vector<unsigned char> mine(4096, 0);
    ASSERT_EQ(host::user_map_host(mine.data(), mine.size(), host::USER_PROT_RW, a.addr() + 4096),
              a.addr() + 4096);
    // The 6000 bytes cross the border at 4096, so 1904 land in the second region: index 1903 is
    // the last one written and 1904 must still be 0.
    std::string msg(6000, 'm');
    EXPECT_EQ(copy_to_user(a.uptr(), msg.data(), msg.size()), 0u);
    EXPECT_EQ(a.bytes(0, 4096), std::string(4096, 'm'));
    EXPECT_EQ(mine[6000 - 4096 - 1], 'm');
    EXPECT_EQ(mine[6000 - 4096], 0);
    // The region points into the vector's memory, so it has to go before the vector is destroyed
    // at the end of the test.
    EXPECT_EQ(host::user_unmap(a.addr() + 4096, 4096), 0);
}

TEST_F(UserMem, MappingOverlapsAndBadRangesAreRefused)
{
    Mapping a(8192);
    ASSERT_NE(a.addr(), 0u);
    // Overlaps the last byte of the mapping; the next request overlaps its first 50. user_map
    // reports a refusal as address 0.
    EXPECT_EQ(host::user_map(100, host::USER_PROT_RW, a.addr() + 8191), 0u);
    EXPECT_EQ(host::user_map(100, host::USER_PROT_RW, a.addr() - 50), 0u);
    EXPECT_EQ(host::user_map(0), 0u);
    EXPECT_EQ(host::user_map(100, host::USER_PROT_RW, 0x1000), 0u) << "below the lowest address";
    // The range would end 0x1000 bytes past TASK_SIZE.
    EXPECT_EQ(host::user_map(0x2000, host::USER_PROT_RW, TASK_SIZE - 0x1000), 0u);
    // Kernel pointers at the top of the address space are never user memory.
    char c = 1;
    EXPECT_EQ(copy_to_user((void __user *)~0UL, &c, 1), 1u);
    // Start plus length wraps around to 5 here, so a plain comparison of the end with the limit
    // would let this range through.
    EXPECT_EQ(copy_to_user((void __user *)(~0UL - 2), &c, 8), 8u);
    EXPECT_FALSE(access_ok(VERIFY_WRITE, ~0UL - 2, 8));
    EXPECT_TRUE(access_ok(VERIFY_WRITE, a.addr(), 8192));
}

TEST_F(UserMem, UnmapAndProtectSplitRegions)
{
    Mapping a(3 * 4096);
    ASSERT_NE(a.addr(), 0u);
    a.fill(0, std::string(3 * 4096, 'a'));
    // Removing the middle page of three leaves two separate regions, with the tail still at offset
    // 8192.
    ASSERT_EQ(host::user_unmap(a.addr() + 4096, 4096), 0);
    EXPECT_EQ(host::user_region_count(), 2u);
    EXPECT_TRUE(host::user_mapped(a.addr(), 4096));
    EXPECT_FALSE(host::user_mapped(a.addr() + 4000, 200));
    EXPECT_EQ(a.bytes(8192, 4096), std::string(4096, 'a')) << "the tail keeps its bytes";

    // The change applies to exactly these 10 bytes and not to the page. From offset 995, 5 bytes
    // end just before it and can be written, while a sixth would touch byte 1000 and fails the
    // whole copy.
    ASSERT_EQ(host::user_protect(a.addr() + 8192 + 1000, 10, host::USER_PROT_READ), 0);
    char buf[20] = {};
    EXPECT_EQ(copy_to_user((void __user *)(a.addr() + 8192 + 995), buf, 5), 0u);
    EXPECT_EQ(copy_to_user((void __user *)(a.addr() + 8192 + 995), buf, 6), 6u);
    // Bytes 995 to 1014 span three regions with different protection, but each of them can be
    // read.
    EXPECT_EQ(copy_from_user(buf, (const void __user *)(a.addr() + 8192 + 995), 20), 0u);
    EXPECT_EQ(host::user_protect(a.addr() + 4000, 200, host::USER_PROT_RW), -ENOMEM)
        << "protecting a hole";
}

TEST_F(UserMem, AddressSpacesArePerProcessAndSharedByThreads)
{
    Mapping a(4096);
    ASSERT_NE(a.addr(), 0u);
    a.fill(0, "parent");
    unsigned long addr = a.addr();
    // The start values are the opposite of the expected results, so a lambda that did not run
    // would fail the checks.
    unsigned long other_copy = 0, thread_copy = 1;
    unsigned long thread_map = 0;
    {
        host::Thread p = host::spawn_child_process("child", [&] {
            char buf[7];
            // The address is valid in the parent, but the child starts without the parent's
            // mappings, so no byte can be copied.
            other_copy = copy_from_user(buf, (const void __user *)addr, 6);
            // A thread of the child process sees what its process maps.
            unsigned long m = host::user_map(64);
            host::Thread t = host::spawn_thread(current, "child-t", [&] {
                char b[2] = {'t', 0};
                thread_copy = copy_to_user((void __user *)m, b, 2);
            });
            t.join();
            // Carried out just to show that the mapping succeeded; the address means nothing in
            // the parent.
            thread_map = m;
        });
        p.join();
    }
    EXPECT_EQ(other_copy, 6u) << "a child process has its own address space";
    EXPECT_EQ(thread_copy, 0u) << "threads share their process's address space";
    EXPECT_NE(thread_map, 0u);
    EXPECT_EQ(a.bytes(0, 6), "parent");
}

TEST_F(UserMem, CopiesRacingWithUnmapSucceedWholeOrFail)
{
    unsigned long addr = host::user_map(65536);
    ASSERT_NE(addr, 0u);
    std::atomic<bool> unmapped{false};
    std::atomic<int> after_unmap_ok{0};
    host::Thread copier = host::spawn_thread(current, "copier", [&] {
        std::vector<char> buf(65536, 'c');
        for (int i = 0; i < 200; i++) {
            // The flag is read before the copy. If it is already set, the unmap had finished
            // before the copy began, so success would be wrong. Read afterwards, it could also be
            // set for a copy that rightly finished before the unmap.
            bool was_unmapped = unmapped.load();
            unsigned long left = copy_to_user((void __user *)addr, buf.data(), buf.size());
            EXPECT_TRUE(left == 0 || left == buf.size());
            if (was_unmapped && left == 0)
                after_unmap_ok++;
        }
    });
    host::user_unmap(addr, 65536);
    // Set after user_unmap has returned, which is what the copier's check relies on.
    unmapped = true;
    copier.join();
    EXPECT_EQ(after_unmap_ok.load(), 0);
}

TEST_F(UserMem, InjectedUserCopyFaultFailsWithoutWriting)
{
    Mapping a(64);
    a.fill(0, std::string(64, 'z'));
    char src[8] = "abcdefg";
    // Fails the second copy from here and no other: the first and the third succeed, and the count
    // of injected faults ends at 1.
    host::fault_fail_nth("usercopy", 2);
    EXPECT_EQ(copy_to_user(a.uptr(), src, 4), 0u);
    EXPECT_EQ(copy_to_user(a.uptr(8), src, 4), 4u);
    EXPECT_EQ(a.bytes(8, 4), "zzzz");
    EXPECT_EQ(copy_to_user(a.uptr(8), src, 4), 0u);
    EXPECT_EQ(host::fault_injected("usercopy"), 1u);
}

TEST_F(UserMem, StringsAndSingleValues)
{
    Mapping a(32);
    // "hello" is at 0 to 4 with its NUL at 5, "world" at 6 to 10, and 'x' fills the rest up to 31
    // without another NUL.
    a.fill(0, std::string("hello\0world", 11) + std::string(21, 'x'));
    char buf[16];
    EXPECT_EQ(strncpy_from_user(buf, (const char __user *)a.uptr(), sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");
    // The limit of 3 is reached before the NUL, so the result equals the limit and no terminator
    // is written.
    EXPECT_EQ(strncpy_from_user(buf, (const char __user *)a.uptr(), 3), 3);
    EXPECT_EQ(strncpy_from_user(buf, (const char __user *)(a.addr() + 30), 8), -EFAULT)
        << "no NUL before the end of the mapping";
    // strnlen_user counts the NUL, unlike strncpy_from_user: 6 for "hello" and not 5. Its result
    // for a fault is 0.
    EXPECT_EQ(strnlen_user((const char __user *)a.uptr(), 32), 6);
    EXPECT_EQ(strnlen_user((const char __user *)a.uptr(6), 32), 0) << "runs off the mapping";

    int __user *p = (int __user *)a.uptr(16);
    EXPECT_EQ(put_user(0x1234, p), 0);
    int v = 0;
    EXPECT_EQ(get_user(v, p), 0);
    EXPECT_EQ(v, 0x1234);
    // The int would take bytes 30 to 33, but the mapping ends at 32.
    EXPECT_EQ(get_user(v, (int __user *)(a.addr() + 30)), -EFAULT);
}

TEST_F(UserMem, CopyInAtomicContextIsReported)
{
    // In record mode the report is kept for take_bug_reports, so the test can go on and inspect
    // it.
    host::set_bug_mode(host::BugMode::record);
    Mapping a(16);
    DEFINE_SPINLOCK(lock);
    char c = 'x';
    // Holding a spinlock makes the context atomic, while a user copy may sleep on a page fault.
    // The copy is reported even though its target is mapped.
    spin_lock(&lock);
    copy_to_user(a.uptr(), &c, 1);
    spin_unlock(&lock);
    auto reports = host::take_bug_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "sleep in atomic");
}

TEST_F(UserMem, KernelThreadsHaveNoUserMemory)
{
    // mapped starts at 1 and copied at 0, the opposite of what a kernel thread must get: no
    // mapping, and one byte left uncopied.
    unsigned long copied = 0, mapped = 1;
    host::Thread k = host::spawn_kthread("kworker", [&] {
        char c = 0;
        mapped = host::user_map(16);
        copied = copy_to_user((void __user *)0x7f0000000000UL, &c, 1);
    });
    k.join();
    EXPECT_EQ(mapped, 0u);
    EXPECT_EQ(copied, 1u);
}

} // namespace
