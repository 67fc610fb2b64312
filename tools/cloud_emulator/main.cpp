// kovra-cloud-emulator: the local stand-in of the cloud service as a
// program. Prints "listening on <address>:<port>" first, then serves until
// it is stopped (SIGINT or SIGTERM end it cleanly, taking its folder of
// chunk bodies with it).
#include <signal.h>
#include <unistd.h>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <cstdio>

#include "cloud_emulator/cloud_emulator.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kovra-cloud-emulator"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Local stand-in of the Kovra cloud service, on 127.0.0.1 unless told otherwise"));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port to listen on (0: any free one)"),
                                        QStringLiteral("port"), QStringLiteral("0"));
    parser.addOption(portOption);
    // Another address only inside a network namespace of a benchmark's own.
    const QCommandLineOption addressOption(QStringLiteral("address"),
                                           QStringLiteral("Address to listen on (default 127.0.0.1)"),
                                           QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    parser.addOption(addressOption);
    parser.process(app);
    bool valid = false;
    const uint port = parser.value(portOption).toUInt(&valid);
    if (!valid || port > 65535) {
        std::fprintf(stderr, "invalid port: %s\n", qPrintable(parser.value(portOption)));
        return 2;
    }
    const QHostAddress address(parser.value(addressOption));
    if (address.isNull()) {
        std::fprintf(stderr, "invalid address: %s\n", qPrintable(parser.value(addressOption)));
        return 2;
    }

    if (::pipe(gSignalPipe) != 0) {
        return 1;
    }
    QSocketNotifier stopper(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopper, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    ::signal(SIGINT, onSignal);
    ::signal(SIGTERM, onSignal);

    kovra::emu::CloudEmulatorOptions options;
    options.port = quint16(port);
    options.address = address;
    kovra::emu::CloudEmulator emulator(options);
    if (!emulator.start()) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(emulator.errorString()));
        return 1;
    }
    std::printf("listening on %s:%u\n", qPrintable(address.toString()), unsigned(emulator.port()));
    std::fflush(stdout);
    return app.exec();
}
