/*
 * Lets the user type order lines for one client and shows beside each the discount the server
 * finds for it. Posting a line, leaving the client field or the verify button leads to Consultar,
 * which sends all lines in one packet and loads the answer over the data set. A changed client
 * first blanks the old answers through LimparRespostas. Both reload the data set, so both raise
 * m_precificando to keep a reload from starting another, then look for the user's line by its
 * NRLINHA. m_ultimaLinha follows the highest number and gives new lines theirs.
 */
#include "modules/kvl07312/Cli_kvl07312.h"

#include "host/crv/Adoibquery.h"
#include "host/crv/Clientepanel.h"
#include "host/crv/Consiste.h"
#include "host/crv/Corvane.h"
#include "host/crv/Crv_msg.h"
#include "host/crv/Netconnection.h"
#include "host/crv/Pesquisa.h"
#include "host/crv/Picture.h"
#include "modules/kvl07312/Pkg_kvl07312.h"
#include "platform/data/clientdataset.h"
#include "platform/data/datasource.h"
#include "platform/data/exceptions.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/label.h"
#include "platform/ui/maskedit.h"
#include "platform/ui/panel.h"

#include <QLocale>
#include <algorithm>

using namespace kvl;

namespace {

// Built once: a percentage is formatted at every paint of its cell.
const QLocale& brazilian()
{
    static const QLocale locale(QLocale::Portuguese, QLocale::Brazil);
    return locale;
}

// Read-only unless told otherwise: only the code and the presentation, which the user types, pass
// false. The field is returned so that the call can wrap AddStringField.
TStringField& Labelled(TStringField& field, const QString& label, bool readOnly = true)
{
    field.DisplayLabel = label;
    field.ReadOnly = readOnly;
    return field;
}

// A null field matches no name, so a caller can pass the grid's selection unchecked.
bool IsField(const TField* field, const char* name)
{
    return field && field->FieldName() == QLatin1String(name);
}

} // namespace

// m_service keeps a reference to the connection, so netConsultaDesc has to stay declared before
// it: members are initialised in the order of declaration.
TfrmConsultaDesc::TfrmConsultaDesc(QWidget* parent)
    : TfrmPadraoGrid(parent), netConsultaDesc(new crv::TNetConnection(this)), m_service(*netConsultaDesc)
{
    setObjectName("frmConsultaDesc");
    SetCaption("Consulta de Desconto");
    // Wide enough for every answer column; placed so that it fits a 1024-wide desk.
    SetBounds(10, 60, 1008, 380);
    SetClientSize(1000, 353);
    lblCodTela->SetCaption("KVL07312");
    sbtImprimir->SetEnabled(false);
    mnuListagem->SetEnabled(false);
    mnuConfigImpressora->SetEnabled(false);

    netConsultaDesc->UseAppServer(QString::fromLatin1(kvl07312::kServerName));

    // Each entry is a key, a bar and the text. C, D and P are the letters stored in IDPADESCAPRE,
    // so Msg turns a stored letter straight into its label.
    msgPadrao->Lines = QStringList{
        "Excl|Confirma exclusão da linha?",
        "C|Crú",
        "D|Desmontado",
        "P|Preparado",
        "Produto|Produto",
        "Prod_N_Inf|Código do produto deve ser informado.",
        "Prod_Vazio|Não há produtos cadastrados.",
        "Todo_Grupo|todo o grupo",
        "Apres_Inv|Apresentação deve ser Preparado (P), Crú (C) ou Desmontado (D).",
    };
    CreateDataModel();
    CreateClientPanel();
    CreateGridColumns();
}

TfrmConsultaDesc::~TfrmConsultaDesc()
{
    // If a new form has taken the global's place by the time this one is destroyed, the comparison
    // keeps the new form's flag up.
    if (frmConsultaDesc == this)
        boStCriadoConsulta = false;
}

void TfrmConsultaDesc::CreateDataModel()
{
    // The fields of the server's answer, in its order: the typed line and
    // what applies to it.
    cdsConsulta = new TClientDataSet(this);
    // The order in which the fields are added matters: Consultar reads number, code and
    // presentation at positions 0, 1 and 3, and LimparRespostas blanks what comes after the
    // presentation. A field added among the first four shifts what Consultar sends.
    cdsConsulta->setObjectName("cdsConsulta");
    cdsConsultaNRLINHA = &cdsConsulta->AddFloatField("NRLINHA");
    cdsConsultaNRLINHA->DisplayLabel = "Linha";
    cdsConsultaNRLINHA->ReadOnly = true;
    cdsConsultaCDARVPROD = &Labelled(cdsConsulta->AddStringField("CDARVPROD", 20), "Código", false);
    cdsConsultaNMPRODUTO = &Labelled(cdsConsulta->AddStringField("NMPRODUTO", 50), "Nome do Produto");
    cdsConsultaNMPRODUTO->DisplayWidth = 30;
    cdsConsultaIDPADESCAPRE =
        &Labelled(cdsConsulta->AddStringField("IDPADESCAPRE", 1), "Apresentação", false);
    cdsConsultaVRPEPADESKVL = &cdsConsulta->AddFloatField("VRPEPADESKVL");
    cdsConsultaVRPEPADESKVL->DisplayLabel = "Desconto %";
    cdsConsultaVRPEPADESKVL->ReadOnly = true;
    cdsConsultaCDCLIENTE = &Labelled(cdsConsulta->AddStringField("CDCLIENTE", 21), "Cliente do desconto");
    cdsConsultaCDPADESCKVLV = &Labelled(cdsConsulta->AddStringField("CDPADESCKVLV", 4), "Desconto");
    cdsConsultaCDGRUPPROD = &Labelled(cdsConsulta->AddStringField("CDGRUPPROD", 10), "Grupo de produtos");
    cdsConsultaCDSUBGRPROD = &Labelled(cdsConsulta->AddStringField("CDSUBGRPROD", 10), "Grupo");
    cdsConsultaCDPRODUTO = &Labelled(cdsConsulta->AddStringField("CDPRODUTO", 10), "Produto do desconto");
    cdsConsultaDSMOTIVO = &Labelled(cdsConsulta->AddStringField("DSMOTIVO", 40), "Motivo");

    cdsConsultaIDPADESCAPRE->OnGetText = [this](TField& f, QString& t, bool d) {
        cdsConsultaIDPADESCAPREGetText(f, t, d);
    };
    cdsConsultaIDPADESCAPRE->OnSetText = [this](TField& f, const QString& t) {
        cdsConsultaIDPADESCAPRESetText(f, t);
    };
    cdsConsultaVRPEPADESKVL->OnGetText = [this](TField& f, QString& t, bool d) {
        cdsConsultaVRPEPADESKVLGetText(f, t, d);
    };
    // The group and the discount's product by name, not by bare code.
    cdsConsultaCDSUBGRPROD->OnGetText = [this](TField& f, QString& t, bool display) {
        t = f.AsString();
        // Only the display text is translated; otherwise the bare code comes through. An empty
        // code stays empty and causes no lookup.
        if (display && !t.isEmpty())
            t = NomeGrupo(cdsConsultaCDGRUPPROD->AsString(), t);
    };
    cdsConsultaCDPRODUTO->OnGetText = [this](TField& f, QString& t, bool display) {
        t = f.AsString();
        if (display && t == QLatin1String("*"))
            t = msgPadrao->Msg("Todo_Grupo");
        else if (display && !t.isEmpty())
            t = cdsConsultaNMPRODUTO->AsString(); // a product's own row: the line's product
    };
    cdsConsulta->OnNewRecord = [this](TDataSet& ds) { cdsConsultaNewRecord(ds); };
    cdsConsulta->AfterInsert = [this](TDataSet& ds) { cdsConsultaAfterInsert(ds); };
    cdsConsulta->BeforePost = [this](TDataSet& ds) { cdsConsultaBeforePost(ds); };
    cdsConsulta->AfterPost = [this](TDataSet& ds) { cdsConsultaAfterPost(ds); };
    // A delete prices nothing again: the remaining lines keep their answers and only the highest
    // number is recounted.
    cdsConsulta->AfterDelete = [this](TDataSet&) { ContarLinhas(); };
    dtsPadrao->SetDataSet(cdsConsulta);

    // The product pick list: every product whose code has the picture's
    // full number of levels, in code order.
    qryPesqProduto = new crv::TADOIBQuery(this);
    qryPesqProduto->setObjectName("qryPesqProduto");
    // The length with dots less the length without them counts the dots. "12.345.678" has 10
    // characters, 8 without dots, so it counts 2 and belongs to a picture of three levels.
    qryPesqProduto->SQL = QStringList{
        "SELECT CDARVPROD, NMPRODUTO",
        "FROM PRODUTO",
        "WHERE LENGTH(CDARVPROD) - LENGTH(REPLACE(CDARVPROD, '.', '')) = :P_NRPONTOS",
        "ORDER BY CDARVPROD",
    };
    qryPesqProdutoCDARVPROD = &qryPesqProduto->AddStringField("CDARVPROD", 20);
    qryPesqProdutoCDARVPROD->DisplayLabel = "Código";
    qryPesqProdutoNMPRODUTO = &qryPesqProduto->AddStringField("NMPRODUTO", 50);
    qryPesqProdutoNMPRODUTO->DisplayLabel = "Nome";
    qryPesqProduto->ParamByName("P_NRPONTOS");
    dtsPesqProduto = new TDataSource(this);
    dtsPesqProduto->SetDataSet(&qryPesqProduto->Query());

    qryNomeGrupo = new crv::TADOIBQuery(this);
    qryNomeGrupo->setObjectName("qryNomeGrupo");
    qryNomeGrupo->SQL = QStringList{
        "SELECT CDSUBGRPROD, NMSUBGRPROD",
        "FROM SUBGRUPPROD",
        "WHERE CDGRUPPROD = :P_CDGRUPPROD",
    };
    qryNomeGrupo->AddStringField("CDSUBGRPROD", 10);
    qryNomeGrupo->AddStringField("NMSUBGRPROD", 40);
    qryNomeGrupo->ParamByName("P_CDGRUPPROD");
}

void TfrmConsultaDesc::CreateClientPanel()
{
    panCliente = new TPanel(this);
    panCliente->SetName("panCliente");
    panCliente->SetAlign(TAlign::alTop);
    panCliente->SetBounds(0, 28, 1000, 33);
    panCliente->SetTabOrder(3);
    panCliente->SetAccessibleName("Cliente");

    fraCliente = new crv::TClientePanel(panCliente);
    fraCliente->medCdCliente->SetTabOrder(2);
    // What the lines show belonged to the client the field held; once the
    // client is checked, the order's lines are priced again for it.
    fraCliente->OnChange = [this](QObject*) { LimparRespostas(); };
    fraCliente->OnExit = [this](QObject*) { Consultar(); };
    TFont font;
    font.Name = "MS Sans Serif";
    font.Bold = true;
    font.Height = -11;
    font.Color = clWindowText;
    fraCliente->lblCodigo->SetFont(font);

    pgcPadrao->SetBounds(0, 61, 1000, 255);
    dbgPadrao->SetBounds(0, 0, 986, 239);
    UpdateTabOrder();
}

void TfrmConsultaDesc::CreateGridColumns()
{
    dbtNome->SetDataField("NMPRODUTO");
    dbgPadrao->SetAccessibleName("Linhas do pedido");
    dbgPadrao->OnEditButtonClick = [this](QObject* Sender) { dbgPadraoEditButtonClick(Sender); };
    dbgPadrao->OnColEnter = [this](QObject* Sender) { dbgPadraoColEnter(Sender); };

    crv::AddColumns(*dbgPadrao, {
                                    {"NRLINHA", "Linha", 40},
                                    {"CDARVPROD", "Código", 100},
                                    {"IDPADESCAPRE", "Apresentação", 80},
                                    {"NMPRODUTO", "Nome do Produto", 170},
                                    {"VRPEPADESKVL", "Desconto %", 70},
                                    {"DSMOTIVO", "Motivo", 160},
                                    {"CDPADESCKVLV", "Desconto", 60},
                                    {"CDSUBGRPROD", "Grupo", 140},
                                    {"CDPRODUTO", "Produto do desconto", 150},
                                });
    // The user types the code and the presentation; the rest is the answer.
    auto& columns = dbgPadrao->Columns();
    // These indexes follow the list above: 1 is the code, 2 the presentation, 4 the percentage.
    // Moving an entry there means changing them here.
    columns[1].SetReadOnly(false);
    columns[2].SetReadOnly(false);
    columns[1].SetButtonStyle(TColumnButtonStyle::cbsEllipsis);
    // A picked label reaches the field's OnSetText, which compares it with the msgPadrao texts, so
    // the spelling has to agree in both places.
    columns[2].SetPickList({"Preparado", "Crú", "Desmontado"});
    columns[4].Title().SetAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

// --- Lifecycle

void TfrmConsultaDesc::FormCreate(QObject* Sender)
{
    TfrmPadraoGrid::FormCreate(Sender);
    netConsultaDesc->Open();
    // Opens the set empty on the fields of the model, so that lines can be typed before the server
    // has answered anything.
    cdsConsulta->CreateDataSet();
}

void TfrmConsultaDesc::FormActivate(QObject* Sender)
{
    TfrmPadraoGrid::FormActivate(Sender);
    cdsConsultaCDARVPROD->EditMask = crv::DBPict(crv::kPictureProduto);
    // Without a client Consultar returns at once, so the focus goes there first.
    if (fraCliente->Cliente().isEmpty())
        fraCliente->medCdCliente->SetFocus();
}

void TfrmConsultaDesc::FormClose(QObject* Sender, TCloseAction& Action)
{
    netConsultaDesc->Close();
    // With the flag down, the next CriaConsultaDesc creates a new form instead of showing this
    // one, which is closing.
    boStCriadoConsulta = false;
    TfrmPadraoGrid::FormClose(Sender, Action);
}

// --- Lines

void TfrmConsultaDesc::dtsPadraoStateChange(QObject* Sender)
{
    TfrmPadraoGrid::dtsPadraoStateChange(Sender);
    const TDataSetState state = cdsConsulta->State();
    const bool aberta = state == TDataSetState::dsEdit || state == TDataSetState::dsInsert;
    // The client stays fixed while a line is open: a change would run LimparRespostas, whose
    // reload closes the data set and leaves out a line still being inserted.
    fraCliente->SetEnabled(!aberta);
}

void TfrmConsultaDesc::cdsConsultaNewRecord(TDataSet&)
{
    // With 4 as the highest number the new line gets 5. m_ultimaLinha itself moves only on post,
    // so a cancelled insert leaves no gap.
    cdsConsultaNRLINHA->SetAsFloat(m_ultimaLinha + 1);
    cdsConsultaIDPADESCAPRE->SetAsString(QStringLiteral("P"));
}

void TfrmConsultaDesc::cdsConsultaAfterInsert(TDataSet&)
{
    cdsConsultaCDARVPROD->FocusControl();
}

void TfrmConsultaDesc::cdsConsultaBeforePost(TDataSet&)
{
    if (crv::EmptyString(cdsConsultaCDARVPROD->AsString())) {
        cdsConsultaCDARVPROD->FocusControl();
        // The abort that follows the message stops the post, so a line without a code is never
        // stored or sent.
        crv::MensErro(msgPadrao->Msg("Prod_N_Inf"), true);
    }
    if (cdsConsultaIDPADESCAPRE->AsString().isEmpty())
        cdsConsultaIDPADESCAPRE->SetAsString(QStringLiteral("P"));
    // What the line showed belongs to what it held before.
    for (TStringField* f :
         {cdsConsultaNMPRODUTO, cdsConsultaCDCLIENTE, cdsConsultaCDPADESCKVLV, cdsConsultaCDGRUPPROD,
          cdsConsultaCDSUBGRPROD, cdsConsultaCDPRODUTO, cdsConsultaDSMOTIVO})
        f->SetAsString(QString());
    // Null, not zero: the display handler leaves a null blank, while zero would show as "0,00" and
    // read like an answer.
    cdsConsultaVRPEPADESKVL->Clear();
}

void TfrmConsultaDesc::cdsConsultaAfterPost(TDataSet&)
{
    m_ultimaLinha = std::max(m_ultimaLinha, cdsConsultaNRLINHA->AsFloat());
    // The line's number goes along so that the cursor returns to it after the rows are replaced.
    if (!m_precificando)
        Consultar(cdsConsultaNRLINHA->AsFloat());
}

// The highest line number, read from the rows where they are: only a delete
// can lower it.
void TfrmConsultaDesc::ContarLinhas()
{
    m_ultimaLinha = 0;
    const int numero = cdsConsultaNRLINHA->Index();
    for (int i = 0; i < cdsConsulta->RecordCount(); ++i) {
        const Record& r = cdsConsulta->RowAt(i);
        if (!r.IsNull(numero))
            m_ultimaLinha = std::max(m_ultimaLinha, r.Number(numero));
    }
}

void TfrmConsultaDesc::LimparRespostas()
{
    // Once blanked, the answers need no second reload: further changes of the client end here
    // until Consultar has loaded new ones.
    if (!m_respostas || m_precificando)
        return;
    m_respostas = false;
    // Numbering starts at 1, so 0 matches no numbered line.
    const double atual = cdsConsulta->IsEmpty() ? 0 : cdsConsultaNRLINHA->AsFloat();
    Packet linhas = cdsConsulta->Data();
    // Every field after the presentation is the server's answer.
    const int primeira = cdsConsultaIDPADESCAPRE->Index() + 1;
    for (Record& r : linhas.Rows)
        for (int i = primeira; i < r.Count(); ++i)
            r.SetNull(i);
    m_precificando = true;
    try {
        cdsConsulta->SetData(std::move(linhas));
        cdsConsulta->MergeChangeLog();
    } catch (...) {
        // The flag has to come down on failure too; left up, it would make every later Consultar
        // and LimparRespostas return at once.
        m_precificando = false;
        throw;
    }
    m_precificando = false;
    // The reload replaced the rows, so the cursor is put back by line number, not by position.
    for (int i = 1; i <= cdsConsulta->RecordCount(); ++i) {
        cdsConsulta->SetRecNo(i);
        if (cdsConsultaNRLINHA->AsFloat() == atual)
            break;
    }
}

void TfrmConsultaDesc::Consultar(double nrLinha)
{
    const QString cliente = fraCliente->Cliente();
    // The test for an empty set also protects the next step, which reads the number of the current
    // line.
    if (cliente.isEmpty() || m_precificando || cdsConsulta->IsEmpty())
        return;
    // Zero can stand for the current line because new lines are numbered from 1.
    if (nrLinha == 0)
        nrLinha = cdsConsultaNRLINHA->AsFloat();
    const Packet linhas = cdsConsulta->Data();
    Packet pedido;
    // Only what the user types and the line number go out; the old answers are not sent.
    pedido.Fields = {FieldDef{"NRLINHA", TFieldType::ftFloat, 0},
                     FieldDef{"CDARVPROD", TFieldType::ftString, 20},
                     FieldDef{"IDPADESCAPRE", TFieldType::ftString, 1}};
    RecordBuilder b(3);
    for (const Record& r : linhas.Rows) {
        // The positions are those of the data set: 0 number, 1 code, 3 presentation. Position 2,
        // the product name, is skipped.
        b.AddNumber(r.Number(0));
        b.AddText(r.Text(1));
        b.AddText(r.Text(3));
        pedido.Rows.push_back(b.Finish());
    }
    // The call comes before any change here, so when it throws the lines stand as they were and
    // m_precificando is still down.
    const Variant resposta = m_service.GetDescontoPedido(cliente, pedido);
    m_precificando = true;
    try {
        // The answer replaces the rows whole, so it has to bring back the typed values as well.
        // SetData checks it against the fields of CreateDataModel and throws on a missing field or
        // another type, before the old rows go.
        cdsConsulta->SetData(resposta);
        cdsConsulta->MergeChangeLog();
        m_precificando = false;
    } catch (...) {
        m_precificando = false;
        throw;
    }
    // Reached only after a complete load; from here a change of client has something to blank.
    m_respostas = true;
    // Record numbers count from 1. If no line carries the number, the cursor stays on the last
    // one.
    for (int i = 1; i <= cdsConsulta->RecordCount(); ++i) {
        cdsConsulta->SetRecNo(i);
        if (cdsConsultaNRLINHA->AsFloat() == nrLinha)
            break;
    }
}

QString TfrmConsultaDesc::NomeGrupo(const QString& grupoProdutos, const QString& grupo)
{
    // Read once per product group, then from memory: the grid asks at every paint.
    if (!m_gruposLidos.contains(grupoProdutos)) {
        // A group whose query returns no rows stays marked and is not asked for again; only a
        // failed query takes the mark back.
        m_gruposLidos.insert(grupoProdutos);
        try {
            qryNomeGrupo->Close();
            qryNomeGrupo->ParamByName("P_CDGRUPPROD").SetAsString(grupoProdutos);
            qryNomeGrupo->Open();
            // The bar keeps the keys apart: "1" with "02" and "10" with "2" would both become
            // "102" without it.
            for (int i = 0; i < qryNomeGrupo->RecordCount(); ++i)
                m_nomesGrupo.insert(grupoProdutos + QLatin1Char('|') +
                                        qryNomeGrupo->FieldByName("CDSUBGRPROD").TextAt(i),
                                    qryNomeGrupo->FieldByName("NMSUBGRPROD").TextAt(i));
            qryNomeGrupo->Close();
        } catch (const kvl::Exception&) {
            // Without the names the codes show, as before; a later paint tries again.
            m_gruposLidos.remove(grupoProdutos);
            return grupo;
        }
    }
    // A subgroup the query did not return shows its own code.
    return m_nomesGrupo.value(grupoProdutos + QLatin1Char('|') + grupo, grupo);
}

void TfrmConsultaDesc::cdsConsultaIDPADESCAPREGetText(TField& Sender, QString& Text, bool)
{
    // The label is given whether the text is for display or for editing, which is why the set
    // handler has to accept whole words.
    Text = Sender.AsString().isEmpty() ? QString() : msgPadrao->Msg(Sender.AsString());
}

void TfrmConsultaDesc::cdsConsultaIDPADESCAPRESetText(TField&, const QString& Text)
{
    // The label or its letter, in any case; an empty cell is the default.
    const QString t = Text.trimmed();
    if (t.isEmpty()) {
        cdsConsultaIDPADESCAPRE->SetAsString(QStringLiteral("P"));
        return;
    }
    // "d", "D" and "desmontado" all store "D". The letter is stored, never the label, since
    // Consultar sends the field as it is.
    for (const char* codigo : {"P", "C", "D"}) {
        if (t.compare(QLatin1String(codigo), Qt::CaseInsensitive) == 0 ||
            t.compare(msgPadrao->Msg(codigo), Qt::CaseInsensitive) == 0) {
            cdsConsultaIDPADESCAPRE->SetAsString(QLatin1String(codigo));
            return;
        }
    }
    // Nothing has been assigned at this point, so the field keeps its earlier value.
    crv::MensErro(msgPadrao->Msg("Apres_Inv"), true);
}

void TfrmConsultaDesc::cdsConsultaVRPEPADESKVLGetText(TField& Sender, QString& Text, bool)
{
    // 12.5 shows as "12,50" and zero as "0,00"; only null is blank.
    Text = Sender.IsNull() ? QString() : brazilian().toString(Sender.AsFloat(), 'f', 2);
}

void TfrmConsultaDesc::dbgPadraoEditButtonClick(QObject*)
{
    if (!IsField(dbgPadrao->SelectedField(), "CDARVPROD"))
        return;
    qryPesqProduto->Close();
    const int niveis = crv::DBPictObj(crv::kPictureProduto).GetTtNiveis();
    // A full code has one dot fewer than the picture has levels: three levels give 2. The maximum
    // keeps a picture without levels from asking for -1.
    qryPesqProduto->ParamByName("P_NRPONTOS").SetAsInteger(std::max(niveis - 1, 0));
    const QString titulo = msgPadrao->Msg("Produto") + "|" + msgPadrao->Msg("Prod_Vazio");
    if (crv::Pesquisar(dtsPesqProduto, titulo, false, true)) {
        // In browse state the current line has to be opened before it can take the choice; a line
        // already open for edit or insert takes it directly.
        if (dtsPadrao->State() == TDataSetState::dsBrowse)
            cdsConsulta->Edit();
        cdsConsultaCDARVPROD->SetAsString(qryPesqProdutoCDARVPROD->AsString());
        // The name shows only while the line is open: BeforePost blanks it and the server's answer
        // fills it.
        cdsConsultaNMPRODUTO->SetAsString(qryPesqProdutoNMPRODUTO->AsString());
    }
}

// Past the presentation only answers follow: the line is done, as Enter on
// the last column of an editable grid posts its row.
void TfrmConsultaDesc::dbgPadraoColEnter(QObject*)
{
    const TDataSetState state = cdsConsulta->State();
    if (state != TDataSetState::dsEdit && state != TDataSetState::dsInsert)
        return;
    // The presentation is column 2, so entering column 3 or a later one posts, while moving
    // between number, code and presentation does not.
    if (dbgPadrao->SelectedIndex() <= crv::IndiceCol(*dbgPadrao, "IDPADESCAPRE"))
        return;
    cdsConsulta->Post();
    // Not reached when the post throws, so the focus BeforePost has chosen stays.
    cdsConsultaCDARVPROD->FocusControl();
}

void TfrmConsultaDesc::sbtAlterarClick(QObject* Sender)
{
    TfrmPadraoGrid::sbtAlterarClick(Sender);
    cdsConsultaCDARVPROD->FocusControl();
}

void TfrmConsultaDesc::sbtVerificarClick(QObject*)
{
    // Posting an open line already prices the order through AfterPost; calling Consultar as well
    // would send it twice.
    if (cdsConsulta->State() != TDataSetState::dsBrowse)
        cdsConsulta->Post();
    else
        Consultar();
}
