#include "app/flash_app.h"

#include "app/desktop_command_line.h"
#include "app/startup_message.h"
#include "device/adapter.h"
#include "device/call_log.h"
#include "device/driver_library_path.h"
#include "i18n/i18n.h"
#include "platform/message_box.h"
#include "program/command_line_texts.h"
#include "program/exit_status.h"
#include "ui/update_dlg.h"
#include "update/update_texts.h"

#include <cstdio>

CFlashApp::CFlashApp() = default;

BOOL CFlashApp::InitInstance()
{
    // After the application object, which set the process's locale from the environment.
    InitTranslations();
    const DesktopCommandLine& line = m_line;
    // main has chosen the adapter and started the call log.
    CUpdateDlg dlg;
    dlg.SetStartFile(line.file);
    OpenError error;
    if (!dlg.OpenDevice(&error)) {
        if (error.failure == OpenFailure::IndexOutOfRange) {
            std::fprintf(stderr, "velflash: %s\n",
                         TranslateMessage(DescribeNoSuchAdapter(AdapterIndex(), AdapterCount())).c_str());
        }
        // The box keeps its line; why stands below it.
        AfxMessageBoxWithDetail(Translate(kTextDriverFailed), StartupFailureDetail(error, LoadedDriverLibraryPath()),
                                MB_ICONHAND);
        StopCallLog();
        m_nExitCode = kExitNoDriver;
        return FALSE;
    }
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // Enter and Esc end the dialog too; the connection is closed however it ended, once.
    dlg.CloseDevice();
    m_pMainWnd = nullptr;
    StopCallLog();
    if (CallLogIncomplete())
        std::fprintf(stderr, "velflash: %s\n", kTextCallLogIncomplete);
    return FALSE;
}
