#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

#include "utilities/json_parse.h"

namespace kovra::emu {

inline constexpr char kJsonContentType[] = "application/json";
inline constexpr char kChunkContentType[] = "application/octet-stream";

// What a route answers; the delivery step sends it (or, under a fault rule,
// part of it).
struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType;
    // Not empty: the connection becomes this device's events websocket.
    QString upgradeDeviceId;
    // The connection already ended while serving; nothing is sent.
    bool dropped = false;
    QString upgradeNonce;  // of the record the events socket is opened with

    static Reply json(const Json& value, int status = 200);
    static Reply error(int status, const QString& text);  // {"error": text}
    static Reply bytes(QByteArray body);
};

// A refused request: the status and the text of its {"error": ...} answer.
class ApiError : public std::exception {
public:
    ApiError(int status, QString text) : _status(status), _text(std::move(text)), _utf8(_text.toUtf8()) {}
    int status() const { return _status; }
    const QString& text() const { return _text; }
    const char* what() const noexcept override { return _utf8.constData(); }

private:
    int _status;
    QString _text;
    QByteArray _utf8;
};

[[noreturn]] inline void refuse(int status, const QString& text) {
    throw ApiError(status, text);
}

// The connection ended (a fault rule, or the client went away) while a route
// still ran.
struct ConnectionDropped {};

}  // namespace kovra::emu
