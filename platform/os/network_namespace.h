#pragma once

namespace kovra::os {

// Whether this process runs in a network namespace made by `ip netns` (one
// bind-mounted under /run/netns). Windows: none, false.
bool inNamedNetworkNamespace();

}  // namespace kovra::os
