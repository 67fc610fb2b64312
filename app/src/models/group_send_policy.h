#pragma once

#include <QString>

namespace kovra {

// Who may send to a group: everyone, or only its owners.
enum class GroupSendPolicy { open, broadcast };

inline constexpr char kGroupSendPolicyOpen[] = "open";
inline constexpr char kGroupSendPolicyBroadcast[] = "broadcast";

inline QString groupSendPolicyWireName(GroupSendPolicy policy) {
    return QLatin1String(policy == GroupSendPolicy::broadcast ? kGroupSendPolicyBroadcast
                                                              : kGroupSendPolicyOpen);
}

}  // namespace kovra
