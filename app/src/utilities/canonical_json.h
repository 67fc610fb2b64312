#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>
#include <string>

namespace kovra {

// A JSON string literal with minimal escaping: `"` and `\` escaped, \b \t \n
// \f \r for those controls, other code points below U+0020 and unpaired
// surrogates as \u with four lower-case hex digits, everything else as is.
QString canonicalJsonString(const QString& value);

// Builds the canonical text that a signature covers: members in the order
// they are added, no white space.
class CanonicalPayloadWriter {
public:
    CanonicalPayloadWriter();

    CanonicalPayloadWriter& addString(const char* key, const QString& value);
    CanonicalPayloadWriter& addInt(const char* key, qint64 value);
    // An array of objects, each as its own writer wrote it.
    CanonicalPayloadWriter& addObjectList(const char* key, const QList<CanonicalPayloadWriter>& objects);
    QString toString() const;

private:
    void addKey(const char* key);
    // A plain buffer rather than a QString: a checkpoint's payload is
    // thousands of small appends, and QString's pay for a grow check each.
    std::u16string _text = u"{";
};

}  // namespace kovra
