// The discount grid: how its columns show codes, the state rules that lock the
// client while a row is open, the toolbar actions, and the group and product
// pickers behind the columns' ellipsis buttons.
#include "host/crv/Adoibquery.h"
#include "host/crv/Btnpesquisa.h"
#include "host/crv/Buttonflat.h"
#include "host/crv/Consiste.h"
#include "host/crv/Corvane.h"
#include "host/crv/Crv_msg.h"
#include "host/crv/Pesquisa.h"
#include "host/crv/Showavi.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/data/datasource.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/label.h"
#include "platform/ui/maskedit.h"
#include "platform/ui/panel.h"

using namespace kvl;

namespace {

// Drives the discount grid over cdsParamDesc: it turns stored codes into readable text, follows
// the dataset's state and fills the row from two pickers. A state change passes through
// dtsPadraoStateChange, which locks the client panel while a row is open. The pickers write into
// the current row, opening it first if needed; the group picker takes its product group from
// cdsParamOrca, so that dataset must be loaded beforehand. Deleting and cancelling end with a
// reload through sbtVerificarClick.
bool IsField(const TField* field, const char* name)
{
    return field && field->FieldName() == QLatin1String(name);
}

} // namespace

void TfrmParamDesc::SetGroupButton(bool ellipsis)
{
    const int coluna = crv::IndiceCol(*dbgPadrao, "CDSUBGRPROD");
    // A negative index means that the grid has no such column, so there is no button to set.
    if (coluna < 0)
        return;
    dbgPadrao->Columns()[coluna].SetButtonStyle(ellipsis ? TColumnButtonStyle::cbsEllipsis
                                                         : TColumnButtonStyle::cbsNone);
}

void TfrmParamDesc::dtsPadraoStateChange(QObject* Sender)
{
    TfrmPadraoGrid::dtsPadraoStateChange(Sender);
    const bool aberta = RowOpen();
    SetGroupButton(aberta);
    // A row without a product code must not keep the name of an earlier product. The field is
    // written only while the row is open, since a dataset in browse state refuses the change.
    if (aberta && cdsParamDescCDARVPROD->AsString().isEmpty())
        cdsParamDescNMPRODUTO->SetAsString(QString());
    // The client must not change under an open row: entering the panel closes cdsParamDesc, and
    // cdsParamDescBeforePost stamps the selected client on the row.
    lblCodigo->SetEnabled(!aberta);
    medCdCliente->SetEnabled(!aberta);
    btnCliente->SetEnabled(!aberta);
    panCliente->SetEnabled(!aberta);
}

void TfrmParamDesc::cdsParamDescAfterCancel(TDataSet&)
{
    dtsPadraoStateChange(dtsPadrao);
}

void TfrmParamDesc::cdsParamDescAfterScroll(TDataSet&)
{
    // The button is offered in browse state too, because the picker puts the row into edit itself.
    SetGroupButton(true);
}

void TfrmParamDesc::cdsParamDescCDSUBGRPRODChange(TField&)
{
    SetGroupButton(true);
}

// The field holds the code; outside the editor the cell shows the subgroup name stored in the same
// row.
void TfrmParamDesc::cdsParamDescCDSUBGRPRODGetText(TField& Sender, QString& Text, bool)
{
    // While the cell editor is open on the group column, every row shows its code.
    if (dbgPadrao->EditorMode() && dbgPadrao->SelectedField() == &Sender)
        Text = Sender.AsString();
    else
        Text = cdsParamDescNMSUBGRPROD->AsString();
}

void TfrmParamDesc::cdsParamDescIDPADESCAPREGetText(TField& Sender, QString& Text, bool)
{
    Text = msgPadrao->Msg(Sender.AsString());
}

// Reverses cdsParamDescIDPADESCAPREGetText, which shows the message filed under the code. The text
// of message "D" is stored as "D"; text that matches neither "C" nor "D", even an empty one, is
// stored as "P".
void TfrmParamDesc::cdsParamDescIDPADESCAPRESetText(TField&, const QString& Text)
{
    QString codigo = QStringLiteral("P");
    if (Text == msgPadrao->Msg("C"))
        codigo = QStringLiteral("C");
    else if (Text == msgPadrao->Msg("D"))
        codigo = QStringLiteral("D");
    cdsParamDescIDPADESCAPRE->SetAsString(codigo);
}

void TfrmParamDesc::sbtIncluirClick(QObject* Sender)
{
    cdsParamDescCDSUBGRPROD->FocusControl();
    TfrmPadraoGrid::sbtIncluirClick(Sender);
}

void TfrmParamDesc::sbtAlterarClick(QObject* Sender)
{
    TfrmPadraoGrid::sbtAlterarClick(Sender);
    cdsParamDescCDSUBGRPROD->FocusControl();
}

void TfrmParamDesc::sbtExcluirClick(QObject* Sender)
{
    TfrmPadraoGrid::sbtExcluirClick(Sender);
    // The reload replaces the rows held in cdsParamDesc, so it has to follow the inherited delete.
    sbtVerificarClick(sbtVerificar);
}

void TfrmParamDesc::sbtCancelarClick(QObject* Sender)
{
    TfrmPadraoGrid::sbtCancelarClick(Sender);
    sbtVerificarClick(sbtVerificar);
}

void TfrmParamDesc::dbgPadraoEditButtonClick(QObject*)
{
    if (IsField(dbgPadrao->SelectedField(), "CDSUBGRPROD")) {
        qrySubGrupProd->Close();
        qrySubGrupProd->ParamByName("P_CDGRUPPROD")
            .SetValue(Variant(cdsParamOrcaCDGRPRODRELORCA->AsString()));
        if (crv::Pesquisar(dtsSubGrupProd, msgPadrao->Msg("GRUPO"), false, true)) {
            // The row is opened only after a choice was made, so leaving the picker without one
            // does not put the row into edit.
            if (dtsPadrao->State() == TDataSetState::dsBrowse)
                cdsParamDesc->Edit();
            cdsParamDescCDSUBGRPROD->SetAsString(qrySubGrupProdCDSUBGRPROD->AsString());
            cdsParamDescCDGRUPPROD->SetAsString(qrySubGrupProdCDGRUPPROD->AsString());
            cdsParamDescNMSUBGRPROD->SetAsString(qrySubGrupProdNMSUBGRPROD->AsString());
        }
    }

    if (IsField(dbgPadrao->SelectedField(), "CDARVPROD")) {
        kvl07310::ServiceCall(
            {crv::kAviProdutos, {}},
            [this] {
                const int niveis = crv::DBPictObj(crv::kPictureProduto).GetTtNiveis();
                // The list is limited to the row's own group and subgroup, so the subgroup should
                // be chosen before the product.
                return m_service.GetProduto(cdsParamDescCDSUBGRPROD->AsString(), QString::number(niveis),
                                            cdsParamDescCDGRUPPROD->AsString());
            },
            [this](const Variant& data) { cdsProduto->SetData(data); });
        const QString titulo = msgPadrao->Msg("Produto") + "|" + msgPadrao->Msg("Prod_S_Grupo");
        if (crv::Pesquisar(dtsProduto, titulo, false, true)) {
            if (dtsPadrao->State() == TDataSetState::dsBrowse)
                cdsParamDesc->Edit();
            // The visible code, the product key and the name are written together so that they
            // describe the same product.
            cdsParamDescCDARVPROD->SetAsString(cdsProdutoCDARVPROD->AsString());
            cdsParamDescCDPRODUTO->SetAsString(cdsProdutoCDPRODUTO->AsString());
            cdsParamDescNMPRODUTO->SetAsString(cdsProdutoNMPRODUTO->AsString());
        }
    }
}
