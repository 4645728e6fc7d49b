// The agent's payload encoding and the libc seam, without a driver: what goes into each
// payload, what comes out of each reply, and that the host's C library carries the calls.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

#include "agent/abi.h"
#include "agent/driver.h"
#include "agent/error.h"
#include "agent/sys.h"

namespace
{

using namespace agent;

// Encodes values for the driver and reads them back as raw bytes at fixed offsets, so that a
// shifted layout shows up even where the field names still agree. Replies take the opposite way: a
// filled struct goes through a decode function and comes out as the agent's own type. The seam
// tests take a syscalls object from libc_syscalls and pass it addresses that come from a mapping.
// A failed call returns -1, and last_error then gives its errno. The remaining tests cover the
// driver's typed error and threads.
TEST(AgentAbi, TextsAreCutAndEndedAndTheRestZeroed)
{
    char buf[8];
    // The buffer starts full of 'x', so the zeros found below must have been written by put_text.
    std::memset(buf, 'x', sizeof(buf));
    wire::put_text(buf, sizeof(buf), "abc");
    EXPECT_STREQ(buf, "abc");
    for (std::size_t i = 3; i < sizeof(buf); i++)
        EXPECT_EQ(buf[i], 0) << i;
    // Ten characters for eight bytes: seven are kept and the eighth byte is the ending NUL.
    wire::put_text(buf, sizeof(buf), "0123456789");
    EXPECT_EQ(std::string(buf), "0123456");
    EXPECT_EQ(wire::get_text(buf, sizeof(buf)), "0123456");
    std::memcpy(buf, "ABCDEFGH", 8); // no NUL: read whole, never past the array
    EXPECT_EQ(wire::get_text(buf, sizeof(buf)), "ABCDEFGH");
}

TEST(AgentAbi, StartRequestFillsTheFieldsTheDriverReads)
{
    snap_shot_request ssr;
    // Non-zero filling gives the zero checks below their meaning: encode_start has to clear the
    // fields that the request does not set.
    std::memset(&ssr, 0x5a, sizeof(ssr));
    start_request req;
    req.device = {8, 17};
    req.device_name = "sdb1";
    req.device_path = "/dev/sdb1";
    req.backing_file = "/var/tmp/b.cow";
    req.mode = VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES;
    wire::encode_start(req, &ssr);
    // Offsets, not field names, pin the layout: the name's array runs from 20 to 275 and the
    // device path's from 276 to 4371. memcpy reads the integers without aliasing trouble.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&ssr);
    int32_t v;
    std::memcpy(&v, bytes + 4, 4);
    EXPECT_EQ(v, 8);
    std::memcpy(&v, bytes + 8, 4);
    EXPECT_EQ(v, 17);
    std::memcpy(&v, bytes + 12, 4);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(ssr.id, 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(bytes + 20), "sdb1");
    EXPECT_STREQ(reinterpret_cast<const char *>(bytes + 276), "/dev/sdb1");
    EXPECT_STREQ(reinterpret_cast<const char *>(bytes + 4372), "/var/tmp/b.cow");
    EXPECT_EQ(ssr.backing_dev[0], 0);
    EXPECT_EQ(ssr.time, 0u);
    EXPECT_EQ(ssr.nsec_froze, 0u);

    // Plays the driver's answer, written over the request's own struct. The mode was 5, and
    // VSK_MODE_STARTED makes it 7.
    ssr.id = 3;
    ssr.active_sessions = 2;
    ssr.mode |= VSK_MODE_STARTED;
    start_reply r = wire::decode_start(ssr);
    EXPECT_EQ(r.id, 3);
    EXPECT_EQ(r.active_sessions, 2);
    EXPECT_EQ(r.mode, 7);
}

TEST(AgentAbi, LongNamesAreCutToTheirArrays)
{
    // Left uninitialised on purpose of the check: strlen below is right only if encode_start ends
    // both texts itself.
    snap_shot_request ssr;
    start_request req;
    req.backing_file = std::string(5000, 'b');
    req.device_name = std::string(300, 'n');
    wire::encode_start(req, &ssr);
    EXPECT_EQ(std::strlen(ssr.backing_file), VSK_PATH_LEN - 1u);
    EXPECT_EQ(std::strlen(ssr.device_name), VSK_NAME_LEN - 1u);
}

TEST(AgentAbi, RepliesDecode)
{
    session_list e{};
    e.id = 4;
    e.block_size = 1024;
    e.mode = 5;
    e.error = 1;
    session_entry s = wire::decode_entry(e);
    EXPECT_EQ(s.id, 4);
    EXPECT_EQ(s.block_size, 1024u);
    EXPECT_EQ(s.mode, 5);
    EXPECT_TRUE(s.failed);

    // The minor number 65537 needs more than 16 bits; a decode that narrowed it would return 1.
    change_record_usr_v2 rec{8, (1u << 16) + 1, 80, 8};
    change_record c = wire::decode_record(rec);
    EXPECT_EQ(c.device, (device_id{8, 65537}));
    EXPECT_EQ(c.start_sector, 80u);
    EXPECT_EQ(c.num_sectors, 8u);

    // The address is passed before the length, but in the struct the length comes first, at byte
    // 12, and the address follows at 16.
    j4_thread_info ti = wire::encode_thread(0, 7, 12, 0x7f0000001000ull, 1 << 20);
    const auto *b = reinterpret_cast<const unsigned char *>(&ti);
    int32_t v;
    std::memcpy(&v, b + 4, 4);
    EXPECT_EQ(v, 7);
    std::memcpy(&v, b + 8, 4);
    EXPECT_EQ(v, 12);
    std::memcpy(&v, b + 12, 4);
    EXPECT_EQ(v, 1 << 20);
    uint64_t a;
    std::memcpy(&a, b + 16, 8);
    EXPECT_EQ(a, 0x7f0000001000ull);
}

TEST(AgentAbi, BlockSizeQueryIsLinuxsNumber)
{
    // The request number itself carries the size of the reply, 8 bytes, so a wrong reply type
    // would give a different number.
    EXPECT_EQ(wire::blkgetsize64, 0x80081272ul);
}

TEST(AgentAbi, Texts)
{
    EXPECT_EQ((device_id{8, 1}).text(), "(8,1)");
    EXPECT_EQ((driver_version{4, 6, 474, 151}).text(), "4.6.474 build 151");
    EXPECT_EQ(snapshot_device_path(12), "/dev/vsk12");
}

// The libc seam carries each call to the host: memory is the process's own, errors keep
// their errno, threads run.
TEST(AgentLibcSeam, MemoryIsTheProcesssOwn)
{
    auto sys = libc_syscalls();
    mapping m(*sys, 8192);
    ASSERT_TRUE(m);
    // With the libc seam an address is an ordinary pointer of this process, so both views must
    // agree.
    EXPECT_EQ(m.data(), reinterpret_cast<void *>(m.addr()));
    // The last byte shows that the whole length is mapped and starts as zero.
    EXPECT_EQ(m.as<char>()[8191], 0);
    m.as<char>()[0] = 'x';
}

TEST(AgentLibcSeam, ReadsAndErrors)
{
    auto sys = libc_syscalls();
    std::string path = vsk::agent_temp("seam.bin");
    {
        std::ofstream out(path, std::ios::binary);
        out << "0123456789";
    }
    int fd = sys->open(path, open_mode::read);
    ASSERT_GE(fd, 0);
    mapping m(*sys, 16);
    EXPECT_EQ(sys->pread(fd, m.addr(), 4, 3), 4);
    EXPECT_EQ(std::string(m.as<char>(), 4), "3456");
    // pread does not move the file position, so this read starts at 0 and gets "01", not "78".
    EXPECT_EQ(sys->read(fd, m.addr(), 2), 2);
    EXPECT_EQ(std::string(m.as<char>(), 2), "01");
    // A control command on a file that is no device: ENOTTY, as a driver-less system says.
    EXPECT_EQ(sys->ioctl(fd, IOCTL_GET_VERSION, m.addr()), -1);
    EXPECT_EQ(sys->last_error(), ENOTTY);
    EXPECT_EQ(sys->close(fd), 0);
    // The descriptor is already released, so a second close has to report EBADF.
    EXPECT_EQ(sys->close(fd), -1);
    EXPECT_EQ(sys->last_error(), EBADF);
    EXPECT_EQ(sys->unlink(path), 0);
    EXPECT_EQ(sys->open(path, open_mode::read), -1);
    EXPECT_EQ(sys->last_error(), ENOENT);
}

// An ioctl whose reply arrives through the address the seam passes: FIONREAD on a pipe.
TEST(AgentLibcSeam, IoctlPassesTheRequestAndTheAddress)
{
    auto sys = libc_syscalls();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "12345", 5), 5);
    mapping m(*sys, sizeof(int));
    constexpr unsigned long fionread = 0x541B; // Linux, x86-64
    // FIONREAD stores the number of unread bytes and consumes none, so the read below still starts
    // at "1".
    EXPECT_EQ(sys->ioctl(p[0], fionread, m.addr()), 0);
    EXPECT_EQ(*m.as<int>(), 5);
    EXPECT_EQ(sys->read(p[0], m.addr(), 4), 4);
    EXPECT_EQ(std::string(m.as<char>(), 4), "1234");
    ::close(p[0]);
    ::close(p[1]);
}

TEST(AgentLibcSeam, NoDriverIsATypedError)
{
    auto sys = libc_syscalls();
    // With its directory missing, the path can be neither opened nor created, even by root.
    std::string path = vsk::agent_temp("no_such_dir/vskdriver");
    try {
        driver d(*sys, path);
        FAIL() << "opened " << path;
    } catch (const error &e) {
        EXPECT_EQ(e.code(), errc::no_driver);
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

TEST(AgentLibcSeam, ThreadsRunAndJoin)
{
    auto sys = libc_syscalls();
    int ran = 0;
    // Linux limits a thread's name to 15 characters; this one has 23, and the start must succeed
    // all the same.
    auto t = sys->start_thread("a-very-long-thread-name", [&] { ran = 1; });
    ASSERT_TRUE(t);
    t->join();
    // Joining twice has to be harmless. The first join also orders the thread's write to ran
    // before the read below, so a plain int is enough.
    t->join();
    EXPECT_EQ(ran, 1);
}

} // namespace
