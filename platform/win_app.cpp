/*
 * Keeps one application object reachable through a file-wide pointer that its constructor sets and
 * its destructor clears, and runs the program's start. AfxWinMain builds the Qt application, names
 * it, and applies the dialog style and font. It then installs the signal closer and calls
 * InitInstance, entering the event loop only if that returns TRUE.
 */
#include "platform/win_app.h"

#include "platform/dialog_units.h"
#include "platform/termination.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyleFactory>

namespace {

// The most recently constructed application object; null before one exists and after it is
// destroyed.
CWinApp* g_app = nullptr;

// Fusion as the desktop theme leaves it, but without pictures on the buttons of message boxes.
class DialogStyle : public QProxyStyle {
public:
    DialogStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

CWinApp::CWinApp(const char* lpszAppName) : m_pszAppName(lpszAppName)
{
    g_app = this;
}

CWinApp::~CWinApp()
{
    // Cleared only while it still points here, so destroying an older object leaves a newer one
    // registered.
    if (g_app == this)
        g_app = nullptr;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

CWnd* AfxGetMainWnd()
{
    return g_app ? g_app->m_pMainWnd : nullptr;
}

void AfxInitUserInterface()
{
    QApplication::setStyle(new DialogStyle);
    QApplication::setFont(DialogFont("DejaVu Sans", 11));
    // Closing the last window does not end the program; it ends when exec returns or InitInstance
    // returns FALSE.
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

int AfxWinMain(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (g_app && g_app->m_pszAppName)
        QCoreApplication::setApplicationName(QString::fromUtf8(g_app->m_pszAppName));
    AfxInitUserInterface();
    // Without an application object there is nothing to run, so the exit status is 1.
    if (!g_app)
        return 1;
    // Made after the QApplication exists and destroyed when this function returns, which puts the
    // earlier handlers back.
    TerminationCloser closer;
    // InitInstance returning FALSE ends the program without a message loop of its own.
    if (!g_app->InitInstance())
        return g_app->m_nExitCode;
    return QApplication::exec();
}
