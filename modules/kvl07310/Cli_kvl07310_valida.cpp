// Row checks, at column exit and before post, and sending each posted or
// deleted row to the application server at once.
#include "host/crv/Adoibquery.h"
#include "host/crv/Buttonflat.h"
#include "host/crv/Consiste.h"
#include "host/crv/Corvane.h"
#include "host/crv/Crv_msg.h"
#include "host/crv/Showavi.h"
#include "host/crv/Tabvalid.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/data/datasource.h"
#include "platform/ui/dbgrid.h"

#include <memory>

using namespace kvl;

// Checks the open row of cdsParamDesc against the catalogue and the service, then sends the
// change. Leaving a column checks that column alone; before a post the group, product, percentage
// and duplicate checks run together, because a row can be posted without leaving the column. A
// failed check puts the focus on the field concerned and lets the exception stop the post. After a
// post or a delete, EnviarAlteracoes sends the change log, and a post also reloads the rows.
void TfrmParamDesc::dbgPadraoColExit(QObject*)
{
    const TField* coluna = dbgPadrao->SelectedField();
    if (!coluna)
        return;
    if (coluna->FieldName() == QLatin1String("CDSUBGRPROD"))
        Vd_CdSubGrProd();
    else if (coluna->FieldName() == QLatin1String("CDARVPROD"))
        Vd_CdProduto();
    else if (coluna->FieldName() == QLatin1String("VRPEPADESKVL"))
        Vd_EditarDesc();
}

void TfrmParamDesc::Vd_CdSubGrProd()
{
    // An empty subgroup passes here; cdsParamDescBeforePost deals with an edited row that has a
    // product but no subgroup.
    if (!RowOpen() || crv::EmptyString(cdsParamDescCDSUBGRPROD->AsString()))
        return;
    try {
        // The code is adjusted before the lookup, so that the query receives the same form as the
        // row holds.
        cdsParamDescCDSUBGRPROD->SetAsString(crv::Ajusta(cdsParamDescCDSUBGRPROD->AsString(), 10));

        qryVdSubGrupo->Close();
        qryVdSubGrupo->ParamByName("P_CDGRUPPROD").SetValue(Variant(cdsParamOrcaCDGRPRODRELORCA->AsString()));
        qryVdSubGrupo->ParamByName("P_CDSUBGRPROD").SetValue(Variant(cdsParamDescCDSUBGRPROD->AsString()));
        qryVdSubGrupo->Open();
        if (qryVdSubGrupo->IsEmpty()) {
            cdsParamDescCDSUBGRPROD->FocusControl();
            crv::MensErro(msgPadrao->Msg("SUBGR_N_CAD"), true);
        }

        // The subgroup may have changed under a product already entered, so that product is
        // checked against the new subgroup.
        if (!cdsParamDescCDARVPROD->AsString().isEmpty()) {
            kvl07310::ServiceCall(
                {},
                [this] {
                    return m_service.GetValidaProduto(qryVdSubGrupoCDGRUPPROD->AsString(),
                                                      qryVdSubGrupoCDSUBGRPROD->AsString(),
                                                      cdsParamDescCDARVPROD->AsString());
                },
                [this](const Variant& data) { cdsValidaProduto->SetData(data); });
            if (cdsValidaProdutoCDPRODUTO->AsString().isEmpty())
                crv::MensErro(msgPadrao->Msg("PROD_N_CAD_GR"), true);
        }

        // Code, group and name are taken from the record found, and only after the product check,
        // so a refused subgroup does not bring its group and name into the row.
        cdsParamDescCDSUBGRPROD->SetAsString(qryVdSubGrupoCDSUBGRPROD->AsString());
        cdsParamDescCDGRUPPROD->SetAsString(qryVdSubGrupoCDGRUPPROD->AsString());
        cdsParamDescNMSUBGRPROD->SetAsString(qryVdSubGrupoNMSUBGRPROD->AsString());
    } catch (...) {
        cdsParamDescCDSUBGRPROD->FocusControl();
        throw;
    }
}

void TfrmParamDesc::Vd_CdProduto()
{
    if (!RowOpen() || crv::EmptyString(cdsParamDescCDSUBGRPROD->AsString()) ||
        crv::EmptyString(cdsParamDescCDARVPROD->AsString()))
        return;
    try {
        // ValidEx works on a copy: nothing it does reaches the row.
        const QString copia = cdsParamDescCDARVPROD->AsString();
        crv::ValidEx(dtsProduto, crv::kPictureProduto, copia, {crv::TValidOption::voPicture}, QString(),
                     true);

        // This lookup goes by product code alone; whether the product belongs to the subgroup is
        // checked in Vd_CdSubGrProd.
        qryVdPesqProduto->Close();
        qryVdPesqProduto->ParamByName("CDARVPROD").SetAsString(cdsParamDescCDARVPROD->AsString());
        qryVdPesqProduto->Open();
        if (qryVdPesqProduto->IsEmpty())
            crv::MensErro(msgPadrao->Msg("PROD_N_CAD"), true);

        cdsParamDescCDPRODUTO->SetAsString(qryVdPesqProdutoCDPRODUTO->AsString());
        cdsParamDescNMPRODUTO->SetAsString(qryVdPesqProdutoNMPRODUTO->AsString());
    } catch (...) {
        cdsParamDescCDARVPROD->FocusControl();
        throw;
    }
}

void TfrmParamDesc::VerificaDuplicado(TDataSetState state, std::size_t element, TClientDataSet& answer,
                                      TField& focusField)
{
    // The animation shows and closes even when the state test fails.
    kvl07310::Framed({crv::kAviServidor, [&focusField] { focusField.FocusControl(); }}, [&] {
        if (dtsPadrao->State() != state)
            return;
        kvl07310::ServiceCall(
            {},
            [this] {
                // These five values identify a discount and the percentage is not among them: a
                // second row with the same five values is a duplicate whether it gives 5 or 10.
                return m_service.GetGeral(ClienteSelecionado(), cdsParamDescCDSUBGRPROD->AsString(),
                                          cdsParamDescCDARVPROD->AsString(),
                                          cdsParamDescIDPADESCAPRE->AsString(),
                                          cdsParamDescCDPADESCKVLV->AsString());
            },
            [&](const Variant& data) {
                // One answer carries both results: element 0 serves the insert check and element 1
                // the edit check. A single row in the chosen element is enough to refuse.
                answer.SetData(data[element]);
                if (!answer.IsEmpty())
                    crv::MensErro(msgPadrao->Msg("Desc_Ja_Cad"), true);
            });
    });
}

void TfrmParamDesc::Vd_Geral()
{
    VerificaDuplicado(TDataSetState::dsInsert, 0, *cdsGeral, *cdsParamDescCDSUBGRPROD);
}

void TfrmParamDesc::Vd_EditarDesc()
{
    VerificaDuplicado(TDataSetState::dsEdit, 1, *cdsGeralEditar, *cdsParamDescVRPEPADESKVL);
}

void TfrmParamDesc::cdsParamDescBeforePost(TDataSet&)
{
    // The subgroup comes first because it also confirms the product against the subgroup, before
    // Vd_CdProduto fills in the product's key and name.
    Vd_CdSubGrProd();
    Vd_CdProduto();

    // Null is tested on its own so that a missing percentage is not taken for zero. Both limits
    // are allowed: 0 and 100 pass, while -0.5 and 100.5 are refused.
    if (cdsParamDescVRPEPADESKVL->IsNull()) {
        cdsParamDescVRPEPADESKVL->FocusControl();
        crv::MensErro(msgPadrao->Msg("VR_N_INF"), true);
    } else if (cdsParamDescVRPEPADESKVL->AsFloat() < 0) {
        cdsParamDescVRPEPADESKVL->FocusControl();
        crv::MensErro(msgPadrao->Msg("VR_NEGAT"), true);
    } else if (cdsParamDescVRPEPADESKVL->AsFloat() > 100) {
        cdsParamDescVRPEPADESKVL->FocusControl();
        crv::MensErro(msgPadrao->Msg("VR_MAX"), true);
    }

    // At most one of these two acts, since the first requires insert state and the second edit
    // state.
    Vd_Geral();
    Vd_EditarDesc();

    if (cdsParamDesc->State() == TDataSetState::dsInsert && cdsParamDescCDPADESCKVLV->AsString().isEmpty())
        cdsParamDescCDPADESCKVLV->SetAsString(QStringLiteral("*"));
    cdsParamDescCDCLIENTE->SetAsString(ClienteSelecionado());
    // Both column checks return early without a subgroup, so an edited row with a product alone
    // would otherwise get through.
    if (cdsParamDesc->State() == TDataSetState::dsEdit && cdsParamDescCDSUBGRPROD->AsString().isEmpty() &&
        !cdsParamDescCDARVPROD->AsString().isEmpty())
        crv::MensErro(msgPadrao->Msg("Sub_Tem_Prod"), true);
    // Vd_CdProduto skips a row without a product code, so the key of a product since removed would
    // stay in the row if it were not replaced here.
    if (cdsParamDescCDARVPROD->AsString().isEmpty())
        cdsParamDescCDPRODUTO->SetAsString(QStringLiteral("*"));
    // The row is still open at this point, so the state rules can blank the product name of a row
    // without a product before it is stored.
    dtsPadraoStateChange(dtsPadrao);
}

void TfrmParamDesc::EnviarAlteracoes(const std::function<void()>& repair)
{
    if (cdsParamDesc->ChangeCount() == 0)
        return;
    kvl07310::ServiceCall(
        {crv::kAviServidor, repair},
        [this] {
            return m_service.SetParamDesc(Variant(std::make_shared<const Delta>(cdsParamDesc->GetDelta())));
        },
        [](const Variant&) {});
    // Merging empties the change log, so it must follow the sending: done earlier, the delta would
    // be empty; left out, the next post would send these changes again.
    cdsParamDesc->MergeChangeLog();
}

void TfrmParamDesc::cdsParamDescAfterPost(TDataSet&)
{
    EnviarAlteracoes({});
    // The reload replaces the local rows with those the server now holds.
    sbtVerificarClick(sbtVerificar);
}

void TfrmParamDesc::cdsParamDescAfterDelete(TDataSet&)
{
    // If the sending fails, cancelling the updates brings the deleted row back. It undoes the
    // whole change log, not just this delete.
    EnviarAlteracoes([this] { cdsParamDesc->CancelUpdates(); });
}
