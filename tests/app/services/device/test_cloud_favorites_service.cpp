// Favourites: the stored list, its rules on ids and identity keys, and the
// trust test before anything is accepted without asking.
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_secure_key_store.h"
#include "log_capture.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/device/cloud_favorites_service.h"
#include "utilities/errors.h"

using namespace kovra;
using test::runTask;

namespace {

CloudFavoriteDevice favorite(const QString& id, const QString& name, const QString& identity, qint64 at = 1) {
    return {id, name, QStringLiteral("linux"), identity, at};
}

QStringList ids(const QList<CloudFavoriteDevice>& list) {
    QStringList out;
    for (const auto& f : list) {
        out.append(f.id);
    }
    return out;
}

// A store whose writes fail once armed.
class FailingStore final : public SecureKeyStore {
public:
    QCoro::Task<std::optional<QString>> read(QString) override { co_return std::nullopt; }
    QCoro::Task<void> write(QString, QString) override {
        throw StateError(QStringLiteral("store locked"));
        co_return;
    }
    QCoro::Task<void> deleteKey(QString) override { co_return; }
};

class Favorites : public ::testing::Test {
protected:
    std::unique_ptr<CloudFavoritesService> load() {
        auto service = runTask(CloudFavoritesService::load(store, clock));
        QObject::connect(service.get(), &CloudFavoritesService::changed, [this] { ++changes; });
        return service;
    }
    std::optional<QString> stored() const {
        return store.value(QString::fromLatin1(kCloudFavoritesStoreKey));
    }

    test::FakeSecureKeyStore store;
    test::FakeClock clock;
    int changes = 0;
};

}  // namespace

TEST_F(Favorites, ChangesAreWrittenThroughAndLoadBackInNameOrder) {
    auto service = load();
    EXPECT_TRUE(service->devices().isEmpty());
    runTask(service->add(favorite("kovra-b", "bob", "key-b", 30)));
    runTask(service->add(favorite("kovra-a", "Alice", "key-a", 10)));
    runTask(service->add(favorite("kovra-c", "alice2", "key-c", 20)));
    EXPECT_EQ(ids(service->devices()), (QStringList{"kovra-a", "kovra-c", "kovra-b"}));
    EXPECT_EQ(changes, 3);
    // Written in the order of `devices`, the keys in a fixed order.
    EXPECT_TRUE(stored()->startsWith(QStringLiteral(
        R"([{"id":"kovra-a","name":"Alice","platform":"linux","identity":"key-a","favoritedAt":10},)")))
        << stored()->toStdString();

    auto reloaded = load();
    EXPECT_EQ(reloaded->devices(), service->devices());

    store.clearLog();
    runTask(reloaded->remove(QStringLiteral("kovra-zz")));
    EXPECT_TRUE(store.writes().isEmpty()) << "removing what is not there writes nothing";
    EXPECT_EQ(changes, 3);
    runTask(reloaded->remove(QStringLiteral("kovra-a")));
    EXPECT_EQ(ids(load()->devices()), (QStringList{"kovra-c", "kovra-b"}));
    EXPECT_EQ(changes, 4);
}

TEST_F(Favorites, NoTwoEntriesShareAnIdOrAnIdentityKey) {
    auto service = load();
    runTask(service->add(favorite("kovra-a", "Alice", "key-a")));
    runTask(service->add(favorite("kovra-b", "Bob", "key-b")));

    runTask(service->add(favorite("kovra-new", "Alice again", "key-a")));
    EXPECT_EQ(ids(service->devices()), (QStringList{"kovra-new", "kovra-b"}));

    runTask(service->add(favorite("kovra-b", "Bobby", "key-b2")));
    ASSERT_EQ(service->devices().size(), 2);
    EXPECT_EQ(service->devices()[1].name, "Bobby");
    EXPECT_TRUE(service->contains(QStringLiteral("kovra-b")));
    EXPECT_FALSE(service->contains(QStringLiteral("kovra-a")));
}

TEST_F(Favorites, TogglingRemovesOnlyTheMatchingKeyAndStampsTheTime) {
    auto service = load();
    clock.setNowMs(1'700'000'000'000);
    runTask(service->add(favorite("kovra-old", "Laptop", "key-1")));
    SignedLanDiscovery peer;
    peer.id = QStringLiteral("kovra-peer");
    peer.name = QStringLiteral("Laptop");
    peer.platform = QStringLiteral("windows");
    peer.identity = QStringLiteral("key-1");
    runTask(service->toggleSignedLan(peer));
    ASSERT_EQ(service->devices().size(), 1) << "the identity's old entry is replaced";
    EXPECT_EQ(service->devices()[0],
              (CloudFavoriteDevice{"kovra-peer", "Laptop", "windows", "key-1", 1'700'000'000'000}));
    runTask(service->toggleSignedLan(peer));
    EXPECT_TRUE(service->devices().isEmpty());

    // The same id announced with another key is another device: added in
    // place of the entry it claims, never a removal of it.
    runTask(service->toggleSignedLan(peer));
    SignedLanDiscovery impostor = peer;
    impostor.identity = QStringLiteral("key-other");
    runTask(service->toggleSignedLan(impostor));
    ASSERT_EQ(service->devices().size(), 1);
    EXPECT_EQ(service->devices()[0].identity, QStringLiteral("key-other"));

    runTask(service->addSignedLan(CloudDevice{"kovra-cloud", "Phone", "android", "key-2"}));
    EXPECT_TRUE(service->contains(QStringLiteral("kovra-cloud")));
}

TEST_F(Favorites, OnlyAMatchingIdAndIdentityKeyIsTrusted) {
    auto service = load();
    runTask(service->add(favorite("kovra-a", "Alice", "key-a")));
    const struct {
        const char* id;
        const char* identity;
        bool trusted;
        bool known;  // containsDevice: the id or the key
    } cases[] = {
        {"kovra-a", "key-a", true, true},
        {"kovra-a", "key-other", false, true},  // a claimed id with another key
        {"kovra-x", "key-a", false, true},
        {"kovra-x", "key-x", false, false},
        {"kovra-a", "", false, true},
        {"", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service->isTrustedFavourite(c.id, c.identity), c.trusted) << c.id << " " << c.identity;
        EXPECT_EQ(service->containsDevice(c.id, c.identity), c.known) << c.id << " " << c.identity;
    }
}

// A list that is not an array fails the load; a bad entry in a list is
// skipped with its reason in the log and the others load. Either way the
// stored text stays as it was.
TEST_F(Favorites, AStoredListThatIsNotAnArrayFailsAndABadEntryIsSkippedAndLogged) {
    const QString key = QString::fromLatin1(kCloudFavoritesStoreKey);
    const QString good = R"({"id":"kovra-a","name":"A","platform":"linux","identity":"k","favoritedAt":1})";
    const struct {
        QString stored;
        const char* error;    // null: loads
        const char* skipped;  // the log's reason for the entry left out, if any
    } cases[] = {
        {QString(), nullptr, nullptr},
        {QStringLiteral("[]"), nullptr, nullptr},
        {QStringLiteral("{}"), "Cloud favorite device list must be an array", nullptr},
        {QStringLiteral(R"("text")"), "Cloud favorite device list must be an array", nullptr},
        {"[" + good + R"(,{"id":"kovra-b","name":"B","identity":"k2","favoritedAt":1}])", nullptr,
         "1: Missing string: platform"},
        {R"([{"id":"kovra-b","platform":"linux","identity":"k2","favoritedAt":1},)" + good + "]", nullptr,
         "0: Missing string: name"},
        {"[" + good + R"(,{"id":"kovra-b","name":"B","platform":"linux","identity":"","favoritedAt":1}])",
         nullptr, "1: Missing string: identity"},
        {"[" + good + R"(,{"id":"kovra-b","name":"B","platform":"linux","identity":"k2"}])", nullptr,
         "1: Missing int: favoritedAt"},
        {"[" + good + R"(,{"id":"kovra-b","name":"B","platform":"linux","identity":"k2","favoritedAt":"1"}])",
         nullptr, "1: Missing int: favoritedAt"},
        {"[" + good + ",5]", nullptr, "1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        store.entries()[key] = c.stored;
        test::LogCapture log;
        if (c.error) {
            try {
                load();
                ADD_FAILURE() << "loaded";
            } catch (const FormatException& e) {
                EXPECT_EQ(e.message(), c.error);
            }
        } else {
            const auto loaded = load()->devices();
            EXPECT_EQ(ids(loaded), c.skipped ? QStringList{"kovra-a"} : QStringList{});
            const QString prefix =
                QStringLiteral("CloudFavoritesService: load: skipped unreadable favourite ");
            QStringList skipped;
            for (const QString& line : log.lines()) {
                if (line.contains(prefix)) {
                    skipped.append(line.mid(line.indexOf(prefix) + prefix.size()));
                }
            }
            if (c.skipped) {
                ASSERT_EQ(skipped.size(), 1);
                EXPECT_TRUE(skipped[0].startsWith(QString::fromLatin1(c.skipped)))
                    << skipped[0].toStdString();
            } else {
                EXPECT_TRUE(skipped.isEmpty());
            }
        }
        EXPECT_EQ(store.value(key), c.stored) << "nothing is repaired at load";
    }
}

TEST_F(Favorites, ALaterStoredEntryWithTheSameIdTakesTheEarlierPlace) {
    store.entries()[QString::fromLatin1(kCloudFavoritesStoreKey)] =
        QStringLiteral(R"([{"id":"kovra-a","name":"x","platform":"linux","identity":"k1","favoritedAt":1},)"
                       R"({"id":"kovra-b","name":"x","platform":"linux","identity":"k2","favoritedAt":2},)"
                       R"({"id":"kovra-a","name":"x","platform":"linux","identity":"k3","favoritedAt":3}])");
    const auto list = load()->devices();
    ASSERT_EQ(ids(list), (QStringList{"kovra-a", "kovra-b"}));
    EXPECT_EQ(list[0].identity, "k3");
}

TEST(FavoritesStore, AFailedWriteRaisesAfterTheChangeAndNotifiesNobody) {
    FailingStore store;
    auto service = runTask(CloudFavoritesService::load(store));
    int changes = 0;
    QObject::connect(service.get(), &CloudFavoritesService::changed, [&] { ++changes; });
    EXPECT_THROW(runTask(service->add(favorite("kovra-a", "A", "k"))), StateError);
    EXPECT_TRUE(service->contains(QStringLiteral("kovra-a")));
    EXPECT_EQ(changes, 0);
}

TEST(FavoritesLog, LinesNameTheDeviceOnly) {
    test::LogCapture log;
    test::FakeSecureKeyStore store;
    auto service = runTask(CloudFavoritesService::load(store));
    runTask(service->add(favorite("kovra-a", "Alice", "secret-identity")));
    runTask(service->remove(QStringLiteral("kovra-a")));
    EXPECT_TRUE(log.loggedLine(QStringLiteral("CloudFavoritesService: load")));
    EXPECT_TRUE(log.loggedLine(QStringLiteral("CloudFavoritesService: add: id=kovra-a name=Alice")));
    EXPECT_TRUE(log.loggedLine(QStringLiteral("CloudFavoritesService: remove: id=kovra-a")));
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("secret-identity"))) << line.toStdString();
    }
}
