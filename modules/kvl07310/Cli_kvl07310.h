#pragma once

#include "host/frm/Frmpadrgrid.h"
#include "modules/kvl07310/ParamDescService.h"
#include "platform/data/dataset.h"

#include <QString>

namespace kvl {
class TClientDataSet;
class TDataSet;
class TDataSource;
class TEdit;
class TField;
class TFloatField;
class TLabel;
class TMaskEdit;
class TPanel;
class TStringField;
} // namespace kvl

namespace crv {
class TADOIBQuery;
class TBtnPesquisa;
class TNetConnection;
} // namespace crv

// "Desconto por Cliente": for one client at a time, the discount percentage
// the client gets on a subgroup of the budget product group, optionally
// narrowed to one product and one presentation. The rows live on the
// application server; the catalogue is read from the company database.
//
// The form is built from its design in the constructor; its behaviour is the
// handlers below, bound to the events of its components. The sources are
// split by subject: lifecycle and data model (Cli_kvl07310.cpp), the client
// panel (Cli_kvl07310_cliente.cpp), the grid and its pickers
// (Cli_kvl07310_grade.cpp), the row checks and saving (Cli_kvl07310_valida.cpp).
class TfrmParamDesc : public TfrmPadraoGrid {
    Q_OBJECT
public:
    explicit TfrmParamDesc(QWidget* parent = nullptr);
    ~TfrmParamDesc() override;

    // --- Lifecycle
    void FormCreate(QObject* Sender) override;
    void FormActivate(QObject* Sender) override;
    void FormClose(QObject* Sender, kvl::TCloseAction& Action) override;
    void netParamDescBeforeConnect(QObject* Sender);

    // --- Client selection
    void panClienteEnter(QObject* Sender);
    void medCdClienteEnter(QObject* Sender);
    void medCdClienteChange(QObject* Sender);
    void medCdClienteExit(QObject* Sender);
    void panClienteExit(QObject* Sender);
    void Vd_Cliente();
    void btnClienteBeforePesq(QObject* Sender, bool& Continue);
    void btnClienteAfterPesq(QObject* Sender);
    void sbtVerificarClick(QObject* Sender) override;
    void qryPesqClienteNRINSJURCLIEGetText(kvl::TField& Sender, QString& Text, bool DisplayText);
    void cdsParamDescNRINSJURCLIEGetText(kvl::TField& Sender, QString& Text, bool DisplayText);

    // --- Grid presentation, toolbar and pickers
    void dtsPadraoStateChange(QObject* Sender) override;
    void cdsParamDescAfterCancel(kvl::TDataSet& DataSet);
    void cdsParamDescAfterScroll(kvl::TDataSet& DataSet);
    void cdsParamDescCDSUBGRPRODChange(kvl::TField& Sender);
    void cdsParamDescCDSUBGRPRODGetText(kvl::TField& Sender, QString& Text, bool DisplayText);
    void cdsParamDescIDPADESCAPREGetText(kvl::TField& Sender, QString& Text, bool DisplayText);
    void cdsParamDescIDPADESCAPRESetText(kvl::TField& Sender, const QString& Text);
    void sbtIncluirClick(QObject* Sender) override;
    void sbtAlterarClick(QObject* Sender) override;
    void sbtExcluirClick(QObject* Sender) override;
    void sbtCancelarClick(QObject* Sender) override;
    void dbgPadraoEditButtonClick(QObject* Sender);

    // --- Row checks and saving
    void dbgPadraoColExit(QObject* Sender);
    void Vd_CdSubGrProd();
    void Vd_CdProduto();
    void Vd_Geral();
    void Vd_EditarDesc();
    void cdsParamDescBeforePost(kvl::TDataSet& DataSet);
    void cdsParamDescAfterPost(kvl::TDataSet& DataSet);
    void cdsParamDescAfterDelete(kvl::TDataSet& DataSet);

    // --- Form fields
    bool boPrimeiraAtivacao = false;

    // --- Components, owned by the form
    crv::TNetConnection* netParamDesc;

    kvl::TPanel* panCliente;
    kvl::TLabel* lblCodigo;
    kvl::TMaskEdit* medCdCliente;
    crv::TBtnPesquisa* btnCliente;
    kvl::TEdit* edtNmCliente;

    kvl::TClientDataSet* cdsParamDesc;
    kvl::TStringField* cdsParamDescCDCLIENTE;
    kvl::TStringField* cdsParamDescNRINSJURCLIE;
    kvl::TStringField* cdsParamDescNMFANTCLIE;
    kvl::TStringField* cdsParamDescNMSUBGRPROD;
    kvl::TStringField* cdsParamDescCDARVPROD;
    kvl::TStringField* cdsParamDescNMPRODUTO;
    kvl::TStringField* cdsParamDescIDTPIJURCLIE;
    kvl::TStringField* cdsParamDescCDGRUPPROD;
    kvl::TStringField* cdsParamDescCDSUBGRPROD;
    kvl::TStringField* cdsParamDescIDPADESCAPRE;
    kvl::TFloatField* cdsParamDescVRPEPADESKVL;
    kvl::TStringField* cdsParamDescCDPADESCKVLV;
    kvl::TStringField* cdsParamDescCDPRODUTO;

    kvl::TClientDataSet* cdsParamOrca;
    kvl::TStringField* cdsParamOrcaCDGRPRODRELORCA;

    kvl::TClientDataSet* cdsProduto;
    kvl::TStringField* cdsProdutoCDPRODUTO;
    kvl::TStringField* cdsProdutoCDARVPROD;
    kvl::TStringField* cdsProdutoNMPRODUTO;
    kvl::TDataSource* dtsProduto;

    kvl::TClientDataSet* cdsValidaProduto;
    kvl::TStringField* cdsValidaProdutoCDGRUPPROD;
    kvl::TStringField* cdsValidaProdutoCDSUBGRPROD;
    kvl::TStringField* cdsValidaProdutoCDPRODUTO;

    kvl::TClientDataSet* cdsGeral;
    kvl::TClientDataSet* cdsGeralEditar;

    crv::TADOIBQuery* qryPesqCliente;
    kvl::TStringField* qryPesqClienteCDCLIENTE;
    kvl::TStringField* qryPesqClienteNRINSJURCLIE;
    kvl::TStringField* qryPesqClienteNMFANTCLIE;
    kvl::TStringField* qryPesqClienteNMRAZSOCCLIE;
    kvl::TStringField* qryPesqClienteIDTPIJURCLIE;
    kvl::TDataSource* dtsPesqCliente;

    crv::TADOIBQuery* qrySubGrupProd;
    kvl::TStringField* qrySubGrupProdCDSUBGRPROD;
    kvl::TStringField* qrySubGrupProdNMSUBGRPROD;
    kvl::TStringField* qrySubGrupProdCDGRUPPROD;
    kvl::TDataSource* dtsSubGrupProd;

    crv::TADOIBQuery* qryVdSubGrupo;
    kvl::TStringField* qryVdSubGrupoCDGRUPPROD;
    kvl::TStringField* qryVdSubGrupoCDSUBGRPROD;
    kvl::TStringField* qryVdSubGrupoNMSUBGRPROD;

    crv::TADOIBQuery* qryVdPesqProduto;
    kvl::TStringField* qryVdPesqProdutoCDARVPROD;
    kvl::TStringField* qryVdPesqProdutoNMPRODUTO;
    kvl::TStringField* qryVdPesqProdutoCDPRODUTO;

private:
    // The design, in the order the form is laid out.
    void CreateDataModel();
    void CreateClientPanel();
    void CreateGridColumns();
    void FillCatalogue();

    bool RowOpen() const;               // cdsParamDesc in edit or insert
    void SetGroupButton(bool ellipsis); // the group column's picker button
    // Sends the pending changes of cdsParamDesc, when there are any, and
    // merges the change log; repair runs when the sending fails.
    void EnviarAlteracoes(const std::function<void()>& repair);
    // The duplicate checks share their steps; they differ in the state they
    // act in, the answer element they load and the field they focus.
    void VerificaDuplicado(kvl::TDataSetState state, std::size_t element, kvl::TClientDataSet& answer,
                           kvl::TField& focusField);
    QString ClienteSelecionado() const; // qryPesqClienteCDCLIENTE as text

    kvl07310::TParamDescService m_service;
};
