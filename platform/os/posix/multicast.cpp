#include "os/multicast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>

namespace kovra::os {

namespace {

int option(Socket socket, int name, const void* value, socklen_t size) {
    return ::setsockopt(int(socket), IPPROTO_IP, name, value, size) != 0 ? errno : 0;
}

int membership(Socket socket, int name, quint32 group, quint32 interfaceAddress, int interfaceIndex) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_address.s_addr = interfaceAddress;
    request.imr_ifindex = interfaceIndex;
    return option(socket, name, &request, sizeof request);
}

}  // namespace

std::optional<quint32> parseIpv4(const QString& text) {
    in_addr out{};
    if (inet_pton(AF_INET, text.toLatin1().constData(), &out) != 1) {
        return std::nullopt;
    }
    return out.s_addr;
}

int receiveJoinedGroupsOnly(Socket socket) {
    const int off = 0;
    return option(socket, IP_MULTICAST_ALL, &off, sizeof off);
}

int setMulticastTtl(Socket socket, int ttl) {
    const unsigned char value = static_cast<unsigned char>(ttl);
    return option(socket, IP_MULTICAST_TTL, &value, sizeof value);
}

int setMulticastInterface(Socket socket, quint32 address) {
    in_addr out{};
    out.s_addr = address;
    return option(socket, IP_MULTICAST_IF, &out, sizeof out);
}

int joinGroup(Socket socket, quint32 group, quint32 interfaceAddress, int interfaceIndex) {
    return membership(socket, IP_ADD_MEMBERSHIP, group, interfaceAddress, interfaceIndex);
}

int leaveGroup(Socket socket, quint32 group, quint32 interfaceAddress, int interfaceIndex) {
    return membership(socket, IP_DROP_MEMBERSHIP, group, interfaceAddress, interfaceIndex);
}

}  // namespace kovra::os
