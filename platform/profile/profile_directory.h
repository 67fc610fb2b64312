#pragma once

#include <QString>

namespace kovra::platform {

// The environment variable that moves a whole profile elsewhere, so several
// instances on one machine (tests, two devices side by side) keep apart.
inline constexpr char kProfileDirEnv[] = "KOVRA_PROFILE_DIR";

// The per-user folder of this program's own files: $KOVRA_PROFILE_DIR when
// set, else the XDG data home + "/kovra". Not created here.
QString profileDirectory();

// Creates the folder (owner-only when it is new); false when it cannot.
bool ensurePrivateDirectory(const QString& path);

}  // namespace kovra::platform
