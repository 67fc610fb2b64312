#pragma once

#include <QString>
#include <memory>

#include "services/lan_identity.h"

namespace kovra::e2e {

// The identity of one headless node, kept in its own profile folder so two
// nodes on one machine are two devices.
std::unique_ptr<LanIdentity> loadNodeIdentity(const QString& profileDir);

}  // namespace kovra::e2e
