/*
 * Assembles a discount-by-client screen on the standard grid form. The constructor works in steps:
 * connection settings, message texts, data sets and queries, client panel, grid columns. Rows are
 * edited in cdsParamDesc, an in-memory data set bound to the base's dtsPadrao, so the base's
 * toolbar and grid work on it, while the queries look up clients, subgroups and products.
 * FormCreate opens the service connection, the first FormActivate loads cdsParamOrca over it, and
 * FormClose closes it. The flag boStCriado tells whether the form still exists; both the close and
 * the destructor clear it.
 */
#include "modules/kvl07310/Cli_kvl07310.h"

#include "host/crv/Adoibquery.h"
#include "host/crv/Btnpesquisa.h"
#include "host/crv/Buttonflat.h"
#include "host/crv/Consiste.h"
#include "host/crv/Corvane.h"
#include "host/crv/Crv_msg.h"
#include "host/crv/Netconnection.h"
#include "modules/kvl07310/Pkg_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/data/datasource.h"
#include "platform/ui/containers.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/dbtext.h"
#include "platform/ui/edit.h"
#include "platform/ui/icons.h"
#include "platform/ui/label.h"
#include "platform/ui/maskedit.h"
#include "platform/ui/menuitem.h"
#include "platform/ui/panel.h"

#include <QPixmap>

using namespace kvl;

namespace {

// The fields of the duplicate answers: the discount row's fields in the
// order the server lists them.
void AddGeralFields(TClientDataSet& answer)
{
    // Shared by cdsGeral and cdsGeralEditar, so both keep one layout. The thirteen fields and
    // their sizes are those of cdsParamDesc in another order: match them by name, not by position,
    // and change a size in both places.
    answer.AddStringField("CDCLIENTE", 21);
    answer.AddStringField("NRINSJURCLIE", 20);
    answer.AddStringField("IDTPIJURCLIE", 1);
    answer.AddStringField("NMFANTCLIE", 50);
    answer.AddStringField("CDGRUPPROD", 10);
    answer.AddStringField("CDSUBGRPROD", 10);
    answer.AddStringField("IDPADESCAPRE", 1);
    answer.AddFloatField("VRPEPADESKVL");
    answer.AddStringField("NMSUBGRPROD", 40);
    answer.AddStringField("CDPADESCKVLV", 4);
    answer.AddStringField("CDPRODUTO", 10);
    answer.AddStringField("CDARVPROD", 20);
    answer.AddStringField("NMPRODUTO", 50);
}

TStringField& Labelled(TStringField& field, const QString& label, bool visible)
{
    // Hands the same field back by reference, so one expression can create it, label it and store
    // its address in the form's pointer.
    field.DisplayLabel = label;
    field.Visible = visible;
    return field;
}

} // namespace

// m_service takes a reference to the connection, so netParamDesc must be declared before m_service
// in the class: members are initialised in declaration order, not in the order written here.
TfrmParamDesc::TfrmParamDesc(QWidget* parent)
    : TfrmPadraoGrid(parent), netParamDesc(new crv::TNetConnection(this)), m_service(*netParamDesc)
{
    setObjectName("frmParamDesc");
    SetCaption("Desconto por Cliente");
    SetBounds(222, 309, 764, 355);
    SetClientSize(756, 328);
    lblCodTela->SetCaption("KVL07310");
    // The base's UpdateToolbar leaves these three alone, so what is set here stays; the base's
    // print handlers do nothing.
    sbtImprimir->SetEnabled(false);
    mnuListagem->SetEnabled(false);
    mnuConfigImpressora->SetEnabled(false);

    netParamDesc->ServerName = QString::fromLatin1(kvl07310::kServerName);
    netParamDesc->ThrowException = false;
    netParamDesc->BeforeConnect = [this](QObject* Sender) { netParamDescBeforeConnect(Sender); };

    // The data model comes before the panel, whose search button is given dtsPesqCliente.
    FillCatalogue();
    CreateDataModel();
    CreateClientPanel();
    CreateGridColumns();
}

// Clears the flag only when frmParamDesc names this very form, so the end of another instance does
// not touch it. The pointer keeps its value: boStCriado is what has to be tested before it is
// used.
TfrmParamDesc::~TfrmParamDesc()
{
    // A form freed without its close (the desk shutting down) must not leave
    // the entry believing it still exists.
    if (frmParamDesc == this)
        boStCriado = false;
}

void TfrmParamDesc::FillCatalogue()
{
    // Each line is a key, a bar and the text. Excl is the key the base's DeleteWithConfirmation
    // looks for; without it the base falls back to a fixed question. CLIE_N_INF and Clie_inf are
    // separate entries with the same text, as are CLIE_N_CAD and Cli_N_Cad, so a new wording goes
    // in both.
    msgPadrao->Lines = QStringList{
        "Excl|Confirma exclusão?",
        "HR_MENOR_ZERO|Hora deve ser maior ou igual a zero.",
        "CLIE|Cliente",
        "GRUPO|Grupo",
        "VR_NEGAT|Desconto deve ser maior ou igual a zero.",
        "CLIE_N_INF|Cliente deve ser informado.",
        "CLIE_N_CAD|Cliente não cadastrado.",
        "SUBGR_N_CAD|Grupo não cadastrado.",
        "DESC_JA_CAD|Já existe um desconto cadastrado para o cliente, grupo , produto e apresentação "
        "informados.",
        "C|Crú",
        "D|Desmontado",
        "P|Preparado",
        "VR_MAX|O desconto não pode ser superior a 100.",
        "VR_N_INF|Percentual do desconto deve ser informado.",
        "Clie_inf|Cliente deve ser informado.",
        "Cli_N_Cad|Cliente não cadastrado.",
        "Produto|Produto",
        "Prod_N_Cad|Produto não cadastrado.",
        "Sub_Tem_Prod|Grupo não pode ser apagado. Existe produto cadastrado.",
        "Prod_S_Grupo|Não existem produtos cadastrados para o grupo informado.",
        "PROD_N_CAD_GR|Grupo não pode ser alterado pois o produto não pertence ao grupo informado.",
    };
}

void TfrmParamDesc::CreateDataModel()
{
    // Being a client data set, it is not closed and reopened by the base's Atualizar, which only
    // settles a pending row.
    cdsParamDesc = new TClientDataSet(this);
    cdsParamDesc->setObjectName("cdsParamDesc");
    cdsParamDescCDCLIENTE = &Labelled(cdsParamDesc->AddStringField("CDCLIENTE", 21), {}, false);
    cdsParamDescNRINSJURCLIE = &Labelled(cdsParamDesc->AddStringField("NRINSJURCLIE", 20), "Cliente", false);
    cdsParamDescNRINSJURCLIE->EditMask = "!99999999999999999999;1; ";
    cdsParamDescNMFANTCLIE =
        &Labelled(cdsParamDesc->AddStringField("NMFANTCLIE", 50), "Nome do Cliente", false);
    cdsParamDescNMSUBGRPROD = &Labelled(cdsParamDesc->AddStringField("NMSUBGRPROD", 40), "Grupo", true);
    cdsParamDescCDARVPROD = &Labelled(cdsParamDesc->AddStringField("CDARVPROD", 20), "Código", true);
    cdsParamDescNMPRODUTO = &Labelled(cdsParamDesc->AddStringField("NMPRODUTO", 50), "Nome do Produto", true);
    cdsParamDescIDTPIJURCLIE = &Labelled(cdsParamDesc->AddStringField("IDTPIJURCLIE", 1), {}, false);
    cdsParamDescCDGRUPPROD = &Labelled(cdsParamDesc->AddStringField("CDGRUPPROD", 10), {}, false);
    cdsParamDescCDSUBGRPROD = &Labelled(cdsParamDesc->AddStringField("CDSUBGRPROD", 10), "Grupo", false);
    cdsParamDescCDSUBGRPROD->EditMask = "!9999999999;1; ";
    cdsParamDescIDPADESCAPRE =
        &Labelled(cdsParamDesc->AddStringField("IDPADESCAPRE", 1), "Apresentação", false);
    cdsParamDescVRPEPADESKVL = &cdsParamDesc->AddFloatField("VRPEPADESKVL");
    cdsParamDescVRPEPADESKVL->DisplayLabel = "Desconto %";
    cdsParamDescCDPADESCKVLV = &Labelled(cdsParamDesc->AddStringField("CDPADESCKVLV", 4), {}, false);
    cdsParamDescCDPRODUTO = &Labelled(cdsParamDesc->AddStringField("CDPRODUTO", 10), {}, false);

    using namespace std::placeholders;
    cdsParamDescNRINSJURCLIE->OnGetText = [this](TField& f, QString& t, bool d) {
        cdsParamDescNRINSJURCLIEGetText(f, t, d);
    };
    cdsParamDescCDSUBGRPROD->OnGetText = [this](TField& f, QString& t, bool d) {
        cdsParamDescCDSUBGRPRODGetText(f, t, d);
    };
    cdsParamDescCDSUBGRPROD->OnChange = [this](TField& f) { cdsParamDescCDSUBGRPRODChange(f); };
    // The field holds one character while its pick list in CreateGridColumns offers whole words,
    // so it needs both directions: OnGetText for what is shown, OnSetText for what is chosen.
    cdsParamDescIDPADESCAPRE->OnGetText = [this](TField& f, QString& t, bool d) {
        cdsParamDescIDPADESCAPREGetText(f, t, d);
    };
    cdsParamDescIDPADESCAPRE->OnSetText = [this](TField& f, const QString& t) {
        cdsParamDescIDPADESCAPRESetText(f, t);
    };
    // Hung on the data set and not on buttons, these steps run for a post, delete or cancel from
    // the toolbar, the grid or the navigator alike. The base's grid and navigator deletes do not
    // pass through sbtExcluirClick.
    cdsParamDesc->BeforePost = [this](TDataSet& ds) { cdsParamDescBeforePost(ds); };
    cdsParamDesc->AfterPost = [this](TDataSet& ds) { cdsParamDescAfterPost(ds); };
    cdsParamDesc->AfterDelete = [this](TDataSet& ds) { cdsParamDescAfterDelete(ds); };
    cdsParamDesc->AfterCancel = [this](TDataSet& ds) { cdsParamDescAfterCancel(ds); };
    cdsParamDesc->AfterScroll = [this](TDataSet& ds) { cdsParamDescAfterScroll(ds); };
    // Bound once the fields and events are in place. From here on the base's ToolbarLink and
    // dtsPadraoStateChange follow cdsParamDesc.
    dtsPadrao->SetDataSet(cdsParamDesc);

    cdsParamOrca = new TClientDataSet(this);
    cdsParamOrca->setObjectName("cdsParamOrca");
    cdsParamOrcaCDGRPRODRELORCA = &cdsParamOrca->AddStringField("CDGRPRODRELORCA", 10);

    cdsProduto = new TClientDataSet(this);
    cdsProduto->setObjectName("cdsProduto");
    cdsProdutoCDPRODUTO = &Labelled(cdsProduto->AddStringField("CDPRODUTO", 10), {}, false);
    cdsProdutoCDARVPROD = &Labelled(cdsProduto->AddStringField("CDARVPROD", 20), "Código", true);
    cdsProdutoNMPRODUTO = &Labelled(cdsProduto->AddStringField("NMPRODUTO", 50), "Nome", true);
    dtsProduto = new TDataSource(this);
    dtsProduto->SetDataSet(cdsProduto);

    cdsValidaProduto = new TClientDataSet(this);
    cdsValidaProduto->setObjectName("cdsValidaProduto");
    cdsValidaProdutoCDGRUPPROD = &cdsValidaProduto->AddStringField("CDGRUPPROD", 20);
    cdsValidaProdutoCDSUBGRPROD = &cdsValidaProduto->AddStringField("CDSUBGRPROD", 20);
    cdsValidaProdutoCDPRODUTO = &cdsValidaProduto->AddStringField("CDPRODUTO", 20);

    cdsGeral = new TClientDataSet(this);
    cdsGeral->setObjectName("cdsGeral");
    AddGeralFields(*cdsGeral);
    cdsGeralEditar = new TClientDataSet(this);
    cdsGeralEditar->setObjectName("cdsGeralEditar");
    AddGeralFields(*cdsGeralEditar);

    qryPesqCliente = new crv::TADOIBQuery(this);
    qryPesqCliente->setObjectName("qryPesqCliente");
    // P_TCDCLIENTE switches the filter off: with 'T' every client is listed whatever P_CDCLIENTE
    // holds, with another value only those whose NRINSJURCLIE equals P_CDCLIENTE. Despite its
    // name, that parameter is not compared with CDCLIENTE.
    qryPesqCliente->SQL = QStringList{
        "SELECT CDCLIENTE, NMFANTCLIE, NRINSJURCLIE, NMRAZSOCCLIE,  IDTPIJURCLIE",
        "FROM CLIENTE",
        "WHERE (NRINSJURCLIE = :P_CDCLIENTE) OR ( :P_TCDCLIENTE =  'T')",
        "ORDER BY CDCLIENTE",
    };
    // Not visible in the search list, but needed from it: ClienteSelecionado reads this field.
    qryPesqClienteCDCLIENTE = &Labelled(qryPesqCliente->AddStringField("CDCLIENTE", 21), "Código", false);
    qryPesqClienteNRINSJURCLIE =
        &Labelled(qryPesqCliente->AddStringField("NRINSJURCLIE", 20), "Inscrição Jurídica", true);
    qryPesqClienteNMFANTCLIE =
        &Labelled(qryPesqCliente->AddStringField("NMFANTCLIE", 50), "Nome Fantasia", true);
    qryPesqClienteNMRAZSOCCLIE =
        &Labelled(qryPesqCliente->AddStringField("NMRAZSOCCLIE", 50), "Razão Social", true);
    qryPesqClienteIDTPIJURCLIE = &Labelled(qryPesqCliente->AddStringField("IDTPIJURCLIE", 1), {}, false);
    qryPesqClienteNRINSJURCLIE->OnGetText = [this](TField& f, QString& t, bool d) {
        qryPesqClienteNRINSJURCLIEGetText(f, t, d);
    };
    qryPesqCliente->ParamByName("P_CDCLIENTE");
    qryPesqCliente->ParamByName("P_TCDCLIENTE");
    dtsPesqCliente = new TDataSource(this);
    dtsPesqCliente->SetDataSet(&qryPesqCliente->Query());

    qrySubGrupProd = new crv::TADOIBQuery(this);
    qrySubGrupProd->setObjectName("qrySubGrupProd");
    qrySubGrupProd->SQL = QStringList{
        "SELECT CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD",
        "FROM SUBGRUPPROD",
        "WHERE CDGRUPPROD = :P_CDGRUPPROD",
        "ORDER BY CDSUBGRPROD",
    };
    qrySubGrupProdCDSUBGRPROD = &Labelled(qrySubGrupProd->AddStringField("CDSUBGRPROD", 10), "Código", true);
    qrySubGrupProdCDSUBGRPROD->DisplayWidth = 12;
    qrySubGrupProdNMSUBGRPROD = &Labelled(qrySubGrupProd->AddStringField("NMSUBGRPROD", 40), "Nome", true);
    qrySubGrupProdCDGRUPPROD = &Labelled(qrySubGrupProd->AddStringField("CDGRUPPROD", 10), {}, false);
    dtsSubGrupProd = new TDataSource(this);
    dtsSubGrupProd->SetDataSet(&qrySubGrupProd->Query());

    qryVdSubGrupo = new crv::TADOIBQuery(this);
    qryVdSubGrupo->setObjectName("qryVdSubGrupo");
    // The same filter as qrySubGrupProd with the subgroup code added, to look one code up inside
    // its group.
    qryVdSubGrupo->SQL = QStringList{
        "SELECT CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD",
        "FROM SUBGRUPPROD",
        "WHERE CDGRUPPROD  = :P_CDGRUPPROD",
        "  AND CDSUBGRPROD = :P_CDSUBGRPROD",
    };
    qryVdSubGrupoCDGRUPPROD = &qryVdSubGrupo->AddStringField("CDGRUPPROD", 10);
    qryVdSubGrupoCDSUBGRPROD = &qryVdSubGrupo->AddStringField("CDSUBGRPROD", 10);
    qryVdSubGrupoNMSUBGRPROD = &qryVdSubGrupo->AddStringField("NMSUBGRPROD", 40);
    qryVdSubGrupoNMSUBGRPROD->DisplayWidth = 40;

    qryVdPesqProduto = new crv::TADOIBQuery(this);
    qryVdPesqProduto->setObjectName("qryVdPesqProduto");
    const QStringList produto{
        "SELECT",   "   CDARVPROD,", "   CDPRODUTO,", "   NMPRODUTO",
        "FROM",     "   PRODUTO",    "WHERE",         "   (CDARVPROD = :CDARVPROD)",
        "ORDER BY", "   CDARVPROD",
    };
    // One text serves the three SQL properties, so a change to it reaches them all. The filter is
    // an equality: a code that PRODUTO does not have gives no row.
    qryVdPesqProduto->SQL = produto;
    qryVdPesqProduto->SQL_MSSQL = produto;
    qryVdPesqProduto->SQL_IB = produto;
    qryVdPesqProdutoCDARVPROD = &Labelled(qryVdPesqProduto->AddStringField("CDARVPROD", 20), "Código", true);
    qryVdPesqProdutoNMPRODUTO = &Labelled(qryVdPesqProduto->AddStringField("NMPRODUTO", 50), "Nome", true);
    qryVdPesqProdutoCDPRODUTO = &Labelled(qryVdPesqProduto->AddStringField("CDPRODUTO", 10), {}, false);
    qryVdPesqProdutoCDPRODUTO->Required = true;
}

void TfrmParamDesc::CreateClientPanel()
{
    panCliente = new TPanel(this);
    panCliente->SetName("panCliente");
    panCliente->SetAlign(TAlign::alTop);
    // Top 28 is the toolbar's height, so the panel sits right under it. 28 + 33 gives 61, the top
    // of pgcPadrao below, whose 230 pixels end at 291, where the navigator's 37 begin in a client
    // height of 328.
    panCliente->SetBounds(0, 28, 756, 33);
    panCliente->SetTabOrder(3);
    panCliente->SetAccessibleName("Cliente");
    panCliente->OnEnter = [this](QObject* Sender) { panClienteEnter(Sender); };
    panCliente->OnExit = [this](QObject* Sender) { panClienteExit(Sender); };

    lblCodigo = new TLabel(panCliente);
    lblCodigo->SetName("lblCodigo");
    lblCodigo->SetBounds(6, 9, 40, 13);
    lblCodigo->SetCaption("Cliente");
    TFont font;
    font.Name = "MS Sans Serif";
    font.Bold = true;
    font.Height = -11;
    font.Color = clWindowText;
    lblCodigo->SetFont(font);

    medCdCliente = new TMaskEdit(panCliente);
    medCdCliente->SetName("medCdCliente");
    medCdCliente->SetBounds(58, 6, 150, 21);
    medCdCliente->SetColor(clInfoBk);
    medCdCliente->SetTabOrder(2);
    medCdCliente->SetAccessibleName("Cliente");
    medCdCliente->OnChange = [this](QObject* Sender) { medCdClienteChange(Sender); };
    medCdCliente->OnEnter = [this](QObject* Sender) { medCdClienteEnter(Sender); };
    medCdCliente->OnExit = [this](QObject* Sender) { medCdClienteExit(Sender); };
    lblCodigo->SetFocusControl(medCdCliente);

    btnCliente = new crv::TBtnPesquisa(panCliente);
    btnCliente->SetName("btnCliente");
    btnCliente->SetBounds(217, 6, 21, 21);
    btnCliente->SetHint("Pesquisar");
    btnCliente->SetAccessibleName("Pesquisar cliente");
    btnCliente->SetIcon(kvl::ui::AppIcon(QStringLiteral("hand")));
    btnCliente->SetAssociate(medCdCliente);
    btnCliente->DataSource = dtsPesqCliente;
    btnCliente->Title = "Cliente";
    btnCliente->EmptyError = "Não há cliente cadastrado.";
    btnCliente->OnBeforePesq = [this](QObject* Sender, bool& Continue) {
        btnClienteBeforePesq(Sender, Continue);
    };
    btnCliente->OnAfterPesq = [this](QObject* Sender) { btnClienteAfterPesq(Sender); };

    edtNmCliente = new TEdit(panCliente);
    edtNmCliente->SetName("edtNmCliente");
    edtNmCliente->SetBounds(246, 6, 287, 21);
    // Display only: disabled, it cannot take the focus, so its tab order of 0 does not put it
    // ahead of medCdCliente.
    edtNmCliente->SetEnabled(false);
    edtNmCliente->SetColor(clBtnFace);
    edtNmCliente->SetTabOrder(0);
    edtNmCliente->SetAccessibleName("Nome do cliente");

    pgcPadrao->SetBounds(0, 61, 756, 230);
    // At its designed size, not the base's whole sheet.
    dbgPadrao->SetAlign(TAlign::alNone);
    dbgPadrao->SetBounds(0, 0, 742, 214);
    UpdateTabOrder();
}

void TfrmParamDesc::CreateGridColumns()
{
    // The subgroup's name has no column in the grid; it is shown for the current row in the
    // navigator panel.
    dbtNome->SetDataField("NMSUBGRPROD");
    dbgPadrao->SetAccessibleName("Descontos");
    dbgPadrao->OnColExit = [this](QObject* Sender) { dbgPadraoColExit(Sender); };
    // Raised by the ellipsis in a cell; of the columns below only CDARVPROD has one.
    dbgPadrao->OnEditButtonClick = [this](QObject* Sender) { dbgPadraoEditButtonClick(Sender); };

    // Columns are added by field name, and each name must match a field of cdsParamDesc.
    // CDSUBGRPROD and IDPADESCAPRE are among them although CreateDataModel sets their Visible to
    // false.
    auto& columns = dbgPadrao->Columns();
    TColumn& grupo = columns.Add("CDSUBGRPROD");
    grupo.Title().SetCaption("Grupo");
    grupo.SetWidth(172);
    grupo.SetButtonStyle(TColumnButtonStyle::cbsNone);

    TColumn& codigo = columns.Add("CDARVPROD");
    codigo.Title().SetCaption("Código");
    codigo.SetWidth(100);
    codigo.SetButtonStyle(TColumnButtonStyle::cbsEllipsis);

    TColumn& nome = columns.Add("NMPRODUTO");
    nome.Title().SetCaption("Nome do Produto");
    nome.SetReadOnly(true);

    TColumn& apresentacao = columns.Add("IDPADESCAPRE");
    apresentacao.Title().SetCaption("Apresentação");
    apresentacao.SetWidth(77);
    // The same three words as the catalogue texts of P, C and D in FillCatalogue; a change of
    // wording has to be made in both.
    apresentacao.SetPickList({"Preparado", "Crú", "Desmontado"});

    TColumn& desconto = columns.Add("VRPEPADESKVL");
    desconto.Title().SetCaption("Desconto %");
    desconto.Title().SetAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

bool TfrmParamDesc::RowOpen() const
{
    // True from Edit or Insert until the Post or Cancel that ends it; a closed or browsing data
    // set gives false.
    const TDataSetState state = cdsParamDesc->State();
    return state == TDataSetState::dsEdit || state == TDataSetState::dsInsert;
}

QString TfrmParamDesc::ClienteSelecionado() const
{
    // The CDCLIENTE of the current row of qryPesqCliente, not the text typed in medCdCliente:
    // scrolling or reopening that query changes the answer.
    return qryPesqClienteCDCLIENTE->AsString();
}

// --- Lifecycle

void TfrmParamDesc::FormCreate(QObject* Sender)
{
    TfrmPadraoGrid::FormCreate(Sender);
    boPrimeiraAtivacao = true;
    netParamDesc->Open();
    cdsParamDescNRINSJURCLIE->Tag = 1;
    cdsParamDescNMSUBGRPROD->Tag = 1;
}

void TfrmParamDesc::FormActivate(QObject* Sender)
{
    TfrmPadraoGrid::FormActivate(Sender);
    if (boPrimeiraAtivacao) {
        // Loaded on the first activation, over the connection FormCreate opened. The flag falls
        // only after the call: should it throw, the next activation tries again.
        kvl07310::ServiceCall(
            {}, [this] { return m_service.GetParamDesc(); },
            [this](const Variant& data) { cdsParamOrca->SetData(data); });
        boPrimeiraAtivacao = false;
    }
    // Read again at each activation, so a picture changed meanwhile reaches both product code
    // fields when the user comes back.
    const QString mascara = crv::DBPict(crv::kPictureProduto);
    cdsProdutoCDARVPROD->EditMask = mascara;
    cdsParamDescCDARVPROD->EditMask = mascara;
    // While a row is open the client field is disabled: the focus stays put.
    medCdCliente->SetFocus();
}

void TfrmParamDesc::FormClose(QObject* Sender, TCloseAction& Action)
{
    // The flag falls with the close, ahead of the destructor, so the form no longer counts as
    // existing while it waits for its release. The base call comes last and sets Action to caFree.
    netParamDesc->Close();
    boStCriado = false;
    TfrmPadraoGrid::FormClose(Sender, Action);
}

void TfrmParamDesc::netParamDescBeforeConnect(QObject*)
{
    // Filled in when connecting and not in the constructor, so the connection uses the address in
    // force at that moment.
    netParamDesc->Host = crv::WebURL();
    netParamDesc->Port = crv::WebPort();
}
