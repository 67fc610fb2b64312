#include "posix/local_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/shared_files_host.h"

namespace kovra::host {

namespace {
// Any public address selects the default route; no datagram is ever sent.
constexpr char kRouteProbeAddress[] = "8.8.8.8";
constexpr uint16_t kRouteProbePort = 80;
}  // namespace

std::string localIpv4OfDefaultRoute() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kRouteProbePort);
    ::inet_pton(AF_INET, kRouteProbeAddress, &target.sin_addr);
    // Both results are ignored: without a route the local address stays 0.0.0.0.
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(fd);
    return formatIpv4(ntohl(local.sin_addr.s_addr));
}

}  // namespace kovra::host
