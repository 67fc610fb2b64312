// The tray's rows for the cards over real jobs: rows follow the tray one job
// at a time under Qt's own model checker, a job's progress touches its own
// row only, the card's controls reach the job's own actions, and a view reads
// the rows by their role names.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <memory>
#include <utility>

#include "fake_clock.h"
#include "qml_warning_guard.h"
#include "qt_printers.h"
#include "screens/kovra_app.h"
#include "services/desktop/transfer_tray_controller.h"
#include "widgets/transfer_tray_model.h"

using namespace kovra;

namespace {

using Tester = QAbstractItemModelTester;

TransferProgress inPhase(TransferPhase phase, qint64 bytesDone = 0) {
    return TransferProgress({.phase = phase, .bytesDone = bytesDone});
}

// What each of a job's actions was asked to do.
struct Actions {
    int cancelled = 0;
    int retried = 0;
    int shared = 0;
    int dismissed = 0;
};

struct JobSpec {
    QString id;
    CloudTransferDirection direction = CloudTransferDirection::send;
    TransferTrayTransport transport = TransferTrayTransport::cloud;
    bool retry = true;
    std::shared_ptr<ShareCodeHolder> shareCode;
};

// A tray with jobs made as the flows make them: each job's dismiss removes
// it from the tray, through a handle the job does not keep alive.
class Tray {
public:
    explicit Tray(const test::FakeClock& clock) : _clock(clock) {}

    std::shared_ptr<CloudTransferTrayJob> add(JobSpec spec) {
        auto progress = std::make_shared<ProgressHolder>(inPhase(TransferPhase::connecting));
        auto actions = std::make_shared<Actions>();
        auto handle = std::make_shared<std::weak_ptr<CloudTransferTrayJob>>();
        CloudTransferTrayJob::Options options;
        if (spec.retry) {
            options.onRetry = [actions] { ++actions->retried; };
        }
        options.onShare = [actions] { ++actions->shared; };
        options.shareCode = spec.shareCode;
        options.transport = spec.transport;
        // Counts after the removal, which destroys the job and this action
        // with it unless the caller runs a copy.
        auto dismiss = [this, handle, actions] {
            controller.removeJob(handle->lock().get());
            ++actions->dismissed;
        };
        auto job = std::make_shared<CloudTransferTrayJob>(
            spec.direction, spec.id, [actions] { ++actions->cancelled; }, dismiss, progress,
            QStringLiteral("Title ") + spec.id, std::move(options), &_clock);
        *handle = job;
        _actions.insert(spec.id, actions);
        _progress.insert(spec.id, progress);
        controller.addJob(job);
        return job;
    }
    std::shared_ptr<CloudTransferTrayJob> add(const char* id) { return add({.id = QString::fromLatin1(id)}); }

    void remove(const char* id) {
        for (const auto& job : controller.jobs()) {
            if (job->id() == QLatin1String(id)) {
                controller.removeJob(job.get());
                return;
            }
        }
        FAIL() << "no job " << id;
    }
    ProgressHolder& progress(const char* id) { return *_progress.value(QString::fromLatin1(id)); }
    const Actions& actions(const char* id) const { return *_actions.value(QString::fromLatin1(id)); }

    TransferTrayController controller;

private:
    const test::FakeClock& _clock;
    QHash<QString, std::shared_ptr<Actions>> _actions;
    QHash<QString, std::shared_ptr<ProgressHolder>> _progress;
};

QStringList rowIds(const TransferTrayModel& model) {
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row) {
        ids << model.data(model.index(row), TransferTrayModel::JobIdRole).toString();
    }
    return ids;
}

QStringList trayIds(const TransferTrayController& tray) {
    QStringList ids;
    for (const auto& job : tray.jobs()) {
        ids << job->id();
    }
    return ids;
}

// Each signal as "<name> <first>-<last>", in the order sent.
class ModelLog {
public:
    explicit ModelLog(const QAbstractItemModel& model) {
        const auto note = [this](const char* name) {
            return [this, name](const QModelIndex&, int first, int last) {
                entries << QStringLiteral("%1 %2-%3").arg(QLatin1String(name)).arg(first).arg(last);
            };
        };
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &_context, note("inserted"));
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &_context, note("removed"));
        QObject::connect(&model, &QAbstractItemModel::rowsMoved, &_context,
                         [this] { entries << QStringLiteral("moved"); });
        QObject::connect(&model, &QAbstractItemModel::modelReset, &_context,
                         [this] { entries << QStringLiteral("reset"); });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, &_context,
                         [this] { entries << QStringLiteral("layout"); });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &_context,
                         [this](const QModelIndex& from, const QModelIndex& to) {
                             entries << QStringLiteral("changed %1-%2").arg(from.row()).arg(to.row());
                         });
    }
    QStringList take() { return std::exchange(entries, {}); }

    QStringList entries;

private:
    QObject _context;
};

}  // namespace

TEST(TransferTrayModel, RowsFollowTheTrayOneJobAtATime) {
    test::FakeClock clock;
    Tray tray(clock);
    tray.add("a");
    tray.add("b");
    // The first fill: the jobs already there, without a signal.
    TransferTrayModel model(tray.controller);
    Tester tester(&model, Tester::FailureReportingMode::Fatal);
    ModelLog log(model);
    EXPECT_EQ(rowIds(model), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    const struct {
        const char* what;
        std::function<void()> step;
        QStringList heard;
    } steps[] = {
        {"added at the end", [&] { tray.add("c"); }, {QStringLiteral("inserted 2-2")}},
        {"another", [&] { tray.add("d"); }, {QStringLiteral("inserted 3-3")}},
        {"removed from the middle", [&] { tray.remove("b"); }, {QStringLiteral("removed 1-1")}},
        {"removed first", [&] { tray.remove("a"); }, {QStringLiteral("removed 0-0")}},
        {"added after removals", [&] { tray.add("e"); }, {QStringLiteral("inserted 2-2")}},
        {"removed last", [&] { tray.remove("e"); }, {QStringLiteral("removed 2-2")}},
        {"removed by its own dismiss", [&] { model.dismiss(0); }, {QStringLiteral("removed 0-0")}},
        {"removed twice",
         [&] {
             const auto job = tray.controller.jobs().at(0);
             tray.controller.removeJob(job.get());
             tray.controller.removeJob(job.get());
         },
         {QStringLiteral("removed 0-0")}},
        {"into an empty tray", [&] { tray.add("f"); }, {QStringLiteral("inserted 0-0")}},
    };
    for (const auto& s : steps) {
        s.step();
        EXPECT_EQ(log.take(), s.heard) << s.what;
        EXPECT_EQ(rowIds(model), trayIds(tray.controller)) << s.what;
    }
}

// A listener that changes the tray from inside the tray's own notification,
// heard before the rows: the rows see the inner change first, then the outer
// one, and end as the tray does.
TEST(TransferTrayModel, RowsFollowAChangeMadeInsideAnotherOne) {
    test::FakeClock clock;
    Tray tray(clock);
    // Drops each new job that repeats the first one's id as soon as it is added.
    QObject::connect(&tray.controller, &TransferTrayController::changed, [&] {
        const auto jobs = tray.controller.jobs();
        if (jobs.size() > 1 && jobs.last()->id() == jobs.first()->id()) {
            tray.controller.removeJob(jobs.last().get());
        }
    });
    TransferTrayModel model(tray.controller);
    Tester tester(&model, Tester::FailureReportingMode::Fatal);
    ModelLog log(model);
    tray.add("a");
    tray.add("a");
    tray.add("b");
    EXPECT_EQ(log.take(), (QStringList{QStringLiteral("inserted 0-0"), QStringLiteral("inserted 1-1")}));
    EXPECT_EQ(rowIds(model), trayIds(tray.controller));
}

// The tray keeps a job alive as long as it lists it; the rows must not keep it
// any longer, nor follow its holders once it left.
TEST(TransferTrayModel, AJobsChangesReachOnlyItsOwnRowWhileItIsListed) {
    test::FakeClock clock;
    Tray tray(clock);
    TransferTrayModel model(tray.controller);
    Tester tester(&model, Tester::FailureReportingMode::Fatal);
    auto code = std::make_shared<ShareCodeHolder>();
    tray.add("a");
    std::weak_ptr<CloudTransferTrayJob> b = tray.add({.id = QStringLiteral("b"),
                                                      .direction = CloudTransferDirection::receive,
                                                      .transport = TransferTrayTransport::lan,
                                                      .retry = false});
    tray.add({.id = QStringLiteral("c"), .shareCode = code});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    ModelLog log(model);

    const QModelIndex row1 = model.index(1);
    EXPECT_EQ(model.data(row1, TransferTrayModel::TitleRole), QStringLiteral("Title b"));
    EXPECT_EQ(model.data(row1, TransferTrayModel::DirectionRole), QStringLiteral("receive"));
    EXPECT_EQ(model.data(row1, TransferTrayModel::TransportRole), QStringLiteral("lan"));
    EXPECT_EQ(model.data(row1, TransferTrayModel::DurationMsRole).toLongLong(), -1);
    EXPECT_EQ(model.data(row1, TransferTrayModel::CanRetryRole), false);
    EXPECT_EQ(model.data(model.index(0), TransferTrayModel::CanRetryRole), true);

    clock.advance(400);
    tray.progress("b").set(inPhase(TransferPhase::done, 9));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>(), row1);
    EXPECT_EQ(changed.at(0).at(1).value<QModelIndex>(), row1);
    const auto roles = changed.at(0).at(2).value<QList<int>>();
    EXPECT_TRUE(roles.contains(TransferTrayModel::ProgressRole));
    EXPECT_TRUE(roles.contains(TransferTrayModel::DurationMsRole));
    EXPECT_EQ(model.data(row1, TransferTrayModel::ProgressRole).value<TransferProgress>().bytesDone(), 9);
    // The duration the finished phase gave, already there when the row says so.
    EXPECT_EQ(model.data(row1, TransferTrayModel::DurationMsRole).toLongLong(), 400);

    changed.clear();
    code->set(QStringLiteral("ABC123"));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), 2);
    EXPECT_EQ(changed.at(0).at(2).value<QList<int>>(), QList<int>{TransferTrayModel::ShareCodeRole});
    EXPECT_EQ(model.data(model.index(2), TransferTrayModel::ShareCodeRole), QStringLiteral("ABC123"));
    EXPECT_EQ(model.data(model.index(0), TransferTrayModel::ShareCodeRole), QString());

    // b leaves: the tray held it, and so nobody does now.
    tray.remove("b");
    EXPECT_TRUE(b.expired());
    log.take();
    tray.progress("b").set(inPhase(TransferPhase::done, 10));
    EXPECT_EQ(log.take(), QStringList{});
    // c moved up a row, and its changes follow it there.
    tray.progress("c").set(inPhase(TransferPhase::transferring, 5));
    code->set(std::nullopt);
    EXPECT_EQ(log.take(), (QStringList{QStringLiteral("changed 1-1"), QStringLiteral("changed 1-1")}));
    EXPECT_EQ(model.data(model.index(1), TransferTrayModel::ShareCodeRole), QString());
}

TEST(TransferTrayModel, TheCardsControlsRunTheirOwnJobsActions) {
    test::FakeClock clock;
    Tray tray(clock);
    TransferTrayModel model(tray.controller);
    Tester tester(&model, Tester::FailureReportingMode::Fatal);
    tray.add("a");
    tray.add({.id = QStringLiteral("b"), .retry = false});
    tray.add("c");

    const struct {
        const char* what;
        void (TransferTrayModel::*control)(int) const;
        int Actions::*count;
    } controls[] = {
        {"cancel", &TransferTrayModel::cancel, &Actions::cancelled},
        {"retry", &TransferTrayModel::retry, &Actions::retried},
        {"share", &TransferTrayModel::share, &Actions::shared},
    };
    for (const auto& c : controls) {
        (model.*c.control)(2);
        (model.*c.control)(-1);
        (model.*c.control)(model.rowCount());
        EXPECT_EQ(tray.actions("c").*c.count, 1) << c.what;
        EXPECT_EQ(tray.actions("a").*c.count, 0) << c.what;
        EXPECT_EQ(tray.actions("b").*c.count, 0) << c.what;
    }
    // b has no retry: its card's retry does nothing.
    model.retry(1);
    EXPECT_EQ(tray.actions("b").retried, 0);
    EXPECT_EQ(model.data(model.index(1), TransferTrayModel::CanShareRole), true);

    // Dismiss removes the job whose action runs; the action finishes after.
    model.dismiss(1);
    EXPECT_EQ(tray.actions("b").dismissed, 1);
    EXPECT_EQ(rowIds(model), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    model.dismiss(1);
    EXPECT_EQ(tray.actions("c").dismissed, 1);
    EXPECT_EQ(tray.actions("a").dismissed, 0);
    EXPECT_EQ(rowIds(model), QStringList{QStringLiteral("a")});
}

// A card reads its row by role name, the progress snapshot's fields
// included, and follows a row's change without being made again.
TEST(TransferTrayModel, AViewReadsTheRowsByName) {
    KovraApp::prepareProcess();
    test::FakeClock clock;
    Tray tray(clock);
    TransferTrayModel model(tray.controller);
    tray.add("a");

    test::QmlWarningGuard guard;
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import Kovra

Item {
    id: root
    required property TransferTrayModel tray
    property int made: 0
    Repeater {
        model: root.tray
        delegate: Item {
            required property string jobId
            required property string title
            required property string transport
            required property var progress
            required property bool canRetry
            objectName: jobId + "|" + title + "|" + transport + "|" + progress.bytesDone + "|" + canRetry
            Component.onCompleted: root.made += 1
        }
    }
}
)",
                      QUrl(QStringLiteral("qrc:/tray_model_test/View.qml")));
    std::unique_ptr<QObject> root(
        component.createWithInitialProperties({{QStringLiteral("tray"), QVariant::fromValue(&model)}}));
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    const auto cards = [&] {
        QStringList names;
        for (QQuickItem* child : qobject_cast<QQuickItem*>(root.get())->childItems()) {
            if (child->objectName().contains(QLatin1Char('|'))) {
                names << child->objectName();
            }
        }
        names.sort();
        return names;
    };
    EXPECT_EQ(cards(), QStringList{QStringLiteral("a|Title a|cloud|0|true")});

    tray.add({.id = QStringLiteral("b"), .transport = TransferTrayTransport::lan, .retry = false});
    tray.progress("a").set(inPhase(TransferPhase::transferring, 42));
    EXPECT_EQ(cards(), (QStringList{QStringLiteral("a|Title a|cloud|42|true"),
                                    QStringLiteral("b|Title b|lan|0|false")}));
    EXPECT_EQ(root->property("made").toInt(), 2);
    EXPECT_EQ(guard.warnings(), QStringList{});
}

// What a card shows comes with its row and changes with the job: the texts,
// buttons and bar of each phase, and the duration only once it finished.
TEST(TransferTrayModel, ACardsTextsFollowItsJob) {
    test::FakeClock clock;
    Tray tray(clock);
    TransferTrayModel model(tray.controller);
    Tester tester(&model, Tester::FailureReportingMode::Fatal);
    tray.add("a");
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    const QModelIndex row = model.index(0);
    const auto shown = [&] {
        QStringList buttons;
        for (const QVariant& b : model.data(row, TransferTrayModel::ButtonsRole).toList()) {
            const QVariantMap m = b.toMap();
            buttons << m.value(QStringLiteral("action")).toString() + QLatin1Char('/') +
                           m.value(QStringLiteral("icon")).toString() + QLatin1Char('/') +
                           m.value(QStringLiteral("look")).toString();
        }
        const bool indeterminate = model.data(row, TransferTrayModel::BarIndeterminateRole).toBool();
        // An empty text as "-".
        const auto text = [&](int role) {
            const QString t = model.data(row, role).toString();
            return t.isEmpty() ? QStringLiteral("-") : t;
        };
        return QStringList{
            text(TransferTrayModel::ProgressTextRole), text(TransferTrayModel::DurationTextRole),
            text(TransferTrayModel::ThroughputTextRole), buttons.join(QLatin1Char(' ')),
            indeterminate ? QStringLiteral("running")
                          : QString::number(model.data(row, TransferTrayModel::BarValueRole).toDouble()) +
                                (model.data(row, TransferTrayModel::BarAnimatedRole).toBool()
                                     ? QStringLiteral(" smooth")
                                     : QString())}
            .join(QStringLiteral(" | "));
    };
    const auto at = [](TransferPhase phase, qint64 done, double bps = 0) {
        return TransferProgress({.phase = phase,
                                 .filesDone = done / 100,
                                 .filesTotal = 2,
                                 .bytesDone = done,
                                 .bytesTotal = 200,
                                 .throughputBps = bps});
    };
    EXPECT_EQ(shown(), QStringLiteral("- | - | - | cancel/close/plain | running"));

    const struct {
        const char* what;
        qint64 afterMs;
        TransferProgress progress;
        QString shown;
    } steps[] = {
        {"halfway", 1000, at(TransferPhase::transferring, 100, 8e6),
         QStringLiteral("1/2 files  50%  100 B / 200 B | - | 8.0 Mbps | cancel/close/plain | 0.5 smooth")},
        {"failed", 74'000, at(TransferPhase::failed, 150),
         QStringLiteral(
             "1/2 files  75%  150 B / 200 B | 1m 15s | - | retry/refresh/plain dismiss/close/failed | 0.75")},
        {"retried", 5000, at(TransferPhase::connecting, 0),
         QStringLiteral("0/2 files  0%  0 B / 200 B | - | - | cancel/close/plain | running")},
        {"done", 2340, at(TransferPhase::done, 200, 1e9),
         QStringLiteral("2/2 files  200 B | 2.3s | 1.00 Gbps | dismiss/check/success | 1")},
    };
    for (const auto& s : steps) {
        changed.clear();
        clock.advance(s.afterMs);
        tray.progress("a").set(s.progress);
        EXPECT_EQ(changed.count(), 1) << s.what;
        EXPECT_EQ(shown(), s.shown) << s.what;
    }
}
