#pragma once

#include <gtest/gtest.h>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "fake_secure_key_store.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "services/device/identity_service.h"
#include "utilities/async.h"
#include "utilities/base64url.h"
#include "utilities/clock.h"

namespace kovra::test {

// Virtual time whose sleeps end at once; every slice slept is recorded.
class InstantTime : public Clock, public Sleeper {
public:
    qint64 nowMs() const override { return _startMs + _elapsedMs; }
    qint64 monotonicMs() const override { return _elapsedMs; }
    QCoro::Task<void> sleep(qint64 ms) override {
        _elapsedMs += ms;
        slices.append(ms);
        co_return;
    }
    // Whole waits, told apart because the jitter makes each end in a slice
    // shorter than the cancel poll.
    QList<qint64> waits() const {
        QList<qint64> out;
        qint64 sum = 0;
        for (qint64 s : slices) {
            sum += s;
            if (s != kCancelPollMs) {
                out.append(sum);
                sum = 0;
            }
        }
        return out;
    }
    qint64 slept() const {
        qint64 sum = 0;
        for (qint64 s : slices) {
            sum += s;
        }
        return sum;
    }
    QList<qint64> slices;

protected:
    qint64 _startMs = QDateTime::currentMSecsSinceEpoch();
    qint64 _elapsedMs = 0;
};

// Virtual time that lets something happen once the sleeps pass a mark, as
// if it had happened meanwhile.
class TimeWithEvent final : public InstantTime {
public:
    QCoro::Task<void> sleep(qint64 ms) override {
        _elapsedMs += ms;
        slices.append(ms);
        if (event && _elapsedMs >= eventAtMs) {
            auto run = std::move(event);
            event = nullptr;
            QCoro::Task<void> happening = run();
            co_await std::move(happening);
        }
    }
    qint64 eventAtMs = 0;
    std::function<QCoro::Task<void>()> event;
};

// One installation against the stand-in: its own identity, key store and
// client, and records signed the way the program signs them.
struct CloudPeer {
    CloudPeer(QString deviceName, const QString& endpoint, CloudHttpLimits limits = {})
        : name(std::move(deviceName)),
          identity(runTask(IdentityService::load(std::make_shared<FakeSecureKeyStore>()))),
          api(std::make_unique<CloudApiService>(
              QUrl(endpoint), [] { return QStringLiteral("en"); }, cloudUserAgent(QStringLiteral("9.9")),
              limits)) {}

    static QCoro::Task<SignedDeviceEnvelope> makeRecord(CloudPeer* peer) {
        SignedDeviceEnvelope r;
        r.nonce = newNonce();
        r.id = peer->identity->deviceId();
        r.name = peer->name;
        r.platform = QStringLiteral("linux");
        r.identity = peer->identity->identityPublicKey();
        r.ephemeral = peer->ephemeralOverride.value_or(peer->identity->ephemeralPublicKey());
        r.ttl = 3600;
        auto signing = peer->identity->signPayload(r.signaturePayload());
        r.sig = co_await std::move(signing);
        co_return r;
    }
    ActorProvider actor() {
        return [this](bool) { return makeRecord(this); };
    }
    QString id() const { return identity->deviceId(); }

    QString name;
    std::optional<QString> ephemeralOverride;
    std::unique_ptr<IdentityService> identity;
    std::unique_ptr<CloudApiService> api;
};

inline QByteArray patternBytes(qint64 size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 0x9e3779b9u * quint32(seed + 1);
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = char(x >> 24);
    }
    return out;
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

}  // namespace kovra::test
