#include "posix/channel_trace.h"

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "engine/standard_codec.h"

namespace kovra::host {

namespace {

using Json = nlohmann::ordered_json;

Json toJson(const QVariant& value) {
    switch (value.metaType().id()) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
            return nullptr;
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
            return value.toLongLong();
        case QMetaType::Double:
            return value.toDouble();
        case QMetaType::QVariantList: {
            Json list = Json::array();
            for (const QVariant& item : value.toList()) {
                list.push_back(toJson(item));
            }
            return list;
        }
        case QMetaType::QVariantMap: {
            Json map = Json::object();
            const QVariantMap m = value.toMap();
            for (auto it = m.cbegin(); it != m.cend(); ++it) {
                map[it.key().toStdString()] = toJson(it.value());
            }
            return map;
        }
        default:
            return value.toString().toStdString();
    }
}

}  // namespace

ChannelTrace* ChannelTrace::fromEnvironment() {
    const QString path = qEnvironmentVariable("KOVRA_CHANNEL_TRACE");
    if (path.isEmpty()) {
        return nullptr;
    }
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        return nullptr;
    }
    return new ChannelTrace(std::move(file));
}

void ChannelTrace::record(const engine::ChannelTraffic& traffic) {
    Json line = Json::object();
    line["pid"] = qint64(QCoreApplication::applicationPid());
    line["direction"] =
        traffic.direction == engine::ChannelTraffic::Direction::hostToApp ? "hostToApp" : "appToHost";
    line["channel"] = traffic.channel.toStdString();
    line["sequence"] = traffic.sequence;
    try {
        if (traffic.isReply) {
            const auto response = engine::StandardMethodCodec::decodeResponse(traffic.bytes);
            line["reply"] = response.kind == engine::MethodResponse::Kind::success ? "success"
                            : response.kind == engine::MethodResponse::Kind::error ? "error"
                                                                                   : "notImplemented";
            line["value"] = toJson(response.value);
        } else {
            const auto call = engine::StandardMethodCodec::decodeMethodCall(traffic.bytes);
            line["method"] = call.method.toStdString();
            line["arguments"] = toJson(call.arguments);
        }
    } catch (const std::exception& e) {
        line["undecodable"] = e.what();
    }
    writeLine(QByteArray::fromStdString(line.dump()));
}

void ChannelTrace::event(const QString& name) {
    Json line = Json::object();
    line["pid"] = qint64(QCoreApplication::applicationPid());
    line["event"] = name.toStdString();
    writeLine(QByteArray::fromStdString(line.dump()));
}

void ChannelTrace::writeLine(const QByteArray& line) {
    _file->write(line + '\n');
    _file->flush();
}

}  // namespace kovra::host
