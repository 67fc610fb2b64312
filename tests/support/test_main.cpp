// Shared main of the test programs: a private profile and an offscreen Qt
// application, then GoogleTest.
#include <QApplication>
#include <gtest/gtest.h>

#include "temp_profile.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    kovra::test::TempProfile::process();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
