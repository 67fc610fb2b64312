/*
 * Holds the fault rules that decide which requests are disturbed, and translates rules from and to
 * JSON. Each added rule is stored with its compiled path pattern and a count of uses left, and
 * take walks the rules in the order they were added, returning the first that applies. The name
 * tables serve both directions of the translation, so a name that can be read can also be written.
 */
#include "cloud_emulator/fault_rules.h"

#include <nlohmann/json.hpp>

#include "utilities/errors.h"

namespace kovra::emu {

namespace {

// Each action needs a row: faultRuleToJson uses the entry it finds without checking for the end of
// the table, and faultRuleFromJson rejects names not listed. The same holds for the lies below.
constexpr std::pair<FaultAction, const char*> kActionNames[] = {
    {FaultAction::respond, "respond"}, {FaultAction::delayHead, "delayHead"},
    {FaultAction::stall, "stall"},     {FaultAction::close, "close"},
    {FaultAction::reset, "reset"},     {FaultAction::bandwidth, "bandwidth"},
    {FaultAction::lie, "lie"},
    {FaultAction::trickle, "trickle"}, {FaultAction::padBody, "padBody"},
    {FaultAction::padHead, "padHead"}, {FaultAction::flood, "flood"},
};

constexpr std::pair<Lie, const char*> kLieNames[] = {
    {Lie::otherState, "otherState"},   {Lie::swapChunks, "swapChunks"},
    {Lie::repeatChunk, "repeatChunk"}, {Lie::moveChunk, "moveChunk"},
    {Lie::halvePlan, "halvePlan"},     {Lie::dropFile, "dropFile"},
    {Lie::renameFile, "renameFile"},   {Lie::swapReceiverKey, "swapReceiverKey"},
    {Lie::dropRecords, "dropRecords"}, {Lie::replaceReceiver, "replaceReceiver"},
    {Lie::swellPlan, "swellPlan"},
};

[[noreturn]] void invalid(const char* key) {
    throw FormatException(QStringLiteral("fault rule: invalid %1").arg(QLatin1String(key)));
}

QByteArray bytesOf(const Json& object, const char* key, QByteArray fallback) {
    const std::optional<QString> value = optionalString(object, key);
    return value ? value->toUtf8() : fallback;
}

// The minimum is inclusive and applies to the fallback as well. For times, with a minimum of -1,
// the value -1 is accepted and -2 is invalid.
qint64 integerOf(const Json& object, const char* key, qint64 fallback, qint64 min) {
    const qint64 value = optionalInt(object, key).value_or(fallback);
    if (value < min) {
        invalid(key);
    }
    return value;
}

}  // namespace

QRegularExpression pathPattern(const QString& pattern) {
    QString expression;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) == QLatin1Char('*')) {
            const bool any = i + 1 < pattern.size() && pattern.at(i + 1) == QLatin1Char('*');
            expression += any ? QStringLiteral(".*") : QStringLiteral("[^/]*");
            // Skips the second star of a pair, which would otherwise be read again as a single
            // one.
            i += any ? 1 : 0;
        } else {
            expression += QRegularExpression::escape(pattern.mid(i, 1));
        }
    }
    return QRegularExpression(QRegularExpression::anchoredPattern(expression));
}

int FaultRules::add(const FaultRule& rule) {
    // Ids only count up, so one freed by remove or clear is not given to a later rule.
    const int id = _nextId++;
    _entries.append(Entry{id, rule, pathPattern(rule.path), rule.times});
    return id;
}

void FaultRules::remove(int id) {
    _entries.removeIf([id](const Entry& e) { return e.id == id; });
}

void FaultRules::clear() {
    _entries.clear();
}

QList<std::pair<int, FaultRule>> FaultRules::list() const {
    QList<std::pair<int, FaultRule>> out;
    for (const Entry& e : _entries) {
        FaultRule rule = e.rule;
        // Shows the uses left instead of the original number; a spent rule stays listed with 0
        // until it is removed.
        rule.times = e.left;
        out.append({e.id, rule});
    }
    return out;
}

// Finds the rule for one request and uses it up by one. Calling it twice for the same request
// would spend two uses.
std::optional<std::pair<int, FaultRule>> FaultRules::take(const QByteArray& method, const QByteArray& path) {
    const QString text = QString::fromLatin1(path);
    for (Entry& e : _entries) {
        // Only 0 means spent. A negative count is never decremented and so never runs out.
        if (e.left == 0) {
            continue;
        }
        // An empty method and "*" both match any method.
        if (!e.rule.method.isEmpty() && e.rule.method != "*" && e.rule.method != method) {
            continue;
        }
        if (!e.path.match(text).hasMatch()) {
            continue;
        }
        // The draw lies from 0 up to but not including 1, so probability 0 never fires, and 1
        // skips the draw. It comes after the method and path checks, and losing it costs no use
        // and lets later rules have their turn.
        if (e.rule.probability < 1.0 && _random.generateDouble() >= e.rule.probability) {
            continue;
        }
        if (e.left > 0) {
            --e.left;
        }
        // The returned rule still carries its original times; the count left lives in the entry.
        return std::pair{e.id, e.rule};
    }
    return std::nullopt;
}

// Starts from a default FaultRule and replaces what the object supplies, so absent keys keep their
// defaults. Unknown action or lie names and numbers out of range raise FormatException, and no
// partly filled rule gets out.
FaultRule faultRuleFromJson(const Json& object) {
    if (!object.is_object()) {
        throw FormatException(QStringLiteral("fault rule: not an object"));
    }
    FaultRule rule;
    rule.method = bytesOf(object, "method", rule.method);
    rule.path = QString::fromUtf8(bytesOf(object, "path", rule.path.toUtf8()));
    rule.times = int(integerOf(object, "times", rule.times, -1));
    // An explicit null counts as absent and keeps the default.
    if (const Json* p = jsonMember(object, "probability"); p && !p->is_null()) {
        if (!p->is_number() || p->get<double>() < 0.0 || p->get<double>() > 1.0) {
            invalid("probability");
        }
        rule.probability = p->get<double>();
    }
    const QByteArray action = bytesOf(object, "action", "respond");
    const auto* named = std::find_if(std::begin(kActionNames), std::end(kActionNames),
                                     [&](const auto& entry) { return action == entry.second; });
    if (named == std::end(kActionNames)) {
        invalid("action");
    }
    rule.action = named->first;
    rule.status = int(integerOf(object, "status", rule.status, 100));
    rule.body = bytesOf(object, "body", rule.body);
    rule.contentType = bytesOf(object, "contentType", rule.contentType);
    rule.delayMs = int(integerOf(object, "delayMs", rule.delayMs, 0));
    rule.afterBytes = integerOf(object, "afterBytes", rule.afterBytes, 0);
    rule.bytesPerSecond = integerOf(object, "bytesPerSecond", rule.bytesPerSecond, 0);
    // Exchange::paceBody divides by this rate, so a bandwidth rule needs a positive one; for other
    // actions 0 is allowed.
    if (rule.action == FaultAction::bandwidth && rule.bytesPerSecond <= 0) {
        invalid("bytesPerSecond");
    }
    rule.requestBody = optionalBool(object, "requestBody").value_or(rule.requestBody);
    // Checked whatever the action is, so a misspelt lie is refused even in a rule that does not
    // lie.
    const QByteArray lie = bytesOf(object, "lie", "otherState");
    const auto* lieNamed = std::find_if(std::begin(kLieNames), std::end(kLieNames),
                                        [&](const auto& entry) { return lie == entry.second; });
    if (lieNamed == std::end(kLieNames)) {
        invalid("lie");
    }
    rule.lie = lieNamed->first;
    rule.otherTransfer = QString::fromUtf8(bytesOf(object, "otherTransfer", {}));
    rule.repeat = int(integerOf(object, "repeat", rule.repeat, 0));
    return rule;
}

// Writes every field, defaults included, under the keys that faultRuleFromJson reads. For an entry
// from FaultRules::list, times is therefore the number of uses left.
Json faultRuleToJson(const FaultRule& rule) {
    const auto* named = std::find_if(std::begin(kActionNames), std::end(kActionNames),
                                     [&](const auto& entry) { return entry.first == rule.action; });
    const auto* lieNamed = std::find_if(std::begin(kLieNames), std::end(kLieNames),
                                        [&](const auto& entry) { return entry.first == rule.lie; });
    return Json{{"method", rule.method.toStdString()},
                {"path", utf8(rule.path)},
                {"times", rule.times},
                {"probability", rule.probability},
                {"action", named->second},
                {"status", rule.status},
                {"body", rule.body.toStdString()},
                {"contentType", rule.contentType.toStdString()},
                {"delayMs", rule.delayMs},
                {"afterBytes", rule.afterBytes},
                {"bytesPerSecond", rule.bytesPerSecond},
                {"requestBody", rule.requestBody},
                {"lie", lieNamed->second},
                {"otherTransfer", utf8(rule.otherTransfer)},
                {"repeat", rule.repeat}};
}

}  // namespace kovra::emu
