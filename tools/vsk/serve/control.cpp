// The control socket's transport.
#include "control.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"

namespace vsk_serve
{

// Carries newline-terminated messages over a Unix stream socket, for both the connecting and the
// listening end. The server's accept loop checks each peer's user id, then gives the connection a
// thread of its own that runs the handler and closes the socket when it returns. Handlers share
// one stopping flag, and stopping waits for them, so a handler has to watch that flag and return.
line_conn::~line_conn()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// The buffer is searched before the socket is polled, so several lines that arrived together are
// returned by successive calls without waiting. The timeout bounds each wait for more bytes, not
// the whole line.
bool line_conn::read_line(std::string *line, int timeout_ms, bool *timed_out)
{
    if (timed_out)
        *timed_out = false;
    for (;;) {
        std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            // The newline goes too: with "ab\ncd" buffered, nl is 2, three bytes are erased and
            // "cd" stays for the next call.
            pending_.erase(0, nl + 1);
            return true;
        }
        // A line longer than any request is garbage: the rest is dropped with it.
        if (pending_.size() > (1 << 20)) {
            *line = pending_;
            pending_.clear();
            return true;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            if (timed_out)
                *timed_out = true;
            return false;
        }
        if (r < 0)
            return false;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is end of stream. timed_out stays false here, which is how callers tell a closed
        // peer from a quiet one; an unfinished last line is not returned.
        if (n <= 0)
            return false;
        pending_.append(buf, (std::size_t)n);
    }
}

bool line_conn::write_line(const std::string &line)
{
    std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        struct pollfd p = {fd_, POLLOUT, 0};
        // A client that stops reading for this long is gone.
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A send may take only part: if 4096 of 5000 bytes go, the next pass sends the remaining
        // 904.
        done += (std::size_t)n;
    }
    return true;
}

int connect_control(const std::string &path, std::string *err)
{
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Equal length is refused as well, since the strcpy below also needs room for the terminating
    // null.
    if (path.size() >= sizeof addr.sun_path) {
        *err = "socket path too long: " + path;
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        *err = "cannot connect to " + path + ": " + std::strerror(errno) +
               " (is vsk serve running on this run directory?)";
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

control_server::control_server(const std::string &path, handler h) : path_(path), h_(std::move(h))
{
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("control socket path too long: " + path);
    std::strcpy(addr.sun_path, path.c_str());
    ::unlink(path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error(std::string("cannot make the control socket: ") +
                                 std::strerror(errno));
    // Owner-only from the start: the socket is made under a umask that leaves no window.
    mode_t old = ::umask(0077);
    // bind creates the socket file and fails if the path exists, hence the unlink before it.
    int r = ::bind(listen_fd_, (struct sockaddr *)&addr, sizeof addr);
    ::umask(old);
    if (r != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd_, 16) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(e));
    }
}

control_server::~control_server()
{
    stop();
}

void control_server::start()
{
    acceptor_ = task_thread::spawn("tlm_control", [this] { accept_loop(); });
}

void control_server::accept_loop()
{
    while (!stopping_) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        // The short timeout lets the loop notice stopping_ within about 100 ms when no client
        // connects.
        int r = ::poll(&p, 1, 100);
        if (r <= 0)
            continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != 0 && cred.uid != ::geteuid())) {
            logf(level::warn, "control connection from uid %u refused", (unsigned)cred.uid);
            line_conn c(fd);
            c.write_line(R"({"version":1,"ok":false,"error":"permission denied: only root or )"
                         R"(the daemon's user may use this socket"})");
            // Closed with the peer's request unread, the socket would be reset and the
            // error lost: read what it sent (briefly) after ending our side.
            ::shutdown(fd, SHUT_WR);
            std::string ignored;
            for (int i = 0; i < 5 && c.read_line(&ignored, 100); i++) {
            }
            continue;
        }
        std::lock_guard<std::mutex> lock(m_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            // The flag is the thread's last step, so this join hardly waits and does not hold up
            // accepting.
            if (*it->done) {
                it->t.join();
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
        // Shared by the list entry and the thread, so it stays valid while the vector moves its
        // entries.
        auto done = std::make_shared<std::atomic<bool>>(false);
        conns_.push_back({done, task_thread::spawn("tlm_client", [this, fd, done] {
                              {
                                  // The inner scope closes the socket before done is set.
                                  line_conn c(fd);
                                  h_(c, stopping_);
                              }
                              *done = true;
                          })});
    }
}

void control_server::stop()
{
    // A repeated call, such as the destructor's after an explicit stop, ends here.
    if (listen_fd_ < 0)
        return;
    stopping_ = true;
    // The acceptor is joined first, so no connection can be added after the list is swapped out.
    acceptor_.join();
    std::vector<conn_thread> conns;
    {
        std::lock_guard<std::mutex> lock(m_);
        conns.swap(conns_);
    }
    for (auto &c : conns)
        c.t.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
}

} // namespace vsk_serve
