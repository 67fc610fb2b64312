#pragma once

#include <string>

namespace kovra::host {

// The local IPv4 address of the default route: a UDP socket connected to a
// public address (connecting sends nothing; it only selects the route).
// "0.0.0.0" when the system gives no address (no route), empty text when
// no socket could be opened.
std::string localIpv4OfDefaultRoute();

}  // namespace kovra::host
