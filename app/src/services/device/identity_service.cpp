#include "services/device/identity_service.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "utilities/logging.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"
#include "utilities/safe_compute.h"

namespace kovra {

using namespace identity_keys;

namespace {

constexpr char kDeviceIdPrefix[] = "kovra-";
constexpr int kDeviceIdLength = 16;
constexpr char kDeviceIdAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char kPrekeyIdPrefix[] = "pk_";

QString key(const char* name) {
    return QString::fromLatin1(name);
}
QString key(const char* prefix, const QString& suffix) {
    return QString::fromLatin1(prefix) + suffix;
}

bool present(const std::optional<QString>& value) {
    return value && !value->isEmpty();
}

}  // namespace

IdentityService::IdentityService(std::shared_ptr<SecureKeyStore> store, const Clock& clock)
    : _store(std::move(store)), _clock(clock) {}

QCoro::Task<std::unique_ptr<IdentityService>> IdentityService::load() {
    // Built outside the co_await: g++ 12 mishandles temporaries that live
    // across a suspension.
    std::shared_ptr<SecureKeyStore> store = std::make_shared<PlatformSecureKeyStore>();
    co_return co_await load(std::move(store), Clock::system());
}

QCoro::Task<std::unique_ptr<IdentityService>> IdentityService::load(std::shared_ptr<SecureKeyStore> store,
                                                                    const Clock& clock) {
    std::unique_ptr<IdentityService> service(new IdentityService(std::move(store), clock));
    co_await service->_initOrLoad();
    co_return service;
}

QString IdentityService::_generateDeviceId() {
    QString id = QString::fromLatin1(kDeviceIdPrefix);
    for (int i = 0; i < kDeviceIdLength; ++i) {
        id += QLatin1Char(kDeviceIdAlphabet[crypto::randomBelow(62)]);
    }
    return id;
}

QCoro::Task<void> IdentityService::_initOrLoad() {
    std::vector<QCoro::Task<std::optional<QString>>> reads;
    for (const char* name : {kDeviceId, kIdentityPublicKey, kIdentityPrivateKey, kEphemeralPublicKey,
                             kEphemeralPrivateKey, kEphemeralCreatedAt}) {
        reads.push_back(_store->read(key(name)));
    }
    const auto values = co_await whenAll(std::move(reads));
    const std::optional<QString>& storedDeviceId = values[0];
    const std::optional<QString>& identityPublic = values[1];
    const std::optional<QString>& identitySeed = values[2];
    const std::optional<QString>& ephemeralPublic = values[3];
    const std::optional<QString>& ephemeralPrivate = values[4];
    const std::optional<QString>& createdAt = values[5];

    QString deviceId = storedDeviceId.value_or(QString());
    if (deviceId.isEmpty()) {
        deviceId = _generateDeviceId();
        auto writingDeviceId = _store->write(key(kDeviceId), deviceId);
        co_await std::move(writingDeviceId);
    }

    co_await _loadIdentityKeyPair(identityPublic, identitySeed);

    if (present(ephemeralPublic) != present(ephemeralPrivate)) {
        // A write torn between the two halves; the lost half could open
        // nothing, so start a fresh pair instead of refusing to start.
        xPrint(
            QStringLiteral("IdentityService: _initOrLoad: WAN ephemeral keypair is partially missing; "
                           "generating a new pair"));
        co_await _newEphemeralKeyPair();
    } else if (present(ephemeralPublic)) {
        const QByteArray privateKey = base64UrlNoPaddingDecode(*ephemeralPrivate);
        if (_isEphemeralDue(createdAt)) {
            co_await _rotateEphemeralKey(privateKey, *ephemeralPublic);
            co_await _newEphemeralKeyPair();
        } else {
            _ephemeralKeyPair =
                crypto::X25519KeyPair{privateKey, base64UrlNoPaddingDecode(*ephemeralPublic)};
        }
    } else {
        co_await _newEphemeralKeyPair();
    }

    const QString currentPublic = base64UrlNoPadding(_ephemeralKeyPair->publicKey);
    auto writing = _store->write(key(kEphemeralPrivateKeyPrefix, currentPublic),
                                 base64UrlNoPadding(_ephemeralKeyPair->privateKey));
    co_await std::move(writing);
    _ownEphemeralPrivateKeys[currentPublic] = _ephemeralKeyPair->privateKey;
    co_await _loadEphemeralHistory();

    _deviceId = deviceId;
    _identityPublicKey = base64UrlNoPadding(_identityKeyPair->publicKey);
    _ephemeralPublicKey = currentPublic;
}

QCoro::Task<void> IdentityService::_loadIdentityKeyPair(std::optional<QString> publicKey,
                                                        std::optional<QString> seed) {
    if (!present(publicKey) || !present(seed)) {
        const auto fresh = crypto::ed25519Generate();
        publicKey = base64UrlNoPadding(fresh.publicKey);
        seed = base64UrlNoPadding(fresh.seed);
        auto writingPublicKey = _store->write(key(kIdentityPublicKey), *publicKey);
        co_await std::move(writingPublicKey);
        auto writingSeed = _store->write(key(kIdentityPrivateKey), *seed);
        co_await std::move(writingSeed);
    }
    // The seed is the key; a stored public half that disagrees with it would
    // make every signature fail to verify, so the seed wins.
    _identityKeyPair = crypto::ed25519FromSeed(base64UrlNoPaddingDecode(*seed));
    const QString derived = base64UrlNoPadding(_identityKeyPair->publicKey);
    if (derived != *publicKey) {
        xPrint(
            QStringLiteral("IdentityService: _initOrLoad: stored identity public key does not match its "
                           "private key; using the derived key"));
        auto writing = _store->write(key(kIdentityPublicKey), derived);
        co_await std::move(writing);
    }
}

// Due at 48 h of age, when the creation time is missing or unreadable, and
// when it lies in the future beyond a little clock skew (a clock that was
// once far ahead must not keep a key alive for ever).
bool IdentityService::_isEphemeralDue(const std::optional<QString>& createdAt) const {
    bool ok = false;
    const qint64 created = createdAt ? createdAt->toLongLong(&ok) : 0;
    if (!ok) {
        return true;
    }
    qint64 age = 0;
    if (__builtin_sub_overflow(_clock.nowMs(), created, &age)) {
        return true;
    }
    if (age < -kEphemeralFutureSkewMs) {
        xPrint(QStringLiteral("IdentityService: _initOrLoad: ephemeral key created in the future; rotating"));
        return true;
    }
    return age >= kEphemeralRotationMs;
}

QCoro::Task<void> IdentityService::_rotateEphemeralKey(QByteArray oldPrivateKey, QString oldPublicKey) {
    _ownEphemeralPrivateKeys[oldPublicKey] = oldPrivateKey;
    auto writing =
        _store->write(key(kEphemeralPrivateKeyPrefix, oldPublicKey), base64UrlNoPadding(oldPrivateKey));
    co_await std::move(writing);
    QStringList history = co_await _readKeyList(kEphemeralHistory);
    history.append(oldPublicKey);
    while (history.size() > kEphemeralHistoryLimit) {
        const QString evicted = history.takeFirst();
        if (!_ownEphemeralPrivateKeys.contains(evicted)) {
            // Kept in memory so transfers prepared against it during this
            // run still open.
            auto reading = _store->read(key(kEphemeralPrivateKeyPrefix, evicted));
            const auto stored = co_await std::move(reading);
            if (stored) {
                _ownEphemeralPrivateKeys[evicted] = base64UrlNoPaddingDecode(*stored);
            }
        }
        auto deleting = _store->deleteKey(key(kEphemeralPrivateKeyPrefix, evicted));
        co_await std::move(deleting);
    }
    co_await _writeKeyList(kEphemeralHistory, history);
}

QCoro::Task<void> IdentityService::_newEphemeralKeyPair() {
    const auto pair = crypto::x25519Generate();
    auto writingPublicKey = _store->write(key(kEphemeralPublicKey), base64UrlNoPadding(pair.publicKey));
    co_await std::move(writingPublicKey);
    auto writingPrivateKey = _store->write(key(kEphemeralPrivateKey), base64UrlNoPadding(pair.privateKey));
    co_await std::move(writingPrivateKey);
    auto writingCreatedAt = _store->write(key(kEphemeralCreatedAt), QString::number(_clock.nowMs()));
    co_await std::move(writingCreatedAt);
    _ephemeralKeyPair = pair;
}

QCoro::Task<void> IdentityService::_loadEphemeralHistory() {
    const QStringList history = co_await _readKeyList(kEphemeralHistory);
    for (const QString& publicKey : history) {
        if (_ownEphemeralPrivateKeys.contains(publicKey)) {
            continue;
        }
        auto reading = _store->read(key(kEphemeralPrivateKeyPrefix, publicKey));
        const auto stored = co_await std::move(reading);
        if (stored) {
            _ownEphemeralPrivateKeys[publicKey] = base64UrlNoPaddingDecode(*stored);
        }
    }
}

QCoro::Task<QStringList> IdentityService::_readKeyList(const char* name) {
    auto reading = _store->read(key(name));
    const auto stored = co_await std::move(reading);
    if (!stored) {
        co_return QStringList();
    }
    const auto items = jsonArrayOf(parseJson(stored->toUtf8()), jsonString);
    if (!items) {
        throw FormatException(QStringLiteral("Stored %1 is not a list").arg(key(name)));
    }
    co_return QStringList(items->begin(), items->end());
}

QCoro::Task<void> IdentityService::_writeKeyList(const char* name, const QStringList& list) {
    Json value = Json::array();
    for (const QString& item : list) {
        value.push_back(utf8(item));
    }
    QString text = QString::fromUtf8(toJsonBytes(value));
    auto writing = _store->write(key(name), std::move(text));
    co_await std::move(writing);
}

QCoro::Task<QString> IdentityService::signPayload(QString payload) {
    if (!_identityKeyPair) {
        throw StateError(QStringLiteral("Identity keypair missing from secure storage"));
    }
    co_return base64UrlNoPadding(crypto::ed25519Sign(_identityKeyPair->seed, payload.toUtf8()));
}

bool IdentityService::_verifySignature(const SignatureCheck& check) {
    const QByteArray publicKey = base64UrlNoPaddingDecode(check.identityPublicKey);
    const QByteArray signature = base64UrlNoPaddingDecode(check.signature);
    return crypto::ed25519Verify(publicKey, check.payload.toUtf8(), signature);
}

QCoro::Task<bool> IdentityService::verifyDiscoverySignature(QString identityPublicKey, QString payload,
                                                            QString signature) {
    SignatureCheck check{std::move(identityPublicKey), std::move(payload), std::move(signature)};
    const bool valid = co_await safeCompute(&IdentityService::_verifySignature, std::move(check));
    co_return valid;
}

QCoro::Task<QByteArray> IdentityService::_deriveWithCurrentKey(QString peerEphemeralPublicKey) {
    if (!_ephemeralKeyPair) {
        throw StateError(QStringLiteral("Ephemeral keypair missing"));
    }
    co_return crypto::x25519SharedSecret(_ephemeralKeyPair->privateKey,
                                         base64UrlNoPaddingDecode(peerEphemeralPublicKey));
}

QCoro::Task<QByteArray> IdentityService::deriveLanSharedSecret(QString peerEphemeralPublicKey) {
    return _deriveWithCurrentKey(std::move(peerEphemeralPublicKey));
}

QCoro::Task<QByteArray> IdentityService::deriveWanSharedSecret(QString peerEphemeralPublicKey) {
    return _deriveWithCurrentKey(std::move(peerEphemeralPublicKey));
}

QCoro::Task<std::optional<QByteArray>> IdentityService::deriveWanSharedSecretForReceiver(
    QString ownEphemeralPublicKey, QString senderEphemeralPublicKey) {
    const auto it = _ownEphemeralPrivateKeys.find(ownEphemeralPublicKey);
    if (it == _ownEphemeralPrivateKeys.end()) {
        co_return std::nullopt;
    }
    co_return crypto::x25519SharedSecret(it->second, base64UrlNoPaddingDecode(senderEphemeralPublicKey));
}

const crypto::X25519KeyPair& IdentityService::ephemeralKeyPair() const {
    if (!_ephemeralKeyPair) {
        throw StateError(QStringLiteral("Ephemeral keypair missing"));
    }
    return *_ephemeralKeyPair;
}

QCoro::Task<SignedPrekey> IdentityService::currentSignedPrekey() {
    // Renewal is a read-modify-write of the history; two at once would make
    // two prekeys and orphan one private entry.
    return _prekeyFlight.run([this] { return _currentSignedPrekey(); });
}

QCoro::Task<SignedPrekey> IdentityService::_currentSignedPrekey() {
    const qint64 now = _clock.nowMs();
    auto reading = _store->read(key(kCurrentPrekey));
    const auto stored = co_await std::move(reading);
    if (stored) {
        const SignedPrekey prekey = SignedPrekey::fromJson(parseJsonObject(*stored));
        qint64 renewAt = 0;
        const bool due =
            __builtin_sub_overflow(prekey.expiresAt, kPrekeyRenewBeforeExpiryMs, &renewAt) || now >= renewAt;
        if (!due && co_await prekey.verify(_identityPublicKey)) {
            co_return prekey;
        }
    }
    co_return co_await _generateSignedPrekey(now);
}

QCoro::Task<SignedPrekey> IdentityService::_generateSignedPrekey(qint64 createdAt) {
    SignedPrekey prekey;
    if (__builtin_add_overflow(createdAt, kPrekeyLifetimeMs, &prekey.expiresAt)) {
        throw StateError(QStringLiteral("Clock out of range for a prekey"));
    }
    const auto pair = crypto::x25519Generate();
    prekey.id = QString::fromLatin1(kPrekeyIdPrefix) + randomToken();
    prekey.type = QString::fromLatin1(kPrekeyType);
    prekey.publicKey = base64UrlNoPadding(pair.publicKey);
    prekey.createdAt = createdAt;
    auto signing = signPayload(
        signedPrekeyPayload(prekey.createdAt, prekey.expiresAt, prekey.id, prekey.publicKey, prekey.type));
    prekey.signature = co_await std::move(signing);

    Json privateEntry = Json::object();
    privateEntry["priv"] = utf8(base64UrlNoPadding(pair.privateKey));
    privateEntry["pub"] = utf8(prekey.publicKey);
    QString privateText = QString::fromUtf8(toJsonBytes(privateEntry));
    QString recordText = QString::fromUtf8(toJsonBytes(prekey.toJson()));
    auto writingPrivateKey = _store->write(key(kPrekeyPrivatePrefix, prekey.id), std::move(privateText));
    co_await std::move(writingPrivateKey);
    auto writing = _store->write(key(kCurrentPrekey), std::move(recordText));
    co_await std::move(writing);
    co_await _appendPrekeyHistory(prekey.id);
    co_return prekey;
}

QCoro::Task<void> IdentityService::_appendPrekeyHistory(QString id) {
    QStringList history = co_await _readKeyList(kPrekeyHistory);
    history.append(id);
    while (history.size() > kPrekeyHistoryLimit) {
        auto deleting = _store->deleteKey(key(kPrekeyPrivatePrefix, history.takeFirst()));
        co_await std::move(deleting);
    }
    co_await _writeKeyList(kPrekeyHistory, history);
}

QCoro::Task<std::optional<crypto::X25519KeyPair>> IdentityService::prekeyKeyPairForId(QString id) {
    auto reading = _store->read(key(kPrekeyPrivatePrefix, id));
    const auto stored = co_await std::move(reading);
    if (!stored) {
        co_return std::nullopt;
    }
    const Json entry = parseJsonObject(*stored);
    co_return crypto::X25519KeyPair{base64UrlNoPaddingDecode(requireNonEmptyString(entry, "priv")),
                                    base64UrlNoPaddingDecode(requireNonEmptyString(entry, "pub"))};
}

}  // namespace kovra
