/*
 * Sets up whole scenes for tests with one or more programs: a session bus, a cloud emulator, a
 * tray host if wanted, and a home folder for each program. SetUp() starts the shared parts;
 * start() then writes a side's settings, launches its program and reads the device id from its
 * log. The helpers after that act through the test control and judge the result by its answers, by
 * log lines, by the emulator's records or by files on disk. Those that read the log note the
 * length of `output` first, so that older lines do not count.
 */
#include "programs_fixture.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "file_hash.h"
#include "node_process.h"
#include "run_task.h"

#ifndef KOVRA_CLOUD_EMULATOR_PATH
#error "KOVRA_CLOUD_EMULATOR_PATH must name the cloud stand-in"
#endif

namespace kovra::e2e {

// Gives a null value when the file cannot be opened and a discarded one when it does not parse,
// since exceptions are turned off. Neither is an object, which is what storedGroupsText() checks
// before it looks for a key.
Json ProgramSide::preferences() const {
    QFile prefs(dir.filePath(QStringLiteral("profile/preferences.json")));
    return prefs.open(QIODevice::ReadOnly) ? Json::parse(prefs.readAll().toStdString(), nullptr, false)
                                           : Json();
}

QString ProgramSide::storedGroupsText() const {
    const Json values = preferences();
    const auto stored = values.is_object() ? values.find(kGroupDestinationsKey) : values.end();
    return stored != values.end() && stored->is_string() ? QString::fromStdString(stored->get<std::string>())
                                                         : QString();
}

QList<GroupDestination> ProgramSide::storedGroups() const {
    const QString text = storedGroupsText();
    return text.isEmpty() ? QList<GroupDestination>{} : parseGroupDestinations(text);
}

// Reads the file afresh on each call, so a test can repeat it until the program has saved a
// change.
std::optional<GroupDestination> ProgramSide::storedGroup(const QString& groupId) const {
    for (const GroupDestination& group : storedGroups()) {
        if (group.id == groupId) {
            return group;
        }
    }
    return std::nullopt;
}

std::optional<GroupMember> memberFor(const std::optional<GroupDestination>& group, const QString& deviceId) {
    if (group) {
        for (const GroupMember& member : group->members) {
            if (member.deviceId == deviceId) {
                return member;
            }
        }
    }
    return std::nullopt;
}

// The order matters: the tray host is built on the bus, and prepare() later needs the bus address,
// the emulator's endpoint and _dir. A skip ends SetUp() here, and the test body does not run.
void ProgramsE2e::SetUp() {
    if (!netnsFromEnvironment() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "needs namespaces of its own (root) and an X server (xvfb-run)";
    }
    ASSERT_TRUE(_bus.isRunning());
    if (_hostTray) {
        _tray = std::make_unique<TrayHost>(_bus);
        ASSERT_TRUE(_tray->isUp());
    }
    const QStringList where = _emulatorAddress.isEmpty()
                                  ? QStringList{}
                                  : QStringList{QStringLiteral("--address"), _emulatorAddress};
    _emulator = std::make_unique<EmulatorProcess>(QStringLiteral(KOVRA_CLOUD_EMULATOR_PATH), where);
    ASSERT_TRUE(_emulator->isListening()) << _emulator->output().toStdString();
    ASSERT_TRUE(_root.isValid());
    _dir = QDir(_root.path());
}

void ProgramsE2e::start(ProgramSide& side, const QString& tag, const QString& locale, const QString& route) {
    // An ASSERT inside a helper only returns from that helper, so without this wrapper the steps
    // below would go on after a failed one.
    ASSERT_NO_FATAL_FAILURE(prepare(side, tag, locale));
    ASSERT_NO_FATAL_FAILURE(restart(side));
    // The program opens on Home; the start-up coordinator, and the Devices
    // screen, register this device with the cloud.
    if (!route.isEmpty()) {
        ASSERT_TRUE(act(side, {QStringLiteral("route"), route}, QStringLiteral("route ") + route))
            << side.dump();
    }
    ASSERT_NO_FATAL_FAILURE(learnId(side));
}

// programHome() has already written a preferences file, which is replaced here by `settings` with
// the tray and locale values put over it. Call it before restart(), as a program that is already
// running has its old environment. `settings` must be an object or null, because other JSON kinds
// throw on a string key.
void ProgramsE2e::prepare(ProgramSide& side, const QString& tag, const QString& locale,
                          const Json& settings) {
    side.tag = tag;
    side.dir = QDir(_dir.filePath(tag));
    ASSERT_TRUE(side.dir.mkpath(QStringLiteral(".")));
    side.env = programHome(side.dir, _bus.address(), _emulator->endpoint());
    side.env.insert(QStringLiteral("KOVRA_TEST_CONTROL"), QStringLiteral("stdin"));
    Json stored = settings;
    stored["minimize_to_tray"] = true;
    stored["locale"] = locale.toStdString();
    QFile prefs(side.dir.filePath(QStringLiteral("profile/preferences.json")));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly | QIODevice::Truncate));
    prefs.write(QByteArray::fromStdString(stored.dump()));
}

// Searches from the beginning, because the program may have registered before the route was
// changed. Each run has an `output` of its own, so an id from an earlier run cannot be found.
void ProgramsE2e::learnId(ProgramSide& side) {
    const auto registering =
        side->waitLine(QStringLiteral("CloudApiService: registerDevice: id=(\\S+)$"), 0, 15000);
    ASSERT_TRUE(registering) << side.dump();
    side.id = registering->captured(1);
}

void ProgramsE2e::restart(ProgramSide& side, const QStringList& arguments) {
    // Ends the old program first. Assigning alone would build the new one before the old one is
    // destroyed, and two would run on one profile.
    side.program.reset();
    side.program = std::make_unique<Program>(arguments, side.env, side.files());
    ASSERT_TRUE(side->waitLine(QStringLiteral("TestControl: listening on stdin"), 0)) << side.dump();
}

// Any status but 200 gives an empty object, so callers can ask for values with a default while the
// device is still unknown.
Json ProgramsE2e::device(const QString& id) {
    const auto answer = _emulator->control("GET", "/_emu/devices/" + id.toUtf8());
    return answer.status == 200 ? answer.body : Json::object();
}

// Sends the command again until the answer is exactly `answer`, which is compared as plain text
// and not as a pattern. The command can therefore reach the program several times, so use it where
// a repeat does no harm.
bool ProgramsE2e::act(ProgramSide& side, const QStringList& fields, const QString& answer) {
    return test::waitUntil(
        [&] {
            const auto got = side->ask(fields, QStringLiteral("(.*)$"), 5000);
            return got && got->captured(1) == answer;
        },
        // A file picker takes its time to open on a loaded machine.
        30000);
}

// Starts a second program with the same profile and a path as its argument. The test expects it to
// end by itself with code 0, and the running program to log that it received the file.
void ProgramsE2e::handOver(ProgramSide& side, const QString& path) {
    const qsizetype from = side->output.size();
    Program second({path}, side.env, side.files());
    ASSERT_TRUE(second.process.waitForFinished(15000));
    EXPECT_EQ(second.process.exitCode(), 0) << second.output.toStdString();
    ASSERT_TRUE(
        side->waitLine(QStringLiteral("AppStartupCoordinator: received 1 shared file\\(s\\): "), from))
        << side.dump();
}

// Accepts the log lines of both ways a file can arrive. The path is matched as briefly as possible
// so that the ending stays out of it: "received a.txt at /d/a.txt exported=true" gives /d/a.txt.
// Empty when no such line comes in time.
QString ProgramsE2e::programStored(ProgramSide& side, const QString& name, qsizetype from, int timeoutMs) {
    const auto line = side->waitLine(
        QStringLiteral("(?:KovraScreenMixin: received|LanReceiveController: LAN received) %1 at (.+?)"
                       "(?: exported=\\w+)?$")
            .arg(QRegularExpression::escape(name)),
        from, timeoutMs);
    return line ? line->captured(1) : QString();
}

// The control answers with "<object>.<property>=<value>". Unlike shownText(), the result is empty
// both for a missing item and for an empty value, so callers compare it with the value they
// expect.
QString ProgramsE2e::property(ProgramSide& side, const QString& objectName, const QString& name) {
    const QString item = QRegularExpression::escape(objectName + QLatin1Char('.') + name);
    const auto answer = side->ask({QStringLiteral("property"), objectName, name},
                                  QStringLiteral("(no %1|%1=(.*))$").arg(item));
    return answer ? unescapedAnswer(answer->captured(2)) : QString();
}

bool ProgramsE2e::showsStar(ProgramSide& side, const QString& deviceId, int timeoutMs) {
    return test::waitUntil(
        [&] {
            return property(side, QStringLiteral("deviceStar:") + deviceId, QStringLiteral("iconName")) ==
                   QLatin1String("star");
        },
        timeoutMs);
}

// Waits for a readable state first, since an item that is not there yet gives an empty text. It
// then focuses the switch, presses Space and waits for the opposite value: from "true" it waits
// for "false".
bool ProgramsE2e::toggleSwitch(ProgramSide& side, const QString& objectName) {
    QString before;
    if (!test::waitUntil([&] {
            before = property(side, objectName, QStringLiteral("checked"));
            return before == QLatin1String("true") || before == QLatin1String("false");
        })) {
        return false;
    }
    const QString after = before == QLatin1String("true") ? QStringLiteral("false") : QStringLiteral("true");
    return act(side, {QStringLiteral("focus"), objectName}, QStringLiteral("focused ") + objectName) &&
           act(side, {QStringLiteral("key"), QStringLiteral("Space")}, QStringLiteral("key Space")) &&
           test::waitUntil([&] { return property(side, objectName, QStringLiteral("checked")) == after; });
}

// An empty answer is not "false", so a stack that cannot be asked yet counts as still moving.
bool ProgramsE2e::pagesStill(ProgramSide& side) {
    return test::waitUntil(
        [&] {
            return property(side, QStringLiteral("navigatorStack"), QStringLiteral("busy")) ==
                   QLatin1String("false");
        },
        10000);
}

// Waits for the page to stop, as positions taken during a transition would be of no use. For "at
// 16,80 size 328x48 in 360x640" the left gap is 16 and the right one 360 - 16 - 328 = 16; an item
// that sticks out gives a negative gap.
Gaps ProgramsE2e::gaps(ProgramSide& side, const QString& objectName) {
    EXPECT_TRUE(pagesStill(side));
    const auto placed = side->ask({QStringLiteral("where"), objectName},
                                  QRegularExpression::escape(objectName) +
                                      QStringLiteral(" at (-?\\d+),-?\\d+ size (\\d+)x\\d+ in (\\d+)x\\d+$"));
    if (!placed) {
        return {};
    }
    const int x = placed->captured(1).toInt();
    return {x, placed->captured(3).toInt() - x - placed->captured(2).toInt()};
}

// Goes back one page at a time until the menu button shows. The stack must be still before each
// look, or a button of the page that is leaving could be taken for one of the page that is coming.
bool ProgramsE2e::openThroughMenu(ProgramSide& side, const QString& route) {
    while (pagesStill(side) && !side->shownText(QStringLiteral("menuButton"))) {
        if (!side->press(QStringLiteral("backButton"))) {
            return false;
        }
    }
    const QString item = QStringLiteral("menuItem:") + route;
    return pressUntilShown(side, QStringLiteral("menuButton"), item) && side->press(item) && pagesStill(side);
}

// Presses again when `shown` has not come up within two seconds, so it suits buttons for which a
// second press does no harm.
bool ProgramsE2e::pressUntilShown(ProgramSide& side, const QString& button, const QString& shown) {
    return test::waitUntil([&] { return side->press(button) && side->waitShown(shown, 2000); }, 20000);
}

QStringList ProgramsE2e::favourites(ProgramSide& side) {
    QStringList shown;
    const qsizetype from = side->output.size();
    side->command({QStringLiteral("favourites")});
    const auto end = side->waitLine(QStringLiteral("TestControl: (favourites end|no services)$"), from);
    if (!end || end->captured(1) != QLatin1String("favourites end")) {
        // A marker in place of an empty list, so that a program that did not answer is not taken
        // for one without favourites.
        return {QStringLiteral("<no answer>")};
    }
    const QRegularExpression line(QStringLiteral("TestControl: (favourite id=.*)$"),
                                  QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(side->output, from); it.hasNext();) {
        shown.append(it.next().captured(1));
    }
    return shown;
}

// Turns a line such as "job 7 title=a.txt phase=TransferPhase.done" into the pair 7 and done. The
// title may hold spaces, as the phase is matched at the end of the line.
QList<std::pair<QString, QString>> ProgramsE2e::jobs(ProgramSide& side) {
    const qsizetype from = side->output.size();
    side->command({QStringLiteral("jobs")});
    QList<std::pair<QString, QString>> listed;
    if (const auto end = side->waitLine(QStringLiteral("TestControl: jobs end$"), from)) {
        const QRegularExpression job(
            QStringLiteral("TestControl: job (\\S+) title=.* phase=TransferPhase\\.(\\w+)$"),
            QRegularExpression::MultilineOption);
        // The text is cut at the end marker, so lines logged later are left out. left() keeps the
        // beginning, so `from` still points to the same place.
        for (auto it = job.globalMatch(side->output.left(end->capturedEnd()), from); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            listed.append({m.captured(1), m.captured(2)});
        }
    }
    return listed;
}

// Waits until each listed job is done and only then dismisses the cards, one by one, waiting for
// each to go. An empty list passes at once. A job that ends in another phase makes the wait run
// out and the test fail.
void ProgramsE2e::clearTray(ProgramSide& side) {
    QList<std::pair<QString, QString>> listed;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            listed = jobs(side);
            return std::all_of(listed.cbegin(), listed.cend(),
                               [](const auto& job) { return job.second == QLatin1String("done"); });
        },
        20000))
        << side.dump();
    for (const auto& [job, phase] : listed) {
        EXPECT_TRUE(side->press(QStringLiteral("trayDismiss:") + job)) << side.dump();
        EXPECT_TRUE(side->waitGone(QStringLiteral("trayCard:") + job));
    }
}

// Needs side.id, so learnId() must have run. The screen is opened only once the emulator knows the
// device and holds a prekey for it.
void ProgramsE2e::onGroupsScreen(ProgramSide& side) {
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const Json d = device(side.id);
            // The prekey is looked up only for a registered device. A missing key reads as null
            // here, so it counts the same as one that was not uploaded.
            return d.value("registered", false) && !d["prekey"].is_null();
        },
        20000))
        << side.dump();
    ASSERT_TRUE(openThroughMenu(side, QStringLiteral("/groups"))) << side.dump();
    ASSERT_TRUE(side->waitShown(QStringLiteral("fab:files"))) << side.dump();
}

// Presses F5 again every two seconds until the log shows that the refresh began, as a press may
// come too early to be taken. `from` stays the same for all tries, so a late line from an earlier
// press counts too.
bool ProgramsE2e::refresh(ProgramSide& side) {
    const qsizetype from = side->output.size();
    std::optional<QRegularExpressionMatch> checked;
    const bool asked = test::waitUntil(
        [&] {
            side->command({QStringLiteral("key"), QStringLiteral("F5")});
            checked =
                side->waitLine(QStringLiteral("GroupsScreen: _refreshStoredGroupCheckpoints$"), from, 2000);
            return checked.has_value();
        },
        20000);
    // The second line is looked for after the end of the first, which ties it to this refresh and
    // not to an earlier one. `checked` holds a match whenever `asked` is true.
    return asked && side->waitLine(QStringLiteral("GroupsScreen: _loadPendingInvites$"),
                                   checked->capturedEnd(), 10000);
}

// Looks before refreshing, so a state already reached costs no key press, and looks again after
// each refresh. A refresh that fails counts as one more try, not as the end.
bool ProgramsE2e::refreshUntil(ProgramSide& side, const std::function<bool()>& done, int timeoutMs) {
    return test::waitUntil([&] { return done() || (refresh(side) && done()); }, timeoutMs);
}

// Compares hashes, so a file that is still being written does not count and is looked at again in
// the next round. `original` must lie outside this side's folder, or it would match itself.
bool ProgramsE2e::receivedWhole(const ProgramSide& side, const QString& original) {
    const QString name = QFileInfo(original).fileName();
    const QByteArray wanted = test::fileHash(original);
    return test::waitUntil(
        [&] {
            // QDirIterator reads the name as a wildcard pattern, so a test file's name should not
            // contain *, ? or square brackets.
            QDirIterator it(side.dir.path(), {name}, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                if (test::fileHash(it.next()) == wanted) {
                    return true;
                }
            }
            return false;
        },
        30000);
}

// Needs a fixture with a tray host. The icon is found by process id because several programs may
// have one on the same bus, and `quitLabel` must be the text in that program's language. The exit
// code shows that the program shut down in order and did not crash on its way out.
void ProgramsE2e::quitFromTray(ProgramSide& side, const QString& quitLabel) {
    ASSERT_TRUE(_tray) << "no tray host";
    const QString item = _tray->itemOf(side->process.processId());
    ASSERT_FALSE(item.isEmpty()) << "no tray icon registered by " << side->process.processId() << " among "
                                 << _tray->items().join(QLatin1Char(' ')).toStdString();
    ASSERT_TRUE(_tray->click(item, quitLabel))
        << QStringList(_tray->menuLabels(item).values()).join(QStringLiteral(", ")).toStdString();
    // Waited for with the events running, so the other programs' logs keep flowing.
    ASSERT_TRUE(test::waitUntil([&] { return side->process.state() == QProcess::NotRunning; }, 15000))
        << side.dump();
    EXPECT_EQ(side->process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(side->process.exitCode(), 0) << side.dump();
}

}  // namespace kovra::e2e
