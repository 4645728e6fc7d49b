// The client subcommands of vsk serve's control socket, and the command-line wiring.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "control.h"
#include "serve.h"

using nlohmann::json;
using namespace vsk_serve;

namespace vsk_tool
{
namespace
{

// The daemon's control connection; -1 after saying why it cannot be reached.
int open_control(const std::string &run_dir)
{
    // The socket has a fixed name inside the run directory, so a client needs nothing but
    // --run-dir to find its daemon. A negative descriptor goes back to the caller after the
    // message is printed; request() and stream_request() both turn it into exit status 2.
    std::string err;
    int fd = connect_control((std::filesystem::path(run_dir) / "control.sock").string(), &err);
    if (fd < 0)
        std::fprintf(stderr, "vsk: %s\n", err.c_str());
    return fd;
}

// A request and its one reply; 2 when the daemon cannot be reached or answers nothing.
int request(const std::string &run_dir, json req, json *reply, int timeout_ms = 90000)
{
    int fd = open_control(run_dir);
    if (fd < 0)
        return 2;
    line_conn c(fd);
    // req is a by-value copy, so stamping the protocol version here leaves the caller's object
    // alone and spares the callers from setting it.
    req["version"] = control_protocol_version;
    std::string line;
    bool timed_out = false;
    // The read is attempted after a successful write; when the write fails, timed_out is still
    // false and the message below says that the connection was closed.
    if (!c.write_line(req.dump()) || !c.read_line(&line, timeout_ms, &timed_out)) {
        std::fprintf(stderr, "vsk: the daemon %s\n",
                     timed_out ? "did not answer in time" : "closed the connection");
        return 2;
    }
    *reply = json::parse(line, nullptr, false);
    // The false passed to parse() turns its exceptions off: malformed text comes back as a
    // discarded value, which has to be caught here before value() is called on it.
    if (reply->is_discarded()) {
        std::fprintf(stderr, "vsk: the daemon's reply is not JSON: %s\n", line.c_str());
        return 2;
    }
    // A reply without "ok" counts as a refusal, and one without "error" prints "failed". *reply is
    // already filled in at this point, even when 1 is returned, unlike in stream_request(), which
    // fills it on success alone.
    if (!reply->value("ok", false)) {
        std::fprintf(stderr, "vsk: %s\n", reply->value("error", std::string("failed")).c_str());
        return 1;
    }
    return 0;
}

// A request answered by a stream of lines: those on_line takes (true) are progress or
// records, the first it does not is the reply (*reply). Lines that are not JSON are skipped.
// 2 when the daemon cannot be reached or stops answering, 1 when it refuses.
int stream_request(const std::string &run_dir, json req, int timeout_ms,
                   const std::function<bool(const json &)> &on_line, json *reply)
{
    int fd = open_control(run_dir);
    if (fd < 0)
        return 2;
    line_conn c(fd);
    req["version"] = control_protocol_version;
    if (!c.write_line(req.dump()))
        return 2;
    // The timeout is handed to read_line() afresh for each line, so it bounds the silence between
    // two lines and not the whole stream. A backup that runs for hours is fine as long as lines
    // keep coming.
    for (;;) {
        std::string line;
        bool timed_out = false;
        if (!c.read_line(&line, timeout_ms, &timed_out)) {
            std::fprintf(stderr, "vsk: the daemon %s\n",
                         timed_out ? "did not answer in time" : "closed the connection");
            return 2;
        }
        json j = json::parse(line, nullptr, false);
        // on_line() has to see the line before "ok" is looked at: progress lines and log records
        // need not carry "ok", and testing it first would take such a line for a refusal and end
        // the stream.
        if (j.is_discarded() || on_line(j))
            continue;
        if (!j.value("ok", false)) {
            std::fprintf(stderr, "vsk: %s\n", j.value("error", std::string("failed")).c_str());
            return 1;
        }
        *reply = j;
        return 0;
    }
}

std::string mib(std::uint64_t bytes)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", (double)bytes / (1 << 20));
    return buf;
}

// ", mounted at /mnt/a (/dev/loop0), /proc/9/root/mnt (registered, not mounted now)"
std::string mounts_text(const json &device)
{
    // The text brings its own leading comma, so callers append it straight after the tracking
    // text; without mounts it stays empty and the line simply ends. The first mount gets the ",
    // mounted at " lead-in and later ones a plain comma. An entry without "mounted" counts as
    // mounted.
    std::string out;
    for (const json &m : device.value("mounts", json::array())) {
        std::string via = m.value("via", std::string());
        out += (out.empty() ? ", mounted at " : ", ") + m.value("point", std::string()) + " (" +
               via + (m.value("mounted", true) ? "" : ", not mounted now") + ")";
    }
    return out;
}

// Describes one device's change tracking for the status lines. The 0ULL defaults matter: value()
// returns the type of its default, so a plain 0 would squeeze the counters into an int. A missing
// "intact" is read as false, which adds the remark about the full backup rather than hiding it.
std::string tracking_text(const json &t)
{
    if (!t.value("tracked", false))
        return "no changes recorded";
    return std::to_string(t.value("changed_sectors", 0ULL)) + " sectors changed in " +
           std::to_string(t.value("changed_extents", 0ULL)) + " extents" +
           (t.value("intact", false) ? "" : " (no full backup since tracking began)");
}

// Prints the session list for both the status and the sessions subcommands. A null list, which is
// what a lookup of an absent key in the callers' reply yields, is empty as well and prints "no
// sessions".
void print_sessions(const json &list)
{
    if (list.empty())
        std::printf("no sessions\n");
    for (const json &s : list) {
        std::printf("vsk%d on %s (%s), block size %llu, %s%s\n", s.value("id", 0),
                    s.value("device", std::string("?")).c_str(),
                    s.value("device_path", std::string()).c_str(),
                    (unsigned long long)s.value("block_size", 0ULL),
                    s.value("failed", false) ? "failed: " : "healthy",
                    s.value("failed", false) ? s.value("error", std::string()).c_str() : "");
        if (!s.value("snapshot", std::string()).empty())
            std::printf("  snapshot file %s\n", s["snapshot"].get<std::string>().c_str());
        // One branch of the conditional is a temporary, so the result is a copy, which the
        // reference keeps alive to the end of the loop body. A session without an export yields
        // null here, and the is_object() tests below then print nothing for it.
        const json &e = s.contains("export") ? s["export"] : json();
        // An export has three outcomes: running prints its URI and pid; an object that is not
        // running is one whose qemu-nbd has exited but which is still listed, so its status and
        // log are shown; anything else prints no line.
        if (e.is_object() && e.value("running", false))
            std::printf("  exported over NBD: %s (qemu-nbd pid %d)\n",
                        e.value("uri", std::string()).c_str(), e.value("pid", 0));
        else if (e.is_object())
            std::printf("  NBD export ended: qemu-nbd exited with status %d (see %s); stop it "
                        "with vsk export --stop\n",
                        e.value("status", -1), e.value("log", std::string()).c_str());
    }
}

} // namespace

// Declares the subcommands and binds their options to members of this object. CLI11 keeps
// references to those members and writes them while parsing, so the object must stay alive, at the
// same address, until the parse is done. Several subcommands share a member, such as device_, id_
// or json_, so run() has to go by the subcommand's name to know what a value is for.
serve_cli::serve_cli(CLI::App &app)
{
    serve_cmd_ = app.add_subcommand("serve", "Host the stand-in's disks for this machine's "
                                             "kernel: a FUSE bridge with a file per device");
    serve_cmd_
        ->add_option("--run-dir", serve_.run_dir,
                     "The daemon's directory: bridge, "
                     "control socket, state")
        ->required();
    serve_cmd_->add_option("--disk", serve_.disks, "A disk image or block device (repeatable)")
        ->required();
    serve_cmd_->add_option("--log-file", serve_.log_file, "Also log to this file");
    serve_cmd_->add_option("--log-level", serve_.log_level, "debug, info, warn or error");
    // The range checks here and below make CLI11 reject a bad value during the parse, so
    // serve_main() is not reached with, say, 0 workers from the command line.
    serve_cmd_->add_option("--workers", serve_.workers, "FUSE workers (default 16)")
        ->check(CLI::Range(1, 256));
    serve_cmd_
        ->add_option("--max-background", serve_.max_background,
                     "FUSE requests the kernel keeps in flight in the background")
        ->check(CLI::Range(1, 65535));
    serve_cmd_
        ->add_option("--freeze-timeout-ms", serve_.freeze_timeout_ms,
                     "How long a freeze of the host's file system over a device may take")
        ->check(CLI::Range(1, 600000));
    // 0 is inside the range because it turns the watchdog off; the upper end, 86400000 ms, is 24
    // hours.
    serve_cmd_
        ->add_option("--watchdog-ms", serve_.watchdog_ms,
                     "Report a bridge request still in progress after this long (0: never)")
        ->check(CLI::Range(0, 86400000));
    serve_cmd_->add_flag("--o-direct", serve_.o_direct,
                         "Read and write the images with O_DIRECT (no host page cache)");
    serve_cmd_->add_flag("--force", serve_.force,
                         "Stop even while loop devices over bridged files are attached");
    // serve is entered in subs_ by hand, since it does not go through the helper below: its
    // --run-dir belongs to serve_ and not to run_dir_. Without this, chosen() would not notice it.
    subs_.push_back(serve_cmd_);

    // Makes a client subcommand with the required --run-dir and enters it in subs_, where chosen()
    // and run() look for it. A subcommand added without this helper has to do both itself. The
    // returned pointer lets the caller chain its own options.
    auto client = [this, &app](const char *name, const char *what) {
        CLI::App *c = app.add_subcommand(name, what);
        c->add_option("--run-dir", run_dir_, "The daemon's run directory")->required();
        subs_.push_back(c);
        return c;
    };
    client("status", "Disks, sessions and change tracking of a running vsk serve")
        ->add_flag("--json", json_, "The daemon's reply as JSON");
    client("sessions", "The snapshot sessions of a running vsk serve");
    CLI::App *log = client("log", "The stand-in's kernel log, with levels and timestamps");
    log->add_flag("--follow", follow_, "Keep printing new records");
    log->add_option("--level", level_, "Records up to this level (emerg .. debug)");
    client("stop-session", "Stop a snapshot session")->add_option("id", id_)->required();
    CLI::App *start = client("snapshot-start", "Start a snapshot session on a device; its "
                                               "snapshot appears as <run-dir>/dev/vsk<N>");
    start->add_option("device", device_, "A disk or partition, e.g. sda1")->required();
    start->add_option("--backing-file", backing_, "The session's backing file");
    CLI::App *backup = client("backup", "Back a device up into a repository through the "
                                        "daemon: a session, a qcow2 image, its check");
    backup->add_option("device", device_, "A disk or partition, e.g. sda1")->required();
    backup->add_option("--repo", repo_, "The repository (made when missing)")->required();
    backup->add_flag("--full", full_, "A full backup even when an incremental is possible");
    backup->add_flag("--json", json_, "The result as one JSON document");
    client("snapshot-stop", "Stop a snapshot session (as stop-session)")
        ->add_option("id", id_)
        ->required();
    CLI::App *exp = client("export", "Serve a session's snapshot read-only over NBD (qemu-nbd), "
                                     "until stopped");
    exp->add_option("snapshot", snapshot_, "The snapshot, e.g. vsk1")->required();
    CLI::Option *nbd = exp->add_option(
        "--nbd", nbd_, "unix:PATH: the socket to serve it on (made new, mode 0600)");
    // excludes() makes the parser refuse --stop together with --nbd. Giving neither still parses,
    // so export_snapshot() checks for that case itself.
    exp->add_flag("--stop", stop_, "End the snapshot's export")->excludes(nbd);
    CLI::App *mi = client("mount-info", "Register a file system over a device that the host's "
                                        "mount table does not show, to be frozen with it");
    mi->add_option("device", device_, "A disk or partition, e.g. sda1")->required();
    CLI::Option *point =
        mi->add_option("mountpoint", mountpoint_, "Its mount point (e.g. /proc/PID/root/mnt)");
    // With neither a mount point nor --clear, the request carries just the device, and
    // mount_info() prints what is registered.
    mi->add_flag("--clear", clear_, "Forget the device's registered mount points")->excludes(point);
}

// Registers a mount point over a device, forgets the device's, or lists them.
int serve_cli::mount_info()
{
    // A braced list whose elements are pairs starting with a string becomes a JSON object, here
    // {"op": "mount-info", "device": ...}. The daemon is told what to do by the optional keys
    // added below.
    json req = {{"op", "mount-info"}, {"device", device_}};
    if (clear_)
        req["clear"] = true;
    else if (!mountpoint_.empty())
        req["mountpoint"] = std::filesystem::absolute(mountpoint_).lexically_normal().string();
    json reply;
    int r = request(run_dir_, req, &reply);
    if (r)
        return r;
    // Each mount point is added with a space before it, which is why the format string below has
    // none after its colon. A reply without "mounts" gives null, over which the loop runs zero
    // times, so the "no mount point registered" line is printed.
    std::string all;
    for (const json &m : reply["mounts"])
        all += " " + m.get<std::string>();
    if (all.empty())
        std::printf("%s: no mount point registered\n", device_.c_str());
    else
        std::printf("%s: registered mount points:%s\n", device_.c_str(), all.c_str());
    return 0;
}

// Exports a snapshot, or with --stop ends its export.
int serve_cli::export_snapshot()
{
    json reply;
    if (stop_) {
        int r = request(run_dir_, {{"op", "stop-export"}, {"snapshot", snapshot_}}, &reply);
        if (r == 0)
            std::printf("export of %s stopped\n", snapshot_.c_str());
        return r;
    }
    // Caught before the daemon is contacted, with a status of its own, 64, apart from the 1 and 2
    // that request() returns.
    if (nbd_.empty()) {
        std::fprintf(stderr, "vsk: export needs --nbd unix:PATH (or --stop)\n");
        return 64;
    }
    // The daemon runs elsewhere: a relative socket path is the client's.
    std::string address = nbd_;
    // rfind() with position 0 is a prefix test, and the size test keeps address[5] in range. Run
    // from /srv, "unix:run/s.sock" becomes "unix:/srv/run/s.sock"; an absolute path, a bare
    // "unix:" or another scheme goes to the daemon as typed.
    if (address.rfind("unix:", 0) == 0 && address.size() > 5 && address[5] != '/')
        address =
            "unix:" + std::filesystem::absolute(address.substr(5)).lexically_normal().string();
    int r =
        request(run_dir_, {{"op", "export"}, {"snapshot", snapshot_}, {"nbd", address}}, &reply);
    if (r)
        return r;
    std::printf("%s exported read-only: %s\n", snapshot_.c_str(),
                reply["export"].value("uri", std::string()).c_str());
    return 0;
}

// Progress lines on stderr while the daemon works, then its result. Closing the connection
// (an interrupt, a kill) makes the daemon cancel the backup and stop its session.
int serve_cli::backup()
{
    // The repository path is made absolute against the client's working directory, because the
    // daemon may have a different one. lexically_normal() works on the text alone, so the
    // directory need not exist yet: from /srv, "a/../b" becomes /srv/b.
    json req = {{"op", "backup"},
                {"device", device_},
                {"repo", std::filesystem::absolute(repo_).lexically_normal().string()},
                {"full", full_}};
    json j;
    // A long copy sends progress lines; the check after it sends none.
    int r = stream_request(
        run_dir_, req, 3600 * 1000,
        [](const json &line) {
            // Returning false hands the line to stream_request() as the final reply, so everything
            // with a "progress" key must be taken here. The bound given above, 3600 * 1000 ms,
            // lets the daemon stay silent for one hour, which has to cover the check.
            if (!line.contains("progress"))
                return false;
            const json &p = line["progress"];
            std::fprintf(stderr, "vsk: %s: %s of %s\n", p.value("name", std::string()).c_str(),
                         mib(p.value("bytes_done", 0ULL)).c_str(),
                         mib(p.value("bytes_total", 0ULL)).c_str());
            return true;
        },
        &j);
    if (r)
        return r;
    const json &b = j["backup"];
    std::string state = b.value("state", std::string());
    // Standard output gets the "backup" object alone, not the whole reply. Progress and failure
    // text go to stderr, so the output of --json stays a single parseable document.
    if (json_) {
        std::printf("%s\n", b.dump().c_str());
    } else {
        std::printf("%s: %s backup of %s (%s), %s changed in %llu extents, %s on disk, %s\n",
                    b.value("name", std::string()).c_str(), b.value("kind", std::string()).c_str(),
                    b.value("device", std::string()).c_str(),
                    b.value("reason", std::string()).c_str(),
                    mib(b.value("changed_bytes", 0ULL)).c_str(),
                    (unsigned long long)b.value("changed_extents", 0ULL),
                    mib(b.value("bytes_on_disk", 0ULL)).c_str(), state.c_str());
    }
    // An accepted request is not yet a good backup: any state other than "verified", a missing one
    // included, prints the detail and exits with 1, with --json as well. Scripts can therefore
    // rely on the exit status.
    if (state != "verified")
        std::fprintf(stderr, "vsk: %s: %s\n", b.value("name", std::string()).c_str(),
                     b.value("state_detail", std::string()).c_str());
    return state == "verified" ? 0 : 1;
}

// Tells whether the command line named one of the subcommands registered here, serve included.
// Call it after the parse and before run(), which needs a parsed subcommand.
bool serve_cli::chosen() const
{
    for (CLI::App *s : subs_)
        if (s->parsed())
            return true;
    return false;
}

// Runs the parsed subcommand and returns the exit status. At least one must have been parsed,
// since cmd is dereferenced without a test; chosen() answers that. Should several have been
// parsed, serve comes first, and otherwise the one registered last is taken, as the loop does not
// stop at a match.
int serve_cli::run()
{
    if (serve_cmd_->parsed())
        return serve_main(serve_);
    CLI::App *cmd = nullptr;
    for (CLI::App *s : subs_)
        if (s->parsed())
            cmd = s;
    // The names compared below must match those given in the constructor. A name that matches none
    // of them falls through to the log request at the end, so a new subcommand needs its branch
    // before that.
    std::string name = cmd->get_name();
    json reply;
    if (name == "status") {
        int r = request(run_dir_, {{"op", "status"}}, &reply);
        if (r)
            return r;
        // The raw reply is printed before any field is read, so this output does not depend on the
        // keys the text form needs.
        if (json_) {
            std::printf("%s\n", reply.dump().c_str());
            return 0;
        }
        std::printf("bridge: %s (FUSE connection %u)\n", reply["bridge"].get<std::string>().c_str(),
                    reply.value("connection", 0u));
        // mib() and the text helpers return temporaries; they live until the printf call is over,
        // so their c_str() pointers are valid as arguments. Partitions repeat the disk's layout,
        // indented by two spaces, with "device" in place of "image".
        for (const json &d : reply["disks"]) {
            std::printf("%s  %s  %s  %s%s\n", d["name"].get<std::string>().c_str(),
                        d["image"].get<std::string>().c_str(), mib(d["bytes"]).c_str(),
                        tracking_text(d["tracking"]).c_str(), mounts_text(d).c_str());
            for (const json &p : d["partitions"])
                std::printf("  %s  %s  %s  %s%s\n", p["name"].get<std::string>().c_str(),
                            p["device"].get<std::string>().c_str(), mib(p["bytes"]).c_str(),
                            tracking_text(p["tracking"]).c_str(), mounts_text(p).c_str());
        }
        // A missing "driver_intact" is read as false, so doubt is reported as "changes may be
        // missing".
        const json &t = reply["tracking"];
        std::printf("change tracking: %s, %llu records drained, state in %s\n",
                    t.value("driver_intact", false) ? "intact" : "changes may be missing",
                    (unsigned long long)t.value("records", 0ULL),
                    t.value("state_file", std::string()).c_str());
        print_sessions(reply["sessions"]);
        for (const json &b : reply.value("backups", json::array()))
            std::printf(
                "backup %s of %s into %s: %s, %s of %s (session %d)\n",
                b.value("name", std::string("?")).c_str(), b.value("device", std::string()).c_str(),
                b.value("repo", std::string()).c_str(), b.value("phase", std::string()).c_str(),
                mib(b.value("bytes_done", 0ULL)).c_str(), mib(b.value("bytes_total", 0ULL)).c_str(),
                b.value("session", 0));
        // The empty-object default keeps dog an object when the reply has no "watchdog": value()
        // throws when called on null. The same goes for the array default of "stuck", which makes
        // the loop print nothing.
        json dog = reply.value("watchdog", json::object());
        // Dividing by 1000.0 rather than 1000 keeps the fraction: an age of 31500 ms prints as
        // 31.5 s.
        for (const json &s : dog.value("stuck", json::array()))
            std::printf(
                "stuck: bridge worker %d, %s of %s at offset %llu, %llu bytes, for %.1f s\n",
                s.value("worker", 0), s.value("op", std::string("?")).c_str(),
                s.value("file", std::string("?")).c_str(),
                (unsigned long long)s.value("offset", 0ULL),
                (unsigned long long)s.value("length", 0ULL), s.value("age_ms", 0ULL) / 1000.0);
        return 0;
    }
    if (name == "backup")
        return backup();
    if (name == "export")
        return export_snapshot();
    if (name == "mount-info")
        return mount_info();
    if (name == "sessions") {
        int r = request(run_dir_, {{"op", "sessions"}}, &reply);
        if (r)
            return r;
        print_sessions(reply["sessions"]);
        return 0;
    }
    // Two names for one operation. Nothing is printed on success; the exit status from request()
    // is the whole answer.
    if (name == "stop-session" || name == "snapshot-stop")
        return request(run_dir_, {{"op", "stop-session"}, {"id", id_}}, &reply);
    if (name == "snapshot-start") {
        // The operation's name is "session start", with a space, and differs from the subcommand's
        // name.
        json req = {{"op", "session start"}, {"device", device_}};
        // The key is left out when no backing file was given, rather than sent empty. The path is
        // made absolute but not normalized: from /srv, "../b" is sent as "/srv/../b".
        if (!backing_.empty())
            req["backing_file"] = std::filesystem::absolute(backing_).string();
        int r = request(run_dir_, req, &reply);
        if (r)
            return r;
        std::printf("session %d on %s: %s\n", reply["session"]["id"].get<int>(), device_.c_str(),
                    reply["session"]["path"].get<std::string>().c_str());
        return 0;
    }
    // log: a stream of record lines ending with an "end" reply.
    return stream_request(
        run_dir_, {{"op", "log"}, {"level", level_}, {"follow", follow_}}, follow_ ? -1 : 30000,
        [](const json &line) {
            // The first line without "log" ends the stream and becomes the reply. The 30000 ms
            // bound between lines applies without --follow; a follower passes -1 instead, as new
            // records may be far apart.
            if (!line.contains("log"))
                return false;
            const json &l = line["log"];
            // The time is right-aligned in 12 columns with six decimals, so 12.5 prints as "[
            // 12.500000]" and the records line up.
            std::printf("[%12.6f] <%s> %s\n", l.value("time", 0.0),
                        l.value("level", std::string()).c_str(),
                        l.value("text", std::string()).c_str());
            // Output to a pipe or file is normally block-buffered, so with --follow a record could
            // sit unseen in the buffer until many more had arrived.
            std::fflush(stdout);
            return true;
        },
        &reply);
}

} // namespace vsk_tool
