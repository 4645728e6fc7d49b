// qcow2 backups through qemu-img, qemu-nbd and libnbd.
#include "agent/backup.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <libnbd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/abi.h"
#include "agent/error.h"
#include "agent/proc.h"
#include "agent/session.h"

namespace fs = std::filesystem;

namespace agent
{

std::uint64_t session_source::size()
{
    return s_.size();
}

void session_source::read(std::uint64_t offset, void *dst, std::size_t len)
{
    s_.read(offset, dst, len);
}

device_source::device_source(syscalls &sys, const std::string &path, std::size_t read_size)
    : sys_(sys), path_(path)
{
    fd_ = sys_.open(path, open_mode::read);
    if (fd_ < 0)
        throw system_error("opening " + path, sys_.last_error());
    try {
        mapping m(sys_, sizeof(std::uint64_t));
        if (sys_.ioctl(fd_, wire::blkgetsize64, m.addr()) < 0)
            throw system_error("size of " + path, sys_.last_error());
        size_ = *m.as<std::uint64_t>();
        buf_ = mapping(sys_, read_size);
    } catch (...) {
        sys_.close(fd_);
        throw;
    }
}

device_source::~device_source()
{
    buf_ = mapping();
    if (fd_ >= 0)
        sys_.close(fd_);
}

void device_source::read(std::uint64_t offset, void *dst, std::size_t len)
{
    auto *out = static_cast<char *>(dst);
    while (len > 0) {
        std::size_t n = std::min(len, buf_.size());
        long r = sys_.pread(fd_, buf_.addr(), n, (std::int64_t)offset);
        if (r < 0)
            throw system_error("reading " + path_, sys_.last_error());
        if (r == 0)
            throw error(errc::system, "reading " + path_ + ": past its end");
        std::memcpy(out, buf_.data(), (std::size_t)r);
        out += r;
        offset += (std::uint64_t)r;
        len -= (std::size_t)r;
    }
}

file_source::file_source(const std::string &path) : path_(path)
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw system_error("opening " + path, errno);
    struct stat st;
    if (::fstat(fd_, &st) < 0) {
        int err = errno;
        ::close(fd_);
        throw system_error("stat " + path, err);
    }
    size_ = (std::uint64_t)st.st_size;
}

file_source::~file_source()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void file_source::read(std::uint64_t offset, void *dst, std::size_t len)
{
    auto *out = static_cast<char *>(dst);
    while (len > 0) {
        ssize_t n = ::pread(fd_, out, len, (off_t)offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw system_error("reading " + path_, errno);
        if (n == 0)
            throw error(errc::system, "reading " + path_ + ": past its end");
        out += n;
        offset += (std::uint64_t)n;
        len -= (std::size_t)n;
    }
}

void require_backup_tools()
{
    require_tool("qemu-img");
    require_tool("qemu-nbd");
}

namespace
{

bool all_zero(const char *p, std::size_t n)
{
    static const char zeros[4096] = {};
    while (n >= sizeof(zeros)) {
        if (std::memcmp(p, zeros, sizeof(zeros)) != 0)
            return false;
        p += sizeof(zeros);
        n -= sizeof(zeros);
    }
    return std::memcmp(p, zeros, n) == 0;
}

// The image being written: created with qemu-img, served by qemu-nbd on a unix socket in a
// private directory, connected with libnbd. On destruction without commit() the partial
// image is removed.
class nbd_target
{
  public:
    nbd_target(const std::string &target, std::uint64_t size, const std::string &base,
               const backup_options &opt)
        : target_(target), partial_(target + ".partial"), socket_parent_(opt.socket_parent)
    {
        require_backup_tools();
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec)))
            throw error(errc::target_exists,
                        "backup target " + target + " exists; not overwriting it");
        if (fs::exists(fs::symlink_status(partial_, ec)))
            throw error(errc::target_exists,
                        "backup target " + partial_ + " exists (an earlier backup in progress?)");

        std::vector<std::string> create = {"qemu-img", "create", "-q", "-f", "qcow2"};
        if (!base.empty()) {
            // Name the backing file relative to the new image when it lies beside it, so a
            // chain can be moved as a whole.
            fs::path b = fs::absolute(base), t = fs::absolute(target);
            std::string ref =
                b.parent_path() == t.parent_path() ? b.filename().string() : b.string();
            create.insert(create.end(), {"-b", ref, "-F", "qcow2"});
        }
        if (opt.cluster_size)
            create.insert(create.end(), {"-o", "cluster_size=" + std::to_string(opt.cluster_size)});
        create.insert(create.end(), {"--", partial_, std::to_string(size)});
        created_ = true;
        try {
            run_tool_checked(create);
            serve();
        } catch (...) {
            cleanup();
            throw;
        }
    }

    ~nbd_target()
    {
        cleanup();
    }

    void pwrite(const void *buf, std::size_t len, std::uint64_t offset)
    {
        if (nbd_pwrite(nbd_, buf, len, offset, 0) < 0)
            fail("writing the backup image");
    }
    void zero(std::size_t len, std::uint64_t offset)
    {
        if (nbd_zero(nbd_, len, offset, 0) < 0)
            fail("zeroing in the backup image");
    }

    // Flushes, disconnects, waits for qemu-nbd and renames the image to the target.
    void commit()
    {
        if (nbd_flush(nbd_, 0) < 0)
            fail("flushing the backup image");
        if (nbd_shutdown(nbd_, 0) < 0)
            fail("disconnecting from qemu-nbd");
        nbd_close(nbd_);
        nbd_ = nullptr;
        int status = server_->wait();
        server_.reset();
        if (status != 0)
            throw error(errc::tool, "qemu-nbd ended with status " + std::to_string(status));
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target_, ec)))
            throw error(errc::target_exists,
                        "backup target " + target_ + " appeared meanwhile; not overwriting it");
        fs::rename(partial_, target_);
        created_ = false;
    }

  private:
    void serve()
    {
        // sun_path holds 108 bytes.
        std::string parent = socket_parent_;
        if (parent.empty() || parent.size() + sizeof("/vsk-nbd.XXXXXX/s") > 100) {
            const char *tmp = std::getenv("TMPDIR");
            parent =
                tmp && *tmp && std::strlen(tmp) + sizeof("/vsk-nbd.XXXXXX/s") <= 100 ? tmp : "/tmp";
        }
        std::string tmpl = parent + "/vsk-nbd.XXXXXX";
        std::vector<char> dir(tmpl.begin(), tmpl.end());
        dir.push_back(0);
        if (!::mkdtemp(dir.data()))
            throw system_error("making a socket directory in " + parent, errno);
        sockdir_ = dir.data();
        std::string sock = sockdir_ + "/s";
        server_ = std::make_unique<child_process>(std::vector<std::string>{
            "qemu-nbd", "--format=qcow2", "--cache=writeback", "--socket=" + sock, "--", partial_});
        nbd_ = nbd_create();
        if (!nbd_)
            throw error(errc::tool, std::string("libnbd: ") + nbd_get_error());
        // qemu-nbd makes the socket once it is ready.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            if (nbd_connect_unix(nbd_, sock.c_str()) == 0)
                break;
            int status;
            if (server_->exited(&status))
                throw error(errc::tool, "qemu-nbd could not serve " + partial_ + " (status " +
                                            std::to_string(status) + ")");
            if (std::chrono::steady_clock::now() > deadline)
                throw error(errc::tool,
                            std::string("cannot connect to qemu-nbd: ") + nbd_get_error());
            // A failed connect leaves the handle unusable: start over.
            nbd_close(nbd_);
            nbd_ = nbd_create();
            if (!nbd_)
                throw error(errc::tool, std::string("libnbd: ") + nbd_get_error());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    [[noreturn]] void fail(const std::string &what)
    {
        throw error(errc::tool, what + ": " + nbd_get_error(), nbd_get_errno());
    }

    void cleanup()
    {
        if (nbd_) {
            nbd_close(nbd_);
            nbd_ = nullptr;
        }
        server_.reset();
        std::error_code ec;
        if (!sockdir_.empty())
            fs::remove_all(sockdir_, ec);
        sockdir_.clear();
        if (created_)
            fs::remove(partial_, ec);
        created_ = false;
    }

    std::string target_, partial_, socket_parent_, sockdir_;
    bool created_ = false;
    std::unique_ptr<child_process> server_;
    struct nbd_handle *nbd_ = nullptr;
};

constexpr std::size_t piece = 64 * 1024;

struct copier {
    image_source &src;
    nbd_target &dst;
    const backup_options &opt;
    backup_stats &stats;
    std::vector<char> buf;
    std::uint64_t done = 0, total = 0;

    // zeros_matter: a zero chunk must be written (it hides the backing file's data).
    void copy(std::uint64_t offset, std::uint64_t len, bool zeros_matter)
    {
        while (len > 0) {
            if (opt.cancelled && opt.cancelled())
                throw error(errc::interrupted, "backup interrupted");
            std::size_t n = (std::size_t)std::min<std::uint64_t>(len, buf.size());
            src.read(offset, buf.data(), n);
            stats.bytes_read += n;
            // Zeros are found per 64 KiB piece; runs of one kind go out in one request.
            std::size_t at = 0;
            while (at < n) {
                bool zero = all_zero(buf.data() + at, std::min(piece, n - at));
                std::size_t end = at;
                while (end < n && all_zero(buf.data() + end, std::min(piece, n - end)) == zero)
                    end += std::min(piece, n - end);
                std::size_t run = end - at;
                if (zero) {
                    stats.bytes_zero += run;
                    if (zeros_matter)
                        dst.zero(run, offset + at);
                } else {
                    dst.pwrite(buf.data() + at, run, offset + at);
                    stats.bytes_written += run;
                }
                at = end;
            }
            offset += n;
            len -= n;
            done += n;
            if (opt.progress)
                opt.progress(done, total);
        }
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

backup_stats full_backup(image_source &source, const std::string &target,
                         const backup_options &options)
{
    auto t0 = std::chrono::steady_clock::now();
    backup_stats stats;
    stats.full = true;
    std::uint64_t size = source.size();
    stats.covered = size;
    nbd_target dst(target, size, "", options);
    copier c{source, dst, options, stats, std::vector<char>(options.chunk), 0, size};
    c.copy(0, size, false);
    dst.commit();
    stats.seconds = seconds_since(t0);
    return stats;
}

backup_stats incremental_backup(image_source &source, const extent_set &changes,
                                const std::string &base, const std::string &target,
                                const backup_options &options)
{
    auto t0 = std::chrono::steady_clock::now();
    backup_stats stats;
    stats.full = false;
    std::uint64_t size = source.size();
    if (image_size(base) != size)
        throw error(errc::check, "previous backup " + base + " is not of the device's size");
    extent_set clipped = changes;
    clipped.clip((size + 511) / 512);
    std::uint64_t total = 0;
    for (const extent &e : clipped.extents())
        total += std::min(e.length * 512, size - e.start * 512);
    stats.covered = total;
    nbd_target dst(target, size, base, options);
    copier c{source, dst, options, stats, std::vector<char>(options.chunk), 0, total};
    for (const extent &e : clipped.extents()) {
        std::uint64_t off = e.start * 512;
        c.copy(off, std::min(e.length * 512, size - off), true);
    }
    dst.commit();
    stats.seconds = seconds_since(t0);
    return stats;
}

void restore_chain(const std::string &top, const std::string &raw)
{
    run_tool_checked({"qemu-img", "convert", "-f", "qcow2", "-O", "raw", "--", top, raw});
}

std::string backing_of(const std::string &image)
{
    std::string out =
        run_tool_checked({"qemu-img", "info", "--output=json", "-f", "qcow2", "--", image});
    try {
        nlohmann::json j = nlohmann::json::parse(out);
        if (j.is_array())
            j = j.at(0);
        return j.value("backing-filename", "");
    } catch (const nlohmann::json::exception &e) {
        throw error(errc::tool, "qemu-img info " + image + ": " + e.what());
    }
}

std::string check_image_file(const std::string &image)
{
    // The image alone, its backing file not opened: a missing or damaged parent is the
    // parent's finding, not this image's.
    nlohmann::json alone = {{"driver", "qcow2"},
                            {"file", {{"driver", "file"}, {"filename", image}}},
                            {"backing", nullptr}};
    tool_result r = run_tool({"qemu-img", "check", "-q", "--", "json:" + alone.dump()});
    if (r.status == 0)
        return "";
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return "qemu-img check: status " + std::to_string(r.status) + (out.empty() ? "" : ": " + out);
}

bool compare_with_raw(const std::string &top, const std::string &raw, std::string *detail)
{
    tool_result r = run_tool({"qemu-img", "compare", "-f", "qcow2", "-F", "raw", "--", top, raw});
    if (detail)
        *detail = r.output;
    if (r.status == 0)
        return true;
    if (r.status == 1)
        return false;
    throw error(errc::tool, "qemu-img compare " + top + " " + raw + " failed: " + r.output);
}

std::uint64_t image_size(const std::string &image)
{
    std::string out =
        run_tool_checked({"qemu-img", "info", "--output=json", "-f", "qcow2", "--", image});
    try {
        return nlohmann::json::parse(out).at("virtual-size").get<std::uint64_t>();
    } catch (const nlohmann::json::exception &e) {
        throw error(errc::tool, "qemu-img info " + image + ": " + e.what());
    }
}

} // namespace agent
