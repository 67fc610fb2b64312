#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace kovra {

// Member order and integer-vs-float matter for signed and re-serialised
// records, so every wire and stored JSON value is an ordered_json.
using Json = nlohmann::ordered_json;

// Levels of nesting a parsed text may have: "[]" has one, {"a":[]} two.
// Copying, comparing and printing a value recurse once per level, so a
// deeper text is refused while it is read, before anything deeper is built.
inline constexpr std::size_t kMaxJsonDepth = 32;

// The one JSON decoder: every text from outside (datagrams, request bodies,
// cloud answers, stored files) is read here. Malformed text raises the
// decoder's own message, nesting beyond kMaxJsonDepth "JSON is nested deeper
// than 32 levels", both as FormatException.
Json parseJson(const QByteArray& utf8);

// parseJson; anything but an object raises "JSON response was not an object".
Json parseJsonObject(const QByteArray& utf8);
Json parseJsonObject(const QString& text);
QCoro::Task<Json> decodeJsonObjectInBackground(QString text);

// An empty object or array with room for that many members or items. Record
// writers reserve: an object keeps its keys const, so each time it grows
// every member so far is copied, nested values and all.
Json jsonObject(std::size_t members);
Json jsonArray(std::size_t items);

// Compact JSON text of a value (UTF-8), the library's dump() byte for byte.
QByteArray toJsonBytes(const Json& value);

// Conversions between Qt text and the UTF-8 strings inside Json; jsonText
// expects a string value.
QString jsonText(const Json& stringValue);
std::string utf8(const QString& text);

// ---------------------------------------------------------------------------
// Strict readers. Each type has one rule, given by its value reader; the
// member readers apply it to object[key] and raise a JsonFailure for a member
// they refuse. None substitutes a default for a present but wrongly typed
// value. A parent that is not an object reads as if every member were absent.

// A string (also empty), a string of at least one character, a number without
// fraction that fits in 64 signed bits (80.0 and "80" are not), a boolean.
std::optional<QString> jsonString(const Json& value);
std::optional<QString> jsonNonEmptyString(const Json& value);
std::optional<qint64> jsonInteger(const Json& value);
std::optional<bool> jsonBool(const Json& value);
// An array whose every item the item reader accepts.
std::optional<std::vector<QString>> jsonArrayOf(const Json& value,
                                                std::optional<QString> (*item)(const Json&));
std::optional<std::vector<qint64>> jsonArrayOf(const Json& value, std::optional<qint64> (*item)(const Json&));

// object[key], or null when it is absent or object is not an object.
const Json* jsonMember(const Json& object, std::string_view key);

// What a member reader raises for a member it refuses. The default is the
// generic FormatException "Missing <kind>: <key>", kind being the reader's
// word: string, int, bool, object or array. A record with texts of its own
// passes them: requireInt(lan, "port", "Signed discovery LAN port is invalid").
class JsonFailure {
public:
    JsonFailure() = default;
    // Implicit, so that a record passes its text as it is.
    JsonFailure(const char* formatText) : _literal(formatText) {}
    JsonFailure(QString formatText) : _text(std::move(formatText)) {}
    static JsonFailure typeError(QString text);
    // A TypeError naming what was expected: "Expected a text: <key>", for
    // records whose wrongly typed member is a type error without a text of
    // its own.
    static JsonFailure typed();

    [[noreturn]] void raise(std::string_view kind, std::string_view key) const;

private:
    const char* _literal = nullptr;  // kept as a pointer: the text is made only on failure
    std::optional<QString> _text;
    bool _typeError = false;
    bool _expected = false;
};

// How an optional reader takes a member that is present with the value null.
enum class JsonNull { Absent, Refused };

// Required members: absent, null or of another type raise the failure.
QString requireString(const Json& object, std::string_view key, const JsonFailure& failure = {});
QString requireNonEmptyString(const Json& object, std::string_view key, const JsonFailure& failure = {});
qint64 requireInt(const Json& object, std::string_view key, const JsonFailure& failure = {});
bool requireBool(const Json& object, std::string_view key, const JsonFailure& failure = {});
const Json& requireObject(const Json& object, std::string_view key, const JsonFailure& failure = {});
const Json& requireArray(const Json& object, std::string_view key, const JsonFailure& failure = {});
// An item of an array that must be an object; `what` names it in the failure ("files[]").
const Json& requireObjectItem(const Json& item, std::string_view what, const JsonFailure& failure = {});
std::vector<QString> requireArrayOf(const Json& object, std::string_view key,
                                    std::optional<QString> (*item)(const Json&),
                                    const JsonFailure& failure = {});
std::vector<qint64> requireArrayOf(const Json& object, std::string_view key,
                                   std::optional<qint64> (*item)(const Json&),
                                   const JsonFailure& failure = {});

// Optional members: absent gives none, and so does null unless null is
// refused; any other value must pass the rule, else the failure is raised.
std::optional<QString> optionalString(const Json& object, std::string_view key,
                                      const JsonFailure& failure = {}, JsonNull null = JsonNull::Absent);
std::optional<QString> optionalNonEmptyString(const Json& object, std::string_view key,
                                              const JsonFailure& failure = {},
                                              JsonNull null = JsonNull::Absent);
std::optional<qint64> optionalInt(const Json& object, std::string_view key, const JsonFailure& failure = {},
                                  JsonNull null = JsonNull::Absent);
std::optional<bool> optionalBool(const Json& object, std::string_view key, const JsonFailure& failure = {},
                                 JsonNull null = JsonNull::Absent);
const Json* optionalObject(const Json& object, std::string_view key, const JsonFailure& failure = {},
                           JsonNull null = JsonNull::Absent);
const Json* optionalArray(const Json& object, std::string_view key, const JsonFailure& failure = {},
                          JsonNull null = JsonNull::Absent);

}  // namespace kovra
