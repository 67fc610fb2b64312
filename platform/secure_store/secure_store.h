#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include "secure_store/wrapping_key_vault.h"
#include "utilities/async_mutex.h"
#include "utilities/errors.h"

namespace kovra::platform {

// A failure of the secure store; the text names the file and the cause,
// never a key.
class SecureStoreError : public KovraException {
public:
    using KovraException::KovraException;
};

// The per-user protected store of secrets: a map of strings, sealed with
// AES-256-GCM into an owner-only file that is replaced atomically on every
// write. The 256-bit wrapping key lives in the desktop keyring when one
// answers, else in an owner-only key file beside the sealed file. A store
// opened with the key file moves its key into the keyring in the background
// once the keyring answers, and removes the file only after the keyring
// gave the key back; until then the file stays the key in use, so a keyring
// that comes and goes cannot strand the data. A file that cannot be opened
// is reported, never replaced. Calls are served one after another.
class SecureStore {
public:
    enum class KeySource { None, Vault, KeyFile };

    static constexpr char kStoreFileName[] = "secure_store.sealed";
    static constexpr char kKeyFileName[] = "secure_store.key";

    // `directory` empty: the profile directory (see profile_directory.h).
    // `vault` null: the desktop's Secret Service.
    explicit SecureStore(QString directory = {}, std::unique_ptr<WrappingKeyVault> vault = nullptr,
                         std::function<void(const QString&)> log = {});

    QCoro::Task<std::optional<QString>> read(QString key);
    QCoro::Task<void> write(QString key, QString value);
    QCoro::Task<void> remove(QString key);

    QString directory() const { return _directory; }
    QString storePath() const;
    QString keyFilePath() const;
    KeySource keySource() const { return _keySource; }

private:
    QCoro::Task<void> ensureOpen();
    QCoro::Task<QByteArray> obtainWrappingKey(bool sealedFileExists);
    QString vaultAccount() const;
    static QCoro::Task<void> moveKeyToVault(std::shared_ptr<WrappingKeyVault> vault, QString account,
                                            QString keyFilePath, QByteArray key,
                                            std::function<void(const QString&)> log);
    void persist(const std::map<QString, QString>& entries);
    void note(const QString& line) const;

    QString _directory;
    // Shared with a key move in flight, which may outlive the store.
    std::shared_ptr<WrappingKeyVault> _vault;
    std::function<void(const QString&)> _log;
    AsyncMutex _mutex;
    QByteArray _wrappingKey;
    KeySource _keySource = KeySource::None;
    std::optional<std::map<QString, QString>> _entries;
};

}  // namespace kovra::platform
