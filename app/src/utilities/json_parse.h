#pragma once

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace kovra {

// Member order and integer-vs-float matter for signed and re-serialised
// records, so every wire and stored JSON value is an ordered_json.
using Json = nlohmann::ordered_json;

// Strict field readers; each raises FormatException with its fixed text and
// never substitutes a default for a present but wrongly typed value.
QString _string(const Json& object, std::string_view key);                       // "Missing string: <key>"
std::optional<QString> _optionalNonEmptyString(const Json& object, std::string_view key);
QString _optionalString(const Json& object);                                     // reads "receiverId" only
qint64 _int(const Json& object, std::string_view key);                           // "Missing int: <key>"
const Json& requiredObject(const Json& object, std::string_view key);            // "Missing object: <key>"

// The member `key` of an object, or null when it is absent or `object` is
// not an object. For members whose absence or wrong type has its own text.
const Json* findMember(const Json& object, std::string_view key);

// Typed casts for records whose missing or wrongly typed member is a
// TypeError rather than a texted FormatException. Empty text is accepted.
QString castString(const Json& object, std::string_view key);
std::optional<QString> castNullableString(const Json& object, std::string_view key);  // absent counts as null
qint64 castInt(const Json& object, std::string_view key);
const Json& castArray(const Json& object, std::string_view key);
const Json& castObject(const Json& value, std::string_view what);

// JSON-decode; anything but an object raises "JSON response was not an object".
// Malformed JSON raises the decoder's own message as a FormatException.
Json parseJsonObject(const QByteArray& utf8);
Json parseJsonObject(const QString& text);
QCoro::Task<Json> decodeJsonObjectInBackground(QString text);

// Decodes any JSON value; malformed text raises FormatException.
Json parseJson(const QByteArray& utf8);

// Compact JSON text of a value (UTF-8).
QByteArray toJsonBytes(const Json& value);

// Conversions between Qt text and the UTF-8 strings inside Json.
QString jsonText(const Json& stringValue);
std::string utf8(const QString& text);

// The integer of a JSON number without fraction that fits in 64 signed bits.
std::optional<qint64> jsonInteger(const Json& value);

}  // namespace kovra
