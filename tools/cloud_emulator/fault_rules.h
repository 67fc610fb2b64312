#pragma once

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <optional>

#include "cloud_emulator/emulator_types.h"
#include "utilities/json_parse.h"

namespace kovra::emu {

// The fault rules in the order they were added.
class FaultRules {
public:
    int add(const FaultRule& rule);
    void remove(int id);
    void clear();
    QList<std::pair<int, FaultRule>> list() const;

    // The first rule that matches and acts on this request, with its id; its
    // count goes down by one.
    std::optional<std::pair<int, FaultRule>> take(const QByteArray& method, const QByteArray& path);

private:
    struct Entry {
        int id;
        FaultRule rule;
        QRegularExpression path;
        int left;
    };
    QList<Entry> _entries;
    int _nextId = 1;
    QRandomGenerator _random{0x6b6f7672};
};

// The wire form of a rule on the control routes:
// {"method","path","times","probability","action","status","body",
//  "contentType","delayMs","afterBytes","bytesPerSecond","requestBody","lie",
//  "otherTransfer","repeat"};
// every key optional. Raises FormatException for a bad value.
FaultRule faultRuleFromJson(const Json& object);
Json faultRuleToJson(const FaultRule& rule);

// "*" is any text within one path segment, "**" any text at all.
QRegularExpression pathPattern(const QString& pattern);

}  // namespace kovra::emu
