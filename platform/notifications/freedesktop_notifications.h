#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace kovra::platform {

// `&`, `<` and `>` as entities, for servers that read bodies as markup.
QString escapeNotificationMarkup(const QString& text);

// A client of org.freedesktop.Notifications. Texts are shown as given: when
// the server advertises body markup the body is escaped, so text from a peer
// or the cloud cannot turn into links or images.
class FreedesktopNotifications : public QObject {
    Q_OBJECT
public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

    explicit FreedesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);
    ~FreedesktopNotifications() override;

    // Asks the server who it is and what it can do; throws KovraException
    // with the bus error when nobody answers.
    QCoro::Task<void> init(QString applicationName, QString desktopEntry);
    bool bodyMarkup() const { return _bodyMarkup; }

    // Shows a notification whose default action is `actionLabel`; throws on
    // a bus error. Gives the server's id.
    QCoro::Task<uint> notify(QString title, QString body, QString actionLabel);

signals:
    // The user clicked a notification this client showed.
    void activated(uint id);

private slots:
    void _onActionInvoked(uint id, const QString& actionKey);
    void _onClosed(uint id, uint reason);

private:
    QDBusConnection _bus;
    QString _applicationName;
    QString _desktopEntry;
    bool _bodyMarkup = false;
    bool _subscribed = false;
    QSet<uint> _shown;
};

}  // namespace kovra::platform
