#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "utilities/json_parse.h"

namespace kovra {

// A JSON value that never changes once made, its copies sharing one tree.
// Records carrying a large stored value (a group's signed checkpoint) are
// copied by every list, refresh and apply; a deep copy each time cost more
// than checking and saving the group.
class SharedJson {
public:
    // Implicit, so a record's field takes a Json as it did before.
    SharedJson(Json value) : _value(std::make_shared<const Json>(std::move(value))) {}
    // Copies only, no moves: a moved-from value would hold no tree.
    SharedJson(const SharedJson&) = default;
    SharedJson& operator=(const SharedJson&) = default;

    const Json& get() const { return *_value; }
    operator const Json&() const { return *_value; }
    const Json& operator*() const { return *_value; }
    const Json* operator->() const { return _value.get(); }

    friend bool operator==(const SharedJson& a, const SharedJson& b) {
        return a._value == b._value || *a._value == *b._value;
    }
    friend bool operator==(const SharedJson& a, const Json& b) { return *a._value == b; }

private:
    std::shared_ptr<const Json> _value;
};

}  // namespace kovra
