// Shared main of the test programs: a private profile and an offscreen Qt
// application, then GoogleTest.
#include <gtest/gtest.h>
#include <QApplication>
#include <QByteArray>
#include <cstdio>
#include <cstdlib>

#include "temp_profile.h"

namespace {

// The exit code of a program that skipped cases and failed none (the one
// automake and ctest's SKIP_RETURN_CODE use).
constexpr int kSkipExitCode = 77;

// Qt's own complaint when its HTTP thread reports an error that an abort()
// from our side reported a moment earlier: a race inside Qt, harmless to the
// caller, which still gets one finished reply.
constexpr const char* kQtInternalRaces[] = {
    "QNetworkReplyImplPrivate::error: Internal problem, this method must only be called once.",
};

QtMessageHandler previousHandler = nullptr;

// KOVRA_FATAL_QT_WARNINGS=1 makes every Qt warning fail the program, like
// QT_FATAL_WARNINGS, except for the known races above.
void failOnWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    previousHandler(type, context, message);
    if (type != QtWarningMsg && type != QtCriticalMsg) {
        return;
    }
    for (const char* known : kQtInternalRaces) {
        if (message == QLatin1String(known)) {
            return;
        }
    }
    std::fprintf(stderr, "fatal Qt warning (KOVRA_FATAL_QT_WARNINGS)\n");
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (qEnvironmentVariableIntValue("KOVRA_FATAL_QT_WARNINGS") == 1) {
        previousHandler = qInstallMessageHandler(failOnWarnings);
    }
    kovra::test::TempProfile::process();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    const int failed = RUN_ALL_TESTS();
    // A skipped case is not a pass: ctest reads this code as a skip
    // (SKIP_RETURN_CODE), and a failure elsewhere still reads as a failure.
    if (failed == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
        return kSkipExitCode;
    }
    return failed;
}
