/*
 * Runs one QtKeychain job per call and turns its outcome into a plain result. Both coroutines
 * build a self-deleting job, prepare the timed wait, start the job, then resume with the finished
 * signal or, on timeout, an empty optional.
 */
#include "secure_store/wrapping_key_vault.h"

#include <qt6keychain/keychain.h>
#include <QCoro/QCoroSignal>

namespace kovra::platform {

QCoro::Task<WrappingKeyVault::ReadResult> SecretServiceVault::readKey(QString account) {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kServiceName));
    job->setAutoDelete(true);
    job->setKey(account);
    // Listen before starting so a quick answer is not missed.
    auto finished = qCoro(job, &QKeychain::Job::finished, _timeout);
    job->start();
    const auto done = co_await std::move(finished);
    ReadResult result;
    if (!done) {
        // The job deletes itself if it ever finishes; it is not touched again.
        result.error = QStringLiteral("Secret Service did not answer in time");
        co_return result;
    }
    switch (job->error()) {
        case QKeychain::NoError:
            result.status = Status::Found;
            result.key = job->binaryData();
            break;
        case QKeychain::EntryNotFound:
            result.status = Status::NotFound;
            break;
        // Status keeps its default of Unavailable, as on timeout, so a refusing keyring is not
        // mistaken for one that answered and holds no entry.
        default:
            result.error = job->errorString();
            break;
    }
    co_return result;
}

QCoro::Task<bool> SecretServiceVault::writeKey(QString account, QByteArray key) {
    auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(kServiceName));
    job->setAutoDelete(true);
    job->setKey(account);
    job->setBinaryData(key);
    auto finished = qCoro(job, &QKeychain::Job::finished, _timeout);
    job->start();
    const auto done = co_await std::move(finished);
    // After a timeout `done` is empty and the && stops there, so the job is not read once the wait
    // is given up.
    co_return done && job->error() == QKeychain::NoError;
}

}  // namespace kovra::platform
