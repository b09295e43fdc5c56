/*
 * Keeps the discount screen to one instance: the host's entry call creates the form on first use
 * or after a close, and otherwise shows it again.
 */
#include "modules/kvl07312/Pkg_kvl07312.h"

#include "modules/kvl07312/Cli_kvl07312.h"
#include "platform/ui/application.h"
#include "platform/ui/form.h"

TfrmConsultaDesc* frmConsultaDesc = nullptr;
bool boStCriadoConsulta = false;

void CriaConsultaDesc()
{
    kvl::TCursorScope cursor(kvl::crHourGlass, kvl::crDefault);
    if (!boStCriadoConsulta) {
        frmConsultaDesc = kvl::Application().CreateForm<TfrmConsultaDesc>();
        // Set after CreateForm, so an exception there leaves the flag down.
        boStCriadoConsulta = true;
    }
    frmConsultaDesc->SetWindowState(kvl::TWindowState::wsNormal);
    frmConsultaDesc->Show();
}

extern "C" void IniProc()
{
    CriaConsultaDesc();
}

extern "C" const char* ModuleCaption()
{
    return "KVL07312 - Consulta de Desconto";
}
