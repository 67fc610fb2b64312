#include "utilities/json_parse.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "utilities/errors.h"
#include "utilities/safe_compute.h"

namespace kovra {

namespace {

QString keyText(std::string_view key) { return QString::fromUtf8(key.data(), qsizetype(key.size())); }

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void typeError(const char* expected, std::string_view key) {
    throw TypeError(QStringLiteral("Expected %1: %2").arg(QLatin1String(expected), keyText(key)));
}

}  // namespace

const Json* findMember(const Json& object, std::string_view key) {
    return member(object, key);
}

QString jsonText(const Json& value) {
    const auto& s = value.get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string utf8(const QString& text) {
    const QByteArray b = text.toUtf8();
    return std::string(b.constData(), size_t(b.size()));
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

QString _string(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) {
        throw FormatException(QStringLiteral("Missing string: ") + keyText(key));
    }
    return jsonText(*v);
}

std::optional<QString> _optionalNonEmptyString(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    return _string(object, key);
}

QString _optionalString(const Json& object) {
    const Json* v = member(object, "receiverId");
    if (!v || v->is_null()) {
        return {};
    }
    if (!v->is_string()) {
        throw FormatException(QStringLiteral("Missing string: receiverId"));
    }
    return jsonText(*v);
}

qint64 _int(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    std::optional<qint64> value = v ? jsonInteger(*v) : std::nullopt;
    if (!value) {
        throw FormatException(QStringLiteral("Missing int: ") + keyText(key));
    }
    return *value;
}

const Json& requiredObject(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_object()) {
        throw FormatException(QStringLiteral("Missing object: ") + keyText(key));
    }
    return *v;
}

QString castString(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) {
        typeError("a text", key);
    }
    return jsonText(*v);
}

std::optional<QString> castNullableString(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        typeError("a text or null", key);
    }
    return jsonText(*v);
}

qint64 castInt(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    std::optional<qint64> value = v ? jsonInteger(*v) : std::nullopt;
    if (!value) {
        typeError("an integer", key);
    }
    return *value;
}

const Json& castArray(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_array()) {
        typeError("an array", key);
    }
    return *v;
}

const Json& castObject(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        typeError("an object", what);
    }
    return value;
}

Json parseJson(const QByteArray& utf8Text) {
    try {
        return Json::parse(utf8Text.constBegin(), utf8Text.constEnd());
    } catch (const nlohmann::json::exception& e) {
        throw FormatException(QString::fromUtf8(e.what()));
    }
}

Json parseJsonObject(const QByteArray& utf8Text) {
    Json value = parseJson(utf8Text);
    if (!value.is_object()) {
        throw FormatException(QStringLiteral("JSON response was not an object"));
    }
    return value;
}

Json parseJsonObject(const QString& text) { return parseJsonObject(text.toUtf8()); }

QCoro::Task<Json> decodeJsonObjectInBackground(QString text) {
    co_return co_await safeCompute([](const QString& t) { return parseJsonObject(t); }, std::move(text),
                                   QStringLiteral("parseJsonObject"));
}

QByteArray toJsonBytes(const Json& value) {
    const std::string s = value.dump();
    return QByteArray(s.data(), qsizetype(s.size()));
}

}  // namespace kovra
