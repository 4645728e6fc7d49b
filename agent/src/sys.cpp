// Parts of the seam shared by both implementations.
#include "agent/sys.h"

#include <cstring>

#include "agent/error.h"

namespace agent
{

const char *errc_name(errc code)
{
    switch (code) {
    case errc::system:
        return "system";
    case errc::no_driver:
        return "no_driver";
    case errc::refused:
        return "refused";
    case errc::backing_in_use:
        return "backing_in_use";
    case errc::no_session:
        return "no_session";
    case errc::no_io_thread:
        return "no_io_thread";
    case errc::session_failed:
        return "session_failed";
    case errc::stop_refused:
        return "stop_refused";
    case errc::tracking_lost:
        return "tracking_lost";
    case errc::tool:
        return "tool";
    case errc::target_exists:
        return "target_exists";
    case errc::state:
        return "state";
    case errc::interrupted:
        return "interrupted";
    case errc::repository:
        return "repository";
    case errc::busy:
        return "busy";
    case errc::read_only:
        return "read_only";
    case errc::not_found:
        return "not_found";
    case errc::check:
        return "check";
    }
    return "unknown";
}

error system_error(const std::string &what, int err)
{
    return error(errc::system, what + ": " + std::strerror(err), err);
}

mapping::mapping(syscalls &sys, std::size_t len) : sys_(&sys), len_(len)
{
    addr_ = sys.map(len);
    // Zero is the failure value of map. Nothing is owned yet, so throwing without the destructor
    // running leaks nothing.
    if (!addr_)
        throw system_error("mapping " + std::to_string(len) + " bytes", sys.last_error());
    ptr_ = sys.view(addr_, len);
}

mapping::mapping(mapping &&other) noexcept
    : sys_(other.sys_), addr_(other.addr_), len_(other.len_), ptr_(other.ptr_)
{
    // With a zero address the source's destructor skips unmap, so the region is released once.
    other.addr_ = 0;
    other.ptr_ = nullptr;
}

mapping &mapping::operator=(mapping &&other) noexcept
{
    if (this != &other) {
        // The old region must go before its address is overwritten, or nothing could unmap it.
        reset();
        sys_ = other.sys_;
        addr_ = other.addr_;
        len_ = other.len_;
        ptr_ = other.ptr_;
        other.addr_ = 0;
        other.ptr_ = nullptr;
    }
    return *this;
}

mapping::~mapping()
{
    reset();
}

void mapping::reset()
{
    if (addr_)
        sys_->unmap(addr_, len_);
    addr_ = 0;
    ptr_ = nullptr;
}

} // namespace agent
