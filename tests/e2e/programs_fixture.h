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
#include <memory>
#include <string>

#include "emulator_process.h"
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
    Program* operator->() const { return program.get(); }
    std::string dump() const { return program ? program->output.toStdString() : std::string(); }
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

    // Set before SetUp: the stand-in's listening address (none: the
    // loopback); "0.0.0.0" lets nodes in the other namespace reach it too.
    QString _emulatorAddress;
    test::PrivateSessionBus _bus;
    std::unique_ptr<EmulatorProcess> _emulator;
    QTemporaryDir _root;
    QDir _dir;
};

}  // namespace kovra::e2e
