/*
 * Appends channel traffic and named events, one JSON object per line, to the file named by an
 * environment variable. fromEnvironment opens that file under owner-only checks and gives nullptr
 * when the variable is empty or the file is refused, so tracing is then off. record decodes each
 * message with the standard method codec and passes link-like values through the supplied mask
 * before writing; event writes just a name. Both end in writeLine, which flushes after each line.
 */
#include "posix/channel_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/standard_codec.h"

namespace kovra::host {

namespace {

using Json = nlohmann::ordered_json;

bool ownerOnlyFolder(const QString& folder) {
    // lstat examines the entry itself, so a symbolic link to a folder does not pass. The mask 0077
    // covers all group and other permissions: 0700 is accepted, 0750 is not.
    struct stat st {};
    return ::lstat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

void refuse(const QString& path, const char* why) {
    std::fprintf(stderr, "channel trace: not writing %s: %s\n", QFile::encodeName(path).constData(), why);
}

// Appends, as several instances share one trace.
std::unique_ptr<QFile> openOwnerOnly(const QString& path) {
    const QString folder = QFileInfo(path).absolutePath();
    // Only the last folder is created with mode 0700; those above it get ordinary permissions. The
    // result of mkdir is not needed, because the check that follows judges whatever now stands at
    // the path.
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
    }
    if (!ownerOnlyFolder(folder)) {
        refuse(path, "its folder is not one only its owner can enter");
        return nullptr;
    }
    // O_APPEND places each write at the current end of the file, which lets several instances
    // write without overwriting each other. O_NOFOLLOW refuses a symbolic link as the last part of
    // the path, and O_CLOEXEC keeps the descriptor from programs started through exec.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        refuse(path, std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    // A file made before (by an older build, say) is narrowed to its owner.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        refuse(path, "not a file of its own");
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    // With AutoCloseHandle the QFile closes the descriptor once open has succeeded; until then it
    // still belongs to this function, hence the close on failure.
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return nullptr;
    }
    return file;
}

bool isLink(const QString& text) {
    // The mark may stand anywhere, so a sentence with a link inside it goes to the mask as a
    // whole.
    return text.contains(QLatin1String("://"));
}

Json toJson(const QVariant& value, const ChannelTrace::LinkMask& maskLink) {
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
                list.push_back(toJson(item, maskLink));
            }
            return list;
        }
        case QMetaType::QVariantMap: {
            // Fields keep the order in which they are inserted, which here is the sorted key order
            // of QVariantMap.
            Json map = Json::object();
            const QVariantMap m = value.toMap();
            for (auto it = m.cbegin(); it != m.cend(); ++it) {
                map[it.key().toStdString()] = toJson(it.value(), maskLink);
            }
            return map;
        }
        default: {
            // Text arrives here along with every type not listed above; one that QVariant cannot
            // convert to text is written as an empty string.
            const QString text = value.toString();
            return (isLink(text) ? maskLink(text) : text).toStdString();
        }
    }
}

}  // namespace

ChannelTrace* ChannelTrace::fromEnvironment(LinkMask maskLink) {
    const QString path = qEnvironmentVariable("KOVRA_CHANNEL_TRACE");
    if (path.isEmpty()) {
        return nullptr;
    }
    auto file = openOwnerOnly(path);
    if (!file) {
        return nullptr;
    }
    return new ChannelTrace(std::move(file), std::move(maskLink));
}

void ChannelTrace::record(const engine::ChannelTraffic& traffic) {
    Json line = Json::object();
    line["pid"] = qint64(QCoreApplication::applicationPid());
    line["direction"] =
        traffic.direction == engine::ChannelTraffic::Direction::hostToApp ? "hostToApp" : "appToHost";
    line["channel"] = traffic.channel.toStdString();
    line["sequence"] = traffic.sequence;
    // A message that does not decode still leaves a line: the fields set so far remain, and the
    // exception's text is added beside them.
    try {
        if (traffic.isReply) {
            const auto response = engine::StandardMethodCodec::decodeResponse(traffic.bytes);
            line["reply"] = response.kind == engine::MethodResponse::Kind::success ? "success"
                            : response.kind == engine::MethodResponse::Kind::error ? "error"
                                                                                   : "notImplemented";
            line["value"] = toJson(response.value, _maskLink);
        } else {
            const auto call = engine::StandardMethodCodec::decodeMethodCall(traffic.bytes);
            line["method"] = call.method.toStdString();
            line["arguments"] = toJson(call.arguments, _maskLink);
        }
    } catch (const std::exception& e) {
        line["undecodable"] = e.what();
    }
    // Without an indent argument dump gives a single line and escapes line breaks inside text, so
    // one record stays one line.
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
    // Flushing hands the buffered bytes to the system at once, so records already written survive
    // a later crash of the process.
    _file->flush();
}

}  // namespace kovra::host
