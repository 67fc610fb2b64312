#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

namespace kovra {

class AppLocalizations;
class AppLocalizationsObject;
class LanAcceptRequest;

// A byte count as the accept dialogs and banners show it: B, KB and MB with
// one decimal, GB with two.
QString formatBytesAccept(qint64 bytes);

// What a request sends: the sender's description when it has one and it is
// not the senders' English "<count> files", else the file count in the
// catalogue's words; then the total size in brackets, isolated from the
// text's direction.
QString acceptSummary(const AppLocalizations& strings, const QString& description, qint64 fileCount,
                      qint64 totalBytes);

// What the accept dialog shows and the answers it can give. The view
// closes with `finished(result)`; `withdrawn` closes it when nobody waits for
// the answer any more.
class AcceptDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the receive flows")
    Q_PROPERTY(QString senderName READ senderName CONSTANT)
    Q_PROPERTY(bool accepting READ accepting NOTIFY acceptingChanged)

public:
    AcceptDialogModel(QString senderName, QString description, qint64 fileCount, qint64 totalBytes,
                      QObject* parent = nullptr);

    const QString& senderName() const { return _senderName; }
    bool accepting() const { return _accepting; }
    Q_INVOKABLE QString summary(kovra::AppLocalizationsObject* strings) const;
    Q_INVOKABLE virtual void accept();
    Q_INVOKABLE virtual void decline();

Q_SIGNALS:
    void acceptingChanged();
    void finished(const QVariant& result);
    void withdrawn();

protected:
    void _setAccepting();

private:
    QString _senderName;
    QString _description;
    qint64 _fileCount;
    qint64 _totalBytes;
    bool _accepting = false;
};

// A cloud transfer announced by the events connection: answers true or false.
class CloudAcceptDialog : public AcceptDialogModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the receive flows")
public:
    CloudAcceptDialog(QString senderName, qint64 fileCount, qint64 totalBytes, QObject* parent = nullptr);
};

// A request waiting at the local server. The decision travels through the
// request (decline) or the accept callback; the dialog closes by itself once
// the server stops waiting for it.
class LanAcceptDialog : public AcceptDialogModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the receive controller")
public:
    using OnAccept = std::function<void(std::shared_ptr<LanAcceptRequest>)>;

    LanAcceptDialog(std::shared_ptr<LanAcceptRequest> request, OnAccept onAccept, QObject* parent = nullptr);

    void accept() override;
    void decline() override;
    const std::shared_ptr<LanAcceptRequest>& request() const { return _request; }

private:
    std::shared_ptr<LanAcceptRequest> _request;
    OnAccept _onAccept;
    bool _answered = false;
};

}  // namespace kovra
