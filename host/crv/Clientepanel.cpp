/*
 * Finds a client by two paths that both end in Escolher: leaving the number field looks the typed
 * number up, and the search button opens the same query over all clients and takes the picked row.
 * An empty m_cliente means that none is chosen, and a change of the number empties it. For that
 * reason the mask and the number are set before Escolher, not after it.
 */
#include "host/crv/Clientepanel.h"

#include "host/crv/Adoibquery.h"
#include "host/crv/Btnpesquisa.h"
#include "host/crv/Consiste.h"
#include "platform/data/datasource.h"
#include "platform/data/editmask.h"
#include "platform/data/packet.h"
#include "platform/ui/edit.h"
#include "platform/ui/graphics.h"
#include "platform/ui/label.h"
#include "platform/ui/maskedit.h"

using namespace kvl;

namespace crv {

namespace {

const QString kClienteNaoInformado = QStringLiteral("Cliente deve ser informado.");
const QString kClienteNaoCadastrado = QStringLiteral("Cliente não cadastrado.");

} // namespace

TClientePanel::TClientePanel(QWidget* container) : QObject(container)
{
    setObjectName("fraCliente");
    // The query comes first: CreateControls hands its data source to the search button.
    CreateQuery();
    CreateControls(container);
}

TClientePanel::~TClientePanel() = default;

void TClientePanel::CreateQuery()
{
    // Every client with the number, or every client for the search.
    qryPesqCliente = new TADOIBQuery(this);
    qryPesqCliente->setObjectName("qryPesqCliente");
    // One statement serves both uses. With P_TCDCLIENTE null the second comparison is not true for
    // a row, so the number alone decides; with 'T' it holds for every row and the number no longer
    // matters.
    qryPesqCliente->SQL = QStringList{
        "SELECT CDCLIENTE, NMFANTCLIE, NRINSJURCLIE, NMRAZSOCCLIE, IDTPIJURCLIE",
        "FROM CLIENTE",
        "WHERE (NRINSJURCLIE = :P_CDCLIENTE) OR (:P_TCDCLIENTE = 'T')",
        "ORDER BY CDCLIENTE",
    };
    qryPesqClienteCDCLIENTE = &qryPesqCliente->AddStringField("CDCLIENTE", 21);
    qryPesqClienteCDCLIENTE->Visible = false;
    qryPesqClienteNRINSJURCLIE = &qryPesqCliente->AddStringField("NRINSJURCLIE", 20);
    qryPesqClienteNRINSJURCLIE->DisplayLabel = "Inscrição Jurídica";
    qryPesqClienteNMFANTCLIE = &qryPesqCliente->AddStringField("NMFANTCLIE", 50);
    qryPesqClienteNMFANTCLIE->DisplayLabel = "Nome Fantasia";
    TStringField& razao = qryPesqCliente->AddStringField("NMRAZSOCCLIE", 50);
    razao.DisplayLabel = "Razão Social";
    qryPesqClienteIDTPIJURCLIE = &qryPesqCliente->AddStringField("IDTPIJURCLIE", 1);
    qryPesqClienteIDTPIJURCLIE->Visible = false;
    // Each row is masked by its own kind, so a list can mix both: the eleven digits 12345678901 of
    // a natural person show as 123.456.789-01.
    qryPesqClienteNRINSJURCLIE->OnGetText = [this](TField& f, QString& t, bool) {
        t = FormatMaskText(PictPess(qryPesqClienteIDTPIJURCLIE->AsString()), f.AsString());
    };
    // Asking for a parameter copies the SQL text into the inner query, so it already carries the
    // statement when the data source is bound to it.
    qryPesqCliente->ParamByName("P_CDCLIENTE");
    qryPesqCliente->ParamByName("P_TCDCLIENTE");
    dtsPesqCliente = new TDataSource(this);
    dtsPesqCliente->SetDataSet(&qryPesqCliente->Query());
}

void TClientePanel::CreateControls(QWidget* container)
{
    lblCodigo = new TLabel(container);
    lblCodigo->SetName("lblCodigo");
    lblCodigo->SetBounds(6, 9, 40, 13);
    lblCodigo->SetCaption("Cliente");

    medCdCliente = new TMaskEdit(container);
    medCdCliente->SetName("medCdCliente");
    medCdCliente->SetBounds(58, 6, 150, 21);
    medCdCliente->SetColor(clInfoBk);
    medCdCliente->SetTabOrder(1);
    medCdCliente->SetAccessibleName("Cliente");
    medCdCliente->OnChange = [this](QObject* Sender) { medCdClienteChange(Sender); };
    medCdCliente->OnEnter = [this](QObject* Sender) { medCdClienteEnter(Sender); };
    medCdCliente->OnExit = [this](QObject* Sender) { medCdClienteExit(Sender); };
    lblCodigo->SetFocusControl(medCdCliente);

    btnCliente = new TBtnPesquisa(container);
    btnCliente->SetName("btnCliente");
    btnCliente->SetBounds(217, 6, 21, 21);
    btnCliente->SetHint("Pesquisar (F4)");
    btnCliente->SetAccessibleName("Pesquisar cliente");
    // The edit must exist by now, since its widget receives the F4 filter here.
    btnCliente->SetAssociate(medCdCliente);
    btnCliente->DataSource = dtsPesqCliente;
    btnCliente->Title = "Cliente";
    btnCliente->EmptyError = "Não há cliente cadastrado.";
    btnCliente->OnBeforePesq = [this](QObject* Sender, bool& Continue) {
        btnClienteBeforePesq(Sender, Continue);
    };
    btnCliente->OnAfterPesq = [this](QObject* Sender) { btnClienteAfterPesq(Sender); };

    edtNmCliente = new TEdit(container);
    edtNmCliente->SetName("edtNmCliente");
    edtNmCliente->SetBounds(246, 6, 287, 21);
    edtNmCliente->SetEnabled(false);
    edtNmCliente->SetColor(clBtnFace);
    edtNmCliente->SetTabOrder(0);
    edtNmCliente->SetAccessibleName("Nome do cliente");
}

void TClientePanel::SetEnabled(bool enabled)
{
    // The name field is left out: it is disabled from the start and only displays.
    medCdCliente->SetEnabled(enabled);
    btnCliente->SetEnabled(enabled);
}

void TClientePanel::medCdClienteEnter(QObject*)
{
    // The chosen client's kind, not the search's current row: a search left
    // without a pick moves that row, and a changed mask would drop the client.
    medCdCliente->SetEditMask(
        PictPess(m_cliente.isEmpty() ? qryPesqClienteIDTPIJURCLIE->AsString() : m_tipo));
}

void TClientePanel::medCdClienteChange(QObject* Sender)
{
    // The old name and code go before OnChange runs, so a handler that asks Cliente() gets the
    // empty text.
    edtNmCliente->SetText(QString());
    m_cliente.clear();
    m_tipo.clear();
    if (OnChange)
        OnChange(Sender);
}

void TClientePanel::medCdClienteExit(QObject* Sender)
{
    // A chosen client skips the lookup. Otherwise "123.456.789-01" is cut to its eleven digits,
    // the digit count gives the mask, and the mask is set before the number is put back under it.
    // When Vd_Cliente throws, OnExit below is not called.
    if (m_cliente.isEmpty()) {
        QString numero = medCdCliente->Text();
        const QString tipo = Ajusta_Inscricao(numero);
        medCdCliente->SetEditMask(PictPess(tipo));
        medCdCliente->SetText(numero);
        Vd_Cliente();
    }
    if (OnExit)
        OnExit(Sender);
}

void TClientePanel::Vd_Cliente()
{
    if (!m_cliente.isEmpty())
        return;
    try {
        // MensErro with true throws, so an empty number does not reach the query.
        if (EmptyString(medCdCliente->Text()))
            MensErro(kClienteNaoInformado, true);
        qryPesqCliente->Close();
        qryPesqCliente->ParamByName("P_CDCLIENTE").SetAsString(medCdCliente->Text());
        // Parameter values survive Close, so the 'T' of an earlier search must be cleared or this
        // lookup would return every client.
        qryPesqCliente->ParamByName("P_TCDCLIENTE").Clear();
        qryPesqCliente->Open();
        if (qryPesqCliente->IsEmpty())
            MensErro(kClienteNaoCadastrado, true);
        // Where clients share the number, the first in CDCLIENTE order is taken.
        Escolher();
    } catch (...) {
        // Runs for database failures as well as for the two refusals; the rethrow keeps the caller
        // from going on without a client.
        medCdCliente->SetFocus();
        throw;
    }
}

void TClientePanel::btnClienteBeforePesq(QObject*, bool&)
{
    // Reopened at each search, so the list is read anew. Continue is left as it came in, true.
    qryPesqCliente->Close();
    qryPesqCliente->ParamByName("P_CDCLIENTE").SetValue(Variant(QString()));
    qryPesqCliente->ParamByName("P_TCDCLIENTE").SetValue(Variant(QStringLiteral("T")));
    qryPesqCliente->Open();
}

void TClientePanel::btnClienteAfterPesq(QObject*)
{
    // The mask follows the kind stored in the picked row, not the count of digits as on leaving
    // the field.
    medCdCliente->SetEditMask(PictPess(qryPesqClienteIDTPIJURCLIE->AsString()));
    medCdCliente->SetText(qryPesqClienteNRINSJURCLIE->AsString());
    Escolher();
}

void TClientePanel::Escolher()
{
    // The values are copied because the query's current row can move later while this client stays
    // chosen.
    edtNmCliente->SetText(qryPesqClienteNMFANTCLIE->AsString());
    m_cliente = qryPesqClienteCDCLIENTE->AsString();
    m_tipo = qryPesqClienteIDTPIJURCLIE->AsString();
}

} // namespace crv
