// The control socket: a Unix stream socket, owner-only, speaking JSON lines. Each request is
// one line, {"version": 1, "op": ...}; each reply is one line with "version" and "ok" (and
// "error" when not ok); a log request with "follow" streams record lines until the client
// goes away or the daemon stops. docs/serve.md describes the protocol.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin.h"

namespace vsk_serve
{

// A line-oriented connection with bounded waits.
class line_conn
{
  public:
    explicit line_conn(int fd) : fd_(fd) {}
    ~line_conn();
    line_conn(const line_conn &) = delete;
    line_conn &operator=(const line_conn &) = delete;
    // One line without its end; false on end of stream, error or timeout (*timed_out set).
    bool read_line(std::string *line, int timeout_ms, bool *timed_out = nullptr);
    // false when the peer is gone.
    bool write_line(const std::string &line);
    int fd() const
    {
        return fd_;
    }

  private:
    int fd_;
    std::string pending_;
};

// Connects to the socket at path; -1 and *err on failure.
int connect_control(const std::string &path, std::string *err);

class control_server
{
  public:
    using handler = std::function<void(line_conn &conn, const std::atomic<bool> &stopping)>;
    // Binds path (replacing a stale socket: the caller holds the run directory's lock).
    control_server(const std::string &path, handler h);
    ~control_server();
    void start();
    // Stops accepting, tells the connections and joins them.
    void stop();

  private:
    void accept_loop();
    std::string path_;
    handler h_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    task_thread acceptor_;
    std::mutex m_;
    struct conn_thread {
        std::shared_ptr<std::atomic<bool>> done;
        task_thread t;
    };
    std::vector<conn_thread> conns_; // finished ones are joined at the next accept
};

} // namespace vsk_serve
