// Shared helpers of the io tests: a fixture with a scratch directory, and a user mapping
// that unmaps itself.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <platform_test.h>

#include <host/usermem.h>

namespace vsk_io_test
{

class IoTest : public vsk::PlatformTest
{
  protected:
    void SetUp() override
    {
        vsk::PlatformTest::SetUp();
        // The process id separates test processes running at the same time, and the counter
        // separates tests within one process.
        static std::atomic<int> seq{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("vsk_io_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        // The directory goes last, after the base class has finished its own teardown. The
        // error_code form of remove_all does not throw, so a failed removal does not break the
        // test.
        vsk::PlatformTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string &name) const
    {
        return (dir_ / name).string();
    }

    // A file that cannot be opened gives an empty string, the same as an empty file.
    static std::string slurp(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Replaces the whole content. The stream closes on return, so the data is in the file before
    // the caller opens it.
    static void spit(const std::string &p, const std::string &data)
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << data;
    }

  private:
    std::filesystem::path dir_;
};

// A region of the calling task's address space for the scope of a test.
class Mapping
{
  public:
    explicit Mapping(size_t len, unsigned prot = host::USER_PROT_RW, unsigned long at = 0)
        : len_(len), addr_(host::user_map(len, prot, at))
    {
    }
    ~Mapping()
    {
        // Address 0 means that no region was obtained, so there is nothing to unmap.
        if (addr_)
            host::user_unmap(addr_, len_);
    }
    // A copy would unmap the same region a second time.
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;

    unsigned long addr() const
    {
        return addr_;
    }
    void *uptr(size_t off = 0) const
    {
        return (void *)(addr_ + off);
    }
    // Asks for one byte only, so the pointer is checked for that byte and not for a longer run.
    unsigned char *host(size_t off = 0) const
    {
        return static_cast<unsigned char *>(host::user_host_ptr(addr_ + off, 1));
    }
    std::string bytes(size_t off, size_t n) const
    {
        std::string s(n, '\0');
        host::user_read(addr_ + off, s.data(), n);
        return s;
    }
    void fill(size_t off, const std::string &s) const
    {
        host::user_write(addr_ + off, s.data(), s.size());
    }

  private:
    size_t len_;
    unsigned long addr_;
};

} // namespace vsk_io_test
