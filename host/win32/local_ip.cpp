#include "win32/local_ip.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/shared_files_host.h"

namespace kovra::host::win32 {

std::string LocalIpv4OfDefaultRoute() {
    // The socket layer is started here once; nothing else in the host uses it.
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        return {};
    }
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return {};
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    target.sin_addr.s_addr = htonl(0x08080808);  // any public address selects the default route
    (void)connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    sockaddr_in local{};
    int length = sizeof local;
    (void)getsockname(s, reinterpret_cast<sockaddr*>(&local), &length);
    closesocket(s);
    return formatIpv4(ntohl(local.sin_addr.s_addr));
}

}  // namespace kovra::host::win32
