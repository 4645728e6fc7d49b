// A snapshot session and its I/O thread.
#include "agent/session.h"

#include <cerrno>
#include <cstring>

#include "agent/abi.h"

namespace agent
{

session::session(driver &drv, const session_options &options) : drv_(drv), opt_(options)
{
    syscalls &sys = drv_.sys();
    backing_fd_ = sys.open(opt_.backing_file, open_mode::create_trunc);
    if (backing_fd_ < 0)
        throw system_error("creating backing file " + opt_.backing_file, sys.last_error());

    start_request req;
    req.device = opt_.device;
    req.device_name = opt_.device_name;
    req.device_path = opt_.device_path;
    req.backing_file = opt_.backing_file;
    req.mode = opt_.mode | VSK_MODE_IO_THREAD;
    try {
        id_ = drv_.start(req).id;
    } catch (...) {
        sys.close(backing_fd_);
        sys.unlink(opt_.backing_file);
        throw;
    }
    running_ = true;
    snapshot_path_ = snapshot_device_path(id_);

    // The I/O thread maps its staging buffer in the agent's process and stays in the driver
    // until the session ends.
    int id = id_, fd = backing_fd_;
    std::size_t staging = opt_.staging_size;
    io_ = sys.start_thread("tlm_io/" + std::to_string(id), [this, &sys, id, fd, staging] {
        try {
            mapping buf(sys, staging);
            drv_.run_io_thread(0, id, fd, buf.addr(), (int)staging);
        } catch (const std::exception &e) {
            std::lock_guard<std::mutex> lk(io_mutex_);
            io_error_ = e.what();
        }
    });

    try {
        if (!drv_.wait_for_thread(id_)) {
            // Never attached: the driver shuts such a session down on request.
            if (!drv_.no_thread_shutdown(id_))
                drv_.stop(id_);
            running_ = false;
            finish_stop();
            std::string why;
            {
                std::lock_guard<std::mutex> lk(io_mutex_);
                why = io_error_.empty() ? "" : " (" + io_error_ + ")";
            }
            throw error(errc::no_io_thread,
                        "the I/O thread of session vsk" + std::to_string(id) +
                            " did not attach; the session was shut down" + why,
                        0, "NO THREADS");
        }
        open_snapshot();
        read_buf_ = mapping(sys, opt_.read_size);
    } catch (...) {
        // No destructor runs for a session that failed to start: stop it here, and never
        // wait for an I/O thread that a refused stop leaves in the driver.
        if (running_) {
            try {
                stop();
            } catch (...) {
                (void)io_.release();
                finish_stop();
            }
        }
        throw;
    }
}

session::~session()
{
    if (!running_) {
        finish_stop();
        return;
    }
    try {
        stop();
    } catch (...) {
        // Still running (its device is held open elsewhere): the I/O thread stays in the
        // driver, so it is left, not joined; the unload stops the session.
        if (running_)
            (void)io_.release();
        finish_stop();
    }
}

void session::open_snapshot()
{
    syscalls &sys = drv_.sys();
    snap_fd_ = sys.open(snapshot_path_, open_mode::read);
    if (snap_fd_ < 0 && sys.last_error() == ENOENT) {
        if (sys.mknod(snapshot_path_, true, VSK_CLONE_MAJOR, (unsigned)id_) == 0 ||
            sys.last_error() == EEXIST)
            snap_fd_ = sys.open(snapshot_path_, open_mode::read);
    }
    if (snap_fd_ < 0)
        throw system_error("opening " + snapshot_path_, sys.last_error());
    mapping m(sys, sizeof(std::uint64_t));
    if (sys.ioctl(snap_fd_, wire::blkgetsize64, m.addr()) < 0)
        throw system_error("size of " + snapshot_path_, sys.last_error());
    size_ = *m.as<std::uint64_t>();
}

void session::close_snapshot()
{
    if (snap_fd_ >= 0)
        drv_.sys().close(snap_fd_);
    snap_fd_ = -1;
}

void session::read_failed(int err)
{
    std::string text = error_text();
    if (!text.empty() && text != "NO ERROR")
        throw error(errc::session_failed, "session vsk" + std::to_string(id_) + " failed: " + text,
                    err, text);
    throw system_error("reading " + snapshot_path_, err);
}

void session::read(std::uint64_t offset, void *dst, std::size_t len)
{
    syscalls &sys = drv_.sys();
    if (!running_)
        throw error(errc::no_session, "session vsk" + std::to_string(id_) + " is stopped");
    if (snap_fd_ < 0)
        open_snapshot();
    auto *out = static_cast<char *>(dst);
    for (const mapping &m : buffers_) {
        auto *base = static_cast<char *>(m.data());
        if (out < base || out + len > base + m.size())
            continue;
        // The device reads straight into the caller's buffer.
        uaddr at = m.addr() + (uaddr)(out - base);
        while (len > 0) {
            long r = sys.pread(snap_fd_, at, len, (std::int64_t)offset);
            if (r < 0)
                read_failed(sys.last_error());
            if (r == 0)
                read_failed(EIO);
            at += (uaddr)r;
            offset += (std::uint64_t)r;
            len -= (std::size_t)r;
        }
        return;
    }
    while (len > 0) {
        std::size_t n = std::min(len, read_buf_.size());
        long r = sys.pread(snap_fd_, read_buf_.addr(), n, (std::int64_t)offset);
        if (r < 0)
            read_failed(sys.last_error());
        if (r == 0)
            read_failed(EIO); // past the end: the caller asked beyond size()
        std::memcpy(out, read_buf_.data(), (std::size_t)r);
        out += r;
        offset += (std::uint64_t)r;
        len -= (std::size_t)r;
    }
}

void *session::buffer(std::size_t len)
{
    buffers_.emplace_back(drv_.sys(), len);
    return buffers_.back().data();
}

void session::release(void *buf)
{
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it)
        if (it->data() == buf) {
            buffers_.erase(it);
            return;
        }
}

std::string session::error_text()
{
    return drv_.error_text(id_);
}

void session::check()
{
    std::string text = error_text();
    if (!text.empty() && text != "NO ERROR")
        throw error(errc::session_failed, "session vsk" + std::to_string(id_) + " failed: " + text,
                    0, text);
}

void session::stop()
{
    if (!running_)
        return;
    // The agent's own handle never blocks a stop, but it has no use after it either.
    close_snapshot();
    drv_.stop(id_);
    running_ = false;
    finish_stop();
}

void session::finish_stop()
{
    if (io_)
        io_->join();
    io_.reset();
    read_buf_ = mapping();
    buffers_.clear();
    close_snapshot();
    if (backing_fd_ >= 0) {
        drv_.sys().close(backing_fd_);
        drv_.sys().unlink(opt_.backing_file);
        backing_fd_ = -1;
    }
}

} // namespace agent
