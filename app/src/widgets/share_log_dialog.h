#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>

namespace kovra {

class AppLocalizationsObject;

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

}  // namespace kovra
