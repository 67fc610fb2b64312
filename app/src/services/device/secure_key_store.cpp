#include "services/device/secure_key_store.h"

#include "secure_store/secure_store.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

namespace kovra {

PlatformSecureKeyStore::PlatformSecureKeyStore(QString profileDir)
    : _store(std::make_unique<platform::SecureStore>(std::move(profileDir), nullptr,
                                                     [](const QString& line) { xPrint(line); })) {}

PlatformSecureKeyStore::PlatformSecureKeyStore(std::unique_ptr<platform::SecureStore> store)
    : _store(std::move(store)) {}

PlatformSecureKeyStore::~PlatformSecureKeyStore() = default;

QCoro::Task<std::optional<QString>> PlatformSecureKeyStore::read(QString key) {
    try {
        co_return co_await _store->read(std::move(key));
    } catch (const platform::SecureStoreError& e) {
        throw StateError(QString::fromStdString(e.what()));
    }
}

QCoro::Task<void> PlatformSecureKeyStore::write(QString key, QString value) {
    try {
        co_await _store->write(std::move(key), std::move(value));
    } catch (const platform::SecureStoreError& e) {
        throw StateError(QString::fromStdString(e.what()));
    }
}

QCoro::Task<void> PlatformSecureKeyStore::deleteKey(QString key) {
    try {
        co_await _store->remove(std::move(key));
    } catch (const platform::SecureStoreError& e) {
        throw StateError(QString::fromStdString(e.what()));
    }
}

}  // namespace kovra
