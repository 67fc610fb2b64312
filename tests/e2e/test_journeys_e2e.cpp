// Journeys: ordinary sequences a person takes through the program's screens
// before, during and after a transfer, each one a row of the table below
// made of shared steps. Each journey starts the program P afresh in a home
// of its own (namespace a, the cloud stand-in on its loopback), with the
// headless nodes it names in namespace b, and is judged only by what a
// person sees (dialogs, cards, snack bars, switches) and by what lands in
// P's receive folder. P is driven only through its test control.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "e2e_files.h"
#include "l10n/app_localizations.h"
#include "node_process.h"
#include "programs_fixture.h"
#include "run_task.h"

using kovra::Json;
using kovra::e2e::NodeProcess;
using kovra::e2e::Program;
using kovra::test::fileHash;
using kovra::test::makeFile;
using kovra::test::tabbed;
using kovra::test::waitUntil;

// A named namespace: a step no row uses yet stays at hand without a warning.
namespace kovra::e2e::journeys {

class Journeys;
// One step of a journey; a fatal failure in it ends the journey there.
using Step = std::function<void(Journeys&)>;

struct Journey {
    const char* name;
    std::vector<Step> steps;
};

// A failing journey is named by its row.
inline void PrintTo(const Journey& journey, std::ostream* out) {
    *out << journey.name;
}

enum class Answer { accept, decline };

// What one node offered P, and what became of it on P's side.
struct Offer {
    QString node;
    QString file;        // the original, on the node's side
    qsizetype from = 0;  // P's log when it was offered
    QString job;         // P's tray job, once known
};

class Journeys : public kovra::e2e::ProgramsE2e, public ::testing::WithParamInterface<Journey> {
public:
    using ProgramsE2e::act;
    using ProgramsE2e::handOver;
    using ProgramsE2e::jobs;
    using ProgramsE2e::pressUntilShown;
    using ProgramsE2e::property;
    using ProgramsE2e::restart;

    void SetUp() override {
        // Nodes in namespace b reach the stand-in in a.
        _emulatorAddress = QStringLiteral("0.0.0.0");
        ProgramsE2e::SetUp();
        if (IsSkipped()) {
            return;
        }
        _netns = kovra::e2e::netnsFromEnvironment();
    }
    void TearDown() override {
        if (_shaped) {
            unshape();
        }
        _nodes.clear();
        _p.program.reset();
    }

    // ---- The program and the nodes -------------------------------------

    // P on Home in `locale`, its settings besides the locale and the tray.
    void startProgram(const QString& locale, const Json& settings) {
        ASSERT_NO_FATAL_FAILURE(prepare(_p, QStringLiteral("P"), locale, settings));
        ASSERT_NO_FATAL_FAILURE(restart(_p));
        ASSERT_NO_FATAL_FAILURE(learnId(_p));
        ASSERT_TRUE(_p->waitShown(QStringLiteral("fab:files"), 15000)) << _p.dump();
    }

    // A node named `name` in namespace b, registered with the cloud, that
    // has found P on the local network and that P shows on Home.
    void startNode(const QString& name) {
        auto node = std::make_unique<NodeProcess>(
            _netns->b, _dir.filePath(name), name,
            QStringList{QStringLiteral("--cloud-endpoint"),
                        QStringLiteral("http://%1:%2").arg(_netns->addrA).arg(_emulator->port())});
        ASSERT_FALSE(node->deviceId().isEmpty()) << node->dump().toStdString();
        node->command(QStringLiteral("cloud-register"));
        ASSERT_TRUE(node->waitFor(QStringLiteral("^cloud-registered "), 15000)) << node->dump().toStdString();
        ASSERT_TRUE(node->waitFor(QStringLiteral("^discovered id=%1 ").arg(_p.id), 15000))
            << node->dump().toStdString();
        ASSERT_TRUE(_p->waitShown(QStringLiteral("deviceTile:") + node->deviceId(), 15000)) << _p.dump();
        _nodes[name] = std::move(node);
    }
    NodeProcess& node(const QString& name) { return *_nodes.at(name); }
    Json emulatorTransfers() { return _emulator->controlOk("GET", "/_emu/transfers"); }

    // P registered with its prekey and its events socket open: a cloud
    // send to it is announced at once.
    void cloudReady() {
        ASSERT_TRUE(waitUntil(
            [&] {
                const Json d = device(_p.id);
                return d.value("registered", false) && !d["prekey"].is_null() &&
                       d.value("openSockets", 0) > 0;
            },
            20000))
            << device(_p.id).dump() << _p.dump();
    }

    // ---- Offers and their answers --------------------------------------

    // `name` sends a new file of `bytes` to P, locally or through the cloud.
    void offer(const QString& name, qint64 bytes, bool cloud) {
        Offer o;
        o.node = name;
        o.file = makeFile(QDir(_dir.filePath(name)),
                          QStringLiteral("%1 %2.bin").arg(name).arg(_offers.size() + 1), bytes);
        o.from = _p->output.size();
        node(name).command(
            tabbed({cloud ? QStringLiteral("cloud-send") : QStringLiteral("send"), _p.id, o.file}));
        _offers.push_back(o);
    }
    Offer& lastOffer(const QString& name) {
        for (auto it = _offers.rbegin(); it != _offers.rend(); ++it) {
            if (it->node == name) {
                return *it;
            }
        }
        ADD_FAILURE() << "no offer from " << name.toStdString();
        static Offer none;
        return none;
    }

    // The newest accept dialog asks about `name`'s offer; answered.
    void answer(const QString& name, Answer a) {
        ASSERT_EQ(
            _p->waitText(QStringLiteral("acceptSender"),
                         QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(name) + "$"),
                         20000),
            name)
            << _p.dump();
        ASSERT_TRUE(
            _p->press(a == Answer::accept ? QStringLiteral("acceptButton") : QStringLiteral("declineButton")))
            << _p.dump();
    }

    // The tray job of `name`'s last offer, once P made one.
    void findJob(const QString& name) {
        Offer& o = lastOffer(name);
        const QRegularExpression line(
            QStringLiteral("TestControl: job ((?:lan-)?receive-\\d+) title=%1 phase=")
                .arg(QRegularExpression::escape(name)),
            QRegularExpression::MultilineOption);
        ASSERT_TRUE(waitUntil(
            [&] {
                const qsizetype from = _p->output.size();
                _p->command({QStringLiteral("jobs")});
                const auto end = _p->waitLine(QStringLiteral("TestControl: jobs end$"), from, 3000);
                QString newest;
                for (auto it = line.globalMatch(_p->output.left(end ? end->capturedEnd() : from), from);
                     it.hasNext();) {
                    newest = it.next().captured(1);
                }
                o.job = newest;
                return !o.job.isEmpty();
            },
            20000))
            << _p.dump();
    }

    // The phase of a job as the tray holds it.
    QString phaseOf(const QString& job) {
        for (const auto& [id, phase] : jobs(_p)) {
            if (id == job) {
                return phase;
            }
        }
        return QStringLiteral("<none>");
    }
    // `name`'s card reaches `phase` and shows the phase's word.
    void cardEnds(const QString& name, const QString& phase) {
        Offer& o = lastOffer(name);
        if (o.job.isEmpty()) {
            ASSERT_NO_FATAL_FAILURE(findJob(name));
        }
        ASSERT_TRUE(waitUntil([&] { return phaseOf(o.job) == phase; }, 30000))
            << phaseOf(o.job).toStdString() << "\n"
            << _p.dump();
        const auto strings = catalogue();
        const std::map<QString, QString> words = {
            {QStringLiteral("done"), strings->trayStatusComplete()},
            {QStringLiteral("cancelled"), strings->trayStatusCancelled()},
            {QStringLiteral("failed"), strings->trayStatusFailed()}};
        if (const auto word = words.find(phase); word != words.end()) {
            EXPECT_EQ(_p->waitText(QStringLiteral("traySummary:") + o.job,
                                   QRegularExpression(QRegularExpression::escape(word->second))),
                      word->second);
        }
    }
    // `name`'s card is moving data.
    void cardRuns(const QString& name) {
        ASSERT_NO_FATAL_FAILURE(findJob(name));
        const QString job = lastOffer(name).job;
        ASSERT_TRUE(waitUntil(
            [&] {
                return phaseOf(job) == QLatin1String("transferring") &&
                       _p->shownText(QStringLiteral("trayProgressText:") + job)
                           .value_or(QString())
                           .contains(QRegularExpression(QStringLiteral("[1-9]\\d*%")));
            },
            20000))
            << _p.dump();
    }

    // `name`'s last file is in P's receive folder, byte for byte.
    void landed(const QString& name) {
        const Offer& o = lastOffer(name);
        const QString stored = programStored(_p, QFileInfo(o.file).fileName(), o.from, 30000);
        ASSERT_FALSE(stored.isEmpty()) << _p.dump();
        EXPECT_TRUE(stored.startsWith(_p.downloads())) << stored.toStdString();
        EXPECT_EQ(fileHash(stored), fileHash(o.file));
    }
    // P's receive folder holds nothing of `name`'s last offer, hidden part
    // files included.
    void nothingLanded(const QString& name) {
        const QString file = QFileInfo(lastOffer(name).file).fileName();
        const QDir downloads(_p.downloads());
        EXPECT_TRUE(waitUntil(
            [&] {
                const QStringList left =
                    downloads.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
                return left.filter(file.left(file.size() - 4)).isEmpty();
            },
            10000))
            << downloads.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).join(' ').toStdString();
    }
    // The node hears how its offer ended.
    void nodeHears(const QString& name, const QString& pattern) {
        EXPECT_TRUE(node(name).waitFor(pattern, 30000)) << node(name).dump().toStdString();
    }

    // ---- Screens -------------------------------------------------------

    void throughMenu(const QString& route) { ASSERT_TRUE(openThroughMenu(_p, route)) << _p.dump(); }
    void press(const QString& item) { ASSERT_TRUE(_p->press(item)) << _p.dump(); }
    void shows(const QString& item) { ASSERT_TRUE(_p->waitShown(item, 15000)) << _p.dump(); }
    void gone(const QString& item) { ASSERT_TRUE(_p->waitGone(item)) << _p.dump(); }
    void back() {
        ASSERT_TRUE(pagesStill(_p));
        press(QStringLiteral("backButton"));
        ASSERT_TRUE(pagesStill(_p));
    }
    // The app snack bar says `line` (photographed as `shotName` when one is
    // given), and goes.
    void snackSays(const QString& line, const QString& shotName = {}) {
        EXPECT_EQ(
            _p->waitText(QStringLiteral("snackBarLine"),
                         QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(line) + "$"),
                         20000),
            line)
            << _p.dump();
        if (!shotName.isEmpty()) {
            shot(shotName);
        }
        EXPECT_TRUE(_p->waitGone(QStringLiteral("snackBarLine")));
    }
    void shot(const QString& name) { _p->settledShot(QStringLiteral("journey_%1.png").arg(name)); }

    // The catalogue of P's language now.
    std::shared_ptr<const kovra::AppLocalizations> catalogue() const {
        return kovra::lookupAppLocalizations(kovra::Locale(_locale));
    }

    // Slows what the nodes send, so that a transfer lasts long enough to
    // act in while it runs.
    void shape(const QString& rate) {
        ASSERT_TRUE(kovra::e2e::shapeLink(_netns->b, _netns->devB, rate));
        _shaped = true;
    }
    void unshape() {
        kovra::e2e::unshapeLink(_netns->b, _netns->devB);
        _shaped = false;
    }

    kovra::e2e::ProgramSide _p;
    QString _locale = QStringLiteral("en");
    std::optional<kovra::e2e::NetnsPair> _netns;
    std::map<QString, std::unique_ptr<NodeProcess>> _nodes;
    std::vector<Offer> _offers;
    // P's send by code.
    QString _codeJob;
    // The group P made.
    QString _groupId;
    bool _shaped = false;
};

// ---- Shared steps -------------------------------------------------------

Step program(const char* locale = "en", Json settings = Json::object()) {
    return [locale, settings](Journeys& j) {
        j._locale = QString::fromLatin1(locale);
        j.startProgram(j._locale, settings);
    };
}
Step withNode(const char* name) {
    return [name](Journeys& j) { j.startNode(QString::fromLatin1(name)); };
}
Step cloudReady() {
    return [](Journeys& j) { j.cloudReady(); };
}
Step menu(const char* route) {
    return [route](Journeys& j) { j.throughMenu(QString::fromLatin1(route)); };
}
Step press(const char* item) {
    return [item](Journeys& j) { j.press(QString::fromLatin1(item)); };
}
Step shows(const char* item) {
    return [item](Journeys& j) { j.shows(QString::fromLatin1(item)); };
}
Step back() {
    return [](Journeys& j) { j.back(); };
}
Step key(const char* name) {
    return [name](Journeys& j) {
        ASSERT_TRUE(j.act(j._p, {QStringLiteral("key"), QString::fromLatin1(name)},
                          QStringLiteral("key ") + QString::fromLatin1(name)));
    };
}
Step gone(const char* item) {
    return [item](Journeys& j) { j.gone(QString::fromLatin1(item)); };
}
// The About dialog from the menu, closed with Escape.
Step about() {
    return [](Journeys& j) {
        ASSERT_TRUE(j.pressUntilShown(j._p, QStringLiteral("menuButton"), QStringLiteral("menuItem:about")));
        j.press(QStringLiteral("menuItem:about"));
        j.shows(QStringLiteral("aboutVersion"));
        key("Escape")(j);
        j.gone(QStringLiteral("aboutVersion"));
    };
}
Step offerLocal(const char* name, qint64 bytes = 200'000) {
    return [name, bytes](Journeys& j) { j.offer(QString::fromLatin1(name), bytes, false); };
}
Step offerCloud(const char* name, qint64 bytes = 200'000) {
    return [name, bytes](Journeys& j) { j.offer(QString::fromLatin1(name), bytes, true); };
}
Step answer(const char* name, Answer a) {
    return [name, a](Journeys& j) { j.answer(QString::fromLatin1(name), a); };
}
// The newest accept dialog asks about `name`'s offer, and stays open.
Step asked(const char* name) {
    return [name](Journeys& j) {
        const QString sender = QString::fromLatin1(name);
        EXPECT_EQ(
            j._p->waitText(QStringLiteral("acceptSender"),
                           QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(sender) + "$"),
                           20000),
            sender)
            << j._p.dump();
    };
}
Step cardRuns(const char* name) {
    return [name](Journeys& j) { j.cardRuns(QString::fromLatin1(name)); };
}
Step cardEnds(const char* name, const char* phase) {
    return [name, phase](Journeys& j) { j.cardEnds(QString::fromLatin1(name), QString::fromLatin1(phase)); };
}
// The card's job icon, by how the transfer goes: "plain", "outlined", "filled".
Step cardIcon(const char* name, const char* look) {
    return [name, look](Journeys& j) {
        Offer& o = j.lastOffer(QString::fromLatin1(name));
        if (o.job.isEmpty()) {
            ASSERT_NO_FATAL_FAILURE(j.findJob(o.node));
        }
        EXPECT_EQ(j.property(j._p, QStringLiteral("trayIcon:") + o.job, QStringLiteral("look")),
                  QString::fromLatin1(look));
    };
}
Step cancelFromCard(const char* name) {
    return [name](Journeys& j) {
        j.press(QStringLiteral("trayCancel:") + j.lastOffer(QString::fromLatin1(name)).job);
    };
}
Step landed(const char* name) {
    return [name](Journeys& j) { j.landed(QString::fromLatin1(name)); };
}
Step nothingLanded(const char* name) {
    return [name](Journeys& j) { j.nothingLanded(QString::fromLatin1(name)); };
}
Step nodeHears(const char* name, const char* pattern) {
    return [name, pattern](Journeys& j) {
        j.nodeHears(QString::fromLatin1(name), QString::fromLatin1(pattern));
    };
}
// What the cloud holds of `name`'s transfer to P: the answer reached the
// sender's side there ("delivered", "cancelled").
Step cloudSays(const char* name, const char* state) {
    return [name, state](Journeys& j) {
        const std::string sender = j.node(QString::fromLatin1(name)).deviceId().toStdString();
        std::string last;
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const Json& t : j.emulatorTransfers()) {
                    if (t.value("senderId", std::string()) == sender) {
                        last = t.value("state", std::string());
                    }
                }
                return last == state;
            },
            20000))
            << name << ": " << last;
    };
}
// A failed card says why: the catalogue's words for a failed transfer, and
// below them what went wrong.
Step failureSaysWhy(const char* name) {
    return [name](Journeys& j) {
        const QString job = j.lastOffer(QString::fromLatin1(name)).job;
        const QString failed = j.catalogue()->snackTransferFailed();
        const QString shown =
            j._p->waitText(QStringLiteral("trayFailure:") + job,
                           QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(failed) +
                                              QStringLiteral("\\n\\S")));
        EXPECT_TRUE(shown.startsWith(failed + QLatin1Char('\n'))) << shown.toStdString() << j._p.dump();
    };
}
Step killNode(const char* name) {
    return [name](Journeys& j) { j.node(QString::fromLatin1(name)).kill(); };
}
Step shape(const char* rate) {
    return [rate](Journeys& j) { j.shape(QString::fromLatin1(rate)); };
}
Step shot(const char* name) {
    return [name](Journeys& j) { j.shot(QString::fromLatin1(name)); };
}
// Arabic chosen in Settings (opened over Home), then back to Home.
Step switchToArabic() {
    return [](Journeys& j) {
        ASSERT_TRUE(j.act(j._p, {QStringLiteral("route"), QStringLiteral("/settings")},
                          QStringLiteral("route /settings")));
        const QString arabic = QStringLiteral("العربية");
        ASSERT_TRUE(j.act(j._p, {QStringLiteral("choose"), QStringLiteral("settingsLanguage"), arabic},
                          QStringLiteral("chose settingsLanguage ") + arabic))
            << j._p.dump();
        j._locale = QStringLiteral("ar");
        j.back();
    };
}
// The card's title reads in P's language now.
Step cardTitleInLanguage(const char* name) {
    return [name](Journeys& j) {
        const Offer& o = j.lastOffer(QString::fromLatin1(name));
        const QString title = j.catalogue()->trayReceivingFrom(o.node);
        EXPECT_EQ(
            j._p->waitText(QStringLiteral("trayTitle:") + o.job,
                           QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(title) + "$")),
            title);
    };
}
// A switch pressed as a click does it; it then shows, and P stores, `on`.
Step pressSwitch(const char* item, const char* key, bool on) {
    return [item, key, on](Journeys& j) {
        const QString name = QString::fromLatin1(item);
        ASSERT_EQ(j.property(j._p, name, QStringLiteral("checked")),
                  on ? QStringLiteral("false") : QStringLiteral("true"));
        j.press(name);
        EXPECT_TRUE(waitUntil(
            [&] { return j.property(j._p, name, QStringLiteral("checked")) == (on ? "true" : "false"); }));
        EXPECT_TRUE(waitUntil(
            [&] {
                const Json prefs = j._p.preferences();
                return prefs.is_object() && prefs.value(key, !on) == on;
            },
            10000))
            << j._p.preferences().dump();
    };
}
Step noDialog() {
    return [](Journeys& j) { EXPECT_EQ(j._p->shownText(QStringLiteral("acceptSender")), std::nullopt); };
}
// A file handed to P by a second launch, pending on Home.
Step handedOver(qint64 bytes) {
    return [bytes](Journeys& j) {
        const QString path = makeFile(QDir(j._p.files()), QStringLiteral("handed over.pdf"), bytes);
        j.handOver(j._p, path);
        j.shows(QStringLiteral("homeBannerText"));
    };
}
Step snackSaysCopied(const char* shotName = "") {
    return [shotName](Journeys& j) {
        j.snackSays(j.catalogue()->snackCopiedToClipboard(), QString::fromLatin1(shotName));
    };
}
// The card of P's send by code, its code shown.
Step codeCardShown() {
    return [](Journeys& j) {
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const auto& [id, phase] : j.jobs(j._p)) {
                    if (id.startsWith(QLatin1String("code-send-")) &&
                        j._p->shownText(QStringLiteral("trayShare:") + id)) {
                        j._codeJob = id;
                        return true;
                    }
                }
                return false;
            },
            20000))
            << j._p.dump();
    };
}
Step shareFromCodeCard() {
    return [](Journeys& j) { j.press(QStringLiteral("trayShare:") + j._codeJob); };
}
// `name`'s favourite link opened by a second launch, as the desktop opens one.
Step openFavouriteLink(const char* name) {
    return [name](Journeys& j) {
        NodeProcess& n = j.node(QString::fromLatin1(name));
        const int from = n.lineCount();
        n.command(QStringLiteral("favourite-link"));
        const auto made =
            n.waitFor(QStringLiteral("^favourite-link link=\\S+/app/favorite/(\\S+)$"), 10000, nullptr, from);
        ASSERT_TRUE(made) << n.dump().toStdString();
        Program second({QStringLiteral("kovra://app/favorite/") + made->captured(1)}, j._p.env, j._p.files());
        ASSERT_TRUE(second.process.waitForFinished(15000));
        EXPECT_EQ(second.process.exitCode(), 0) << second.output.toStdString();
    };
}
// A favourite of `name`'s id under an identity key that is not its own.
Step staleFavourite(const char* name) {
    return [name](Journeys& j) {
        const QString id = j.node(QString::fromLatin1(name)).deviceId();
        const QString key = QStringLiteral("A").repeated(43);
        ASSERT_TRUE(j.act(j._p, {QStringLiteral("favourite-add"), id, key, QString::fromLatin1(name)},
                          QStringLiteral("favourite added ") + id))
            << j._p.dump();
    };
}
Step favouriteLinkWarns(const char* name) {
    return [name](Journeys& j) {
        const QString text = j.catalogue()->favoriteLinkReplaces(QString::fromLatin1(name));
        EXPECT_EQ(j._p->dialogText(QStringLiteral("favoriteLinkReplaces")), text) << j._p.dump();
        j.shot(QStringLiteral("favourite_replaces_%1").arg(j._locale));
    };
}
Step dropOnTile(const char* name) {
    return [name](Journeys& j) {
        Offer o;
        o.node = QString::fromLatin1(name);
        o.file = makeFile(QDir(j._p.files()), QStringLiteral("to %1.bin").arg(o.node), 150'000);
        const QString tile = QStringLiteral("deviceTile:") + j.node(o.node).deviceId();
        ASSERT_TRUE(j.act(j._p, {QStringLiteral("drop"), tile, o.file}, QStringLiteral("dropped ") + tile))
            << j._p.dump();
        const QString atNode = j.node(o.node).waitReceived(j._p.id, QFileInfo(o.file).fileName());
        ASSERT_FALSE(atNode.isEmpty()) << j.node(o.node).dump().toStdString();
        EXPECT_EQ(fileHash(atNode), fileHash(o.file));
        // P's own send job.
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const auto& [id, phase] : j.jobs(j._p)) {
                    if (id.startsWith(QLatin1String("lan-send-")) && phase == QLatin1String("done")) {
                        o.job = id;
                    }
                }
                return !o.job.isEmpty();
            },
            20000))
            << j._p.dump();
        j._offers.push_back(o);
    };
}
// A group made from the Groups screen, which opens its page.
Step newGroup(const char* name) {
    return [name](Journeys& j) {
        ASSERT_TRUE(j.pressUntilShown(j._p, QStringLiteral("fab:newGroup"), QStringLiteral("groupNameField")))
            << j._p.dump();
        ASSERT_TRUE(j.act(j._p,
                          {QStringLiteral("type"), QStringLiteral("groupNameField"), QString::fromUtf8(name)},
                          QStringLiteral("typed groupNameField")));
        j.press(QStringLiteral("createButton"));
        ASSERT_TRUE(waitUntil([&] { return j._p.storedGroups().size() == 1; }, 10000)) << j._p.dump();
        j._groupId = j._p.storedGroups().first().id;
        if (!j._p->waitShown(QStringLiteral("detailName"), 3000)) {
            j.press(QStringLiteral("groupTile:") + j._groupId);
        }
        j.shows(QStringLiteral("detailName"));
    };
}
// The group's page from its tile on Home.
Step groupFromHome() {
    return [](Journeys& j) {
        j.press(QStringLiteral("homeGroupTile:") + j._groupId);
        j.shows(QStringLiteral("detailName"));
    };
}
// A route pushed as a link inside the program would push it.
Step route(const char* path) {
    return [path](Journeys& j) {
        // Asked once: each ask pushes.
        const auto pushed = j._p->ask({QStringLiteral("route"), QString::fromLatin1(path)},
                                      QStringLiteral("route (.*)$"), 5000);
        ASSERT_TRUE(pushed) << j._p.dump();
        EXPECT_EQ(pushed->captured(1), QString::fromLatin1(path));
    };
}

// ---- The journeys -------------------------------------------------------

const auto kAccept = Answer::accept;
const auto kDecline = Answer::decline;

std::vector<Journey> journeys() {
    return {
        {"EveryMenuRouteThenALocalReceive",
         {program(), withNode("Beta"), menu("/devices"), menu("/groups"), menu("/settings"), menu("/home"),
          about(), offerLocal("Beta"), answer("Beta", kAccept), cardEnds("Beta", "done"),
          cardIcon("Beta", "filled"), landed("Beta"), nodeHears("Beta", "^send-done send=1 ")}},
        {"SettingsFromThisDevicesTileThenACloudOffer",
         {program(), withNode("Beta"), press("thisDeviceTile"), shows("settingsNameField"), back(),
          shows("thisDeviceTile"), cloudReady(), offerCloud("Beta"), answer("Beta", kAccept),
          cardEnds("Beta", "done"), cardIcon("Beta", "plain"), landed("Beta"),
          cloudSays("Beta", "delivered")}},
        {"TwoAcceptDialogsAtOnceEachAnswerReachesItsSender",
         {program(), withNode("Beta"), withNode("Gamma"), cloudReady(), offerCloud("Beta"), asked("Beta"),
          offerCloud("Gamma"), asked("Gamma"), shot("two_dialogs_en"), answer("Gamma", kDecline),
          answer("Beta", kAccept), cardEnds("Beta", "done"), landed("Beta"), cloudSays("Beta", "delivered"),
          cloudSays("Gamma", "cancelled"), nothingLanded("Gamma")}},
        {"ALanguageSwitchWhileATransferRuns",
         {program(), withNode("Beta"), shape("8mbit"), offerLocal("Beta", 6'000'000), answer("Beta", kAccept),
          cardRuns("Beta"), switchToArabic(), cardTitleInLanguage("Beta"), cardEnds("Beta", "done"),
          shot("transfer_ar"), landed("Beta")}},
        {"AReceiveCancelledFromItsCard",
         {program(), withNode("Beta"), shape("8mbit"), offerLocal("Beta", 6'000'000), answer("Beta", kAccept),
          cardRuns("Beta"), cancelFromCard("Beta"), cardEnds("Beta", "cancelled"), nothingLanded("Beta"),
          nodeHears("Beta", "^send-failed send=1 ")}},
        {"ASenderKilledMidway",
         {program(), withNode("Beta"), shape("8mbit"), offerLocal("Beta", 6'000'000), answer("Beta", kAccept),
          cardRuns("Beta"), killNode("Beta"), cardEnds("Beta", "failed"), failureSaysWhy("Beta"),
          nothingLanded("Beta")}},
        {"AutoAcceptSwitchedOnByAClickThenALocalReceiveAsksNothing",
         {program(), withNode("Beta"), menu("/settings"),
          pressSwitch("settingsAutoAccept", "auto_accept_all_transfers", true), menu("/home"),
          offerLocal("Beta"), cardEnds("Beta", "done"), noDialog(), landed("Beta")}},
        {"ShareFromTheCodeDialogAndTheCodeCardSaysCopied",
         {program("ar"), handedOver(50'000), press("fab:sendByCode"), shows("codeText"), press("shareButton"),
          snackSaysCopied("copied_ar"), codeCardShown(), shareFromCodeCard(), snackSaysCopied()}},
        {"ALocalSendAndALocalReceiveShowTheirOwnIcons",
         {program(), withNode("Beta"), dropOnTile("Beta"), cardIcon("Beta", "outlined"), offerLocal("Beta"),
          answer("Beta", kAccept), cardEnds("Beta", "done"), cardIcon("Beta", "filled"),
          shot("local_cards_en")}},
        {"ASpanishFavouriteLinkThatReplacesAFavouriteSaysUsted",
         {program("es"), withNode("Beta"), staleFavourite("Beta"), openFavouriteLink("Beta"),
          favouriteLinkWarns("Beta"), press("cancelButton")}},
    };
}

TEST_P(Journeys, RunsAsAPersonWouldSeeIt) {
    const Journey& journey = GetParam();
    for (size_t i = 0; i < journey.steps.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << journey.name << ", step " << i + 1);
        journey.steps[i](*this);
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Everyday, Journeys, ::testing::ValuesIn(journeys()),
                         [](const ::testing::TestParamInfo<Journey>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace kovra::e2e::journeys
