// Pull exports of snapshot files through qemu-nbd.
#include "export.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libnbd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agent/error.h"
#include "agent/proc.h"
#include "hostinfo.h"
#include "log.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vsk_serve
{
namespace
{

// How long qemu-nbd may take to serve its socket, and each step of its stop.
constexpr int start_bound_ms = 10000;
constexpr int stop_bound_ms = 5000;

// The end of qemu-nbd's output, for an error message.
std::string output_of(const std::string &log)
{
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.size() > 2000)
        text = "..." + text.substr(text.size() - 2000);
    return text.empty() ? "no output" : text;
}

// Whether the NBD server at sock completes a handshake, within deadline; *size its export's.
bool handshake(const std::string &sock, std::chrono::steady_clock::time_point deadline,
               std::int64_t *size, std::string *err)
{
    struct nbd_handle *h = nbd_create();
    if (!h) {
        *err = std::string("libnbd: ") + nbd_get_error();
        return false;
    }
    bool ok = false;
    if (nbd_aio_connect_unix(h, sock.c_str()) == 0) {
        while (nbd_aio_is_connecting(h) && std::chrono::steady_clock::now() < deadline)
            if (nbd_poll(h, 50) < 0)
                break;
        ok = nbd_aio_is_ready(h) == 1;
    }
    if (ok) {
        *size = nbd_get_size(h);
        nbd_shutdown(h, 0);
    } else {
        const char *e = nbd_get_error();
        *err = e ? e : "not ready";
    }
    nbd_close(h);
    return ok;
}

} // namespace

std::string nbd_unix_uri(const std::string &socket)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string q;
    for (unsigned char c : socket) {
        if (std::isalnum(c) || std::strchr("/-._~", c))
            q += (char)c;
        else
            q += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return "nbd+unix:///?socket=" + q;
}

nbd_exports::nbd_exports(std::string run_dir, std::string bridge_dir, std::uint64_t bridge_dev)
    : run_dir_(std::move(run_dir)), bridge_dir_(std::move(bridge_dir)), bridge_dev_(bridge_dev)
{
}

nbd_exports::~nbd_exports()
{
    stop_all();
}

// Called with m_ held.
void nbd_exports::reap(nbd_export &e)
{
    if (e.ended)
        return;
    int st;
    pid_t r = ::waitpid(e.pid, &st, WNOHANG);
    if (r == e.pid) {
        e.ended = true;
        e.status = agent::exit_status(st);
    } else if (r < 0 && errno == ECHILD) {
        e.ended = true;
    }
}

std::string nbd_exports::start(const std::string &snapshot, const std::string &file,
                               const std::string &address, nbd_export *out)
{
    const std::string scheme = "unix:";
    if (address.rfind(scheme, 0) != 0)
        return "only unix:PATH addresses are accepted, not \"" + address +
               "\" (over TCP the snapshot would be served unauthenticated to anyone who can "
               "reach the port)";
    std::string sock = address.substr(scheme.size());
    if (sock.empty() || sock[0] != '/')
        return "the socket path of unix:PATH must be absolute, not \"" + sock + "\"";
    sock = fs::path(sock).lexically_normal().string();
    if (sock.size() >= sizeof(((struct sockaddr_un *)nullptr)->sun_path))
        return "the socket path " + sock + " is too long for a Unix socket (at most " +
               std::to_string(sizeof(((struct sockaddr_un *)nullptr)->sun_path) - 1) + " bytes)";
    bool ended_before = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = exports_.find(snapshot);
        if (it != exports_.end()) {
            reap(it->second);
            if (!it->second.ended)
                return snapshot + " is already exported at " + it->second.uri;
            ended_before = true;
        }
    }
    // An export whose qemu-nbd ended by itself is done with (its socket removed) first.
    if (ended_before)
        stop(snapshot);
    std::string why;
    // A socket there would wait with the file system's freeze and go with its unmount.
    if (served_by_bridge(sock, bridge_dev_, bridge_dir_, &why))
        return "refusing the socket: " + why;
    std::string parent = fs::path(sock).parent_path().string();
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "the socket's directory " + parent + " does not exist";
    // Never replaced: whatever is there is not known to be ours.
    if (::lstat(sock.c_str(), &st) == 0)
        return sock + " exists; refusing to replace it (remove it first if it is a socket left "
                      "by an export whose daemon was killed)";
    std::string program = agent::find_program("qemu-nbd");
    if (program.empty())
        return "qemu-nbd is not installed or not in PATH; scripts/deps.sh installs it";

    // The size the export must show.
    if (::stat(file.c_str(), &st) != 0)
        return "the snapshot file " + file + " is gone";
    std::int64_t file_size = (std::int64_t)st.st_size;

    // qemu-nbd removes whatever is at its socket path before it binds: it binds in a
    // private directory beside PATH, and its socket is linked to PATH once it serves, which
    // fails if anything appeared there meanwhile (a link never replaces).
    std::string bind_path = sock;
    struct private_dir {
        std::string path;
        ~private_dir()
        {
            if (!path.empty()) {
                ::unlink((path + "/s").c_str());
                ::rmdir(path.c_str());
            }
        }
    } priv;
    std::string tmpl = (parent == "/" ? "" : parent) + "/.vsk-nbd.XXXXXX";
    if (tmpl.size() + 2 < sizeof(((struct sockaddr_un *)nullptr)->sun_path)) {
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back(0);
        if (!::mkdtemp(t.data()))
            return "cannot make a directory in " + parent +
                   " for the socket: " + std::strerror(errno);
        priv.path = t.data();
        bind_path = priv.path + "/s";
    }
    std::error_code ec;
    fs::create_directories(fs::path(run_dir_) / "nbd", ec);
    nbd_export e;
    e.snapshot = snapshot;
    e.file = file;
    e.socket = sock;
    e.uri = nbd_unix_uri(sock);
    e.log = (fs::path(run_dir_) / "nbd" / (snapshot + ".log")).string();
    std::vector<std::string> argv = {"qemu-nbd",
                                     "--read-only",
                                     "--format=raw",
                                     "--persistent",
                                     "--shared=" + std::to_string(export_clients),
                                     "--socket=" + bind_path,
                                     "--",
                                     file};
    int log_fd = ::open(e.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0)
        return "cannot make " + e.log + ": " + std::strerror(errno);
    // Started by the session task, which lives as long as the daemon: no qemu-nbd outlives
    // the daemon (it would serve a file that is gone). Owner-only: the socket is guarded by
    // its mode alone.
    argv[0] = program;
    agent::start_options o;
    o.out_fd = log_fd;
    o.umask = 077;
    pid_t pid;
    try {
        pid = agent::start_program(argv, o);
    } catch (const agent::error &err) {
        ::close(log_fd);
        return err.what();
    }
    ::close(log_fd);
    e.pid = pid;

    // Ready once a client completes the handshake and sees the snapshot's size.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_bound_ms);
    std::string probe_err = "not started";
    std::int64_t size = -1;
    for (;;) {
        int st_child;
        if (::waitpid(pid, &st_child, WNOHANG) == pid) {
            return "qemu-nbd could not export " + file + " (status " +
                   std::to_string(agent::exit_status(st_child)) + "): " + output_of(e.log);
        }
        if (handshake(bind_path, deadline, &size, &probe_err))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            end(e);
            return "qemu-nbd did not serve " + sock + " within " + std::to_string(start_bound_ms) +
                   " ms (" + probe_err + "): " + output_of(e.log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (bind_path != sock && ::link(bind_path.c_str(), sock.c_str()) != 0) {
        int err = errno;
        end(e);
        return err == EEXIST ? sock + " appeared meanwhile; refusing to replace it"
                             : "cannot link the socket to " + sock + ": " + std::strerror(err);
    }
    if (::lstat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        e.sock_dev = st.st_dev;
        e.sock_ino = st.st_ino;
        ::chmod(sock.c_str(), 0600);
    }
    if (size != file_size) {
        end(e);
        return "qemu-nbd exports " + std::to_string(size) + " bytes of " + file + ", not its " +
               std::to_string(file_size);
    }
    logf(level::info, "%s exported read-only at %s (qemu-nbd pid %d)", snapshot.c_str(),
         e.uri.c_str(), (int)pid);
    std::lock_guard<std::mutex> lock(m_);
    exports_[snapshot] = e;
    *out = e;
    return "";
}

// Ends e's qemu-nbd (unless it ended already) and removes its socket if it is still there.
// e is not in exports_ or belongs to the calling (the session) task.
void nbd_exports::end(nbd_export &e)
{
    auto wait_bounded = [&](int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_);
                reap(e);
                if (e.ended)
                    return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    bool was_running;
    {
        std::lock_guard<std::mutex> lock(m_);
        reap(e);
        was_running = !e.ended;
    }
    if (was_running) {
        ::kill(e.pid, SIGTERM);
        if (!wait_bounded(stop_bound_ms)) {
            logf(level::warn, "qemu-nbd (pid %d) of %s did not end on SIGTERM: killing it",
                 (int)e.pid, e.snapshot.c_str());
            ::kill(-e.pid, SIGKILL);
            ::kill(e.pid, SIGKILL);
            if (!wait_bounded(stop_bound_ms))
                logf(level::error, "qemu-nbd (pid %d) of %s did not end on SIGKILL", (int)e.pid,
                     e.snapshot.c_str());
        }
    }
    // qemu-nbd removes its socket when it ends cleanly; a killed one leaves it.
    struct stat st;
    if (e.sock_ino && ::lstat(e.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        (std::uint64_t)st.st_dev == e.sock_dev && (std::uint64_t)st.st_ino == e.sock_ino)
        ::unlink(e.socket.c_str());
}

bool nbd_exports::stop(const std::string &snapshot)
{
    nbd_export *e;
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = exports_.find(snapshot);
        if (it == exports_.end())
            return false;
        e = &it->second;
    }
    end(*e);
    int status;
    std::string uri;
    {
        // A status request may be reaping it meanwhile.
        std::lock_guard<std::mutex> lock(m_);
        status = e->status;
        uri = e->uri;
        exports_.erase(snapshot);
    }
    logf(level::info, "export of %s at %s stopped%s", snapshot.c_str(), uri.c_str(),
         status > 0 ? (" (qemu-nbd status " + std::to_string(status) + ")").c_str() : "");
    return true;
}

void nbd_exports::stop_all()
{
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto &[name, e] : exports_)
            names.push_back(name);
    }
    for (const std::string &name : names)
        stop(name);
}

json nbd_exports::describe(const std::string &snapshot)
{
    std::lock_guard<std::mutex> lock(m_);
    auto it = exports_.find(snapshot);
    if (it == exports_.end())
        return nullptr;
    nbd_export &e = it->second;
    reap(e);
    json j = {{"uri", e.uri},        {"socket", e.socket}, {"pid", e.pid},
              {"running", !e.ended}, {"log", e.log},       {"clients", export_clients}};
    if (e.ended)
        j["status"] = e.status;
    return j;
}

} // namespace vsk_serve
