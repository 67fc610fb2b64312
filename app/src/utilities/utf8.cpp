#include "utilities/utf8.h"

#include <QStringDecoder>

#include "utilities/errors.h"

namespace kovra {

QString strictUtf8(const QByteArray& bytes, const QString& failure) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        throw FormatException(failure);
    }
    return text;
}

}  // namespace kovra
