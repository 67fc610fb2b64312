#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "run_task.h"
#include "secure_store/secure_store.h"
#include "services/device/identity_service.h"
#include "services/device/secure_key_store.h"
#include "utilities/errors.h"

using namespace kovra;
using kovra::test::runTask;

namespace {

class NoKeyring final : public platform::WrappingKeyVault {
public:
    QCoro::Task<ReadResult> readKey(QString) override { co_return ReadResult{}; }
    QCoro::Task<bool> writeKey(QString, QByteArray) override { co_return false; }
};

std::shared_ptr<SecureKeyStore> storeAt(const QString& dir) {
    return std::make_shared<PlatformSecureKeyStore>(
        std::make_unique<platform::SecureStore>(dir, std::make_unique<NoKeyring>()));
}

TEST(PlatformSecureKeyStore, IdentitySurvivesRestartsAndADamagedStoreStopsTheLoad) {
    QTemporaryDir dir;
    const auto first = runTask(IdentityService::load(storeAt(dir.path())));
    const auto second = runTask(IdentityService::load(storeAt(dir.path())));
    EXPECT_EQ(second->deviceId(), first->deviceId());
    EXPECT_EQ(second->identityPublicKey(), first->identityPublicKey());
    EXPECT_EQ(second->ephemeralPublicKey(), first->ephemeralPublicKey());

    QFile sealed(dir.filePath(QLatin1String(platform::SecureStore::kStoreFileName)));
    ASSERT_TRUE(sealed.open(QIODevice::ReadWrite));
    sealed.resize(10);
    sealed.close();
    try {
        runTask(IdentityService::load(storeAt(dir.path())));
        ADD_FAILURE() << "loaded";
    } catch (const StateError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Secure store file is damaged"))) << e.what();
    }
}

}  // namespace
