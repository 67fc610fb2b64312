#pragma once

#include <string>

namespace kovra::host::win32 {

// As on POSIX: the local address of the default route by a connected UDP
// socket that sends nothing; "0.0.0.0" without one, empty without a socket.
std::string LocalIpv4OfDefaultRoute();

}  // namespace kovra::host::win32
