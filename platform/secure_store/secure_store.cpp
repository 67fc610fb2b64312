#include "secure_store/secure_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "profile/profile_directory.h"
#include "utilities/async.h"
#include "utilities/crypto.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

namespace kovra::platform {

namespace {

// File layout: magic, 12-byte nonce, ciphertext and tag. The magic is also
// the associated data, so a file of another format or version cannot pass.
const QByteArray kMagic = QByteArrayLiteral("KOVRASS1");
constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString nativePath(const QString& path) {
    return QDir::toNativeSeparators(path);
}

void syncFolderOf(const QString& path) {
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Replaces `path` in one step: written to a temporary file, flushed to disk,
// renamed over the old one, then the folder entry is flushed too.
void writeAtomically(const QString& path, const QByteArray& data) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw SecureStoreError(
            QStringLiteral("Secure store cannot write %1: %2").arg(nativePath(path), file.errorString()));
    }
    if (!file.setPermissions(kOwnerOnly) || file.write(data) != data.size() || !file.flush() ||
        ::fsync(file.handle()) != 0) {
        const QString why = file.errorString();
        file.cancelWriting();
        throw SecureStoreError(QStringLiteral("Secure store cannot write %1: %2").arg(nativePath(path), why));
    }
    if (!file.commit()) {
        throw SecureStoreError(
            QStringLiteral("Secure store cannot write %1: %2").arg(nativePath(path), file.errorString()));
    }
    syncFolderOf(path);
}

QByteArray readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw SecureStoreError(
            QStringLiteral("Secure store cannot read %1: %2").arg(nativePath(path), file.errorString()));
    }
    return file.readAll();
}

std::map<QString, QString> openSealedFile(const QString& path, const QByteArray& key) {
    const QByteArray data = readWhole(path);
    const qsizetype headerSize = kMagic.size() + crypto::kGcmNonceSize;
    if (data.size() < headerSize + crypto::kGcmTagSize || !data.startsWith(kMagic)) {
        throw SecureStoreError(QStringLiteral("Secure store file is damaged: %1").arg(nativePath(path)));
    }
    std::optional<QByteArray> plain;
    try {
        plain = crypto::aesGcmOpen(key, data.mid(kMagic.size(), crypto::kGcmNonceSize), data.mid(headerSize),
                                   kMagic);
    } catch (const CryptoException&) {
        // Only the tag can fail here: the sizes were checked above.
    }
    if (!plain) {
        throw SecureStoreError(
            QStringLiteral("Secure store file cannot be opened with its wrapping key (damaged, or sealed "
                           "under another key): %1")
                .arg(nativePath(path)));
    }
    Json map;  // stays null, so not a valid map, when the text is not JSON
    try {
        map = parseJson(*plain);
    } catch (const FormatException&) {
    }
    std::map<QString, QString> entries;
    bool valid = map.is_object();
    if (valid) {
        for (const auto& [name, value] : map.items()) {
            std::optional<QString> text = jsonString(value);
            if (!text) {
                valid = false;
                break;
            }
            entries.emplace(QString::fromStdString(name), std::move(*text));
        }
    }
    if (!valid) {
        throw SecureStoreError(
            QStringLiteral("Secure store file holds no valid map: %1").arg(nativePath(path)));
    }
    return entries;
}

}  // namespace

SecureStore::SecureStore(QString directory, std::unique_ptr<WrappingKeyVault> vault,
                         std::function<void(const QString&)> log)
    : _directory(directory.isEmpty() ? profileDirectory() : QFileInfo(directory).absoluteFilePath()),
      _vault(vault ? std::move(vault) : std::make_unique<SecretServiceVault>()),
      _log(std::move(log)) {}

QString SecureStore::storePath() const {
    return QDir(_directory).filePath(QString::fromLatin1(kStoreFileName));
}

QString SecureStore::keyFilePath() const {
    return QDir(_directory).filePath(QString::fromLatin1(kKeyFileName));
}

// One keyring entry per profile folder, so instances with their own
// profiles never share a key.
QString SecureStore::vaultAccount() const {
    const QByteArray digest = QCryptographicHash::hash(_directory.toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("secure-store-key:") + QString::fromLatin1(digest.toHex().left(32));
}

void SecureStore::note(const QString& line) const {
    if (_log) {
        _log(line);
    }
}

QCoro::Task<std::optional<QString>> SecureStore::read(QString key) {
    auto guard = co_await _mutex.lock();
    co_await ensureOpen();
    const auto it = _entries->find(key);
    if (it == _entries->end()) {
        co_return std::nullopt;
    }
    // Through a local: QCoro 0.8 moves from a co_returned lvalue of another
    // type, which would empty the stored entry.
    std::optional<QString> value = it->second;
    co_return value;
}

QCoro::Task<void> SecureStore::write(QString key, QString value) {
    auto guard = co_await _mutex.lock();
    co_await ensureOpen();
    const auto it = _entries->find(key);
    if (it != _entries->end() && it->second == value) {
        co_return;
    }
    auto next = *_entries;
    next[key] = value;
    persist(next);
    _entries = std::move(next);
}

QCoro::Task<void> SecureStore::remove(QString key) {
    auto guard = co_await _mutex.lock();
    co_await ensureOpen();
    if (!_entries->contains(key)) {
        co_return;
    }
    auto next = *_entries;
    next.erase(key);
    persist(next);
    _entries = std::move(next);
}

// Opens the store on first use. A failure leaves it closed, so the next call
// tries again and nothing is ever written over a file that could not be read.
QCoro::Task<void> SecureStore::ensureOpen() {
    if (_entries) {
        co_return;
    }
    if (!ensurePrivateDirectory(_directory)) {
        throw SecureStoreError(QStringLiteral("Secure store cannot create %1").arg(nativePath(_directory)));
    }
    const bool sealedExists = QFileInfo::exists(storePath());
    const QByteArray key = co_await obtainWrappingKey(sealedExists);
    _entries = sealedExists ? openSealedFile(storePath(), key) : std::map<QString, QString>{};
    _wrappingKey = key;
    // Only a key that has just opened the data is moved.
    if (_keySource == KeySource::KeyFile) {
        spawn(moveKeyToVault(_vault, vaultAccount(), keyFilePath(), key, _log),
              QStringLiteral("SecureStore: moveKeyToKeyring"));
    }
}

// Runs beside the store's calls, never holding them up: a keyring that does
// not answer costs only this attempt, and the next opening tries again.
QCoro::Task<void> SecureStore::moveKeyToVault(std::shared_ptr<WrappingKeyVault> vault, QString account,
                                              QString keyFilePath, QByteArray key,
                                              std::function<void(const QString&)> log) {
    const auto note = [&log](const QString& outcome) {
        if (log) {
            log(QStringLiteral("SecureStore: moveKeyToKeyring: ") + outcome);
        }
    };
    const auto held = co_await vault->readKey(account);
    if (held.status == WrappingKeyVault::Status::Unavailable) {
        note(QStringLiteral("kept=file reason=%1").arg(held.error));
        co_return;
    }
    // An entry already holding this key is a move that ended before the file
    // was removed; any other entry opens nothing here and is replaced.
    if (held.status != WrappingKeyVault::Status::Found || held.key != key) {
        if (!co_await vault->writeKey(account, key)) {
            note(QStringLiteral("kept=file reason=keyring refused the key"));
            co_return;
        }
        const auto check = co_await vault->readKey(account);
        if (check.status != WrappingKeyVault::Status::Found || check.key != key) {
            note(QStringLiteral("kept=file reason=keyring did not give the key back"));
            co_return;
        }
    }
    if (!QFile::remove(keyFilePath)) {
        note(QStringLiteral("kept=file reason=the key file cannot be removed"));
        co_return;
    }
    syncFolderOf(keyFilePath);
    note(QStringLiteral("wrappingKey=keyring"));
}

QCoro::Task<QByteArray> SecureStore::obtainWrappingKey(bool sealedFileExists) {
    if (QFileInfo::exists(keyFilePath())) {
        const QByteArray key = readWhole(keyFilePath());
        if (key.size() != crypto::kKeySize) {
            throw SecureStoreError(
                QStringLiteral("Secure store key file is damaged: %1").arg(nativePath(keyFilePath())));
        }
        _keySource = KeySource::KeyFile;
        co_return key;
    }
    const auto found = co_await _vault->readKey(vaultAccount());
    if (found.status == WrappingKeyVault::Status::Found) {
        if (found.key.size() != crypto::kKeySize) {
            throw SecureStoreError(QStringLiteral("Secure store wrapping key in the keyring is damaged"));
        }
        _keySource = KeySource::Vault;
        co_return found.key;
    }
    if (sealedFileExists) {
        // The data exists but its key cannot be had right now: refuse rather
        // than start an empty store over it.
        const QString why = found.status == WrappingKeyVault::Status::NotFound
                                ? QStringLiteral("its wrapping key is not in the keyring")
                                : QStringLiteral("the keyring is unavailable (%1)").arg(found.error);
        throw SecureStoreError(
            QStringLiteral("Secure store file cannot be opened: %1: %2").arg(nativePath(storePath()), why));
    }
    const QByteArray key = crypto::randomBytes(crypto::kKeySize);
    if (found.status == WrappingKeyVault::Status::NotFound &&
        co_await _vault->writeKey(vaultAccount(), key)) {
        _keySource = KeySource::Vault;
        note(QStringLiteral("SecureStore: open: wrappingKey=keyring"));
        co_return key;
    }
    writeAtomically(keyFilePath(), key);
    _keySource = KeySource::KeyFile;
    note(QStringLiteral("SecureStore: open: wrappingKey=file reason=%1")
             .arg(found.status == WrappingKeyVault::Status::NotFound
                      ? QStringLiteral("keyring refused the key")
                      : found.error));
    co_return key;
}

void SecureStore::persist(const std::map<QString, QString>& entries) {
    Json map = Json::object();
    for (const auto& [name, value] : entries) {
        map[name.toStdString()] = value.toStdString();
    }
    const std::string text = map.dump();
    const QByteArray nonce = crypto::randomBytes(crypto::kGcmNonceSize);
    const QByteArray sealed =
        crypto::aesGcmSeal(_wrappingKey, nonce, QByteArray(text.data(), qsizetype(text.size())), kMagic);
    writeAtomically(storePath(), kMagic + nonce + sealed);
}

}  // namespace kovra::platform
