#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>
#include <algorithm>

namespace kovra::test {

// The lines printed to the developer's console while it lives; they are
// still passed on to the handler that was there before.
class ConsoleCapture {
public:
    ConsoleCapture() {
        current() = this;
        _previous = qInstallMessageHandler(&ConsoleCapture::handle);
    }
    ~ConsoleCapture() {
        qInstallMessageHandler(_previous);
        current() = nullptr;
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    QStringList lines() const {
        QMutexLocker lock(&_mutex);
        return _lines;
    }
    bool printed(const QString& text) const {
        QMutexLocker lock(&_mutex);
        return std::any_of(_lines.begin(), _lines.end(), [&](const QString& l) { return l.contains(text); });
    }

private:
    static ConsoleCapture*& current() {
        static ConsoleCapture* capture = nullptr;
        return capture;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (ConsoleCapture* c = current()) {
            {
                QMutexLocker lock(&c->_mutex);
                c->_lines.append(message);
            }
            if (c->_previous) {
                c->_previous(type, context, message);
            }
        }
    }

    QtMessageHandler _previous = nullptr;
    mutable QMutex _mutex;
    QStringList _lines;
};

}  // namespace kovra::test
