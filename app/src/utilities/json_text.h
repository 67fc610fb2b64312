#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "utilities/json_parse.h"

namespace kovra {

// JSON text exactly as the library's dump(indent) writes it, byte for byte:
// indent < 0 compact, else one member or item a line indented by that many
// spaces; strings with minimal escaping and non-ASCII as it is. Invalid UTF-8
// raises the library's own type error, as dump does. Stored files and
// everything signed or sent are written here, so it must never drift from
// the library; it exists because the library escapes byte by byte.
void appendJsonText(std::string& out, const Json& value, int indent = -1);
std::string jsonTextOf(const Json& value, int indent = -1);

// One string literal, as dump writes it.
void appendJsonString(std::string& out, std::string_view utf8);
void appendJsonString(std::string& out, const QString& text);

// Compact JSON text written member by member, for records that write their
// own text instead of building a tree first. Keys are the caller's ASCII
// names; commas are placed here.
class CompactJsonWriter {
public:
    CompactJsonWriter& beginObject();
    CompactJsonWriter& endObject();
    CompactJsonWriter& beginArray();
    CompactJsonWriter& endArray();
    CompactJsonWriter& key(std::string_view asciiKey);
    CompactJsonWriter& string(const QString& value);
    CompactJsonWriter& string(std::string_view utf8);
    CompactJsonWriter& integer(qint64 value);
    // Text that is already one compact JSON value, taken as it is.
    CompactJsonWriter& raw(std::string_view json);

    const std::string& text() const { return _out; }
    std::string take() { return std::move(_out); }

private:
    void beforeValue();

    std::string _out;
    bool _afterKey = false;
    bool _needComma = false;
};

// A record lists its fields once, to either of these: one builds its tree,
// the other writes the compact text of that tree straight away.
struct JsonTreeFields {
    Json& object;

    void text(const char* key, const QString& value) { object[key] = utf8(value); }
    void integer(const char* key, qint64 value) { object[key] = value; }
    // Left out when absent or empty.
    void optionalText(const char* key, const std::optional<QString>& value) {
        if (value && !value->isEmpty()) {
            text(key, *value);
        }
    }
    // Each item an object of the fields `fields(item, out)` lists.
    template <typename Item, typename Fields>
    void records(const char* key, const QList<Item>& items, Fields fields) {
        Json list = jsonArray(size_t(items.size()));
        for (const Item& item : items) {
            Json record = jsonObject(8);
            JsonTreeFields out{record};
            fields(item, out);
            list.push_back(std::move(record));
        }
        object[key] = std::move(list);
    }
    // A value that holds both its tree (get) and its compact text (text).
    template <typename Stored>
    void stored(const char* key, const Stored& value) {
        object[key] = value.get();
    }
};

struct JsonTextFields {
    CompactJsonWriter& out;

    void text(const char* key, const QString& value) { out.key(key).string(value); }
    void integer(const char* key, qint64 value) { out.key(key).integer(value); }
    void optionalText(const char* key, const std::optional<QString>& value) {
        if (value && !value->isEmpty()) {
            text(key, *value);
        }
    }
    template <typename Item, typename Fields>
    void records(const char* key, const QList<Item>& items, Fields fields) {
        out.key(key).beginArray();
        for (const Item& item : items) {
            out.beginObject();
            JsonTextFields itemOut{out};
            fields(item, itemOut);
            out.endObject();
        }
        out.endArray();
    }
    // Its text as it is, not written again.
    template <typename Stored>
    void stored(const char* key, const Stored& value) {
        out.key(key).raw(value.text());
    }
};

}  // namespace kovra
