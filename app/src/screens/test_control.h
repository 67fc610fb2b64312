#pragma once

namespace kovra {

inline constexpr char kTestControlEnv[] = "KOVRA_TEST_CONTROL";

// For the end-to-end tests only: with KOVRA_TEST_CONTROL=stdin and the
// process in a network namespace made by `ip netns`, lines on stdin act on the
// running program and answer with "TestControl: ..." log lines.
//   text <objectName>     the text an open dialog shows in that item
//   press <objectName>    clicks that button of an open dialog
//   jobs                  one line per tray job: id, title, phase
//   favourite-add <deviceId> <identityKey> <name>
// Anywhere else (no variable, the host's own namespace) it does nothing.
void installTestControl();

}  // namespace kovra
