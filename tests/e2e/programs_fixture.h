#pragma once

// Programs as users start them, beside the cloud stand-in on the loopback of
// the run's namespace, each in a home of its own and driven only through its
// test control.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop_tray.h"
#include "emulator_process.h"
#include "models/group_destination.h"
#include "private_session_bus.h"
#include "program_e2e.h"
#include "utilities/json_parse.h"

namespace kovra::e2e {

// One program: its home, its run, and who it is to the cloud.
struct ProgramSide {
    QString tag;
    QDir dir;
    QProcessEnvironment env;
    std::unique_ptr<Program> program;
    QString id;

    QString files() const { return dir.filePath(QStringLiteral("files")); }
    // Where the program stores what it receives.
    QString downloads() const { return dir.filePath(QStringLiteral("Downloads")); }
    Program* operator->() const { return program.get(); }
    std::string dump() const { return program ? program->output.toStdString() : std::string(); }

    // The settings as the program last wrote them; null before it has.
    Json preferences() const;
    // The stored groups as the program last wrote them; empty when none.
    QString storedGroupsText() const;
    QList<GroupDestination> storedGroups() const;
    std::optional<GroupDestination> storedGroup(const QString& groupId) const;
};

// The member of a group that stands for a device, if any.
std::optional<GroupMember> memberFor(const std::optional<GroupDestination>& group, const QString& deviceId);

// How far an item is drawn from the window's left and right edges.
struct Gaps {
    int left = -1;
    int right = -1;
};

class ProgramsE2e : public ::testing::Test {
protected:
    // Skips without namespaces of the run's own or an X server.
    void SetUp() override;

    // Starts a program in a home of its own named `tag`, in `locale`, kept in
    // the tray so its events socket stays up without the window's focus,
    // pushes `route` over Home (none: Home stays on top), and learns its
    // device id from its first registration attempt.
    void start(ProgramSide& side, const QString& tag, const QString& locale,
               const QString& route = QStringLiteral("/devices"));
    // The home `start` makes, without starting anything: its stored settings
    // are the locale, the tray and `settings` (a JSON object) besides.
    void prepare(ProgramSide& side, const QString& tag, const QString& locale,
                 const Json& settings = Json::object());
    // The device id from the run's first registration attempt.
    static void learnId(ProgramSide& side);
    // Starts the program in the home it has, with `arguments`; a run still
    // going is ended first. What it stored is what the next run finds.
    static void restart(ProgramSide& side, const QStringList& arguments = {});

    // The stand-in's view of a device; empty when it knows none.
    Json device(const QString& id);

    // Sends a control line until the control gives `answer` to it (a verb
    // that answers otherwise has done nothing).
    static bool act(ProgramSide& side, const QStringList& fields, const QString& answer);

    // Hands `path` to the running program as a second launch with a file
    // argument does.
    static void handOver(ProgramSide& side, const QString& path);
    // Where a program stored a file it received from the cloud or the local
    // network, from its log after `from`; empty when it did not.
    static QString programStored(ProgramSide& side, const QString& name, qsizetype from,
                                 int timeoutMs = 20000);

    // What a shown item shows beyond its text; empty when it is not shown.
    static QString property(ProgramSide& side, const QString& objectName, const QString& name);
    // Once the device's tile shows it as a favourite (a filled star).
    static bool showsStar(ProgramSide& side, const QString& deviceId, int timeoutMs = 10000);
    // Turns a switch over with the keyboard (focus, then Space) once it is
    // shown; true once it shows the other state.
    static bool toggleSwitch(ProgramSide& side, const QString& objectName);
    // Once no page slides in or out.
    static bool pagesStill(ProgramSide& side);
    // Where the item is drawn, once the pages are still.
    static Gaps gaps(ProgramSide& side, const QString& objectName);
    // Through the main menu, as a user goes there; back first from a page
    // without the menu (a group's details, Settings).
    static bool openThroughMenu(ProgramSide& side, const QString& route);
    // Presses `button` until `shown` is on screen: a floating button does
    // nothing while the screen is still reading its list.
    static bool pressUntilShown(ProgramSide& side, const QString& button, const QString& shown);

    // The favourites as the control lists them; "<no answer>" before the
    // program's services are up.
    static QStringList favourites(ProgramSide& side);
    // The tray's jobs and their phases, as the control lists them.
    static QList<std::pair<QString, QString>> jobs(ProgramSide& side);
    // Once every transfer has ended, dismisses their cards as the check
    // button does, so that the page shows in the shots.
    static void clearTray(ProgramSide& side);

    // Registered with its prekey up, on the Groups screen (opened from the
    // menu) once its list is read.
    void onGroupsScreen(ProgramSide& side);
    // The refresh key, as a user presses it, until the Groups screen has
    // read every stored group's checkpoint and the invitations after it.
    // The key reaches the page only once its window is active, which the
    // control asks for.
    static bool refresh(ProgramSide& side);
    // Refreshes until `done` holds.
    static bool refreshUntil(ProgramSide& side, const std::function<bool()>& done, int timeoutMs = 30000);
    // A file of that name and content somewhere in the program's home, once
    // it is there whole: an envelope's files are not logged one by one.
    static bool receivedWhole(const ProgramSide& side, const QString& original);

    // Quits the program from its tray icon's menu, as a user's click there
    // does, and waits for it to end; needs `_hostTray`.
    void quitFromTray(ProgramSide& side, const QString& quitLabel);

    // Set before SetUp: the stand-in's listening address (none: the
    // loopback); "0.0.0.0" lets nodes in the other namespace reach it too.
    QString _emulatorAddress;
    // Set before SetUp: the test plays the desktop's tray host, so the
    // programs' icons are shown and their close hides the window.
    bool _hostTray = false;
    test::PrivateSessionBus _bus;
    std::unique_ptr<TrayHost> _tray;
    std::unique_ptr<EmulatorProcess> _emulator;
    QTemporaryDir _root;
    QDir _dir;
};

}  // namespace kovra::e2e
