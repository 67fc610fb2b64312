#include "utilities/json_parse.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "utilities/errors.h"
#include "utilities/json_text.h"
#include "utilities/safe_compute.h"

namespace kovra {

namespace {

QString keyText(std::string_view key) {
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// Builds the value as the text is read and refuses a container that would
// open a level beyond kMaxJsonDepth, so nothing deeper is ever built. The
// parser itself keeps its state on the heap; what is built up to a refusal is
// at most kMaxJsonDepth deep and nlohmann destroys values without recursion.
class DepthLimitedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit DepthLimitedBuilder(Json& root) : _root(root) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(number_integer_t value) { return place(value); }
    bool number_unsigned(number_unsigned_t value) { return place(value); }
    bool number_float(number_float_t value, const string_t&) { return place(value); }
    bool string(string_t& value) { return place(std::move(value)); }
    bool binary(binary_t& value) { return place(std::move(value)); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(string_t& key) {
        _slot = &(*_open.back())[key];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }

    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    // Where the next value goes: the root, the end of the open array, or the
    // member slot the last key made. Pointers stay valid because a container
    // only grows while it is the innermost open one.
    template <typename Value>
    bool place(Value&& value) {
        put(std::forward<Value>(value));
        return true;
    }

    template <typename Value>
    Json* put(Value&& value) {
        if (_open.empty()) {
            _root = Json(std::forward<Value>(value));
            return &_root;
        }
        Json& parent = *_open.back();
        if (parent.is_array()) {
            parent.emplace_back(std::forward<Value>(value));
            return &parent.back();
        }
        *_slot = Json(std::forward<Value>(value));
        return _slot;
    }

    bool open(Json::value_t type) {
        if (_open.size() >= kMaxJsonDepth) {
            return false;
        }
        _open.push_back(put(type));
        return true;
    }

    bool close() {
        _open.pop_back();
        return true;
    }

    Json& _root;
    std::vector<Json*> _open;
    Json* _slot = nullptr;
};

template <typename T>
using Rule = std::optional<T> (*)(const Json&);

template <typename T>
std::optional<std::vector<T>> arrayOf(const Json& value, Rule<T> item) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& element : value) {
        std::optional<T> read = item(element);
        if (!read) {
            return std::nullopt;
        }
        out.push_back(std::move(*read));
    }
    return out;
}

std::optional<const Json*> objectRule(const Json& value) {
    return value.is_object() ? std::optional<const Json*>(&value) : std::nullopt;
}

std::optional<const Json*> arrayRule(const Json& value) {
    return value.is_array() ? std::optional<const Json*>(&value) : std::nullopt;
}

template <typename Read>
auto readRequired(const Json& object, std::string_view key, const char* kind, Read read,
                  const JsonFailure& failure) {
    const Json* value = jsonMember(object, key);
    auto result = value ? read(*value) : std::nullopt;
    if (!result) {
        failure.raise(kind, key);
    }
    return *std::move(result);
}

template <typename Read>
auto readOptional(const Json& object, std::string_view key, const char* kind, Read read,
                  const JsonFailure& failure, JsonNull null) -> decltype(read(object)) {
    const Json* value = jsonMember(object, key);
    if (!value || (value->is_null() && null == JsonNull::Absent)) {
        return std::nullopt;
    }
    auto result = read(*value);
    if (!result) {
        failure.raise(kind, key);
    }
    return result;
}

}  // namespace

Json parseJson(const QByteArray& utf8Text) {
    Json root;
    DepthLimitedBuilder builder(root);
    bool complete = false;
    try {
        complete = Json::sax_parse(utf8Text.constBegin(), utf8Text.constEnd(), &builder);
    } catch (const nlohmann::json::exception& e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
    // Only the depth limit stops the builder without an exception.
    if (!complete) {
        throw FormatException(QStringLiteral("JSON is nested deeper than %1 levels").arg(kMaxJsonDepth));
    }
    return root;
}

Json parseJsonObject(const QByteArray& utf8Text) {
    Json value = parseJson(utf8Text);
    if (!value.is_object()) {
        throw FormatException(QStringLiteral("JSON response was not an object"));
    }
    return value;
}

Json parseJsonObject(const QString& text) {
    return parseJsonObject(text.toUtf8());
}

QCoro::Task<Json> decodeJsonObjectInBackground(QString text) {
    auto computing = safeCompute([](const QString& t) { return parseJsonObject(t); }, std::move(text),
                                 QStringLiteral("parseJsonObject"));
    co_return co_await std::move(computing);
}

Json jsonObject(std::size_t members) {
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(members);
    return j;
}

Json jsonArray(std::size_t items) {
    Json j = Json::array();
    j.get_ref<Json::array_t&>().reserve(items);
    return j;
}

QByteArray toJsonBytes(const Json& value) {
    const std::string s = jsonTextOf(value);
    return QByteArray(s.data(), qsizetype(s.size()));
}

QString jsonText(const Json& value) {
    const auto& s = value.get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string utf8(const QString& text) {
    const QByteArray b = text.toUtf8();
    return std::string(b.constData(), size_t(b.size()));
}

std::optional<QString> jsonString(const Json& value) {
    return value.is_string() ? std::optional<QString>(jsonText(value)) : std::nullopt;
}

std::optional<QString> jsonNonEmptyString(const Json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return jsonText(value);
}

std::optional<qint64> jsonInteger(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return qint64(u);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<bool> jsonBool(const Json& value) {
    return value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
}

std::optional<std::vector<QString>> jsonArrayOf(const Json& value, Rule<QString> item) {
    return arrayOf(value, item);
}

std::optional<std::vector<qint64>> jsonArrayOf(const Json& value, Rule<qint64> item) {
    return arrayOf(value, item);
}

const Json* jsonMember(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

JsonFailure JsonFailure::typeError(QString text) {
    JsonFailure failure(std::move(text));
    failure._typeError = true;
    return failure;
}

JsonFailure JsonFailure::typed() {
    JsonFailure failure;
    failure._typeError = true;
    failure._expected = true;
    return failure;
}

namespace {

QString expectedText(std::string_view kind, std::string_view key) {
    static const std::pair<std::string_view, const char*> kWords[] = {{"string", "a text"},
                                                                      {"int", "an integer"},
                                                                      {"bool", "a boolean"},
                                                                      {"object", "an object"},
                                                                      {"array", "an array"}};
    for (const auto& [k, word] : kWords) {
        if (k == kind) {
            return QStringLiteral("Expected %1: %2").arg(QString::fromLatin1(word), keyText(key));
        }
    }
    return QStringLiteral("Expected %1: %2").arg(keyText(kind), keyText(key));
}

}  // namespace

void JsonFailure::raise(std::string_view kind, std::string_view key) const {
    const QString text = _literal    ? QString::fromUtf8(_literal)
                         : _text     ? *_text
                         : _expected ? expectedText(kind, key)
                                     : QStringLiteral("Missing %1: %2").arg(keyText(kind), keyText(key));
    if (_typeError) {
        throw TypeError(text);
    }
    throw FormatException(text);
}

const Json& requireObjectItem(const Json& item, std::string_view what, const JsonFailure& failure) {
    if (!item.is_object()) {
        failure.raise("object", what);
    }
    return item;
}

QString requireString(const Json& object, std::string_view key, const JsonFailure& failure) {
    return readRequired(object, key, "string", jsonString, failure);
}

QString requireNonEmptyString(const Json& object, std::string_view key, const JsonFailure& failure) {
    return readRequired(object, key, "string", jsonNonEmptyString, failure);
}

qint64 requireInt(const Json& object, std::string_view key, const JsonFailure& failure) {
    return readRequired(object, key, "int", jsonInteger, failure);
}

bool requireBool(const Json& object, std::string_view key, const JsonFailure& failure) {
    return readRequired(object, key, "bool", jsonBool, failure);
}

const Json& requireObject(const Json& object, std::string_view key, const JsonFailure& failure) {
    return *readRequired(object, key, "object", objectRule, failure);
}

const Json& requireArray(const Json& object, std::string_view key, const JsonFailure& failure) {
    return *readRequired(object, key, "array", arrayRule, failure);
}

std::vector<QString> requireArrayOf(const Json& object, std::string_view key, Rule<QString> item,
                                    const JsonFailure& failure) {
    return readRequired(
        object, key, "array", [item](const Json& v) { return arrayOf(v, item); }, failure);
}

std::vector<qint64> requireArrayOf(const Json& object, std::string_view key, Rule<qint64> item,
                                   const JsonFailure& failure) {
    return readRequired(
        object, key, "array", [item](const Json& v) { return arrayOf(v, item); }, failure);
}

std::optional<QString> optionalString(const Json& object, std::string_view key, const JsonFailure& failure,
                                      JsonNull null) {
    return readOptional(object, key, "string", jsonString, failure, null);
}

std::optional<QString> optionalNonEmptyString(const Json& object, std::string_view key,
                                              const JsonFailure& failure, JsonNull null) {
    return readOptional(object, key, "string", jsonNonEmptyString, failure, null);
}

std::optional<qint64> optionalInt(const Json& object, std::string_view key, const JsonFailure& failure,
                                  JsonNull null) {
    return readOptional(object, key, "int", jsonInteger, failure, null);
}

std::optional<bool> optionalBool(const Json& object, std::string_view key, const JsonFailure& failure,
                                 JsonNull null) {
    return readOptional(object, key, "bool", jsonBool, failure, null);
}

const Json* optionalObject(const Json& object, std::string_view key, const JsonFailure& failure,
                           JsonNull null) {
    return readOptional(object, key, "object", objectRule, failure, null).value_or(nullptr);
}

const Json* optionalArray(const Json& object, std::string_view key, const JsonFailure& failure,
                          JsonNull null) {
    return readOptional(object, key, "array", arrayRule, failure, null).value_or(nullptr);
}

}  // namespace kovra
