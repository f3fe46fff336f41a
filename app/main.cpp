#include "app/flash_app.h"
#include "platform/resources.h"
#include "res/velflash_resources.h"

CFlashApp theApp;

int main(int argc, char** argv)
{
    AfxSetResourceHandle(&VelFlashResources());
    return AfxWinMain(argc, argv);
}
