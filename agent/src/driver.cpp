// The driver handle: typed commands over the control device.
#include "agent/driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/abi.h"

namespace agent
{

// Gives the pair in parentheses without a space, so major 8 and minor 1 become "(8,1)"; start()
// puts this form in its refusal message.
std::string device_id::text() const
{
    std::string s = "(";
    s += std::to_string(major);
    s += ',';
    s += std::to_string(minor);
    s += ')';
    return s;
}

// Joins the four numbers in a fixed form: 2, 1, 0 and 7 give "2.1.0 build 7".
std::string driver_version::text() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(maint) +
           " build " + std::to_string(build);
}

std::string snapshot_device_path(int id)
{
    return "/dev/vsk" + std::to_string(id);
}

// Opens the control device, making its node first when the path does not exist. The constructor
// either ends with an open descriptor or throws errc::no_driver, so the other methods use fd_
// unchecked.
driver::driver(syscalls &sys, const std::string &path) : sys_(sys)
{
    fd_ = sys_.open(path, open_mode::read_write);
    if (fd_ < 0 && sys_.last_error() == ENOENT) {
        // No node yet (no udev here): make it; every minor of the major behaves alike.
        if (sys_.mknod(path, false, VSK_CTL_MAJOR, 0) == 0 || sys_.last_error() == EEXIST)
            fd_ = sys_.open(path, open_mode::read_write);
    }
    if (fd_ < 0) {
        // Taken once, before the message is built, so the text and the error's number agree. If
        // mknod failed with something other than EEXIST, this is mknod's number and not the ENOENT
        // of the first open.
        int err = sys_.last_error();
        throw error(errc::no_driver,
                    "cannot open the control device " + path + ": " + std::strerror(err) +
                        " (is the vskdriver module loaded?)",
                    err);
    }
}

driver::~driver()
{
    if (fd_ >= 0)
        sys_.close(fd_);
}

// Sends one request and saves its error number at once, before the caller's mapping is unmapped or
// another system call can change last_error(). err must not be null; it is set to 0 on success.
// Positive results are passed on for the caller to judge.
long driver::command(unsigned long cmd, uaddr arg, int *err)
{
    long r = sys_.ioctl(fd_, cmd, arg);
    *err = r < 0 ? sys_.last_error() : 0;
    return r;
}

driver_version driver::version()
{
    mapping m(sys_, sizeof(version_info));
    int err;
    if (command(IOCTL_GET_VERSION, m.addr(), &err) < 0)
        throw system_error("IOCTL_GET_VERSION", err);
    auto *vi = m.as<version_info>();
    return driver_version{vi->major, vi->minor, vi->maint, vi->build};
}

std::vector<session_entry> driver::sessions(int capacity)
{
    // A negative capacity would turn into a huge size in the cast below.
    capacity = std::max(capacity, 0);
    // One block holds the request header followed by the entry array, with a spare byte at the
    // end.
    mapping m(sys_,
              sizeof(session_list_request) + (std::size_t)capacity * sizeof(session_list) + 1);
    auto *req = m.as<session_list_request>();
    req->size = capacity;
    req->sl = m.addr() + sizeof(session_list_request);
    int err;
    if (command(IOCTL_GET_VS_LIST2, m.addr(), &err) < 0)
        throw system_error("IOCTL_GET_VS_LIST2", err);
    auto *list = reinterpret_cast<session_list *>(m.as<char>() + sizeof(session_list_request));
    std::vector<session_entry> out;
    // An entry with id 0 ends the list before capacity is reached. The capacity test comes first,
    // so a full list is not read past its last entry.
    for (int i = 0; i < capacity && list[i].id != 0; i++)
        out.push_back(wire::decode_entry(list[i]));
    return out;
}

int driver::session_count()
{
    mapping m(sys_, sizeof(int32_t));
    int err;
    if (command(IOCTL_GET_VS_LIST_COUNT, m.addr(), &err) < 0)
        throw system_error("IOCTL_GET_VS_LIST_COUNT", err);
    return *m.as<int32_t>();
}

// Any failed command gives nullopt, whatever its error number; the caller sees no difference
// between the causes.
std::optional<int> driver::session_of(device_id device)
{
    mapping m(sys_, sizeof(snap_shot_request));
    auto *ssr = m.as<snap_shot_request>();
    ssr->major = (int32_t)device.major;
    ssr->minor = (int32_t)device.minor;
    int err;
    if (command(IOCTL_GET_VS_DEV, m.addr(), &err) < 0)
        return std::nullopt;
    return ssr->id;
}

// Hands back the text together with the command's result and error number, and does not throw on
// failure itself. Callers must test result before using the text, which lets each choose its own
// error.
std::string driver::string_query(unsigned long cmd, int id, long *result, int *err)
{
    mapping m(sys_, sizeof(get_string));
    auto *gs = m.as<get_string>();
    gs->id = id;
    *result = command(cmd, m.addr(), err);
    return wire::get_text(gs->string, sizeof(gs->string));
}

std::string driver::device_path(int id)
{
    long r;
    int err;
    std::string s = string_query(IOCTL_GET_DEV_PATH, id, &r, &err);
    if (r < 0)
        throw error(errc::no_session, "no session vsk" + std::to_string(id), err);
    return s;
}

std::string driver::backing_file(int id)
{
    long r;
    int err;
    std::string s = string_query(IOCTL_GET_BACKING_FILE, id, &r, &err);
    if (r < 0)
        throw error(errc::no_session, "no session vsk" + std::to_string(id), err);
    return s;
}

std::string driver::error_text(int id)
{
    long r;
    int err;
    std::string s = string_query(IOCTL_GET_SESSION_ERROR, id, &r, &err);
    if (r < 0)
        throw system_error("IOCTL_GET_SESSION_ERROR", err);
    return s;
}

void driver::queue_report()
{
    mapping m(sys_, sizeof(int32_t));
    int err;
    if (command(IOCTL_LIST_LOCKS, m.addr(), &err) < 0)
        throw system_error("IOCTL_LIST_LOCKS", err);
}

// Asks for up to wait_for records; 0 fetches none and just reads the tracking flag and the queue
// length. The records lie behind the request in the same mapping, as in sessions().
change_batch driver::get_changes(int wait_for)
{
    wait_for = std::max(wait_for, 0);
    std::size_t head = sizeof(change_recrod_request_v2);
    mapping m(sys_, head + (std::size_t)wait_for * sizeof(change_record_usr_v2) + 1);
    auto *req = m.as<change_recrod_request_v2>();
    req->size = wait_for;
    req->cru = m.addr() + head;
    int err;
    long n = command(IOCTL_GET_CHANGED_RECORDS_V2, m.addr(), &err);
    if (n < 0)
        throw system_error("IOCTL_GET_CHANGED_RECORDS_V2", err);
    change_batch batch;
    batch.tracking = req->tracking != 0;
    batch.inqueue = req->inqueue;
    auto *recs = reinterpret_cast<change_record_usr_v2 *>(m.as<char>() + head);
    // The command's return value is the record count; the second bound keeps the loop inside the
    // array that was allocated.
    for (long i = 0; i < n && i < wait_for; i++)
        batch.records.push_back(wire::decode_record(recs[i]));
    return batch;
}

change_batch driver::drain_changes()
{
    // A retrieval waits until it can fill all its entries; asking for no more than what is
    // queued never waits.
    constexpr int step = 4096;
    // Takes no records, only the queue length that sizes the first real request.
    change_batch all = get_changes(0);
    while (all.inqueue > 0) {
        change_batch b = get_changes(std::min(all.inqueue, step));
        // One reply with tracking off marks the whole result as not tracking.
        all.tracking = all.tracking && b.tracking;
        all.records.insert(all.records.end(), b.records.begin(), b.records.end());
        // Each reply sets the next request's size: with 10000 queued, and replies reporting what
        // is left, the requests are 4096, 4096 and 1808. An empty reply ends the loop even if it
        // still reports a queue.
        all.inqueue = b.records.empty() ? 0 : b.inqueue;
    }
    return all;
}

void driver::unblock_changes()
{
    mapping m(sys_, sizeof(int32_t));
    int err;
    if (command(IOCTL_UNBLOCK_CHANGE_RECORDS, m.addr(), &err) < 0)
        throw system_error("IOCTL_UNBLOCK_CHANGE_RECORDS", err);
}

void driver::error_all()
{
    mapping m(sys_, sizeof(int32_t));
    int err;
    if (command(IOCTL_ERROR_CTS, m.addr(), &err) < 0)
        throw system_error("IOCTL_ERROR_CTS", err);
}

start_reply driver::start(const start_request &request)
{
    mapping m(sys_, sizeof(snap_shot_request));
    auto *ssr = m.as<snap_shot_request>();
    wire::encode_start(request, ssr);
    int err;
    long r = command(IOCTL_START_VS2, m.addr(), &err);
    // Decoded before the result is tested, because a refusal also uses the reply: its id tells a
    // backing file in use (-2) from other refusals, and its session count goes into the message.
    start_reply reply = wire::decode_start(*ssr);
    if (r == 0)
        return reply;
    if (reply.id == -2)
        throw error(errc::backing_in_use,
                    "backing file " + request.backing_file +
                        " is already in use by another active session",
                    err);
    throw error(errc::refused,
                "the driver refused to start a session on " + request.device.text() + " (" +
                    request.device_path + "), " + std::to_string(reply.active_sessions) +
                    " sessions active; the kernel log says why",
                err);
}

// Returns the backing file named in the driver's reply, or an empty string when the command failed
// but the session is no longer listed.
std::string driver::stop(int id)
{
    mapping m(sys_, sizeof(snap_shot_request));
    auto *ssr = m.as<snap_shot_request>();
    ssr->id = id;
    int err;
    if (command(IOCTL_STOP_VS, m.addr(), &err) < 0) {
        // A stop whose reply could not be copied back has stopped the session all the same:
        // it is only kept when it is still listed.
        bool listed = true;
        try {
            listed = false;
            for (const session_entry &e : sessions())
                listed |= e.id == id;
        } catch (const error &) {
            // Without a list nothing shows that the session ended, so it counts as still running
            // and the refusal is thrown.
            listed = true;
        }
        if (!listed)
            return "";
        // err still holds the stop's own number, since sessions() keeps its error in a separate
        // variable.
        throw error(errc::stop_refused,
                    "the driver refused to stop session vsk" + std::to_string(id) + ": " +
                        snapshot_device_path(id) +
                        " is held open outside the agent (mounted?); the session keeps running",
                    err);
    }
    return wire::get_text(ssr->backing_file, sizeof(ssr->backing_file));
}

bool driver::wait_for_thread(int id)
{
    mapping m(sys_, sizeof(snap_shot_request));
    m.as<snap_shot_request>()->id = id;
    int err;
    return command(IOCTL_THREAD_WAIT_TIMEOUT, m.addr(), &err) == 0;
}

bool driver::no_thread_shutdown(int id)
{
    mapping m(sys_, sizeof(snap_shot_request));
    m.as<snap_shot_request>()->id = id;
    int err;
    return command(IOCTL_NO_THREAD_SHUTDOWN, m.addr(), &err) < 0;
}

void driver::run_io_thread(int thread_no, int session_id, int file_fd, uaddr buffer, int size)
{
    mapping m(sys_, sizeof(j4_thread_info));
    *m.as<j4_thread_info>() = wire::encode_thread(thread_no, session_id, file_fd, buffer, size);
    int err;
    long r = command(IOCTL_RUN_IO_THREAD, m.addr(), &err);
    if (r < 0)
        throw system_error("IOCTL_RUN_IO_THREAD", err);
    // A positive result is a failure too, but sets no error number, so it gets its own message.
    if (r != 0)
        throw error(errc::refused, "the driver could not read the I/O thread's request");
}

void driver::unload()
{
    mapping m(sys_, sizeof(int32_t));
    int err;
    if (command(IOCTL_UNLOAD, m.addr(), &err) < 0)
        throw error(errc::refused, "the driver could not stop every session for the unload", err);
}

} // namespace agent
