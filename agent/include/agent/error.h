// The agent's errors: one exception type with a kind, the system's error number where a
// call failed, and the driver's own text where the driver gave one (a session's error
// text, IOCTL_GET_SESSION_ERROR). what() is the whole message for a user.
#pragma once

#include <stdexcept>
#include <string>

namespace agent
{

enum class errc {
    system,         // a system call failed (errno in sys_errno())
    no_driver,      // the control device cannot be opened
    refused,        // the driver refused a command (its messages are in the kernel log)
    backing_in_use, // start refused: the backing file belongs to an active session
    no_session,     // no session has the id or the device
    no_io_thread,   // the session's I/O thread did not attach; the session was shut down
    session_failed, // the session went invalid (driver_text() says why)
    stop_refused,   // the snapshot device is held open outside the agent
    tracking_lost,  // change tracking is not intact
    tool,           // an external tool is missing or failed
    target_exists,  // a backup target would overwrite a file
    state,          // the state file cannot be read or written
    interrupted,    // the caller asked to stop
    check,          // a verification failed
    repository,     // a repository's manifest is missing, of another version, or damaged
    busy,           // the repository is locked by another command
    read_only,      // the repository cannot be written
    not_found,      // no backup of that name
};

const char *errc_name(errc code);

class error : public std::runtime_error
{
  public:
    error(errc code, const std::string &message, int sys_errno = 0, std::string driver_text = "")
        : std::runtime_error(message), code_(code), errno_(sys_errno),
          driver_text_(std::move(driver_text))
    {
    }

    errc code() const
    {
        return code_;
    }
    int sys_errno() const
    {
        return errno_;
    }
    const std::string &driver_text() const
    {
        return driver_text_;
    }

  private:
    errc code_;
    int errno_;
    std::string driver_text_;
};

// "what: <strerror(err)>" as an errc::system error.
error system_error(const std::string &what, int err);

} // namespace agent
