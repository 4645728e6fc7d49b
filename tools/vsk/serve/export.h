// Pull exports of snapshot files: a read-only qemu-nbd per exported vsk<N>, serving the file
// the bridge shows for it on a Unix socket, so that a backup server reads the frozen image
// with any NBD client. The daemon owns each export: it starts it, shows it in its status and
// stops it on request, at its session's stop (before the snapshot file goes) and at its own
// stop. docs/serve.md ("Pull exports") describes them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace vsk_serve
{

struct nbd_export {
    std::string snapshot; // "vsk1"
    std::string file;     // DIR/dev/vsk1
    std::string socket;   // the socket's absolute path
    std::string uri;      // nbd+unix:///?socket=...
    std::string log;      // qemu-nbd's output
    pid_t pid = -1;
    int status = -1; // its exit status once it has ended (128 + signal)
    bool ended = false;
    // The socket's identity, so that only ours is ever removed. Not dev_t: the stand-in's
    // kernel headers make that the kernel's 32-bit type where they are included.
    std::uint64_t sock_dev = 0, sock_ino = 0;
};

// The clients one export serves at once (qemu-nbd --shared).
constexpr int export_clients = 8;

// The NBD URI of a Unix socket path, percent-encoded where a URI needs it.
std::string nbd_unix_uri(const std::string &socket);

class nbd_exports
{
  public:
    // run_dir keeps qemu-nbd's logs (run_dir/nbd/vsk<N>.log); the bridge's mount and device
    // are those of served_by_bridge.
    nbd_exports(std::string run_dir, std::string bridge_dir, std::uint64_t bridge_dev);
    ~nbd_exports(); // stops every export
    nbd_exports(const nbd_exports &) = delete;
    nbd_exports &operator=(const nbd_exports &) = delete;

    // Exports the snapshot file `file` at address ("unix:PATH", PATH absolute) and waits
    // (bounded) until its socket serves the export. "" on success (*out set), else why not.
    // Called on the thread that is to own the child (it dies with that thread): the
    // daemon's session task.
    std::string start(const std::string &snapshot, const std::string &file,
                      const std::string &address, nbd_export *out);
    // Ends the export of snapshot (SIGTERM, then SIGKILL, each wait bounded) and removes its
    // socket if qemu-nbd left it. false when there is none.
    bool stop(const std::string &snapshot);
    void stop_all();
    // The export of snapshot as JSON (null when none); a qemu-nbd that ended by itself shows
    // as ended with its status.
    nlohmann::json describe(const std::string &snapshot);

  private:
    void reap(nbd_export &e);
    void end(nbd_export &e);
    std::string run_dir_, bridge_dir_;
    std::uint64_t bridge_dev_;
    std::mutex m_; // guards exports_; start and stop run on one thread, status reads
    std::map<std::string, nbd_export> exports_;
};

} // namespace vsk_serve
