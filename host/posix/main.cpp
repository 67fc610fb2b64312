// The host program: one instance per user session; later launches hand
// their files or link to it and exit.
#include <QApplication>

#include "app_entry.h"
#include "build_constants.h"
#include "core/launch.h"
#include "posix/channel_trace.h"
#include "posix/posix_file_system.h"
#include "posix/runner_window.h"
#include "posix/single_instance.h"
#include "screens/app_link.h"

// The order of the locals matters: they are destroyed in reverse, so the window goes before the
// trace, the instance and the file system it was given.
int main(int argc, char** argv) {
    using namespace kovra::host;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kovra"));
    QApplication::setDesktopFileName(QString::fromLatin1(kovra::build::kDesktopId));

    PosixFileSystem fileSystem;
    // Read after QApplication is built, which takes Qt's own options out of the list; mid(1) drops
    // the program name.
    const SplitArguments arguments =
        splitCommandLine(toU16List(QApplication::arguments().mid(1)), fileSystem);

    SingleInstance instance(privateRuntimeFolder());
    const SingleInstance::State lock = instance.acquire();
    ForwardingClient running(instance.socketPath());
    // Only anotherRuns counts as a running instance; owner and unavailable both pass false here.
    const LaunchDecision decision =
        decideLaunch(lock == SingleInstance::State::anotherRuns, arguments, running);
    if (decision == LaunchDecision::exitForwarded) {
        return 0;
    }

    auto project =
        kovra::engine::EngineProject::fromDataFolder(kovra::engine::EngineProject::defaultDataFolder());
    for (const auto& argument : arguments.applicationArguments) {
        project.entryPointArguments.append(QString::fromStdString(argument));
    }
    // Set before create(), which may run the application entry at once.
    kovra::setRootViewReadyHook(&kovra::attachStartupCoordinator);
    std::unique_ptr<ChannelTrace> trace(ChannelTrace::fromEnvironment(&kovra::appLinkForLog));
    RunnerWindow window(project, arguments.files, fileSystem, &kovra::runApplication, trace.get());
    if (!window.create()) {
        return 1;
    }
    // Listening waits until create() has succeeded, since a message goes straight to the window.
    // With the lock unavailable the program runs without a socket, so later launches cannot reach
    // it.
    if (lock == SingleInstance::State::owner) {
        instance.listen(
            [&window](uint64_t tag, const QByteArray& payload) { window.handleForwarded(tag, payload); });
    }
    return app.exec();
}
