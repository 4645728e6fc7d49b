// The NOTIFY_SOCKET datagram protocol, written out: one datagram of newline-separated
// KEY=VALUE lines to a Unix socket named by path or, with a leading '@', in the abstract
// namespace.
#include "notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vsk_serve
{
namespace
{
std::string g_socket; // written once by notify_init, before any thread starts
} // namespace

void notify_init()
{
    const char *s = std::getenv("NOTIFY_SOCKET");
    if (s && (s[0] == '/' || s[0] == '@'))
        g_socket = s;
    ::unsetenv("NOTIFY_SOCKET");
}

bool notify_service(const std::string &state)
{
    if (g_socket.empty())
        return true;
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (g_socket.size() >= sizeof a.sun_path)
        return false;
    std::memcpy(a.sun_path, g_socket.data(), g_socket.size());
    if (a.sun_path[0] == '@')
        a.sun_path[0] = '\0';
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + g_socket.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, (struct sockaddr *)&a, len) ==
              (ssize_t)state.size();
    ::close(fd);
    return ok;
}

} // namespace vsk_serve
