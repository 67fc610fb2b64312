#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace kovra {

// A file queued for sending. A file without a path may carry its bytes in
// memory instead (only the cloud engine reads those).
struct OutgoingFile {
    QString path;
    QString name;
    qint64 size = 0;
    std::optional<QByteArray> bytes;

    bool operator==(const OutgoingFile&) const = default;
};

}  // namespace kovra
