#pragma once

#include "host/frm/Frmpadrgrid.h"
#include "modules/kvl07312/ConsultaDescService.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace kvl {
class TClientDataSet;
class TDataSet;
class TField;
class TFloatField;
class TPanel;
class TStringField;
} // namespace kvl

namespace crv {
class TADOIBQuery;
class TClientePanel;
class TNetConnection;
} // namespace crv

// "Consulta de Desconto": for one client, the discount that applies to each
// line of an order the user types (product code and presentation), with the
// reason and the discount row that gives it. The lines live in the form only;
// nothing is stored. Every posted line prices the whole order again in one
// call, so a changed client or catalogue shows at once.
class TfrmConsultaDesc : public TfrmPadraoGrid {
    Q_OBJECT
public:
    explicit TfrmConsultaDesc(QWidget* parent = nullptr);
    ~TfrmConsultaDesc() override;

    // --- Lifecycle
    void FormCreate(QObject* Sender) override;
    void FormActivate(QObject* Sender) override;
    void FormClose(QObject* Sender, kvl::TCloseAction& Action) override;

    // --- Lines
    void dtsPadraoStateChange(QObject* Sender) override;
    void cdsConsultaNewRecord(kvl::TDataSet& DataSet);
    void cdsConsultaAfterInsert(kvl::TDataSet& DataSet);
    void cdsConsultaBeforePost(kvl::TDataSet& DataSet);
    void cdsConsultaAfterPost(kvl::TDataSet& DataSet);
    void cdsConsultaIDPADESCAPREGetText(kvl::TField& Sender, QString& Text, bool DisplayText);
    void cdsConsultaIDPADESCAPRESetText(kvl::TField& Sender, const QString& Text);
    void cdsConsultaVRPEPADESKVLGetText(kvl::TField& Sender, QString& Text, bool DisplayText);
    void dbgPadraoEditButtonClick(QObject* Sender);
    void dbgPadraoColEnter(QObject* Sender);
    void sbtAlterarClick(QObject* Sender) override;
    void sbtVerificarClick(QObject* Sender) override;

    // Prices every line for the chosen client in one call and shows the
    // answers, on the line numbered nrLinha (0: the current one).
    void Consultar(double nrLinha = 0);

    // --- Components, owned by the form
    crv::TNetConnection* netConsultaDesc;

    kvl::TPanel* panCliente;
    crv::TClientePanel* fraCliente;

    kvl::TClientDataSet* cdsConsulta;
    kvl::TFloatField* cdsConsultaNRLINHA;
    kvl::TStringField* cdsConsultaCDARVPROD;
    kvl::TStringField* cdsConsultaNMPRODUTO;
    kvl::TStringField* cdsConsultaIDPADESCAPRE;
    kvl::TFloatField* cdsConsultaVRPEPADESKVL;
    kvl::TStringField* cdsConsultaCDCLIENTE;
    kvl::TStringField* cdsConsultaCDPADESCKVLV;
    kvl::TStringField* cdsConsultaCDGRUPPROD;
    kvl::TStringField* cdsConsultaCDSUBGRPROD;
    kvl::TStringField* cdsConsultaCDPRODUTO;
    kvl::TStringField* cdsConsultaDSMOTIVO;

    crv::TADOIBQuery* qryPesqProduto;
    kvl::TStringField* qryPesqProdutoCDARVPROD;
    kvl::TStringField* qryPesqProdutoNMPRODUTO;
    kvl::TDataSource* dtsPesqProduto;

    // The names of a product group's subgroups, for the group column.
    crv::TADOIBQuery* qryNomeGrupo;

private:
    QString NomeGrupo(const QString& grupoProdutos, const QString& grupo);
    void CreateDataModel();
    void CreateClientPanel();
    void CreateGridColumns();
    void LimparRespostas(); // the lines stay, what applied to them goes
    void ContarLinhas();

    double m_ultimaLinha = 0; // the highest line number of the rows, for the next one

    bool m_respostas = false;             // the lines show answers for the client chosen
    bool m_precificando = false;          // the answers are being loaded: no new call
    QHash<QString, QString> m_nomesGrupo; // "CDGRUPPROD|CDSUBGRPROD" -> NMSUBGRPROD, per group read once
    QSet<QString> m_gruposLidos;
    kvl07312::TConsultaDescService m_service;
};
