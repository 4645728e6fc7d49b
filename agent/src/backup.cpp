// qcow2 backups through qemu-img, qemu-nbd and libnbd.
#include "agent/backup.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <tuple>
#include <type_traits>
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

void *session_source::buffer(std::size_t len)
{
    return s_.buffer(len);
}

void session_source::release(void *buf, std::size_t len)
{
    (void)len;
    s_.release(buf);
}

// An exception here keeps the destructor from running, so the catch block has to close the
// descriptor itself.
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
        // BLKGETSIZE64 stores the size in bytes, not in sectors.
        size_ = *m.as<std::uint64_t>();
        buf_ = mapping(sys_, read_size);
    } catch (...) {
        sys_.close(fd_);
        throw;
    }
}

device_source::~device_source()
{
    // Gives up the buffer while the descriptor is still open; left to the member's own destructor,
    // this would happen after the close.
    buf_ = mapping();
    if (fd_ >= 0)
        sys_.close(fd_);
}

// Reads through the mapped buffer, because the seam takes an address of the calling process's
// mapping and not dst itself. A request larger than the buffer goes in several reads: with the
// default 1 MiB buffer, 2.5 MiB takes at least three. Short reads are continued from where they
// ended.
void device_source::read(std::uint64_t offset, void *dst, std::size_t len)
{
    auto *out = static_cast<char *>(dst);
    while (len > 0) {
        std::size_t n = std::min(len, buf_.size());
        long r = sys_.pread(fd_, buf_.addr(), n, (std::int64_t)offset);
        if (r < 0)
            throw system_error("reading " + path_, sys_.last_error());
        // The caller is promised all len bytes, so reaching the end early is an error and not a
        // short result. No call failed, so the error carries no error number.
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
        // Kept aside because close may change errno before the message is made.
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

// Fills dst directly and completely: short reads continue, interrupted ones are repeated, and an
// end of file before len bytes throws.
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
    // Compares in blocks of 4096 bytes; the last comparison takes the rest, which is under 4096
    // and may be 0, so an empty range counts as zero.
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
        // qemu-nbd is started without --persistent, so it exits once its client has disconnected;
        // without this the wait below would not end.
        if (nbd_shutdown(nbd_, 0) < 0)
            fail("disconnecting from qemu-nbd");
        nbd_close(nbd_);
        nbd_ = nullptr;
        // The image must not be renamed until the server has ended, since it may still be writing
        // out data and metadata. A non-zero status throws with created_ still true, so the
        // destructor removes the partial image.
        int status = server_->wait();
        server_.reset();
        if (status != 0)
            throw error(errc::tool, "qemu-nbd ended with status " + std::to_string(status));
        std::error_code ec;
        // Looked at again because a long copy lies between the constructor's check and this
        // rename, and rename would replace an existing file.
        if (fs::exists(fs::symlink_status(target_, ec)))
            throw error(errc::target_exists,
                        "backup target " + target_ + " appeared meanwhile; not overwriting it");
        fs::rename(partial_, target_);
        // From here on cleanup() leaves the image files alone and only clears what remains of the
        // connection, such as the socket directory.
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
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    [[noreturn]] void fail(const std::string &what)
    {
        throw error(errc::tool, what + ": " + nbd_get_error(), nbd_get_errno());
    }

    // Can be called again without harm, since each step resets what it released. The connection
    // and the server go first, so that nothing holds the socket or the image when they are
    // removed. Removal errors go into ec and are dropped, because this also runs in the destructor
    // and during another exception.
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
    // True while the partial image belongs to this object and must be removed on failure.
    bool created_ = false;
    std::unique_ptr<child_process> server_;
    struct nbd_handle *nbd_ = nullptr;
};

constexpr std::size_t piece = 64 * 1024;
// Chunks read ahead of the image's writing (the reader waits beyond): time for qemu-img and
// qemu-nbd to start while the source is read, bounded in memory.
constexpr std::size_t read_ahead_bytes = 32 << 20;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A backup in three stages over a bounded set of chunk buffers: the calling thread reads the
// source (a session's snapshot is read by the thread that started it), a scanner finds the
// zero runs and gives back all-zero chunks at once, and the target's own thread creates the
// image, writes the runs and commits. The image is made while the first chunks are read; a
// chunk holding data waits for it, so only chunks with data are held. The target's thread
// lives until qemu-nbd has ended: the child is tied to the thread that started it.
class pipeline
{
  public:
    struct range {
        std::uint64_t offset, len;
        bool zeros_matter;
    };

    pipeline(image_source &src, const std::string &target, std::uint64_t size,
             const std::string &base, const backup_options &opt, backup_stats &stats,
             std::uint64_t total)
        : src_(src), opt_(opt), stats_(stats), total_(total),
          chunk_(std::max<std::size_t>(opt.chunk, 512)),
          limit_(std::max<std::size_t>(3, read_ahead_bytes / chunk_))
    {
        scanner_ = std::thread([this] { stage(&pipeline::scan); });
        try {
            target_ = std::thread(
                [this, target, size, base] { stage([&] { write(target, size, base); }); });
        } catch (...) {
            fail(std::current_exception());
            scanner_.join();
            throw;
        }
    }

    ~pipeline()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            abort_ = true;
        }
        cv_.notify_all();
        if (scanner_.joinable())
            scanner_.join();
        if (target_.joinable())
            target_.join();
        for (char *buf : all_)
            src_.release(buf, chunk_);
    }

    // Reads the ranges in order, then waits until the image is committed.
    void run(const std::vector<range> &ranges)
    {
        try {
            for (const range &r : ranges)
                read(r);
            report(true);
            // A cancel that came with the last chunk's report (report(true) has nothing new
            // to report then) must be seen before the image is committed.
            if (opt_.cancelled && opt_.cancelled())
                throw error(errc::interrupted, "backup interrupted");
        } catch (...) {
            fail(std::current_exception());
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            read_done_ = true;
        }
        cv_.notify_all();
        scanner_.join();
        target_.join();
        if (error_)
            std::rethrow_exception(error_);
    }

  private:
    struct job {
        char *buf = nullptr; // one of all_
        std::uint64_t offset = 0;
        std::size_t len = 0;
        bool zeros_matter = false;
        // The runs to send, filled by the scanner: (start in buf, length, zero).
        std::vector<std::tuple<std::size_t, std::size_t, bool>> runs;
    };

    template <class F> void stage(F f)
    {
        try {
            if constexpr (std::is_member_function_pointer_v<F>)
                (this->*f)();
            else
                f();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void fail(std::exception_ptr e)
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (!error_)
                error_ = e;
            abort_ = true;
        }
        cv_.notify_all();
    }

    // A buffer for the next chunk (waits while all are in use); null once aborted. Made by
    // the source, on the reading thread, so that it may read into it without a copy.
    char *take()
    {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return abort_ || !free_.empty() || all_.size() < limit_; });
        if (abort_)
            return nullptr;
        if (free_.empty()) {
            lk.unlock();
            char *buf = static_cast<char *>(src_.buffer(chunk_));
            lk.lock();
            all_.push_back(buf);
            return buf;
        }
        char *buf = free_.back();
        free_.pop_back();
        return buf;
    }

    void read(const range &r)
    {
        std::uint64_t offset = r.offset, len = r.len;
        while (len > 0) {
            if (opt_.cancelled && opt_.cancelled())
                throw error(errc::interrupted, "backup interrupted");
            job j;
            j.buf = take();
            if (!j.buf)
                return;
            std::size_t n = (std::size_t)std::min<std::uint64_t>(len, chunk_);
            try {
                src_.read(offset, j.buf, n);
            } catch (...) {
                give_back(j.buf);
                throw;
            }
            stats_.bytes_read += n;
            j.offset = offset;
            j.len = n;
            j.zeros_matter = r.zeros_matter;
            {
                std::lock_guard<std::mutex> lk(m_);
                scan_q_.push_back(std::move(j));
            }
            cv_.notify_all();
            offset += n;
            len -= n;
            done_ += n;
            report(false);
        }
    }

    // Progress counts from when the image exists (its partial file is there): the chunks
    // read before are reported together then. wait: until it exists, for the last report.
    void report(bool wait)
    {
        if (!opt_.progress || reported_ == done_)
            return;
        {
            std::unique_lock<std::mutex> lk(m_);
            if (wait)
                cv_.wait(lk, [&] { return abort_ || made_; });
            if (!made_ || abort_)
                return;
        }
        reported_ = done_;
        opt_.progress(done_, total_);
        // As after any chunk: a cancel the report brought is seen before the commit.
        if (wait && opt_.cancelled && opt_.cancelled())
            throw error(errc::interrupted, "backup interrupted");
    }

    void give_back(char *buf)
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            free_.push_back(buf);
        }
        cv_.notify_all();
    }

    // Zeros are found per 64 KiB piece; runs of one kind go out in one request.
    void scan()
    {
        for (;;) {
            job j;
            {
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait(lk, [&] { return abort_ || read_done_ || !scan_q_.empty(); });
                if (abort_)
                    return;
                if (scan_q_.empty()) {
                    scan_done_ = true;
                    break;
                }
                j = std::move(scan_q_.front());
                scan_q_.pop_front();
            }
            const char *buf = j.buf;
            std::size_t at = 0, n = j.len;
            bool send = false;
            while (at < n) {
                bool zero = all_zero(buf + at, std::min(piece, n - at));
                std::size_t end = at;
                while (end < n && all_zero(buf + end, std::min(piece, n - end)) == zero)
                    end += std::min(piece, n - end);
                std::size_t len = end - at;
                if (zero) {
                    stats_.bytes_zero += len;
                } else {
                    stats_.bytes_written += len;
                }
                if (!zero || j.zeros_matter) {
                    j.runs.emplace_back(at, len, zero);
                    send = true;
                }
                at = end;
            }
            if (!send) {
                give_back(j.buf);
                continue;
            }
            {
                std::lock_guard<std::mutex> lk(m_);
                write_q_.push_back(std::move(j));
            }
            cv_.notify_all();
        }
        cv_.notify_all();
    }

    void write(const std::string &target, std::uint64_t size, const std::string &base)
    {
        nbd_target dst(target, size, base, opt_);
        {
            std::lock_guard<std::mutex> lk(m_);
            made_ = true;
        }
        cv_.notify_all();
        for (;;) {
            job j;
            {
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait(lk, [&] { return abort_ || scan_done_ || !write_q_.empty(); });
                if (abort_)
                    return; // the partial image goes with dst
                if (write_q_.empty())
                    break;
                j = std::move(write_q_.front());
                write_q_.pop_front();
            }
            for (const auto &[at, len, zero] : j.runs) {
                if (zero)
                    dst.zero(len, j.offset + at);
                else
                    dst.pwrite(j.buf + at, len, j.offset + at);
            }
            give_back(j.buf);
        }
        dst.commit();
    }

    image_source &src_;
    const backup_options &opt_;
    backup_stats &stats_;
    std::uint64_t total_, done_ = 0, reported_ = 0; // the last two: the reader's
    std::size_t chunk_, limit_;

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<char *> all_, free_; // every buffer made; those not in use
    std::deque<job> scan_q_, write_q_;
    bool made_ = false; // the image exists
    bool read_done_ = false, scan_done_ = false, abort_ = false;
    std::exception_ptr error_; // the first failure of any stage

    std::thread scanner_, target_;
};

// What nbd_target's constructor refuses, found before anything is read.
void check_target(const std::string &target)
{
    require_backup_tools();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
        throw error(errc::target_exists, "backup target " + target + " exists; not overwriting it");
    std::string partial = target + ".partial";
    if (fs::exists(fs::symlink_status(partial, ec)))
        throw error(errc::target_exists,
                    "backup target " + partial + " exists (an earlier backup in progress?)");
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
    check_target(target);
    pipeline p(source, target, size, "", options, stats, size);
    p.run({{0, size, false}});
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
    std::vector<pipeline::range> ranges;
    for (const extent &e : clipped.extents()) {
        std::uint64_t off = e.start * 512, len = std::min(e.length * 512, size - off);
        total += len;
        ranges.push_back({off, len, true});
    }
    stats.covered = total;
    check_target(target);
    pipeline p(source, target, size, base, options, stats, total);
    p.run(ranges);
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
