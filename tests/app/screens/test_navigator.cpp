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
        RouteTarget::Kind kind;
    } rows[] = {
        {"/home", RouteTarget::Kind::page},
        {"/devices", RouteTarget::Kind::page},
        {"/family", RouteTarget::Kind::page},
        {"/groups", RouteTarget::Kind::page},
        {"/groups/detail", RouteTarget::Kind::page},
        {"/influencer", RouteTarget::Kind::page},
        {"/history", RouteTarget::Kind::page},
        {"/settings", RouteTarget::Kind::page},
        {"/app/cloudlog", RouteTarget::Kind::dismiss},
        {"/app/", RouteTarget::Kind::dismiss},
        {"/Settings", RouteTarget::Kind::dismiss},
        {"/settings/", RouteTarget::Kind::dismiss},
        {"", RouteTarget::Kind::dismiss},
        {"settings", RouteTarget::Kind::dismiss},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const RouteTarget target = resolveRoute(QString::fromUtf8(row.name));
        EXPECT_EQ(target.kind, row.kind);
        EXPECT_EQ(target.page, row.kind == RouteTarget::Kind::page ? "EmptyPage" : "DismissPage");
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
