#pragma once

#include <functional>
#include <optional>

#include "flows/group_dialogs.h"
#include "widgets/group_dialog_models.h"

namespace kovra {

class DialogHost;

// The group dialogs over the root view's dialog host. Each is shown with its
// form model and awaited; without a host to show it on, or when it closes
// without one of its buttons, the answer is none.
class GroupDialogHost final : public GroupDialogs {
public:
    // `dialogs`: the host to show on, asked at each dialog (null: none shows).
    // `addMembersSources`: what the add-devices dialog reads (usually
    // addMembersSources(services, AppState::instance())); none, or left
    // empty, and that dialog answers none without showing.
    explicit GroupDialogHost(std::function<DialogHost*()> dialogs,
                             std::function<std::optional<AddMembersSources>()> addMembersSources = {});

    QCoro::Task<std::optional<NewGroupAnswer>> askNewGroup() override;
    QCoro::Task<std::optional<QList<DeviceMemberCandidate>>> askAddMembers(
        QSet<QString> excludedDeviceIds) override;
    QCoro::Task<std::optional<GroupDestination>> askEditGroup(GroupDestination group,
                                                              bool canManage) override;
    QCoro::Task<std::optional<QString>> askRemoveDevice(QString memberName) override;
    QCoro::Task<std::optional<QString>> askLeaveGroup(QString groupName) override;
    QCoro::Task<std::optional<bool>> askDeleteGroup(QString groupName) override;
    QCoro::Task<std::optional<QString>> askGroupMessage(QString groupName) override;
    QCoro::Task<std::optional<GroupDestination>> askChooseGroup(
        QList<GroupDestination> groups, QString ownDeviceId,
        QHash<QString, bool> prekeyAvailability) override;

private:
    DialogHost* _host() const;

    std::function<DialogHost*()> _dialogs;
    std::function<std::optional<AddMembersSources>()> _addMembersSources;
};

}  // namespace kovra
