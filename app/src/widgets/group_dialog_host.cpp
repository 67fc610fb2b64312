#include "widgets/group_dialog_host.h"

#include <QPointer>
#include <QVariantMap>
#include <memory>

#include "view_ports/dialog_host.h"

namespace kovra {

namespace {

QVariantMap withForm(QObject* form, QVariantMap properties = {}) {
    properties.insert(QStringLiteral("form"), QVariant::fromValue(form));
    return properties;
}

// The typed text of a reason dialog; none when it closed without its
// confirm button.
std::optional<QString> typedText(const QVariant& answer) {
    if (answer.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return answer.toString();
}

}  // namespace

GroupDialogHost::GroupDialogHost(std::function<DialogHost*()> dialogs,
                                 std::function<std::optional<AddMembersSources>()> addMembersSources)
    : _dialogs(std::move(dialogs)), _addMembersSources(std::move(addMembersSources)) {}

DialogHost* GroupDialogHost::_host() const {
    DialogHost* host = _dialogs ? _dialogs() : nullptr;
    return host && host->available() ? host : nullptr;
}

// Each dialog's form lives in the coroutine's frame: the host answers before
// it lets the dialog go, and nothing of this object is touched afterwards.
QCoro::Task<std::optional<NewGroupAnswer>> GroupDialogHost::askNewGroup() {
    QPointer<DialogHost> host = _host();
    if (!host) {
        co_return std::nullopt;
    }
    auto form = std::make_unique<NewGroupForm>();
    auto opening = host->open(QStringLiteral("NewGroupDialog"), withForm(form.get()));
    co_await std::move(opening);
    co_return form->answer();
}

QCoro::Task<std::optional<QList<DeviceMemberCandidate>>> GroupDialogHost::askAddMembers(
    QSet<QString> excludedDeviceIds) {
    QPointer<DialogHost> host = _host();
    std::optional<AddMembersSources> sources = _addMembersSources ? _addMembersSources() : std::nullopt;
    if (!host || !sources) {
        co_return std::nullopt;
    }
    auto form = std::make_unique<AddMembersModel>(std::move(*sources), std::move(excludedDeviceIds));
    form->start();
    auto opening = host->open(QStringLiteral("AddMembersDialog"), withForm(form.get()));
    co_await std::move(opening);
    co_return form->answer();
}

QCoro::Task<std::optional<GroupDestination>> GroupDialogHost::askEditGroup(GroupDestination group,
                                                                           bool canManage) {
    QPointer<DialogHost> host = _host();
    if (!host) {
        co_return std::nullopt;
    }
    auto form = std::make_unique<EditGroupForm>(std::move(group), canManage);
    auto opening = host->open(QStringLiteral("EditGroupDialog"), withForm(form.get()));
    co_await std::move(opening);
    co_return form->answer();
}

QCoro::Task<std::optional<QString>> GroupDialogHost::askRemoveDevice(QString memberName) {
    QPointer<DialogHost> host = _host();
    if (!host) {
        co_return std::nullopt;
    }
    const QVariantMap properties{{QStringLiteral("memberName"), memberName}};
    const QVariant answer = co_await host->open(QStringLiteral("RemoveDeviceDialog"), properties);
    co_return typedText(answer);
}

QCoro::Task<std::optional<QString>> GroupDialogHost::askLeaveGroup(QString groupName) {
    QPointer<DialogHost> host = _host();
    if (!host) {
        co_return std::nullopt;
    }
    const QVariantMap properties{{QStringLiteral("groupName"), groupName}};
    const QVariant answer = co_await host->open(QStringLiteral("LeaveGroupDialog"), properties);
    co_return typedText(answer);
}

QCoro::Task<std::optional<bool>> GroupDialogHost::askDeleteGroup(QString groupName) {
    QPointer<DialogHost> host = _host();
    if (!host) {
        co_return std::nullopt;
    }
    auto form = std::make_unique<DeleteConfirmForm>(std::move(groupName));
    auto opening = host->open(QStringLiteral("DeleteGroupDialog"), withForm(form.get()));
    co_await std::move(opening);
    co_return form->answer();
}

QCoro::Task<std::optional<QString>> GroupDialogHost::askGroupMessage(QString groupName) {
    QPointer<DialogHost> host = _host();
    if (!host) {
        co_return std::nullopt;
    }
    auto form = std::make_unique<MessageForm>(std::move(groupName));
    auto opening = host->open(QStringLiteral("GroupMessageDialog"), withForm(form.get()));
    co_await std::move(opening);
    co_return form->answer();
}

QCoro::Task<std::optional<GroupDestination>> GroupDialogHost::askChooseGroup(
    QList<GroupDestination> groups, QString ownDeviceId, QHash<QString, bool> prekeyAvailability) {
    QPointer<DialogHost> host = _host();
    if (!host) {
        co_return std::nullopt;
    }
    auto form = std::make_unique<ChooseGroupModel>(std::move(groups), std::move(ownDeviceId),
                                                   std::move(prekeyAvailability));
    auto opening = host->open(QStringLiteral("ChooseGroupDialog"), withForm(form.get()));
    co_await std::move(opening);
    co_return form->answer();
}

}  // namespace kovra
