// The tests' main: one QApplication for the run, set up as the program sets up its own.
#include "platform/resources.h"
#include "platform/win_app.h"
#include "res/velflash_resources.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Listing the tests also creates the application, which needs a platform without a display.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);
    AfxInitUserInterface();
    AfxSetResourceHandle(&VelFlashResources());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
