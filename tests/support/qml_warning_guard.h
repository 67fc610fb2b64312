#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace kovra::test {

// Collects every QML and JavaScript warning while it lives, so a view test
// fails on any of them. Other Qt warnings (the offscreen platform's "does not
// support raise()") are passed on untouched.
class QmlWarningGuard {
public:
    QmlWarningGuard() {
        current() = this;
        _previous = qInstallMessageHandler(&QmlWarningGuard::handle);
    }
    ~QmlWarningGuard() {
        qInstallMessageHandler(_previous);
        current() = nullptr;
    }
    QmlWarningGuard(const QmlWarningGuard&) = delete;
    QmlWarningGuard& operator=(const QmlWarningGuard&) = delete;

    QStringList warnings() const {
        QMutexLocker lock(&_mutex);
        return _warnings;
    }

private:
    static QmlWarningGuard*& current() {
        static QmlWarningGuard* guard = nullptr;
        return guard;
    }
    static bool isQml(const QMessageLogContext& context, const QString& message) {
        const QString category = QString::fromLatin1(context.category ? context.category : "");
        return category.startsWith(u"qt.qml") || category == u"qml" || category == u"js" ||
               category.startsWith(u"qt.quick") || message.contains(u".qml:") || message.contains(u"qrc:/");
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        QmlWarningGuard* guard = current();
        if (guard && (type == QtWarningMsg || type == QtCriticalMsg) && isQml(context, message)) {
            QMutexLocker lock(&guard->_mutex);
            guard->_warnings << message;
        }
        if (guard && guard->_previous) {
            guard->_previous(type, context, message);
        }
    }

    QtMessageHandler _previous = nullptr;
    mutable QMutex _mutex;
    QStringList _warnings;
};

}  // namespace kovra::test
