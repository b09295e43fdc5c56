#include "modules/kvl07310/Pkg_kvl07310.h"

#include "modules/kvl07310/Cli_kvl07310.h"
#include "platform/ui/application.h"
#include "platform/ui/form.h"

TfrmParamDesc* frmParamDesc = nullptr;
bool boStCriado = false;

void CriaParamDesc()
{
    // The hourglass while the screen opens; the default cursor afterwards,
    // also when the opening failed.
    kvl::TCursorScope cursor(kvl::crHourGlass, kvl::crDefault);
    if (!boStCriado) {
        frmParamDesc = kvl::Application().CreateForm<TfrmParamDesc>();
        boStCriado = true;
    }
    frmParamDesc->SetWindowState(kvl::TWindowState::wsNormal);
    frmParamDesc->Show();
}

extern "C" void IniProc()
{
    CriaParamDesc();
}

extern "C" const char* ModuleCaption()
{
    return "KVL07310 - Desconto por Cliente";
}
