#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace kovra {

class AppLocalizationsObject;
class DialogHost;
class ShownDialog;

// The log as the dialog shows it: the empty text for a blank log, else the
// log without its trailing white space.
QString shareLogDisplay(const QString& log, const QString& emptyText);

// The host program's share log with Clear (runs the callback, stays open)
// and Done.
class ShareLogDialog : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ShareLogModel)
    QML_UNCREATABLE("made by the links flow")
public:
    ShareLogDialog(QString log, std::function<void()> onClear, QObject* parent = nullptr);

    Q_INVOKABLE QString display(kovra::AppLocalizationsObject* strings) const;
    Q_INVOKABLE void clear();

private:
    QString _log;
    std::function<void()> _onClear;
};

// Shows the dialog over `host` with `log`; Clear runs `onClear` and leaves
// closing to whoever holds the returned dialog. Null when it cannot be shown.
std::shared_ptr<ShownDialog> showShareLogDialog(DialogHost& host, QString log, std::function<void()> onClear);

}  // namespace kovra
