// The bridge over libfuse's low-level API, served by the daemon's own workers.
#define FUSE_USE_VERSION 35
#include "bridge.h"

#include <fuse3/fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "agent/proc.h"
#include "common.h"
#include "log.h"

#ifndef PR_SET_IO_FLUSHER
#define PR_SET_IO_FLUSHER 57
#endif

namespace vsk_serve
{
namespace
{

constexpr std::size_t kSector = 512;
constexpr long kFusectlMagic = 0x65735543;
constexpr std::size_t kChunk = io_pages::bytes;
constexpr std::size_t kWriteHeader = 80;

// What a worker keeps for itself: its bounce pages, a staging buffer for replies and the
// slot the watchdog reads.
struct worker_state {
    io_pages pages{true};
    std::vector<char> buf = std::vector<char>(kChunk + 2 * 4096);
    int index = 0;
    bridge::slot *slot = nullptr;
};
thread_local worker_state *t_worker = nullptr;

bridge *of(fuse_req_t req)
{
    return (bridge *)fuse_req_userdata(req);
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The request a worker serves, in its slot for the watchdog while it lasts.
class in_progress
{
  public:
    in_progress(bridge *b, const char *op, const bridge::file &f, std::uint64_t off,
                std::uint64_t len)
        : s_(t_worker->slot)
    {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->serial = b->new_serial();
        s_->op = op;
        s_->file = f.name;
        s_->offset = off;
        s_->length = len;
        s_->since = std::chrono::steady_clock::now();
    }
    ~in_progress()
    {
        std::lock_guard<std::mutex> lock(s_->m);
        if (s_->reported == s_->serial)
            logf(level::info, "bridge worker %d: the %s of %s at offset %llu finished after %.1f s",
                 t_worker->index, s_->op, s_->file.c_str(), (unsigned long long)s_->offset,
                 seconds_since(s_->since));
        s_->serial = 0;
    }
    in_progress(const in_progress &) = delete;
    in_progress &operator=(const in_progress &) = delete;

  private:
    bridge::slot *s_;
};

// The test hook bridge-hold-at / bridge-hold-while: a read or write starting at that byte
// offset waits while the file exists (at most 60 s), so a test can make a request stuck.
void test_hold(std::uint64_t off)
{
    const vsk_tool::test_hooks &h = vsk_tool::hooks();
    if (h.bridge_hold_at < 0 || (std::uint64_t)h.bridge_hold_at != off ||
        h.bridge_hold_while.empty())
        return;
    auto start = std::chrono::steady_clock::now();
    while (::access(h.bridge_hold_while.c_str(), F_OK) == 0 && seconds_since(start) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The device file behind ino; null after replying ENODEV (gone) or, for a request that
// writes a read-only one, EROFS.
std::shared_ptr<bridge::file> file_for(fuse_req_t req, fuse_ino_t ino, bool writes)
{
    std::shared_ptr<bridge::file> f = of(req)->by_ino(ino);
    if (!f)
        fuse_reply_err(req, ENODEV);
    else if (writes && f->read_only) {
        fuse_reply_err(req, EROFS);
        f.reset();
    }
    return f;
}

// Whether a write at off starts past a device of bytes; true after replying ENOSPC.
bool past_end(fuse_req_t req, std::uint64_t bytes, off_t off)
{
    if ((std::uint64_t)off < bytes)
        return false;
    fuse_reply_err(req, ENOSPC);
    return true;
}

void fill_attr(bridge *b, const bridge::file *f, struct stat *st)
{
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::geteuid();
    st->st_gid = ::getegid();
    st->st_atime = st->st_mtime = st->st_ctime = (time_t)b->start_time();
    st->st_blksize = 4096;
    if (!f) {
        st->st_ino = FUSE_ROOT_ID;
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return;
    }
    st->st_ino = f->ino;
    st->st_mode = S_IFREG | (f->read_only ? 0400 : 0600);
    st->st_nlink = 1;
    st->st_size = (off_t)f->target->bytes();
    st->st_blocks = (blkcnt_t)(f->target->bytes() / 512);
}

void op_init(void *userdata, struct fuse_conn_info *conn)
{
    bridge *b = (bridge *)userdata;
    conn->max_write = 1 << 20;
    conn->max_read = 1 << 20;
    conn->max_readahead = 0;
    conn->max_background = b->config().max_background;
    conn->congestion_threshold = b->config().max_background * 3 / 4;
    // No page cache between the loop device and the stand-in: writes reach the device (and
    // the driver's hook) when they are made, and a flush means what it says.
    conn->want &= ~(unsigned)FUSE_CAP_WRITEBACK_CACHE;
    conn->want &= ~(unsigned)FUSE_CAP_AUTO_INVAL_DATA;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    bridge *b = of(req);
    std::shared_ptr<bridge::file> f = parent == FUSE_ROOT_ID ? b->by_name(name) : nullptr;
    if (!f) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.ino = f->ino;
    e.generation = 1;
    // No caching of names or attributes: snapshot files come and go with their sessions.
    e.attr_timeout = 0;
    e.entry_timeout = 0;
    fill_attr(b, f.get(), &e.attr);
    fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    bridge *b = of(req);
    struct stat st;
    if (ino == FUSE_ROOT_ID) {
        fill_attr(b, nullptr, &st);
        fuse_reply_attr(req, &st, 0);
        return;
    }
    std::shared_ptr<bridge::file> f = b->by_ino(ino);
    if (!f) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fill_attr(b, f.get(), &st);
    fuse_reply_attr(req, &st, 0);
}

// Sizes never change (a device's size is its own); mode and times changes are accepted and
// ignored, as on a device node.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
                struct fuse_file_info *)
{
    bridge *b = of(req);
    std::shared_ptr<bridge::file> f = b->by_ino(ino);
    if (!f) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EPERM : ENOENT);
        return;
    }
    if ((to_set & FUSE_SET_ATTR_SIZE) && (std::uint64_t)attr->st_size != f->target->bytes()) {
        fuse_reply_err(req, EPERM);
        return;
    }
    struct stat st;
    fill_attr(b, f.get(), &st);
    fuse_reply_attr(req, &st, 0);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    bridge *b = of(req);
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> out;
    auto add = [&](const char *name, fuse_ino_t i, mode_t mode) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = i;
        st.st_mode = mode;
        size_t n = fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
        if (n == 0 || n > 4096) // an entry is its name and a small header
            return;
        size_t old = out.size();
        out.resize(old + n);
        fuse_add_direntry(req, out.data() + old, n, name, &st, (off_t)out.size());
    };
    add(".", FUSE_ROOT_ID, S_IFDIR);
    add("..", FUSE_ROOT_ID, S_IFDIR);
    for (const auto &f : b->files())
        add(f->name.c_str(), f->ino, S_IFREG);
    if ((size_t)off >= out.size()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    fuse_reply_buf(req, out.data() + off, std::min(size, out.size() - (size_t)off));
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    bridge *b = of(req);
    std::shared_ptr<bridge::file> f = b->by_ino(ino);
    if (!f) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    if (f->read_only && (fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->nonseekable = 0;
    fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    std::shared_ptr<bridge::file> f = file_for(req, ino, false);
    if (!f)
        return;
    std::uint64_t bytes = f->target->bytes();
    if (off < 0 || (std::uint64_t)off >= bytes || size == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    size = (size_t)std::min<std::uint64_t>({size, bytes - (std::uint64_t)off, kChunk});
    in_progress busy(of(req), "read", *f, (std::uint64_t)off, size);
    test_hold((std::uint64_t)off);
    // Any byte range: the sectors that cover it are read, the range is replied.
    std::uint64_t start = (std::uint64_t)off & ~(std::uint64_t)(kSector - 1);
    std::uint64_t end = std::min<std::uint64_t>(
        ((std::uint64_t)off + size + kSector - 1) & ~(std::uint64_t)(kSector - 1), bytes);
    worker_state &w = *t_worker;
    if (start == (std::uint64_t)off && end - start == size) {
        // Whole sectors (what a loop device asks): replied from the bio's pages themselves.
        int ret = f->target->read_pages(start, size, w.pages);
        if (ret) {
            fuse_reply_err(req, -ret);
            return;
        }
        struct iovec iov[io_pages::bytes / 4096];
        int n = 0;
        for (std::size_t done = 0; done < size; done += 4096, n++)
            iov[n] = {w.pages.page((std::size_t)n), std::min<std::size_t>(4096, size - done)};
        fuse_reply_iov(req, iov, n);
        return;
    }
    for (std::uint64_t pos = start; pos < end;) {
        std::size_t n = (std::size_t)std::min<std::uint64_t>(kChunk, end - pos);
        int ret = f->target->read(pos, w.buf.data() + (pos - start), n, w.pages);
        if (ret) {
            fuse_reply_err(req, -ret);
            return;
        }
        pos += n;
    }
    fuse_reply_buf(req, w.buf.data() + ((std::uint64_t)off - start), size);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
              struct fuse_file_info *)
{
    std::shared_ptr<bridge::file> f = file_for(req, ino, true);
    if (!f)
        return;
    // A block device's rule: whole sectors only (there is no page cache to merge into).
    if (off < 0 || (off % kSector) || (size % kSector)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    std::uint64_t bytes = f->target->bytes();
    if (past_end(req, bytes, off))
        return;
    size = (size_t)std::min<std::uint64_t>(size, bytes - (std::uint64_t)off);
    in_progress busy(of(req), "write", *f, (std::uint64_t)off, size);
    test_hold((std::uint64_t)off);
    worker_state &w = *t_worker;
    if (buf == w.pages.page(0) && size <= kChunk) {
        // Received into the pages themselves (see worker()): no copy.
        int ret = f->target->write_pages((std::uint64_t)off, size, w.pages);
        if (ret)
            fuse_reply_err(req, -ret);
        else
            fuse_reply_write(req, size);
        return;
    }
    for (std::size_t done = 0; done < size;) {
        std::size_t n = std::min(kChunk, size - done);
        int ret = f->target->write((std::uint64_t)off + done, buf + done, n, w.pages);
        if (ret) {
            fuse_reply_err(req, -ret);
            return;
        }
        done += n;
    }
    fuse_reply_write(req, size);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info *)
{
    std::shared_ptr<bridge::file> f = file_for(req, ino, false);
    if (!f)
        return;
    in_progress busy(of(req), "fsync", *f, 0, 0);
    // Skipped where no write to the disk completed since its last flush (an idle file
    // system's freeze sends several in a row).
    fuse_reply_err(req, f->read_only ? 0 : -f->target->sync());
}

void op_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

void op_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

void op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t len,
                  struct fuse_file_info *)
{
    std::shared_ptr<bridge::file> f = file_for(req, ino, true);
    if (!f)
        return;
    if (off < 0 || len <= 0 || (off % kSector) || (len % kSector)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    std::uint64_t bytes = f->target->bytes();
    if (past_end(req, bytes, off))
        return;
    std::uint64_t n = std::min<std::uint64_t>((std::uint64_t)len, bytes - (std::uint64_t)off);
    in_progress busy(of(req), "fallocate", *f, (std::uint64_t)off, n);
    int ret;
    if (mode == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE))
        ret = f->target->discard((std::uint64_t)off, n);
    else if ((mode & ~FALLOC_FL_KEEP_SIZE) == FALLOC_FL_ZERO_RANGE)
        ret = f->target->write_zeroes((std::uint64_t)off, n);
    else
        ret = -EOPNOTSUPP;
    fuse_reply_err(req, -ret);
}

void op_statfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

const struct fuse_lowlevel_ops kOps = [] {
    struct fuse_lowlevel_ops o;
    std::memset(&o, 0, sizeof o);
    o.init = op_init;
    o.lookup = op_lookup;
    o.getattr = op_getattr;
    o.setattr = op_setattr;
    o.readdir = op_readdir;
    o.open = op_open;
    o.read = op_read;
    o.write = op_write;
    o.flush = op_flush;
    o.release = op_release;
    o.fsync = op_fsync;
    o.fallocate = op_fallocate;
    o.statfs = op_statfs;
    return o;
}();

} // namespace

bool abort_fuse_connection(unsigned connection)
{
    std::string path = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct statfs sf;
    // Many systems mount the FUSE control file system at boot; where it is not, it is
    // mounted here (it stays: it is the usual state, and harmless).
    if (fd < 0 && errno == ENOENT &&
        (::statfs("/sys/fs/fuse/connections", &sf) != 0 || sf.f_type != kFusectlMagic) &&
        ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr) == 0)
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return ok;
}

bridge::bridge(const bridge_config &cfg) : cfg_(cfg)
{
    start_time_ = (std::uint64_t)::time(nullptr);
    if (!cfg_.mount)
        return;
    std::string opts = "fsname=vsk-serve,subtype=vsk,default_permissions,max_read=1048576";
    const char *argv[] = {"vsk-serve", "-o", opts.c_str()};
    struct fuse_args args = FUSE_ARGS_INIT(3, (char **)argv);
    se_ = fuse_session_new(&args, &kOps, sizeof kOps, this);
    fuse_opt_free_args(&args); // the session keeps copies of what it needs
    if (!se_)
        throw std::runtime_error("cannot make a FUSE session (is /dev/fuse usable?)");
    if (fuse_session_mount(se_, cfg_.mountpoint.c_str()) != 0) {
        fuse_session_destroy(se_);
        se_ = nullptr;
        throw std::runtime_error("cannot mount the bridge at " + cfg_.mountpoint);
    }
    mounted_ = true;
    for (int i = 0; i < cfg_.workers; i++)
        slots_.push_back(std::make_unique<slot>());
    for (int i = 0; i < cfg_.workers; i++) {
        running_++;
        workers_.push_back(
            task_thread::spawn("tlm_fuse" + std::to_string(i), [this, i] { worker(i); }));
    }
    struct stat st;
    if (::stat(cfg_.mountpoint.c_str(), &st) != 0) {
        stop();
        throw std::runtime_error("the bridge at " + cfg_.mountpoint + " does not answer");
    }
    st_dev_ = st.st_dev;
    connection_ = (major(st.st_dev) << 20) | minor(st.st_dev);
    if (cfg_.watchdog_ms > 0)
        dog_ = std::thread([this] { watchdog(); });
}

// Reports each request that a worker has served for longer than the bound, once, at
// warning level; reads the slots only (a stuck worker is never disturbed).
void bridge::watchdog()
{
    auto bound = std::chrono::milliseconds(cfg_.watchdog_ms);
    auto period =
        std::clamp(bound / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    std::unique_lock<std::mutex> lock(dog_m_);
    while (!dog_cv_.wait_for(lock, period, [this] { return dog_stop_; })) {
        for (std::size_t i = 0; i < slots_.size(); i++) {
            slot &s = *slots_[i];
            std::lock_guard<std::mutex> g(s.m);
            if (s.serial == 0 || s.reported == s.serial ||
                std::chrono::steady_clock::now() - s.since < bound)
                continue;
            s.reported = s.serial;
            logf(level::warn,
                 "bridge worker %zu stuck for %.1f s on a %s of %s at offset %llu, %llu bytes "
                 "(FUSE connection %u)",
                 i, seconds_since(s.since), s.op, s.file.c_str(), (unsigned long long)s.offset,
                 (unsigned long long)s.length, connection_);
        }
    }
}

std::vector<stuck_request> bridge::stuck()
{
    std::vector<stuck_request> out;
    for (std::size_t i = 0; i < slots_.size(); i++) {
        slot &s = *slots_[i];
        std::lock_guard<std::mutex> g(s.m);
        if (s.serial == 0 || s.reported != s.serial)
            continue;
        stuck_request r;
        r.worker = (int)i;
        r.op = s.op;
        r.file = s.file;
        r.offset = s.offset;
        r.length = s.length;
        r.age_ms = (std::uint64_t)(seconds_since(s.since) * 1000);
        out.push_back(r);
    }
    std::sort(out.begin(), out.end(),
              [](const stuck_request &a, const stuck_request &b) { return a.age_ms > b.age_ms; });
    return out;
}

bridge::~bridge()
{
    stop();
}

void bridge::worker(int index)
{
    // Inherited from the daemon's main thread where it was allowed; asked again so that a
    // bridge started elsewhere has it too.
    ::prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0);
    worker_state w;
    w.index = index;
    w.slot = slots_[(std::size_t)index].get();
    t_worker = &w;
    // Requests are read into the worker's pages so that a write's data lands in the pages
    // its bio carries: a write request is its header (fuse_in_header and fuse_write_in, 80
    // bytes) and then the data, so the buffer starts 80 bytes before page(0). libfuse reads
    // into a buffer it is given (its size, 1 MiB and a page, fits before the block's end).
    struct fuse_buf buf;
    std::memset(&buf, 0, sizeof buf);
    buf.mem = (char *)w.pages.page(0) - kWriteHeader;
    while (!fuse_session_exited(se_)) {
        int res = fuse_session_receive_buf(se_, &buf);
        if (res == -EINTR || res == -EAGAIN)
            continue;
        if (res <= 0)
            break;
        fuse_session_process_buf(se_, &buf);
    }
    t_worker = nullptr;
    running_--;
}

void bridge::add(const std::string &name, std::shared_ptr<block_target> target, bool read_only)
{
    auto f = std::make_shared<file>();
    f->name = name;
    f->target = std::move(target);
    f->read_only = read_only;
    std::lock_guard<std::mutex> lock(m_);
    f->ino = next_ino_++;
    files_[name] = f;
}

std::shared_ptr<block_target> bridge::remove(const std::string &name)
{
    std::shared_ptr<file> f;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = files_.find(name);
        if (it == files_.end())
            return nullptr;
        f = it->second;
        files_.erase(it);
    }
    // Requests in progress hold the file: wait until they have replied.
    while (f.use_count() > 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return f->target;
}

std::vector<std::string> bridge::names()
{
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    for (const auto &[n, f] : files_)
        out.push_back(n);
    return out;
}

std::shared_ptr<bridge::file> bridge::by_ino(std::uint64_t ino)
{
    std::lock_guard<std::mutex> lock(m_);
    for (const auto &[n, f] : files_)
        if (f->ino == ino)
            return f;
    return nullptr;
}

std::shared_ptr<bridge::file> bridge::by_name(const std::string &name)
{
    std::lock_guard<std::mutex> lock(m_);
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<bridge::file>> bridge::files()
{
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::shared_ptr<file>> out;
    for (const auto &[n, f] : files_)
        out.push_back(f);
    return out;
}

void bridge::stop()
{
    if (dog_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(dog_m_);
            dog_stop_ = true;
        }
        dog_cv_.notify_all();
        dog_.join();
    }
    if (!se_) {
        std::lock_guard<std::mutex> lock(m_);
        files_.clear();
        return;
    }
    fuse_session_exit(se_);
    // The mount goes first, the session's descriptor stays open: the workers are still
    // reading it, and their reads end when the connection does (ENODEV). libfuse's unmount
    // closes the descriptor, so it comes after they are joined.
    if (mounted_ && ::umount2(cfg_.mountpoint.c_str(), MNT_DETACH) != 0) {
        if (agent::run_tool({"fusermount3", "-u", "-z", cfg_.mountpoint}).status != 0)
            logf(level::error, "cannot unmount the bridge at %s", cfg_.mountpoint.c_str());
    }
    auto wait_workers = [this](int ms) {
        for (int i = 0; i < ms && running_ > 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return running_ == 0;
    };
    // A mount still held (a loop device over a file, a process inside) keeps the connection
    // after the lazy unmount; the workers then wait for requests that never end the loop.
    if (!wait_workers(3000)) {
        logf(level::warn,
             "bridge workers still busy after the unmount: aborting FUSE connection %u",
             connection_);
        if (!abort_fuse_connection(connection_))
            logf(level::error, "cannot abort FUSE connection %u (%s)", connection_,
                 std::strerror(errno));
        wait_workers(5000);
    }
    for (auto &w : workers_)
        w.join();
    workers_.clear();
    if (mounted_) {
        fuse_session_unmount(se_);
        mounted_ = false;
    }
    fuse_session_destroy(se_);
    se_ = nullptr;
    std::lock_guard<std::mutex> lock(m_);
    files_.clear();
}

} // namespace vsk_serve
