// The tests' main: one QApplication for the run, set up as the program sets up its own.
#include "i18n/i18n.h"
#include "platform/resources.h"
#include "platform/win_app.h"
#include "res/velflash_resources.h"
#include "tests/support/state_home.h"

#include <QApplication>
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
// Qt's own locks wait on futexes, which ThreadSanitizer does not see, so every handover through
// Qt (posted events, the file dialog's thread pool) reads as a race. Races in our code that do
// not pass through Qt are still reported.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n";
}
#endif

int main(int argc, char** argv)
{
    const TestStateHome stateHome;
    // Listing the tests also creates the application, which needs a platform without a display.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);
    // As the program does: English unless the environment asks for another language.
    InitTranslations();
    AfxInitUserInterface();
    AfxSetResourceHandle(&VelFlashResources());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
