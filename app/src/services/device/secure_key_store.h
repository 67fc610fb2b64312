#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

namespace kovra::platform {
class SecureStore;
}

namespace kovra {

// A string key-value store for secrets.
class SecureKeyStore {
public:
    virtual ~SecureKeyStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> deleteKey(QString key) = 0;
};

// The per-user protected store of this platform (a sealed file whose key
// lives in the desktop keyring or beside it); calls are served one after
// another. Its failures surface as StateError with the store's text.
class PlatformSecureKeyStore final : public SecureKeyStore {
public:
    // `profileDir` empty: $KOVRA_PROFILE_DIR, else the per-user data folder.
    explicit PlatformSecureKeyStore(QString profileDir = {});
    explicit PlatformSecureKeyStore(std::unique_ptr<platform::SecureStore> store);
    ~PlatformSecureKeyStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> deleteKey(QString key) override;

private:
    std::unique_ptr<platform::SecureStore> _store;
};

}  // namespace kovra
