// The client panel: choosing the client by registration number or by search,
// the check against the company database, and loading the client's rows.
#include "host/crv/Adoibquery.h"
#include "host/crv/Consiste.h"
#include "host/crv/Crv_msg.h"
#include "host/crv/Showavi.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/data/editmask.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/edit.h"
#include "platform/ui/maskedit.h"

using namespace kvl;

// Finds one client through qryPesqCliente and loads that client's discount rows into cdsParamDesc.
// Entering the panel or the number edit closes the rows; leaving the edit looks the number up, and
// leaving the panel looks it up again and then asks the service for the rows. The load reads the
// client from the current record of qryPesqCliente, so a lookup or a search must come before it.
void TfrmParamDesc::panClienteEnter(QObject*)
{
    cdsParamDesc->Close();
}

void TfrmParamDesc::medCdClienteEnter(QObject*)
{
    medCdCliente->SetEditMask(crv::PictPess(qryPesqClienteIDTPIJURCLIE->AsString()));
    cdsParamDesc->Close();
}

void TfrmParamDesc::medCdClienteChange(QObject*)
{
    // A changed number no longer belongs to the name shown, so the name stays blank until
    // Vd_Cliente or btnClienteAfterPesq fills it again.
    edtNmCliente->SetText(QString());
}

void TfrmParamDesc::medCdClienteExit(QObject*)
{
    QString numero = medCdCliente->Text();
    const QString tipo = crv::Ajusta_Inscricao(numero);
    // The mask has to suit the type that Ajusta_Inscricao returned before the number is put back
    // under it.
    medCdCliente->SetEditMask(crv::PictPess(tipo));
    medCdCliente->SetText(numero);
    Vd_Cliente();
}

void TfrmParamDesc::Vd_Cliente()
{
    try {
        if (crv::EmptyString(medCdCliente->Text()))
            crv::MensErro(msgPadrao->Msg("Clie_inf"), true);
        qryPesqCliente->Close();
        qryPesqCliente->ParamByName("P_CDCLIENTE").SetAsString(medCdCliente->Text());
        // A search leaves "T" in this parameter; it is cleared so that it does not carry over into
        // this lookup.
        qryPesqCliente->ParamByName("P_TCDCLIENTE").Clear();
        qryPesqCliente->Open();
        if (qryPesqCliente->IsEmpty())
            crv::MensErro(msgPadrao->Msg("Cli_N_Cad"), true);
        edtNmCliente->SetText(qryPesqClienteNMFANTCLIE->AsString());
    } catch (...) {
        medCdCliente->SetFocus();
        throw;
    }
}

void TfrmParamDesc::panClienteExit(QObject*)
{
    // An exception from this check skips the load below.
    Vd_Cliente();
    kvl07310::ServiceCall(
        {crv::kAviDescontos, {}}, [this] { return m_service.GetParamDescCli(ClienteSelecionado()); },
        [this](const Variant& data) { cdsParamDesc->SetData(data); });
}

void TfrmParamDesc::btnClienteBeforePesq(QObject*, bool&)
{
    qryPesqCliente->Close();
    qryPesqCliente->ParamByName("P_CDCLIENTE").SetValue(Variant(QString()));
    qryPesqCliente->ParamByName("P_TCDCLIENTE").SetValue(Variant(QStringLiteral("T")));
    qryPesqCliente->Open();
}

void TfrmParamDesc::btnClienteAfterPesq(QObject*)
{
    medCdCliente->SetEditMask(crv::PictPess(qryPesqClienteIDTPIJURCLIE->AsString()));
    medCdCliente->SetText(qryPesqClienteNRINSJURCLIE->AsString());
    // The name goes in after the number, whose change handler blanks it.
    edtNmCliente->SetText(qryPesqClienteNMFANTCLIE->AsString());
    dbgPadrao->SetEnabled(true);
}

void TfrmParamDesc::sbtVerificarClick(QObject*)
{
    kvl07310::ServiceCall(
        {crv::kAviServidor, {}}, [this] { return m_service.GetParamDesc(); },
        [this](const Variant& orcamento) {
            cdsParamOrca->SetData(orcamento);
            // The rows are requested once the budget parameters are in cdsParamOrca, which the
            // group picker and Vd_CdSubGrProd read.
            kvl07310::ServiceCall(
                {}, [this] { return m_service.GetParamDescCli(ClienteSelecionado()); },
                [this](const Variant& linhas) { cdsParamDesc->SetData(linhas); });
        });
}

void TfrmParamDesc::qryPesqClienteNRINSJURCLIEGetText(TField& Sender, QString& Text, bool)
{
    Text = FormatMaskText(crv::PictPess(qryPesqClienteIDTPIJURCLIE->AsString()), Sender.AsString());
}

void TfrmParamDesc::cdsParamDescNRINSJURCLIEGetText(TField& Sender, QString& Text, bool)
{
    Text = FormatMaskText(crv::PictPess(cdsParamDescIDTPIJURCLIE->AsString()), Sender.AsString());
}
