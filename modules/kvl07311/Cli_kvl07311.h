#pragma once

#include "host/frm/Frmpadrgrid.h"
#include "modules/kvl07311/HistDescService.h"

#include <QDate>
#include <QString>

namespace kvl {
class TClientDataSet;
class TDataSet;
class TField;
class TFloatField;
class TLabel;
class TMaskEdit;
class TPanel;
class TStringField;
} // namespace kvl

namespace crv {
class TClientePanel;
class TNetConnection;
} // namespace crv

// "Histórico de Descontos": for one client and a range of local days, every
// change made to the client's discount rows (who, when, what it was, what it
// became), newest first, a page at a time. It only reads: nothing is stored.
//
// Keys: Tab through client, first and last day to the grid, which loads the
// history; F4 in the client field searches; F5 reloads; PgDn or Down on the
// last row brings the next page; Enter (or F2) on a row shows every field's
// old and new value.
class TfrmHistDesc : public TfrmPadraoGrid {
    Q_OBJECT
public:
    explicit TfrmHistDesc(QWidget* parent = nullptr);
    ~TfrmHistDesc() override;

    // --- Lifecycle
    void FormCreate(QObject* Sender) override;
    void FormActivate(QObject* Sender) override;
    void FormClose(QObject* Sender, kvl::TCloseAction& Action) override;

    // --- Client and range
    void FiltroChange(QObject* Sender);
    void medDtInicialExit(QObject* Sender);
    void medDtFinalExit(QObject* Sender);
    void panFiltroExit(QObject* Sender);

    // --- The history
    // The first page for the client and range shown; the checks of the fields
    // first, each with its message.
    void Carregar();
    // The next page after the rows shown, when there is one; true when rows came.
    bool CarregarMais();
    bool HaMais() const { return !m_continuacao.isEmpty(); }
    // Every field's old and new value of the current row, as the detail shows it.
    QString Detalhe() const;

    // The toolbar: a read-only screen inserts, changes and deletes nothing;
    // Alterar (Enter, F2) shows the row's detail, Atualizar (F5) reloads.
    void sbtIncluirClick(QObject* Sender) override;
    void sbtAlterarClick(QObject* Sender) override;
    void sbtExcluirClick(QObject* Sender) override;
    void sbtVerificarClick(QObject* Sender) override;

    // --- Components, owned by the form
    crv::TNetConnection* netHistDesc;

    kvl::TPanel* panFiltro;
    crv::TClientePanel* fraCliente;
    kvl::TLabel* lblDtInicial;
    kvl::TMaskEdit* medDtInicial;
    kvl::TLabel* lblDtFinal;
    kvl::TMaskEdit* medDtFinal;
    kvl::TLabel* lblSituacao;

    kvl::TClientDataSet* cdsHistDesc;
    kvl::TFloatField* cdsHistDescIDHISTDESC;
    kvl::TStringField* cdsHistDescDTHRHIST;
    kvl::TStringField* cdsHistDescCDUSUARIO;
    kvl::TStringField* cdsHistDescNMINSTANCIA;
    kvl::TStringField* cdsHistDescIDOPERHIST;
    kvl::TStringField* cdsHistDescCDCLIENTE;
    kvl::TStringField* cdsHistDescCDPADESCKVLV;
    kvl::TStringField* cdsHistDescCDGRUPPRODANT;
    kvl::TStringField* cdsHistDescCDGRUPPRODNOV;
    kvl::TStringField* cdsHistDescCDSUBGRPRODANT;
    kvl::TStringField* cdsHistDescCDSUBGRPRODNOV;
    kvl::TStringField* cdsHistDescCDPRODUTOANT;
    kvl::TStringField* cdsHistDescCDPRODUTONOV;
    kvl::TStringField* cdsHistDescIDPADESCAPREANT;
    kvl::TStringField* cdsHistDescIDPADESCAPRENOV;
    kvl::TFloatField* cdsHistDescVRPEPADESKVLANT;
    kvl::TFloatField* cdsHistDescVRPEPADESKVLNOV;
    kvl::TStringField* cdsHistDescNMSUBGRPROD;
    kvl::TStringField* cdsHistDescCDARVPROD;
    kvl::TStringField* cdsHistDescNMPRODUTO;

private:
    class GridKeys;

    void CreateDataModel();
    void CreateFilterPanel();
    void CreateGridColumns();
    void PlaceToolbar();
    // The day in a date field: null when empty; the message and the silent
    // abort, with the focus back there, when it is no date.
    QDate LerData(kvl::TMaskEdit* campo, const QString& qual) const;
    void Limpar();
    void Mostrar(kvl::Packet&& linhas); // the first page into the grid
    void MostrarSituacao();
    QString Apresentacao(const QString& codigo) const;

    struct Filtro {
        QString Cliente, Desde, Ate;
    };
    Filtro m_filtro;                     // what the rows shown were asked with
    std::vector<kvl::FieldDef> m_campos; // the server's fields of the first page
    QString m_continuacao;               // the next page of that, "" when none
    bool m_carregando = false;
    kvl07311::THistDescService m_service;
};
