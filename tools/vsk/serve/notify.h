// The service manager's readiness protocol (systemd's NOTIFY_SOCKET, for Type=notify units).
#pragma once

#include <string>

namespace vsk_serve
{

// Takes NOTIFY_SOCKET from the environment (and removes it, so the tools the daemon starts do
// not speak for it). Called once, before any thread starts.
void notify_init();
// Sends state lines ("READY=1\nSTATUS=…") to the service manager; a no-op without one.
// False when the message could not be sent.
bool notify_service(const std::string &state);

} // namespace vsk_serve
