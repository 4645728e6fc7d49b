// The log: levels, exact texts, line ends and continuation.
#include <gtest/gtest.h>

#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/printk.h>
#include <host/log.h>

#include "platform_test.h"

namespace
{

// Prints through printk and its wrappers, then reads back what the host side captured, as records
// with level, text and line end or as plain texts. Record counts and indices start from an empty
// log, so the order of the print calls fixes which index is which. The string, number and
// device-number helpers need no log and run without the fixture.
class Log : public vsk::PlatformTest
{
};

TEST_F(Log, RecordsKeepLevelTextAndLineEnd)
{
    printk(KERN_ERR "vsk: ERROR: %s (%d,%d)\n", "bad device", 8, 16);
    printk(KERN_INFO "vsk: INFO: Write failed to get mrf!");
    printk(KERN_WARNING "vsk: INFO: Mapping unchanged.\n");
    printk("plain\n");
    pr_info("via pr_info %u\n", 5u);
    pr_err("via pr_err\n");
    int n = printk(KERN_DEBUG "%s", "abc");
    // The return value counts the three characters of "abc"; the level prefix in front of the
    // format is not part of it.
    EXPECT_EQ(n, 3);
    auto r = host::log_records();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0].level, 3);
    EXPECT_EQ(r[0].text, "vsk: ERROR: bad device (8,16)");
    EXPECT_TRUE(r[0].newline);
    EXPECT_EQ(r[1].level, 6);
    EXPECT_EQ(r[1].text, "vsk: INFO: Write failed to get mrf!");
    EXPECT_FALSE(r[1].newline);
    EXPECT_EQ(r[1].printed(), "vsk: INFO: Write failed to get mrf!");
    EXPECT_EQ(r[2].level, 4);
    EXPECT_EQ(r[2].printed(), "vsk: INFO: Mapping unchanged.\n");
    EXPECT_EQ(r[3].level, MESSAGE_LOGLEVEL_DEFAULT);
    EXPECT_EQ(r[4].text, "via pr_info 5");
    EXPECT_EQ(r[5].level, 3);
    EXPECT_EQ(r[6].level, 7);
    EXPECT_EQ(r[0].pid, current->pid);
    // The first three records hold "vsk:"; the pr_info and pr_err texts do not.
    EXPECT_EQ(host::log_count("vsk:"), 3u);
    host::log_clear();
    EXPECT_TRUE(host::log_records().empty());
}

TEST_F(Log, ContinuationAppendsToAnOpenRecordOnly)
{
    printk(KERN_INFO "part one");
    // This joins the previous record because that one had no line end; its own newline then closes
    // the record, so the next pr_cont starts a new one.
    pr_cont(", part two\n");
    pr_cont("stray\n");
    auto texts = host::log_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "part one, part two");
    EXPECT_EQ(texts[1], "stray");
}

TEST(Strings, CopyHelpers)
{
    char buf[8];
    // strlcpy returns the source length, 10, though 7 characters and the NUL fit; strscpy returns
    // the copied length, or -E2BIG when it had to cut.
    EXPECT_EQ(strlcpy(buf, "abcdefghij", sizeof buf), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(strscpy(buf, "abc", sizeof buf), 3);
    EXPECT_EQ(strscpy(buf, "abcdefghij", sizeof buf), -E2BIG);
    EXPECT_EQ(scnprintf(buf, sizeof buf, "%d", 123456789), 7);
    int v;
    // One trailing newline is accepted, while other trailing characters give -EINVAL.
    EXPECT_EQ(kstrtoint("-42\n", 10, &v), 0);
    EXPECT_EQ(v, -42);
    EXPECT_EQ(kstrtoint("42x", 10, &v), -EINVAL);
    EXPECT_EQ(kstrtoint("99999999999", 10, &v), -ERANGE);
    EXPECT_EQ(MAJOR(MKDEV(121, 7)), 121u);
    EXPECT_EQ(MINOR(MKDEV(121, 1048575)), 1048575u);
    EXPECT_EQ(MKDEV(120, 0), 120u << 20);
    EXPECT_EQ(sizeof(dev_t), 4u);
    EXPECT_EQ(ilog2(4096), 12);
    EXPECT_EQ(roundup_pow_of_two(4097), 8192u);
    EXPECT_EQ(DIV_ROUND_UP(131072, 4096), 32);
}

} // namespace
