#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>

namespace kovra::platform {

// Where the secure store's wrapping key lives when the desktop offers a
// keyring. A seam so tests can stand in for a keyring that is absent, slow
// or present.
class WrappingKeyVault {
public:
    enum class Status { Found, NotFound, Unavailable };
    struct ReadResult {
        Status status = Status::Unavailable;
        QByteArray key;
        QString error;  // why the vault was unavailable; never key material
    };

    virtual ~WrappingKeyVault() = default;
    virtual QCoro::Task<ReadResult> readKey(QString account) = 0;
    // False when no keyring took the key (absent, refused or too slow).
    virtual QCoro::Task<bool> writeKey(QString account, QByteArray key) = 0;
};

// The desktop's Secret Service through QtKeychain. Every call gives up after
// `timeout`: a keyring that never answers (no session bus, a locked prompt
// nobody sees) must not stall start-up.
class SecretServiceVault final : public WrappingKeyVault {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{3000};
    static constexpr char kServiceName[] = "kovra";

    explicit SecretServiceVault(std::chrono::milliseconds timeout = kDefaultTimeout) : _timeout(timeout) {}
    QCoro::Task<ReadResult> readKey(QString account) override;
    QCoro::Task<bool> writeKey(QString account, QByteArray key) override;

private:
    std::chrono::milliseconds _timeout;
};

}  // namespace kovra::platform
