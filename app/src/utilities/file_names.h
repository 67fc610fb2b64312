#pragma once

#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace kovra {

inline constexpr char kReceivedFileFallbackName[] = "received_file";
// Linux NAME_MAX, in UTF-8 bytes.
inline constexpr int kMaxFileNameBytes = 255;
// For numbering names that are never shortened.
inline constexpr int kNoNameByteLimit = std::numeric_limits<int>::max();
// A file being written is hidden as ".kovra-<token>.part" until it is whole.
inline constexpr char kPartFilePrefix[] = ".kovra-";
inline constexpr char kPartFileSuffix[] = ".part";

// --- Cleaning: one rule for each source of a name -------------------------

// A peer-supplied file name made safe as one name inside the receive folder:
// path and reserved characters become "_", control characters (C0, DEL, C1)
// and the bidirectional marks, embeddings, overrides and isolates go, white
// space is trimmed, "." and ".." and an empty result become "received_file",
// and the name is cut to 255 UTF-8 bytes keeping its extension. A leading dot
// stays as the sender gave it.
QString cleanReceivedFileName(const QString& name);

// A name (or path) handed over by the host program or a drop, reduced to its
// last component with NULs removed; "" when nothing usable is left ("." and
// "..") so the caller picks its own fallback.
QString cleanSharedFileName(const QString& name);

// --- Numbering taken names -------------------------------------------------

// Splits at the last "." into stem and extension (with its dot); no dot, no
// extension. A leading dot is an extension: ".profile" numbers as
// " (1).profile".
std::pair<QString, QString> splitExtension(const QString& name);

// The n-th candidate for a name that is taken: n = 0 is the name itself,
// then "<stem> (n)<ext>", the stem shortened at code point boundaries so the
// result stays within `maxBytes` of UTF-8 (an extension too long to keep is
// cut along with it).
QString numberedName(const QString& name, int n, int maxBytes = kNoNameByteLimit);

// A sender's names for one batch made distinct (exact match, first come
// keeps its name): "photo.jpg", "photo (1).jpg", "photo (2).jpg", ...
std::vector<QString> uniqueBatchNames(const std::vector<QString>& names);

// One outgoing batch's names made distinct without regard to case, each
// keeping its own letters: "a.txt", "A.TXT", "a.txt" give "a.txt",
// "A (1).TXT", "a (2).txt". `taken` maps lower-cased names to how often they
// were asked for; start with an empty one per batch. Unlike splitExtension,
// a name whose only dot is its first character has no extension here
// (".profile (1)").
QString uniqueFileName(const QString& name, QHash<QString, int>& taken);

// --- Taking a name in a folder exclusively ---------------------------------
// None of these replaces an existing file or follows a symlink planted under
// a candidate name: a taken candidate moves on to the next " (n)", so any
// number of writers can share one folder. The name given is one already
// cleaned for its source; numbered candidates stay within kMaxFileNameBytes
// unless said otherwise.

// Opens a fresh hidden part file in `folder`, write-only and created
// exclusively (plus `extraMode`), for writing before moving into place.
// False when none could be created; `file` then carries the error.
bool openPartFile(QFile& file, const QString& folder, QIODevice::OpenMode extraMode = {});
// The text of a part file that could not be created in `folder`.
QString partFileError(const QFile& file, const QString& folder);

// Whether `name` is one openPartFile() makes: ".kovra-", 16 characters of
// base64url, ".part".
bool isOwnPartFileName(const QString& name);
// The part files this process has opened and may still be writing (or
// holding whole until their place is free); each stays listed until it is
// gone from the disk.
QStringList heldPartFiles();
// Removes this process's part files, for when it ends with receives under
// way; returns the paths removed.
QStringList removeHeldPartFiles();
// Removes the part files of `folder` that an earlier run left behind when it
// ended midway: only regular files under this program's own part-file
// names, never one this process holds. Returns the names removed.
QStringList removeStalePartFiles(const QString& folder);

struct ReservedFile {
    QString path;
    std::unique_ptr<QFile> file;  // open write-only
};

// Creates the first free candidate of `wantedName` in `folder`, exclusively,
// and hands it over open (plus `extraMode`). Throws StateError when no
// candidate can be created.
ReservedFile reserveUniqueFile(const QString& folder, const QString& wantedName,
                               QIODevice::OpenMode extraMode = {});

// Moves the file at `tempPath` (on the folder's file system) to the first free
// candidate of `name` in `folder`; returns the final path. Throws StateError
// when no candidate can be taken.
QString moveIntoPlaceNoReplace(const QString& tempPath, const QString& folder, const QString& name);

// --- Writing a received file -----------------------------------------------

// The most one write call hands the kernel. A larger call lets the page cache
// take large folios, and on a virtual machine that hands free memory back to
// its host those come from memory the host must fault in again: a 4 MiB
// write then costs up to ten times the CPU of sixteen 256 KiB ones.
inline constexpr qint64 kFileWriteSliceBytes = 256 * 1024;

// Writes all `length` bytes, at most kFileWriteSliceBytes per call; false on
// the first call that fails or falls short (`file` then carries the error).
bool writeInSlices(QFile& file, const char* data, qint64 length);

// The private copies of shared files: copies `source` into `folder` under
// `name`, or its first free numbered candidate, which is never shortened;
// returns the destination. Throws StateError with the copy's error text.
QString copyToUniqueDestination(const QString& source, const QString& folder, const QString& name);

}  // namespace kovra
