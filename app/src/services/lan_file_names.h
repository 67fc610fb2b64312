#pragma once

#include <QString>
#include <QStringList>
#include <utility>

namespace kovra {

inline constexpr char kReceivedFileFallbackName[] = "received_file";
// Linux NAME_MAX, in UTF-8 bytes.
inline constexpr int kMaxFileNameBytes = 255;

// A peer-supplied file name made safe as one name inside the receive folder:
// path and reserved characters become "_", control characters go, white
// space is trimmed, "." and ".." and an empty result become "received_file",
// and the name is cut to 255 UTF-8 bytes keeping its extension.
QString _safeFileName(const QString& name);

// Splits at the last "." into stem and extension (with its dot); no dot, no
// extension.
std::pair<QString, QString> _splitExtension(const QString& name);

// The n-th candidate for a name that is taken: n = 0 is the name itself,
// then "<stem> (n)<ext>", the stem shortened so the result stays within
// kMaxFileNameBytes.
QString _candidateName(const QString& name, int n);

// Moves `tempPath` to the first free candidate of `name` inside `folder`
// without ever replacing an existing file; returns the final path. Fails with
// StateError when no candidate could be taken.
QString _moveToUniquePath(const QString& tempPath, const QString& folder, const QString& name);

// Free bytes for an unprivileged writer in the folder's file system; -1 when
// unknown.
qint64 _freeBytes(const QString& folder);

}  // namespace kovra
