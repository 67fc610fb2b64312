#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

#include "os/socket_io.h"

// Options of an IPv4 UDP socket for multicast. Each returns 0 or the
// system's error (errorText()).
namespace kovra::os {

// An IPv4 address in network byte order; none when `text` is not a dotted
// quad (inet_pton; Windows: InetPtonW).
std::optional<quint32> parseIpv4(const QString& text);

// The socket receives only the groups it joined itself, not every group a
// socket of this host joined on the port (IP_MULTICAST_ALL = 0; Windows: none,
// Winsock delivers that way already and this returns 0).
int receiveJoinedGroupsOnly(Socket socket);
// (IP_MULTICAST_TTL; Winsock: the same option, as a DWORD)
int setMulticastTtl(Socket socket, int ttl);
// Multicast leaves from the interface holding `address` (IP_MULTICAST_IF;
// Winsock: the same, with an in_addr).
int setMulticastInterface(Socket socket, quint32 address);
// `interfaceAddress` 0 and `interfaceIndex` 0: the system picks the interface
// (IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP with an ip_mreqn; Winsock: the
// same options with an ip_mreq, the interface by address).
int joinGroup(Socket socket, quint32 group, quint32 interfaceAddress, int interfaceIndex);
int leaveGroup(Socket socket, quint32 group, quint32 interfaceAddress, int interfaceIndex);

}  // namespace kovra::os
