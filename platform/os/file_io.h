#pragma once

#include <QString>
#include <QtGlobal>

// Raw reads of a file, for senders that read straight into their own
// buffers. Failures return -1 (kNoFile) and leave lastError() set.
namespace kovra::os {

// A file as the system numbers it: a descriptor (Windows: a HANDLE, whose
// INVALID_HANDLE_VALUE is also -1).
using File = qintptr;
inline constexpr File kNoFile = -1;

// Opened for reading only and not handed to child processes (open O_RDONLY |
// O_CLOEXEC; Windows: CreateFileW GENERIC_READ, OPEN_EXISTING, not
// inheritable).
File openForReading(const QString& path);
// Up to `size` bytes from the file's position: how many, 0 at the end
// (read; Windows: ReadFile).
qint64 readFile(File file, char* data, qint64 size);
// (close; Windows: CloseHandle)
void closeFile(File file);
// The process's standard input (STDIN_FILENO; Windows: GetStdHandle).
File standardInput();

// Moves `from` to `to` unless something already stands at `to`, which is
// never replaced: 0 when moved, else the system's error (renameat2
// RENAME_NOREPLACE, or link and unlink where the file system lacks it;
// Windows: MoveFileExW without MOVEFILE_REPLACE_EXISTING).
int renameNoReplace(const QString& from, const QString& to);
// Whether renameNoReplace() failed because the name is taken (EEXIST;
// Windows: ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS).
bool isNameTaken(int error);

}  // namespace kovra::os
