#include "cloud_emulator/fault_shaping.h"

namespace kovra::emu {

namespace {

constexpr char kPaddingHeader[] = "X-Padding";

}  // namespace

QByteArray paddedBody(const QByteArray& body, qint64 size) {
    if (body.size() >= size) {
        return body;
    }
    const qsizetype at = body.isEmpty() ? 0 : 1;
    return body.left(at) + QByteArray(qsizetype(size - body.size()), ' ') + body.mid(at);
}

http::HttpHeaders paddingHeader(qint64 size) {
    const qint64 framing = qint64(sizeof kPaddingHeader) - 1 + 4;  // ": " and CRLF
    return {{kPaddingHeader, QByteArray(qsizetype(std::max<qint64>(size - framing, 1)), 'p')}};
}

QStringList floodFrames(const FaultRule& rule) {
    const QString frame = QString::fromUtf8(rule.body);
    QStringList frames;
    frames.reserve(rule.repeat);
    for (int n = 0; n < rule.repeat; ++n) {
        frames.append(QString(frame).replace(QStringLiteral("{n}"), QString::number(n)));
    }
    return frames;
}

}  // namespace kovra::emu
