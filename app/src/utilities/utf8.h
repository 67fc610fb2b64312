#pragma once

#include <QByteArray>
#include <QString>

namespace kovra {

// The one strict UTF-8 decoder: malformed sequences, surrogates and overlong
// forms raise FormatException with the caller's text instead of becoming
// replacement characters.
QString strictUtf8(const QByteArray& bytes, const QString& failure);

}  // namespace kovra
