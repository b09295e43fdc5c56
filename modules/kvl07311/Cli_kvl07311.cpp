/*
 * Shows a client's discount changes over a range of days in a read-only grid, filled page by page
 * from the server. Leaving the filter panel or pressing the refresh button runs Carregar, which
 * checks the fields, fetches the first page and passes it to Mostrar. CarregarMais appends later
 * pages, asking with the filter and continuation kept from the page before, not with what the
 * fields show. Editing the filter empties the grid through Limpar, except while m_carregando says
 * that rows are being put in. Old and new values arrive as pairs of fields, which the OnGetText
 * handlers and Detalhe turn into text.
 */
#include "modules/kvl07311/Cli_kvl07311.h"

#include "host/crv/Clientepanel.h"
#include "host/crv/Consiste.h"
#include "host/crv/Corvane.h"
#include "host/crv/Crv_msg.h"
#include "host/crv/Netconnection.h"
#include "modules/kvl07311/Pkg_kvl07311.h"
#include "platform/data/clientdataset.h"
#include "platform/data/datasource.h"
#include "platform/data/exceptions.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/guard.h"
#include "platform/ui/interaction.h"
#include "platform/ui/label.h"
#include "platform/ui/maskedit.h"
#include "platform/ui/panel.h"

#include <QKeyEvent>
#include <QLocale>
#include <QTableView>
#include <algorithm>

using namespace kvl;

namespace {

// Built once: a percentage is formatted at every paint of its cell.
const QLocale& brazilian()
{
    static const QLocale locale(QLocale::Portuguese, QLocale::Brazil);
    return locale;
}

// Digits only, so that the field's value is "ddmmaaaa" or less.
const QString kMascaraData = QStringLiteral("00/00/0000;0;_");
// Stands for null, which is kept apart from a value that is present but empty.
const QString kNada = QStringLiteral("—");

TStringField& Labelled(TStringField& field, const QString& label)
{
    field.DisplayLabel = label;
    field.ReadOnly = true;
    return field;
}

QString Percentual(const TField& field)
{
    // 12.5 reads "12,50" and zero "0,00", so a missing percentage cannot be taken for a zero one.
    return field.IsNull() ? kNada : brazilian().toString(field.AsFloat(), 'f', 2);
}

// The value after the change, or before it for a deleted row.
const TField& Atual(const TField& novo, const TField& antigo)
{
    // The test is for null, not for emptiness: a value changed from "C" to "" gives "", not the
    // old "C".
    return novo.IsNull() ? antigo : novo;
}

} // namespace

// PgDn or Down on the last row asks for the next page; the grid, read-only,
// would do nothing there.
class TfrmHistDesc::GridKeys : public QObject {
public:
    // The form is also the parent, so it owns the filter and m_form needs no separate lifetime
    // care.
    explicit GridKeys(TfrmHistDesc& form) : QObject(&form), m_form(form) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad flag is masked out, so PgDn on the numeric keypad counts too; with Shift,
        // Ctrl or Alt the key goes on to the grid.
        if ((key->key() != Qt::Key_PageDown && key->key() != Qt::Key_Down) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        const TClientDataSet& cds = *m_form.cdsHistDesc;
        if (!m_form.HaMais() || !cds.Active() || cds.RecNo() != cds.RecordCount())
            return false;
        // CarregarMais can throw, and Qt does not support exceptions passing through its event
        // handlers, hence the guard.
        ui::Guard([this] { m_form.CarregarMais(); });
        // The key is swallowed: CarregarMais has already moved to the first new row, and the grid
        // would move on from there.
        return true;
    }

private:
    TfrmHistDesc& m_form;
};

// netHistDesc is declared before m_service in the class and so is initialised first; with the two
// declarations swapped, m_service would be built from an uninitialised pointer.
TfrmHistDesc::TfrmHistDesc(QWidget* parent)
    : TfrmPadraoGrid(parent), netHistDesc(new crv::TNetConnection(this)), m_service(*netHistDesc)
{
    setObjectName("frmHistDesc");
    SetCaption("Histórico de Descontos");
    SetBounds(8, 8, 960, 420);
    SetClientSize(952, 393);
    lblCodTela->SetCaption("KVL07311");
    sbtImprimir->SetEnabled(false);
    mnuListagem->SetEnabled(false);
    mnuConfigImpressora->SetEnabled(false);

    netHistDesc->UseAppServer(QString::fromLatin1(kvl07311::kServerName));

    // Each line is a key and its text, fetched with Msg. The keys C, D and P are the presentation
    // codes as the server sends them; an operation code gets the prefix OP_, so "A" is looked up
    // as "OP_A" and reads "Alteração".
    msgPadrao->Lines = QStringList{
        "C|Crú",
        "D|Desmontado",
        "P|Preparado",
        "OP_I|Inclusão",
        "OP_A|Alteração",
        "OP_E|Exclusão",
        "Dt_Invalida|Data %1 inválida: \"%2\". Informe o dia como dd/mm/aaaa.",
        "Dt_Fim_Menor|A data final deve ser igual ou posterior à data inicial.",
        "Nenhum|Nenhuma alteração no período.",
        "Um|1 alteração",
        "Varios|%1 alterações",
        "Mais|há mais: PgDn na última linha",
    };
    // The data model comes first: CreateGridColumns sets a handler on one of its fields and would
    // otherwise use a pointer not yet set.
    CreateDataModel();
    CreateFilterPanel();
    CreateGridColumns();
    PlaceToolbar();
    dbgPadrao->View()->installEventFilter(new GridKeys(*this));
}

TfrmHistDesc::~TfrmHistDesc()
{
    // FormClose clears the flag as well. By the time this form is destroyed frmHistDesc may name
    // another one, whose flag must stay set; the comparison sees to that.
    if (frmHistDesc == this)
        boStCriadoHistorico = false;
}

void TfrmHistDesc::CreateDataModel()
{
    // The fields of the server's page, in its order.
    cdsHistDesc = new TClientDataSet(this);
    cdsHistDesc->setObjectName("cdsHistDesc");
    auto text = [this](const char* name, int size, const QString& label) {
        return &Labelled(cdsHistDesc->AddStringField(QString::fromLatin1(name), size), label);
    };
    auto number = [this](const char* name, const QString& label) {
        TFloatField* f = &cdsHistDesc->AddFloatField(QString::fromLatin1(name));
        f->DisplayLabel = label;
        f->ReadOnly = true;
        return f;
    };
    cdsHistDescIDHISTDESC = number("IDHISTDESC", "Registro");
    cdsHistDescDTHRHIST = text("DTHRHIST", 24, "Quando");
    cdsHistDescCDUSUARIO = text("CDUSUARIO", 32, "Usuário");
    cdsHistDescNMINSTANCIA = text("NMINSTANCIA", 80, "Servidor");
    cdsHistDescIDOPERHIST = text("IDOPERHIST", 1, "Operação");
    cdsHistDescCDCLIENTE = text("CDCLIENTE", 21, "Cliente");
    cdsHistDescCDPADESCKVLV = text("CDPADESCKVLV", 4, "Desconto");
    // In these pairs the ANT field holds the value before the change and the NOV field the one
    // after; either may be null.
    cdsHistDescCDGRUPPRODANT = text("CDGRUPPRODANT", 10, "Grupo de produtos anterior");
    cdsHistDescCDGRUPPRODNOV = text("CDGRUPPRODNOV", 10, "Grupo de produtos");
    cdsHistDescCDSUBGRPRODANT = text("CDSUBGRPRODANT", 10, "Grupo anterior");
    cdsHistDescCDSUBGRPRODNOV = text("CDSUBGRPRODNOV", 10, "Grupo");
    cdsHistDescCDPRODUTOANT = text("CDPRODUTOANT", 10, "Produto anterior");
    cdsHistDescCDPRODUTONOV = text("CDPRODUTONOV", 10, "Produto");
    cdsHistDescIDPADESCAPREANT = text("IDPADESCAPREANT", 1, "Apresentação anterior");
    cdsHistDescIDPADESCAPRENOV = text("IDPADESCAPRENOV", 1, "Apresentação");
    cdsHistDescVRPEPADESKVLANT = number("VRPEPADESKVLANT", "Desconto % anterior");
    cdsHistDescVRPEPADESKVLNOV = number("VRPEPADESKVLNOV", "Desconto %");
    cdsHistDescNMSUBGRPROD = text("NMSUBGRPROD", 40, "Nome do grupo");
    cdsHistDescCDARVPROD = text("CDARVPROD", 20, "Código");
    cdsHistDescNMPRODUTO = text("NMPRODUTO", 50, "Nome do Produto");

    cdsHistDescDTHRHIST->OnGetText = [](TField& f, QString& t, bool) {
        t = kvl07311::HoraLocal(f.AsString());
    };
    cdsHistDescIDOPERHIST->OnGetText = [this](TField& f, QString& t, bool) {
        t = f.AsString().isEmpty() ? QString() : msgPadrao->Msg("OP_" + f.AsString());
    };
    // As the discount screen shows a row: the group by its name, the
    // presentation by its word.
    cdsHistDescCDSUBGRPRODNOV->OnGetText = [this](TField&, QString& t, bool) {
        // A name sent by the server wins; without one the code is shown, taken from the old side
        // when the new one is null.
        t = cdsHistDescNMSUBGRPROD->AsString();
        if (t.isEmpty())
            t = Atual(*cdsHistDescCDSUBGRPRODNOV, *cdsHistDescCDSUBGRPRODANT).AsString();
    };
    cdsHistDescIDPADESCAPRENOV->OnGetText = [this](TField&, QString& t, bool) {
        t = Apresentacao(Atual(*cdsHistDescIDPADESCAPRENOV, *cdsHistDescIDPADESCAPREANT).AsString());
    };
    cdsHistDescVRPEPADESKVLNOV->OnGetText = [this](TField&, QString& t, bool) {
        // The column is bound to the new value but draws both: 5 and 7.5 read "5,00 → 7,50", and a
        // null old value reads "— → 7,50".
        t = Percentual(*cdsHistDescVRPEPADESKVLANT) + " → " + Percentual(*cdsHistDescVRPEPADESKVLNOV);
    };
    dtsPadrao->SetDataSet(cdsHistDesc);
}

void TfrmHistDesc::CreateFilterPanel()
{
    panFiltro = new TPanel(this);
    panFiltro->SetName("panFiltro");
    panFiltro->SetAlign(TAlign::alTop);
    panFiltro->SetBounds(0, 28, 952, 60);
    panFiltro->SetTabOrder(3);
    panFiltro->SetAccessibleName("Cliente e período");
    // Loading hangs on leaving the panel as a whole; the exits of the two date fields check just
    // their own date.
    panFiltro->OnExit = [this](QObject* Sender) { panFiltroExit(Sender); };

    fraCliente = new crv::TClientePanel(panFiltro);
    fraCliente->OnChange = [this](QObject* Sender) { FiltroChange(Sender); };

    // The label and edit pointers come in by reference, so the call fills the form's members. With
    // left at 6 the edit spans 58 to 138; with 150 it spans 202 to 282, clear of lblSituacao at
    // 300.
    auto dateField = [this](TLabel*& label, TMaskEdit*& edit, const char* name, const char* caption, int left,
                            int order) {
        label = new TLabel(panFiltro);
        label->SetBounds(left, 36, 46, 13);
        label->SetCaption(QString::fromUtf8(caption));
        edit = new TMaskEdit(panFiltro);
        edit->SetName(QString::fromLatin1(name));
        edit->SetBounds(left + 52, 33, 80, 21);
        edit->SetEditMask(kMascaraData);
        edit->SetTabOrder(order);
        edit->SetHint("dd/mm/aaaa; vazio: sem limite");
        edit->SetAccessibleName(QString::fromUtf8(caption));
        edit->OnChange = [this](QObject* Sender) { FiltroChange(Sender); };
        label->SetFocusControl(edit);
    };
    dateField(lblDtInicial, medDtInicial, "medDtInicial", "De", 6, 2);
    dateField(lblDtFinal, medDtFinal, "medDtFinal", "Até", 150, 3);
    medDtInicial->OnExit = [this](QObject* Sender) { medDtInicialExit(Sender); };
    medDtFinal->OnExit = [this](QObject* Sender) { medDtFinalExit(Sender); };

    lblSituacao = new TLabel(panFiltro);
    lblSituacao->SetName("lblSituacao");
    lblSituacao->SetBounds(300, 36, 640, 13);
    lblSituacao->SetAccessibleName("Situação");

    UpdateTabOrder();
}

void TfrmHistDesc::CreateGridColumns()
{
    dbgPadrao->SetReadOnly(true);
    dbgPadrao->SetAccessibleName("Histórico");
    dbtNome->SetDataField("NMINSTANCIA");
    // The status line says what the value is: the server that made the change.
    cdsHistDescNMINSTANCIA->OnGetText = [](kvl::TField& Sender, QString& Text, bool DisplayText) {
        // The prefix goes into the display text alone; Detalhe reads the field with AsString and
        // gets the bare server name.
        Text = Sender.AsString();
        if (DisplayText && !Text.isEmpty())
            Text = QStringLiteral("Servidor: ") + Text;
    };

    // The widths add up to 890, within the client width of 952. Fields without a column, such as
    // the client and the old values, are still read by the handlers and by Detalhe.
    crv::AddColumns(*dbgPadrao, {
                                    {"DTHRHIST", "Quando", 125},
                                    {"CDUSUARIO", "Usuário", 80},
                                    {"IDOPERHIST", "Operação", 75},
                                    {"CDSUBGRPRODNOV", "Grupo", 150},
                                    {"CDARVPROD", "Código", 95},
                                    {"NMPRODUTO", "Nome do Produto", 170},
                                    {"IDPADESCAPRENOV", "Apresentação", 85},
                                    {"VRPEPADESKVLNOV", "Desconto %", 110},
                                });
}

void TfrmHistDesc::PlaceToolbar()
{
    // Nothing here inserts, changes or deletes: those buttons go, and the
    // rest close up. Their keys come to the handlers below.
    for (crv::TButtonFlat* b : {sbtIncluir, sbtAlterar, sbtExcluir, sbtCancelar})
        b->SetVisible(false);
    for (TNavigateBtn b : {TNavigateBtn::nbInsert, TNavigateBtn::nbDelete, TNavigateBtn::nbEdit,
                           TNavigateBtn::nbPost, TNavigateBtn::nbCancel})
        dbnPadrao->SetButtonVisible(b, false);
    int left = 2;
    for (crv::TButtonFlat* b : {sbtVerificar, sbtImprimir, sbtSair}) {
        // Lefts of 2, 35 and 68: a width of 25 and a gap of 8.
        b->SetBounds(left, 1, 25, 25);
        left += 25 + 8;
    }
}

QString TfrmHistDesc::Apresentacao(const QString& codigo) const
{
    return codigo.isEmpty() ? QString() : msgPadrao->Msg(codigo);
}

// --- Lifecycle

void TfrmHistDesc::FormCreate(QObject* Sender)
{
    TfrmPadraoGrid::FormCreate(Sender);
    netHistDesc->Open();
    // Opens an empty set from the fields added in the constructor, so the data set is active
    // before the first page arrives.
    cdsHistDesc->CreateDataSet();
    MostrarSituacao();
}

void TfrmHistDesc::FormActivate(QObject* Sender)
{
    TfrmPadraoGrid::FormActivate(Sender);
    // With a client already entered, coming back to the window leaves the focus where it was.
    if (fraCliente->Cliente().isEmpty())
        fraCliente->medCdCliente->SetFocus();
}

void TfrmHistDesc::FormClose(QObject* Sender, TCloseAction& Action)
{
    netHistDesc->Close();
    boStCriadoHistorico = false;
    TfrmPadraoGrid::FormClose(Sender, Action);
}

// --- Client and range

void TfrmHistDesc::FiltroChange(QObject*)
{
    // The rows shown always belong to the client and range shown.
    if (!m_carregando && cdsHistDesc->Active() && !m_filtro.Cliente.isEmpty())
        Limpar();
}

void TfrmHistDesc::medDtInicialExit(QObject*)
{
    // The returned day is dropped; the call is made for its check, so that a bad date is reported
    // on leaving the field. Carregar reads it again.
    LerData(medDtInicial, QStringLiteral("inicial"));
}

void TfrmHistDesc::medDtFinalExit(QObject*)
{
    LerData(medDtFinal, QStringLiteral("final"));
}

void TfrmHistDesc::panFiltroExit(QObject*)
{
    Carregar();
}

QDate TfrmHistDesc::LerData(TMaskEdit* campo, const QString& qual) const
{
    const QString digitos = campo->Text().trimmed();
    if (digitos.isEmpty())
        return {};
    // "05032024" gives 5 March 2024. The length test turns away a half-filled field such as
    // "0503", and fromString turns away eight digits that are no day, such as "31022024".
    const QDate dia = digitos.size() == 8 ? QDate::fromString(digitos, QStringLiteral("ddMMyyyy")) : QDate();
    if (!dia.isValid()) {
        campo->SetFocus();
        // EditText shows the user the date with its slashes, while Text holds digits only. The
        // abort leaves the method here, so the return below sees valid days.
        crv::MensErro(msgPadrao->Msg("Dt_Invalida").arg(qual, campo->EditText()), true);
    }
    return dia;
}

// --- The history

void TfrmHistDesc::Carregar()
{
    if (m_carregando)
        return;
    fraCliente->Vd_Cliente();
    const QDate de = LerData(medDtInicial, QStringLiteral("inicial"));
    const QDate ate = LerData(medDtFinal, QStringLiteral("final"));
    // A blank end is a null date and skips the comparison; the same day at both ends is a valid
    // range of one day.
    if (de.isValid() && ate.isValid() && ate < de) {
        medDtFinal->SetFocus();
        crv::MensErro(msgPadrao->Msg("Dt_Fim_Menor"), true);
    }
    const Filtro filtro{fraCliente->Cliente(), kvl07311::InicioDoDia(de), kvl07311::FimDoDia(ate)};
    // The empty continuation asks for the first page. The filter stays local until the page is
    // shown: if this call fails, the old rows, m_filtro and m_continuacao still belong together.
    kvl07311::THistoricoPage page =
        m_service.GetHistorico(filtro.Cliente, filtro.Desde, filtro.Ate, QString());
    Mostrar(std::move(page.Rows));
    m_filtro = filtro;
    m_continuacao = page.Continuation;
    // Comes last, since the text depends on the row count, the filter and the continuation.
    MostrarSituacao();
}

bool TfrmHistDesc::CarregarMais()
{
    if (m_carregando || m_continuacao.isEmpty() || !cdsHistDesc->Active())
        return false;
    kvl07311::THistoricoPage page =
        m_service.GetHistorico(m_filtro.Cliente, m_filtro.Desde, m_filtro.Ate, m_continuacao);
    // Rows are appended under the fields of the first page, so a page with other fields is refused
    // before anything changes.
    if (page.Rows.Fields != m_campos)
        crv::MensErro(QStringLiteral("Resposta inválida do servidor de aplicação."), true);
    const int vistas = cdsHistDesc->RecordCount();
    // The new page after the rows shown: the pages before it are not copied again.
    m_carregando = true;
    // The flag must fall on both paths: left set, it would block further loads and stop
    // FiltroChange from emptying the grid.
    try {
        cdsHistDesc->AppendData(std::move(page.Rows));
        m_carregando = false;
    } catch (...) {
        m_carregando = false;
        throw;
    }
    // With 100 rows shown the cursor goes to row 101, the first new one; if the page was empty,
    // min keeps it on row 100.
    cdsHistDesc->SetRecNo(std::min(vistas + 1, cdsHistDesc->RecordCount()));
    // Replaced only after the append, so a failed append keeps the old continuation and the same
    // page can be asked for again.
    m_continuacao = page.Continuation;
    MostrarSituacao();
    return cdsHistDesc->RecordCount() > vistas;
}

void TfrmHistDesc::Mostrar(kvl::Packet&& linhas)
{
    // Copied before the move below, after which the packet's contents can no longer be relied on.
    m_campos = linhas.Fields;
    m_carregando = true;
    try {
        cdsHistDesc->SetData(std::move(linhas));
        m_carregando = false;
    } catch (...) {
        m_carregando = false;
        throw;
    }
}

void TfrmHistDesc::Limpar()
{
    kvl::Packet vazio;
    // A packet with fields but no rows empties the grid and keeps its structure. Before the first
    // page m_campos is empty, and the data set's own definitions serve.
    vazio.Fields = m_campos.empty() ? cdsHistDesc->FieldDefs() : m_campos;
    Mostrar(std::move(vazio));
    // An empty client marks that nothing is loaded: FiltroChange then has nothing to empty at the
    // next keystroke, and the status stays blank. Clearing the continuation stops PgDn from
    // fetching more of the old history.
    m_filtro = {};
    m_continuacao.clear();
    MostrarSituacao();
}

void TfrmHistDesc::MostrarSituacao()
{
    // Blank means that nothing was asked; "Nenhum" is kept for a query that found no rows.
    if (m_filtro.Cliente.isEmpty()) {
        lblSituacao->SetCaption(QString());
        return;
    }
    const int n = cdsHistDesc->Active() ? cdsHistDesc->RecordCount() : 0;
    // Counts the rows loaded so far, not the server's total: 1234 rows read "1.234 alterações",
    // with the hint added below while more pages remain.
    QString texto =
        n == 0   ? msgPadrao->Msg("Nenhum")
        : n == 1 ? msgPadrao->Msg("Um")
                 : msgPadrao->Msg("Varios").arg(QLocale(QLocale::Portuguese, QLocale::Brazil).toString(n));
    if (HaMais())
        texto += QStringLiteral("; ") + msgPadrao->Msg("Mais");
    lblSituacao->SetCaption(texto);
}

QString TfrmHistDesc::Detalhe() const
{
    // Null gives the dash, while an empty text or "*" gives the caller's word: a product going
    // from "*" to "123" reads "(nenhum) → 123".
    auto valor = [](const TField& f, const QString& vazio = QString()) {
        if (f.IsNull())
            return kNada;
        const QString v = f.AsString();
        return v.isEmpty() || v == QLatin1String("*") ? vazio : v;
    };
    auto linha = [&](const QString& nome, const TField& antes, const TField& depois, const QString& vazio) {
        return nome + ": " + valor(antes, vazio) + " → " + valor(depois, vazio) + "\n";
    };
    // Separate from valor because a code must be turned into its word: "C" followed by null reads
    // "Crú → —".
    auto apresentacao = [this](const TField& f) {
        if (f.IsNull())
            return kNada;
        return f.AsString().isEmpty() ? QStringLiteral("(nenhuma)") : Apresentacao(f.AsString());
    };
    // DisplayText runs the handlers for the operation's word and the local time; the other fields
    // are taken as stored.
    QString t = cdsHistDescIDOPERHIST->DisplayText() + " em " + cdsHistDescDTHRHIST->DisplayText() + " por " +
                cdsHistDescCDUSUARIO->AsString() + " (servidor " + cdsHistDescNMINSTANCIA->AsString() + ")\n";
    t += "Cliente " + cdsHistDescCDCLIENTE->AsString() + ", desconto " + cdsHistDescCDPADESCKVLV->AsString() +
         "\n\n";
    t += linha("Grupo de produtos", *cdsHistDescCDGRUPPRODANT, *cdsHistDescCDGRUPPRODNOV, QString());
    t += linha("Grupo", *cdsHistDescCDSUBGRPRODANT, *cdsHistDescCDSUBGRPRODNOV, QString());
    t += linha("Produto", *cdsHistDescCDPRODUTOANT, *cdsHistDescCDPRODUTONOV, QStringLiteral("(nenhum)"));
    t += "Apresentação: " + apresentacao(*cdsHistDescIDPADESCAPREANT) + " → " +
         apresentacao(*cdsHistDescIDPADESCAPRENOV) + "\n";
    t += "Desconto %: " + Percentual(*cdsHistDescVRPEPADESKVLANT) + " → " +
         Percentual(*cdsHistDescVRPEPADESKVLNOV);
    if (!cdsHistDescNMSUBGRPROD->AsString().isEmpty())
        t += "\n\nGrupo: " + cdsHistDescNMSUBGRPROD->AsString();
    // The first separator opens a blank line when no group name stands above, otherwise a single
    // break. Passing the three texts to one arg call keeps a "%1" inside a product name from being
    // replaced.
    if (!cdsHistDescCDARVPROD->AsString().isEmpty())
        t += QStringLiteral("%1Produto: %2 %3")
                 .arg(cdsHistDescNMSUBGRPROD->AsString().isEmpty() ? "\n\n" : "\n",
                      cdsHistDescCDARVPROD->AsString(), cdsHistDescNMPRODUTO->AsString());
    return t;
}

// The empty override keeps the inherited handler from running when the key is pressed.
void TfrmHistDesc::sbtIncluirClick(QObject*) {}

void TfrmHistDesc::sbtExcluirClick(QObject*) {}

void TfrmHistDesc::sbtAlterarClick(QObject*)
{
    // Detalhe needs a current row; without one the silent exception ends the action with no
    // message.
    if (!cdsHistDesc->Active() || cdsHistDesc->IsEmpty())
        throw EAbort();
    ui::Interaction::Current().InfoBox(Detalhe());
}

void TfrmHistDesc::sbtVerificarClick(QObject*)
{
    // Starts again at the first page, so pages added by CarregarMais are dropped from the grid.
    Carregar();
}
