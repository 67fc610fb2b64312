#include <gtest/gtest.h>

#include <QPointer>
#include <memory>
#include <optional>

#include "run_task.h"
#include "screens/navigator.h"

using namespace kovra;
using kovra::test::waitUntil;

namespace {

// Makes a named controller per route and remembers them.
class RecordingFactory : public RouteControllerFactory {
public:
    QList<QPointer<QObject>> made;
    std::unique_ptr<QObject> create(const Route& route) override {
        auto controller = std::make_unique<QObject>();
        controller->setObjectName(route.name + QStringLiteral(":") + route.argument.toString());
        made.append(controller.get());
        return controller;
    }
};

void deliverDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Starts a push and keeps its answer.
std::shared_ptr<std::optional<QVariant>> startPush(Navigator& navigator, const QString& name) {
    auto answer = std::make_shared<std::optional<QVariant>>();
    [](Navigator& n, QString route, std::shared_ptr<std::optional<QVariant>> out) -> QCoro::Task<void> {
        *out = co_await n.push(route);
    }(navigator, name, answer);
    return answer;
}

}  // namespace

TEST(RouteTable, NamedRoutesOpenPagesAndEverythingElseIsDismissed) {
    const struct {
        const char* name;
        const char* page;
    } rows[] = {
        {"/", "HomeScreen"},
        {"/home", "HomeScreen"},
        {"/devices", "ListScreen"},
        {"/family", "FamilyScreen"},
        {"/groups", "GroupsScreen"},
        {"/groups/detail", "GroupsScreen"},
        {"/influencer", "InfluencerScreen"},
        {"/history", "HistoryScreen"},
        {"/settings", "SettingsScreen"},
        {"/app/cloudlog", nullptr},
        {"/app/", nullptr},
        {"/Settings", nullptr},
        {"/settings/", nullptr},
        {"", nullptr},
        {"settings", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const RouteTarget target = resolveRoute(QString::fromUtf8(row.name));
        EXPECT_EQ(target.kind, row.page ? RouteTarget::Kind::page : RouteTarget::Kind::dismiss);
        EXPECT_EQ(target.page, QString::fromLatin1(row.page ? row.page : "DismissPage"));
    }
}

TEST(Navigator, APushCompletesWithThePopResultAndItsControllerGoesWithTheRoute) {
    RecordingFactory factory;
    Navigator navigator(&factory);
    navigator.setHome(QStringLiteral("files"));
    ASSERT_EQ(navigator.depth(), 1);
    EXPECT_FALSE(navigator.pop());

    auto answer = startPush(navigator, QStringLiteral("/settings"));
    EXPECT_EQ(navigator.currentRoute(), QStringLiteral("/settings"));
    ASSERT_EQ(factory.made.size(), 2);
    EXPECT_EQ(factory.made[0]->objectName(), QStringLiteral("/:files"));
    EXPECT_EQ(navigator.currentController(), factory.made[1].data());

    EXPECT_TRUE(navigator.pop(QStringLiteral("saved")));
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(answer->value(), QVariant(QStringLiteral("saved")));
    deliverDeferredDeletes();
    EXPECT_TRUE(factory.made[1].isNull());
    EXPECT_FALSE(factory.made[0].isNull());
}

TEST(Navigator, TheDismissRouteHasNoControllerAndTakesOnlyItselfOff) {
    RecordingFactory factory;
    Navigator navigator(&factory);
    navigator.setHome({});
    navigator.pushNamed(QStringLiteral("/devices"));
    QObject* devices = navigator.currentController();

    // A dismiss page that is no longer on top leaves the stack alone.
    navigator.pushNamed(QStringLiteral("/app/abcd-efgh"));
    EXPECT_EQ(navigator.currentController(), nullptr);
    EXPECT_EQ(factory.made.size(), 2);
    navigator.dismissShown(nullptr);
    EXPECT_EQ(navigator.depth(), 2);
    EXPECT_EQ(navigator.currentController(), devices);
    navigator.dismissShown(nullptr);
    EXPECT_EQ(navigator.depth(), 2);
}

TEST(Navigator, ReplaceAndGoingAwayAnswerTheWaitersWithNone) {
    auto navigator = std::make_unique<Navigator>();
    navigator->setHome({});
    auto replaced = startPush(*navigator, QStringLiteral("/groups"));
    navigator->replaceNamed(QStringLiteral("/history"));
    EXPECT_EQ(navigator->depth(), 2);
    ASSERT_TRUE(waitUntil([&] { return replaced->has_value(); }));
    EXPECT_FALSE(replaced->value().isValid());

    auto pending = startPush(*navigator, QStringLiteral("/settings"));
    navigator.reset();
    ASSERT_TRUE(waitUntil([&] { return pending->has_value(); }));
    EXPECT_FALSE(pending->value().isValid());
}

TEST(Navigator, APageWithoutARouteNameKeepsItsOwnControllerUntilPopped) {
    RecordingFactory factory;
    Navigator navigator(&factory);
    navigator.setHome({});
    QStringList shown;
    QObject::connect(
        &navigator, &Navigator::pagePushed,
        [&](const QString& page, const QString& route, QObject*, bool replace) {
            shown.append(page + QLatin1Char('|') + route + QLatin1Char('|') + (replace ? "r" : "p"));
        });
    auto owned = std::make_unique<QObject>();
    QPointer<QObject> controller = owned.get();
    navigator.pushPage(QStringLiteral("LicencePage"), std::move(owned));
    EXPECT_EQ(shown, QStringList{QStringLiteral("LicencePage||p")});
    EXPECT_EQ(navigator.currentRoute(), QString());
    EXPECT_EQ(navigator.currentController(), controller.data());
    EXPECT_TRUE(navigator.canPop());
    EXPECT_EQ(factory.made.size(), 1) << "the factory makes controllers of named routes only";

    EXPECT_TRUE(navigator.pop());
    deliverDeferredDeletes();
    EXPECT_TRUE(controller.isNull());
    EXPECT_FALSE(navigator.canPop());
}

TEST(Navigator, APageThatNeedsItsControllerOpensTheFrameAloneWithoutOne) {
    // The factory makes nothing for "/home", and no factory makes nothing at all.
    class Nothing : public RouteControllerFactory {
    public:
        std::unique_ptr<QObject> create(const Route&) override { return nullptr; }
    } nothing;
    RecordingFactory recording;
    const struct {
        RouteControllerFactory* factory;
        const char* page;
    } cases[] = {{nullptr, "EmptyPage"}, {&nothing, "EmptyPage"}, {&recording, "HomeScreen"}};
    for (const auto& c : cases) {
        Navigator navigator(c.factory);
        QStringList shown;
        QObject::connect(&navigator, &Navigator::pagePushed,
                         [&](const QString& page, const QString&, QObject*, bool) { shown.append(page); });
        navigator.pushNamed(QStringLiteral("/home"));
        EXPECT_EQ(shown, QStringList{QString::fromLatin1(c.page)});
        EXPECT_EQ(navigator.currentRoute(), QStringLiteral("/home"));
    }
}
