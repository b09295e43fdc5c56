/*
 * Keeps the module's one history form: the host's entry call creates it while the flag is down and
 * otherwise shows the existing one.
 */
#include "modules/kvl07311/Pkg_kvl07311.h"

#include "modules/kvl07311/Cli_kvl07311.h"
#include "platform/ui/application.h"
#include "platform/ui/form.h"

TfrmHistDesc* frmHistDesc = nullptr;
bool boStCriadoHistorico = false;

void CriaHistDesc()
{
    kvl::TCursorScope cursor(kvl::crHourGlass, kvl::crDefault);
    if (!boStCriadoHistorico) {
        frmHistDesc = kvl::Application().CreateForm<TfrmHistDesc>();
        // Raised only after CreateForm returns, so a failed creation is tried again next time.
        boStCriadoHistorico = true;
    }
    frmHistDesc->SetWindowState(kvl::TWindowState::wsNormal);
    frmHistDesc->Show();
}

extern "C" void IniProc()
{
    CriaHistDesc();
}

extern "C" const char* ModuleCaption()
{
    return "KVL07311 - Histórico de Descontos";
}
