#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <memory>

#include "profile/profile_directory.h"
#include "run_task.h"
#include "secure_store/secure_store.h"

using namespace kovra::platform;
using kovra::test::runTask;
using kovra::test::waitUntil;

namespace {

// A keyring stand-in whose presence, contents and speed the test decides.
struct VaultState {
    std::optional<QByteArray> key;
    bool available = true;
    int delayMs = 0;
    int writes = 0;
    // Reads answered as unavailable before the keyring comes up (a keyring
    // that is slow at the session's start).
    int unavailableReads = 0;
    bool refusesWrites = false;
    bool losesWrites = false;  // answers true but keeps nothing
};

class FakeVault final : public WrappingKeyVault {
public:
    explicit FakeVault(std::shared_ptr<VaultState> state) : _state(std::move(state)) {}
    QCoro::Task<ReadResult> readKey(QString) override {
        if (_state->delayMs > 0) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(_state->delayMs));
        }
        ReadResult r;
        if (_state->unavailableReads > 0) {
            --_state->unavailableReads;
            r.error = QStringLiteral("Secret Service did not answer in time");
        } else if (!_state->available) {
            r.error = QStringLiteral("no keyring");
        } else if (_state->key) {
            r.status = Status::Found;
            r.key = *_state->key;
        } else {
            r.status = Status::NotFound;
        }
        co_return r;
    }
    QCoro::Task<bool> writeKey(QString, QByteArray key) override {
        if (_state->delayMs > 0) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(_state->delayMs));
        }
        if (!_state->available || _state->refusesWrites) {
            co_return false;
        }
        ++_state->writes;
        if (!_state->losesWrites) {
            _state->key = key;
        }
        co_return true;
    }

private:
    std::shared_ptr<VaultState> _state;
};

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void putBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

int mode(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

class SecureStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<SecureStore> open() {
        return std::make_unique<SecureStore>(dir, std::make_unique<FakeVault>(vault));
    }
    std::optional<QString> read(SecureStore& s, const char* key) {
        return runTask(s.read(QString::fromLatin1(key)));
    }
    QString errorOf(std::function<void()> f) {
        try {
            f();
        } catch (const SecureStoreError& e) {
            return QString::fromStdString(e.what());
        }
        return QStringLiteral("<no error>");
    }

    QTemporaryDir root;
    QString dir = root.filePath(QStringLiteral("profile"));
    std::shared_ptr<VaultState> vault = std::make_shared<VaultState>();
};

TEST_F(SecureStoreTest, ValuesSurviveReopeningSealedInOwnerOnlyFiles) {
    vault->available = false;  // key file fallback
    const QString secret = QStringLiteral("s3cr\u00e9t \"value\" \U0001F511");
    {
        auto store = open();
        runTask(store->write(QStringLiteral("a"), secret));
        runTask(store->write(QStringLiteral("b"), QStringLiteral("2")));
        runTask(store->write(QStringLiteral("gone"), QStringLiteral("3")));
        runTask(store->remove(QStringLiteral("gone")));
        runTask(store->remove(QStringLiteral("never there")));
        EXPECT_EQ(read(*store, "a"), secret);
        EXPECT_EQ(store->keySource(), SecureStore::KeySource::KeyFile);
    }
    auto reopened = open();
    EXPECT_EQ(read(*reopened, "a"), secret);
    EXPECT_EQ(read(*reopened, "b"), QStringLiteral("2"));
    EXPECT_EQ(read(*reopened, "gone"), std::nullopt);

    const QByteArray sealed = fileBytes(reopened->storePath());
    EXPECT_FALSE(sealed.contains(secret.toUtf8()));
    EXPECT_FALSE(sealed.contains("\"a\""));
    EXPECT_EQ(mode(reopened->storePath()), 0600);
    EXPECT_EQ(mode(reopened->keyFilePath()), 0600);
    EXPECT_EQ(mode(dir), 0700);
    EXPECT_EQ(fileBytes(reopened->keyFilePath()).size(), 32);
    // Nothing is left behind by the atomic replacement.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 2);
}

TEST_F(SecureStoreTest, KeyGoesToTheKeyringWhenOneAnswersAndIsNeededToOpenTheFile) {
    {
        auto store = open();
        runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
        EXPECT_EQ(store->keySource(), SecureStore::KeySource::Vault);
    }
    EXPECT_EQ(vault->writes, 1);
    ASSERT_TRUE(vault->key);
    EXPECT_FALSE(QFileInfo::exists(QDir(dir).filePath(QLatin1String(SecureStore::kKeyFileName))));
    EXPECT_EQ(read(*open(), "a"), QStringLiteral("1"));

    // Data that exists is never replaced by a fresh empty store when its key
    // cannot be had: the keyring is away, or has lost the key.
    const QString sealedPath = open()->storePath();
    const QByteArray before = fileBytes(sealedPath);
    vault->available = false;
    {
        auto store = open();
        EXPECT_TRUE(errorOf([&] { read(*store, "a"); }).contains(QStringLiteral("keyring is unavailable")));
        EXPECT_TRUE(errorOf([&] {
                        runTask(store->write(QStringLiteral("a"), QStringLiteral("x")));
                    }).contains(QStringLiteral("cannot be opened")));
    }
    vault->available = true;
    vault->key.reset();
    EXPECT_TRUE(errorOf([&] { read(*open(), "a"); }).contains(QStringLiteral("not in the keyring")));
    EXPECT_EQ(fileBytes(sealedPath), before);
    EXPECT_FALSE(QFileInfo::exists(QDir(dir).filePath(QLatin1String(SecureStore::kKeyFileName))));
}

TEST_F(SecureStoreTest, KeyFileOfAKeyringThatWasSlowMovesIntoItOnceItAnswers) {
    // At the first start the keyring misses its time; it answers the store's
    // next attempt, made in the background of the same run.
    vault->unavailableReads = 1;
    vault->delayMs = 20;
    const QString keyPath = QDir(dir).filePath(QLatin1String(SecureStore::kKeyFileName));
    {
        auto store = open();
        runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
        EXPECT_EQ(store->keySource(), SecureStore::KeySource::KeyFile);
        // The store answers while the move is still on its way.
        EXPECT_EQ(read(*store, "a"), QStringLiteral("1"));
        ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(keyPath); }));
    }
    EXPECT_EQ(vault->writes, 1);
    auto reopened = open();
    EXPECT_EQ(read(*reopened, "a"), QStringLiteral("1"));
    EXPECT_EQ(reopened->keySource(), SecureStore::KeySource::Vault);
}

TEST_F(SecureStoreTest, KeyFileStaysUntilTheKeyringHoldsItsKey) {
    using Keyring = std::function<void(VaultState&, const QByteArray& fileKey)>;
    struct Case {
        const char* what;
        Keyring keyring;  // as the next start finds it
        bool moved;
    } cases[] = {
        {"still away", [](VaultState& v, const QByteArray&) { v.available = false; }, false},
        {"refuses the key", [](VaultState& v, const QByteArray&) { v.refusesWrites = true; }, false},
        {"takes the key but keeps nothing", [](VaultState& v, const QByteArray&) { v.losesWrites = true; },
         false},
        {"answers", [](VaultState&, const QByteArray&) {}, true},
        // A move that ended before the file was removed: nothing to write.
        {"already holds this key",
         [](VaultState& v, const QByteArray& fileKey) {
             v.key = fileKey;
             v.refusesWrites = true;
         },
         true},
        {"holds a stale key of this folder",
         [](VaultState& v, const QByteArray&) { v.key = QByteArray(32, 's'); }, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString caseDir = root.filePath(QStringLiteral("case-%1").arg(n++));
        auto state = std::make_shared<VaultState>();
        const auto openIn = [&] {
            return std::make_unique<SecureStore>(caseDir, std::make_unique<FakeVault>(state));
        };
        state->available = false;
        QString keyPath;
        {
            auto store = openIn();
            runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
            keyPath = store->keyFilePath();
        }
        const QByteArray key = fileBytes(keyPath);
        ASSERT_EQ(key.size(), 32);

        *state = VaultState{};
        c.keyring(*state, key);
        {
            auto store = openIn();
            EXPECT_EQ(read(*store, "a"), QStringLiteral("1"));
            EXPECT_EQ(store->keySource(), SecureStore::KeySource::KeyFile);
        }
        EXPECT_EQ(QFileInfo::exists(keyPath), !c.moved);
        if (c.moved) {
            EXPECT_EQ(state->key, key);
        } else {
            EXPECT_EQ(fileBytes(keyPath), key);
        }

        // Whichever way it went, the next start opens the data, from the
        // keyring alone once the key moved.
        *state = VaultState{};
        state->available = c.moved;
        state->key = c.moved ? std::optional(key) : std::nullopt;
        auto next = openIn();
        EXPECT_EQ(read(*next, "a"), QStringLiteral("1"));
        EXPECT_EQ(next->keySource(),
                  c.moved ? SecureStore::KeySource::Vault : SecureStore::KeySource::KeyFile);
    }
}

TEST_F(SecureStoreTest, DamagedFilesGiveClearErrorsAndAreNeverOverwritten) {
    vault->available = false;
    QString sealedPath;
    QString keyPath;
    QByteArray good;
    {
        auto store = open();
        runTask(store->write(QStringLiteral("a"), QStringLiteral("1")));
        sealedPath = store->storePath();
        keyPath = store->keyFilePath();
        good = fileBytes(sealedPath);
    }
    const QByteArray goodKey = fileBytes(keyPath);
    QByteArray flipped = good;
    flipped[flipped.size() - 20] = char(flipped[flipped.size() - 20] ^ 0x01);
    QByteArray otherMagic = good;
    otherMagic[0] = 'X';

    struct Case {
        const char* what;
        QByteArray sealed;
        QByteArray key;
        const char* error;
    } cases[] = {
        {"torn to a few bytes", good.left(5), goodKey, "Secure store file is damaged"},
        {"cut inside the ciphertext", good.left(good.size() - 3), goodKey,
         "cannot be opened with its wrapping key"},
        {"garbage", QByteArray(good.size(), 'g'), goodKey, "Secure store file is damaged"},
        {"another format", otherMagic, goodKey, "Secure store file is damaged"},
        {"one flipped bit", flipped, goodKey, "cannot be opened with its wrapping key"},
        {"empty", QByteArray(), goodKey, "Secure store file is damaged"},
        {"key file of the wrong size", good, goodKey.left(31), "Secure store key file is damaged"},
        {"key file of another store", good, QByteArray(32, 'k'), "cannot be opened with its wrapping key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        putBytes(sealedPath, c.sealed);
        putBytes(keyPath, c.key);
        auto store = open();
        EXPECT_TRUE(errorOf([&] { read(*store, "a"); }).contains(QLatin1String(c.error)))
            << errorOf([&] { read(*store, "a"); }).toStdString();
        errorOf([&] { runTask(store->write(QStringLiteral("a"), QStringLiteral("2"))); });
        EXPECT_EQ(fileBytes(sealedPath), c.sealed);
        EXPECT_EQ(fileBytes(keyPath), c.key);
    }

    putBytes(sealedPath, good);
    putBytes(keyPath, goodKey);
    EXPECT_EQ(read(*open(), "a"), QStringLiteral("1"));
}

TEST_F(SecureStoreTest, CallsAreServedInOrderWhileTheKeyIsStillBeingFetched) {
    vault->delayMs = 50;
    auto store = open();
    auto w1 = store->write(QStringLiteral("k"), QStringLiteral("1"));
    auto r1 = store->read(QStringLiteral("k"));
    auto w2 = store->write(QStringLiteral("k"), QStringLiteral("2"));
    auto d = store->remove(QStringLiteral("k"));
    auto r2 = store->read(QStringLiteral("k"));
    runTask(std::move(w1));
    EXPECT_EQ(runTask(std::move(r1)), QStringLiteral("1"));
    runTask(std::move(w2));
    runTask(std::move(d));
    EXPECT_EQ(runTask(std::move(r2)), std::nullopt);
}

TEST_F(SecureStoreTest, ProfileDirectoryOverrideKeepsInstancesApart) {
    const QString defaultDir = profileDirectory();
    EXPECT_TRUE(defaultDir.endsWith(QStringLiteral("/kovra")));

    vault->available = false;
    const QString first = root.filePath(QStringLiteral("device-a"));
    const QString second = root.filePath(QStringLiteral("device-b"));
    qputenv(kProfileDirEnv, first.toUtf8());
    EXPECT_EQ(profileDirectory(), first);
    SecureStore a(QString(), std::make_unique<FakeVault>(vault));
    qputenv(kProfileDirEnv, second.toUtf8());
    SecureStore b(QString(), std::make_unique<FakeVault>(vault));
    qunsetenv(kProfileDirEnv);
    EXPECT_EQ(profileDirectory(), defaultDir);

    EXPECT_EQ(a.directory(), first);
    EXPECT_EQ(b.directory(), second);
    runTask(a.write(QStringLiteral("kovra_device_id"), QStringLiteral("kovra-a")));
    runTask(b.write(QStringLiteral("kovra_device_id"), QStringLiteral("kovra-b")));
    EXPECT_EQ(runTask(a.read(QStringLiteral("kovra_device_id"))), QStringLiteral("kovra-a"));
    EXPECT_EQ(runTask(b.read(QStringLiteral("kovra_device_id"))), QStringLiteral("kovra-b"));
    EXPECT_NE(fileBytes(a.keyFilePath()), fileBytes(b.keyFilePath()));
}

// The real keyring path with no session bus (as in CI): it must give up
// quickly and fall back to the key file.
TEST_F(SecureStoreTest, NoSecretServiceFallsBackToTheKeyFile) {
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DISPLAY");
    QElapsedTimer timer;
    timer.start();
    SecureStore store(dir, std::make_unique<SecretServiceVault>(std::chrono::milliseconds(2000)));
    runTask(store.write(QStringLiteral("a"), QStringLiteral("1")), 10000);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(store.keySource(), SecureStore::KeySource::KeyFile);
    EXPECT_TRUE(QFileInfo::exists(store.keyFilePath()));

    SecureStore again(dir, std::make_unique<SecretServiceVault>(std::chrono::milliseconds(2000)));
    EXPECT_EQ(runTask(again.read(QStringLiteral("a"))), QStringLiteral("1"));
}

}  // namespace
