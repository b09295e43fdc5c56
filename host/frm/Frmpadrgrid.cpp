/*
 * Builds a ready-made form for editing a table and keeps its toolbar, keys and data set in step.
 * The constructor creates the data source, then the toolbar, grid and navigator, and last binds
 * keys and handlers. The editing buttons, their shortcuts and Enter in the grid end in virtual
 * handlers that change the data set; the change comes back through ToolbarLink and OnStateChange
 * to UpdateToolbar, which enables the buttons, and Keys copies that state to the shortcuts. Edit
 * and delete throw EAbort when there is no row, which also stops a derived handler that called
 * them.
 */
#include "host/frm/Frmpadrgrid.h"

#include "host/crv/Buttonflat.h"
#include "host/crv/Crv_msg.h"
#include "platform/data/clientdataset.h"
#include "platform/data/dataset.h"
#include "platform/data/datasource.h"
#include "platform/data/exceptions.h"
#include "platform/ui/containers.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/dbnavigator.h"
#include "platform/ui/dbtext.h"
#include "platform/ui/guard.h"
#include "platform/ui/icons.h"
#include "platform/ui/interaction.h"
#include "platform/ui/label.h"
#include "platform/ui/menuitem.h"
#include "platform/ui/panel.h"

#include <QAction>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QTableView>
#include <algorithm>
#include <vector>

using namespace kvl;

namespace {

// Design sizes, in pixels at 96 dpi.
constexpr int kFormWidth = 764;
constexpr int kFormHeight = 355;
constexpr int kClientWidth = 756;
constexpr int kClientHeight = 328;
// Of the 328 pixels of client height, 28 go to the toolbar and 37 to the navigator, which leaves
// 263 for the page control between them.
constexpr int kToolbarHeight = 28;
constexpr int kButtonSize = 25;
constexpr int kNavigatorHeight = 37;
constexpr int kNavigatorWidth = 240;

bool Editing(TDataSetState state)
{
    return state == TDataSetState::dsEdit || state == TDataSetState::dsInsert;
}

// The data set of a button that acts on the current row; without a row there
// is nothing to act on.
TDataSet& withCurrentRow(TDataSet& dataSet)
{
    // IsEmpty is asked only of an open data set. The EAbort leaves the calling handler too, so the
    // steps a derived form has after its base call are skipped.
    if (!dataSet.Active() || dataSet.IsEmpty())
        throw EAbort();
    return dataSet;
}

} // namespace

// Row counts change without a state change (a delete, a load): the toolbar
// follows them too.
class TfrmPadraoGrid::ToolbarLink : public TDataLink {
public:
    explicit ToolbarLink(TfrmPadraoGrid& form) : m_form(form) {}
    void ActiveChanged() override { m_form.UpdateToolbar(); }
    void DataSetChanged() override { m_form.UpdateToolbar(); }
    void RowInserted(int) override { m_form.UpdateToolbar(); }
    void RowRemoved(int) override { m_form.UpdateToolbar(); }

private:
    TfrmPadraoGrid& m_form;
};

// The form's keys, Enter in the grid, and the navigator panel's layout.
class TfrmPadraoGrid::Keys : public QObject {
public:
    explicit Keys(TfrmPadraoGrid& form) : QObject(&form), m_form(form) {}

    // A key of the form that clicks button while it is enabled. A disabled
    // key lets the focused control have it.
    void Bind(const QKeySequence& key, crv::TButtonFlat* button)
    {
        // The action belongs to the form; the binding only points at it. The shortcut reaches no
        // further than this form and its children: with a wider context, two such forms open in
        // one window would claim the same key.
        auto* action = new QAction(&m_form);
        action->setShortcut(key);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        action->setEnabled(button->isEnabled());
        m_form.addAction(action);
        // Click can throw, EAbort for one, and an exception must not travel through Qt's signal
        // dispatch, so the call goes through Guarded.
        connect(action, &QAction::triggered, this, ui::Guarded([button] { button->Click(); }));
        button->installEventFilter(this);
        m_bindings.push_back({action, button});
    }

    void WatchGrid()
    {
        m_gridView = m_form.dbgPadrao->View();
        m_gridView->installEventFilter(this);
    }
    void WatchNavigator()
    {
        m_navigatorPanel = m_form.panNavigator;
        m_navigatorPanel->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::EnabledChange:
            for (const Binding& b : m_bindings)
                if (b.button == watched)
                    b.action->setEnabled(b.button->isEnabled());
            break;
        case QEvent::Resize:
            // The name and the navigator have no alignment of their own, so each resize of the
            // panel places them again.
            if (watched == m_navigatorPanel)
                m_form.PlaceNavigatorControls();
            break;
        case QEvent::KeyPress:
            if (watched == m_gridView)
                return gridKey(static_cast<QKeyEvent*>(event));
            break;
        default:
            break;
        }
        return false;
    }

private:
    // Enter on a row in browse state changes it, as F2 does.
    bool gridKey(QKeyEvent* key)
    {
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        // The keypad's Enter arrives with KeypadModifier set, so that bit is masked out: both
        // Enter keys count, while Shift+Enter or Ctrl+Enter goes on to the grid.
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        // An open cell editor, a row already in edit or insert, and an empty data set (Alterar is
        // disabled then) leave Enter to the grid.
        if (m_form.dbgPadrao->EditorMode() || m_form.dtsPadrao->State() != TDataSetState::dsBrowse ||
            !m_form.sbtAlterar->isEnabled())
            return false;
        ui::Guard([this] { m_form.sbtAlterar->Click(); });
        return true;
    }

    struct Binding {
        QAction* action;
        crv::TButtonFlat* button;
    };
    TfrmPadraoGrid& m_form;
    std::vector<Binding> m_bindings;
    QPointer<QWidget> m_gridView;
    QPointer<QWidget> m_navigatorPanel;
};

TfrmPadraoGrid::TfrmPadraoGrid(QWidget* parent) : TForm(parent)
{
    setObjectName("frmPadraoGrid");
    SetBounds(0, 0, kFormWidth, kFormHeight);
    SetClientSize(kClientWidth, kClientHeight);

    // Created ahead of the controls: the grid, the name text and the navigator are each handed
    // dtsPadrao as they are built.
    dtsPadrao = new TDataSource(this);
    dtsPadrao->setObjectName("dtsPadrao");
    msgPadrao = new crv::TMessages(this);
    msgPadrao->setObjectName("msgPadrao");

    CreateToolbar();
    CreateGridArea();
    CreateNavigator();

    // The buttons, the grid view and the navigator panel must exist by now, since Keys reads each
    // button's state and installs its filters at once.
    m_keys = new Keys(*this);
    m_keys->Bind(QKeySequence(Qt::Key_Insert), sbtIncluir);
    m_keys->Bind(QKeySequence(Qt::Key_F2), sbtAlterar);
    m_keys->Bind(QKeySequence(Qt::CTRL | Qt::Key_Delete), sbtExcluir);
    m_keys->Bind(QKeySequence(Qt::Key_Escape), sbtCancelar);
    m_keys->Bind(QKeySequence(Qt::Key_F5), sbtVerificar);
    m_keys->WatchGrid();
    m_keys->WatchNavigator();

    // Handlers by name.
    sbtIncluir->OnClick = [this](QObject* Sender) { sbtIncluirClick(Sender); };
    // The handlers are virtual and looked up when the click comes, after construction has ended,
    // so a derived form's override is the one that runs.
    sbtAlterar->OnClick = [this](QObject* Sender) { sbtAlterarClick(Sender); };
    sbtExcluir->OnClick = [this](QObject* Sender) { sbtExcluirClick(Sender); };
    sbtCancelar->OnClick = [this](QObject* Sender) { sbtCancelarClick(Sender); };
    sbtVerificar->OnClick = [this](QObject* Sender) { sbtVerificarClick(Sender); };
    sbtImprimir->OnClick = [this](QObject* Sender) { sbtImprimirClick(Sender); };
    sbtSair->OnClick = [this](QObject*) { Close(); };
    // The same handler as the print button's, so one override serves both.
    mnuListagem->OnClick = [this](QObject* Sender) { sbtImprimirClick(Sender); };
    mnuConfigImpressora->OnClick = [this](QObject* Sender) { mnuConfigImpressoraClick(Sender); };
    dtsPadrao->OnStateChange = [this](QObject* Sender) { dtsPadraoStateChange(Sender); };
    // Deleting from the grid or the navigator asks as the toolbar does; the
    // derived form's delete button steps (a reload) are the button's alone.
    dbgPadrao->OnDeleteRequest = [this] { DeleteWithConfirmation(); };
    dbnPadrao->OnDeleteRequest = [this] { DeleteWithConfirmation(); };
    // Through the button, so that no refresh drops a row being edited.
    dbnPadrao->OnRefresh = [this] { sbtVerificar->Click(); };

    m_toolbarLink = std::make_unique<ToolbarLink>(*this);
    // The data source gets a bare pointer; the link itself is a member, destroyed after the
    // destructor's body and before the base class releases dtsPadrao.
    dtsPadrao->AddLink(m_toolbarLink.get());
    UpdateToolbar();
}

// The derived part is already destroyed when this runs, so a virtual handler called from here on
// would be the base's version, on a form half gone.
TfrmPadraoGrid::~TfrmPadraoGrid()
{
    // Nothing of the form runs while its widgets go.
    delete m_keys;
    m_keys = nullptr;
    // The data set may outlive the form's handlers by a moment.
    dtsPadrao->OnStateChange = nullptr;
    dbgPadrao->OnDeleteRequest = nullptr;
    dbnPadrao->OnDeleteRequest = nullptr;
    dbnPadrao->OnRefresh = nullptr;
}

void TfrmPadraoGrid::CreateToolbar()
{
    panMenu = new TPanel(this);
    panMenu->SetName("panMenu");
    panMenu->SetAccessibleName("Barra de ferramentas");
    panMenu->SetHeight(kToolbarHeight);
    panMenu->SetAlign(TAlign::alTop);

    struct Look {
        crv::TButtonFlat** button;
        const char* name;
        const char* caption;
        const char* hint;
        TGlyph glyph;
        int gapBefore;
    };
    const Look looks[] = {
        {&sbtIncluir, "sbtIncluir", "Incluir", "Incluir (Ins)", TGlyph::Incluir, 0},
        {&sbtAlterar, "sbtAlterar", "Alterar", "Alterar (F2)", TGlyph::Alterar, 0},
        {&sbtExcluir, "sbtExcluir", "Excluir", "Excluir (Ctrl+Del)", TGlyph::Excluir, 0},
        {&sbtCancelar, "sbtCancelar", "Cancelar", "Cancelar (Esc)", TGlyph::Cancelar, 0},
        {&sbtVerificar, "sbtVerificar", "Atualizar", "Atualizar (F5)", TGlyph::Atualizar, 8},
        {&sbtImprimir, "sbtImprimir", "Imprimir", "Imprimir", TGlyph::Imprimir, 8},
        {&sbtSair, "sbtSair", "Sair", "Sair", TGlyph::Sair, 8},
    };
    // Left edges come out at 2, 27, 52 and 77 for the four editing buttons; the gaps of 8 then put
    // Atualizar at 110, Imprimir at 143 and Sair at 176.
    int left = 2;
    for (const Look& look : looks) {
        auto* button = new crv::TButtonFlat(panMenu);
        button->SetName(QString::fromLatin1(look.name));
        button->SetIcon(ToolbarIcon(look.glyph));
        button->SetHint(QString::fromUtf8(look.hint));
        // The name a screen reader says; the hint adds the key.
        button->SetAccessibleName(QString::fromUtf8(look.caption));
        left += look.gapBefore;
        button->SetBounds(left, 1, kButtonSize, kButtonSize);
        left += kButtonSize;
        *look.button = button;
    }

    lblCodTela = new TLabel(panMenu);
    lblCodTela->SetName("lblCodTela");
    lblCodTela->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblCodTela->setContentsMargins(0, 0, 8, 0);
    lblCodTela->SetWidth(120);
    lblCodTela->SetAlign(TAlign::alRight);

    mnuListagem = new TMenuItem("Listagem", this);
    mnuListagem->setObjectName("mnuListagem");
    mnuListagem->SetHint("Imprime a listagem dos dados");
    mnuConfigImpressora = new TMenuItem("Configurar impressora", this);
    mnuConfigImpressora->setObjectName("mnuConfigImpressora");
    mnuConfigImpressora->SetHint("Escolhe a impressora da listagem");
    panMenu->addAction(mnuListagem);
    panMenu->addAction(mnuConfigImpressora);
    // With this policy Qt builds the right-click menu from the panel's own actions, in the order
    // added.
    panMenu->setContextMenuPolicy(Qt::ActionsContextMenu);
}

void TfrmPadraoGrid::CreateGridArea()
{
    pgcPadrao = new TPageControl(this);
    pgcPadrao->SetName("pgcPadrao");
    pgcPadrao->SetAccessibleName("Dados");
    // One page needs no tab: the grid gets the room.
    pgcPadrao->setTabBarAutoHide(true);
    pgcPadrao->SetAlign(TAlign::alClient);

    tshPadrao = pgcPadrao->AddPage("Dados");
    tshPadrao->SetName("tshPadrao");

    panDbgPadrao = new TPanel(tshPadrao);
    panDbgPadrao->SetName("panDbgPadrao");
    panDbgPadrao->SetAccessibleName("Grade");
    panDbgPadrao->SetBevelOuter(TBevelCut::bvNone);
    panDbgPadrao->SetAlign(TAlign::alClient);

    scbFolhaDados = new TScrollBox(panDbgPadrao);
    scbFolhaDados->SetName("scbFolhaDados");
    scbFolhaDados->SetAccessibleName("Folha de dados");
    scbFolhaDados->SetAlign(TAlign::alClient);

    // The grid starts enabled: a screen that wants it locked until something
    // is chosen disables it itself.
    dbgPadrao = new TDBGrid(scbFolhaDados->Content());
    dbgPadrao->SetName("dbgPadrao");
    dbgPadrao->SetAccessibleName("Grade de dados");
    dbgPadrao->SetDataSource(dtsPadrao);
    dbgPadrao->SetAlign(TAlign::alClient);
}

void TfrmPadraoGrid::CreateNavigator()
{
    panNavigator = new TPanel(this);
    panNavigator->SetName("panNavigator");
    panNavigator->SetAccessibleName("Navegação");
    panNavigator->SetHeight(kNavigatorHeight);
    panNavigator->SetAlign(TAlign::alBottom);

    dbtNome = new TDBText(panNavigator);
    dbtNome->SetName("dbtNome");
    dbtNome->SetAccessibleName("Nome");
    dbtNome->SetDataSource(dtsPadrao);

    dbnPadrao = new TDBNavigator(panNavigator);
    dbnPadrao->SetName("dbnPadrao");
    dbnPadrao->SetAccessibleName("Navegador");
    dbnPadrao->SetDataSource(dtsPadrao);
    PlaceNavigatorControls();
}

void TfrmPadraoGrid::PlaceNavigatorControls()
{
    // The navigator sits at the right end, the name fills the rest.
    const QRect area = panNavigator->contentsRect();
    // Qt's setGeometry takes real pixels, so the design sizes go through Scaled here, unlike in
    // the SetBounds calls.
    const int navWidth = Scaled(kNavigatorWidth);
    const int navHeight = std::min(Scaled(kButtonSize), area.height());
    const int margin = Scaled(6);
    // right() is the last pixel inside, hence the + 1. At 96 dpi, in an area 756 wide and 37 high
    // starting at 0, 0, the navigator lands at x 510, y 6, and the name starts at 6 and is 498
    // wide.
    dbnPadrao->setGeometry(area.right() + 1 - margin - navWidth, area.top() + (area.height() - navHeight) / 2,
                           navWidth, navHeight);
    const int nameLeft = area.left() + margin;
    dbtNome->setGeometry(nameLeft, area.top(), std::max(0, dbnPadrao->x() - margin - nameLeft),
                         area.height());
}

QIcon TfrmPadraoGrid::ToolbarIcon(TGlyph glyph)
{
    // Indexed by the TGlyph value: the names must stay in the order of the enum, one for each
    // value.
    static const char* const names[] = {"add", "edit", "delete", "cancel", "refresh", "print", "exit"};
    return kvl::ui::AppIcon(QString::fromLatin1(names[int(glyph)]));
}

TDataSet& TfrmPadraoGrid::PadraoDataSet() const
{
    TDataSet* dataSet = dtsPadrao->DataSet();
    if (!dataSet)
        throw EDatabaseError(QStringLiteral("O formulário não tem dados ligados à grade."));
    return *dataSet;
}

void TfrmPadraoGrid::FocusGrid()
{
    if (!dbgPadrao->CanFocus() || dbgPadrao->Focused())
        return;
    // Leaving the current control runs its exit step, which is why callers focus the grid before
    // they touch the data set. An inactive window gets no keyboard focus at once, so the outcome
    // is judged only in an active one.
    dbgPadrao->SetFocus();
    // A control's exit step refused to let the focus go, and said why: the
    // action stops here.
    if (isActiveWindow() && !dbgPadrao->Focused())
        throw EAbort();
}

void TfrmPadraoGrid::UpdateToolbar()
{
    const TDataSet* dataSet = dtsPadrao->DataSet();
    // No data set counts as a closed one: Atualizar stays enabled and the other four go off.
    const TDataSetState state = dataSet ? dataSet->State() : TDataSetState::dsInactive;
    const bool browse = state == TDataSetState::dsBrowse;
    const bool row = browse && !dataSet->IsEmpty();
    // These five states are written again at each data or state change, so a derived form's own
    // setting of one of them lasts only until then.
    sbtIncluir->SetEnabled(browse);
    sbtAlterar->SetEnabled(row);
    sbtExcluir->SetEnabled(row);
    sbtCancelar->SetEnabled(Editing(state));
    // A refresh would drop the row being edited.
    sbtVerificar->SetEnabled(!Editing(state));
}

// Handlers

void TfrmPadraoGrid::FormCreate(QObject* Sender)
{
    TForm::FormCreate(Sender);
    // Needed again after the constructor's call: a derived constructor can bind its data set only
    // once the base's has finished.
    UpdateToolbar();
}

void TfrmPadraoGrid::FormCloseQuery(QObject* Sender, bool& CanClose)
{
    TForm::FormCloseQuery(Sender, CanClose);
    TDataSet* dataSet = dtsPadrao->DataSet();
    // A row in edit or insert without changes closes unasked.
    if (!CanClose || !dataSet || !Editing(dataSet->State()) || !dataSet->Modified())
        return;
    if (!ui::Interaction::Current().Confirm(QStringLiteral(
            "A linha em edição tem alterações não gravadas. Fechar e descartar as alterações?"))) {
        CanClose = false;
        return;
    }
    // Dropped here so that the form does not go on closing with a changed row still pending.
    dataSet->Cancel();
}

void TfrmPadraoGrid::FormClose(QObject* Sender, TCloseAction& Action)
{
    TForm::FormClose(Sender, Action);
    Action = caFree;
}

void TfrmPadraoGrid::dtsPadraoStateChange(QObject*)
{
    UpdateToolbar();
}

void TfrmPadraoGrid::sbtIncluirClick(QObject*)
{
    TDataSet& dataSet = PadraoDataSet();
    // The focus moves first: if another control refuses to let it go, the abort comes before a row
    // is started.
    FocusGrid();
    dataSet.Insert();
}

void TfrmPadraoGrid::sbtAlterarClick(QObject*)
{
    // Edit on an empty data set would insert: with no row there is nothing to change.
    TDataSet& dataSet = withCurrentRow(PadraoDataSet());
    FocusGrid();
    dataSet.Edit();
}

void TfrmPadraoGrid::sbtExcluirClick(QObject*)
{
    DeleteWithConfirmation();
}

void TfrmPadraoGrid::DeleteWithConfirmation()
{
    // The row check comes before the question, so nobody is asked about a row that is not there.
    TDataSet& dataSet = withCurrentRow(PadraoDataSet());
    const QString question =
        msgPadrao->Contains("Excl") ? msgPadrao->Msg("Excl") : QStringLiteral("Confirma exclusão?");
    if (!ui::Interaction::Current().Confirm(question))
        throw EAbort();
    dataSet.Delete();
}

void TfrmPadraoGrid::sbtCancelarClick(QObject*)
{
    TDataSet& dataSet = PadraoDataSet();
    if (dataSet.Active())
        dataSet.Cancel();
}

void TfrmPadraoGrid::sbtVerificarClick(QObject*)
{
    TDataSet* dataSet = dtsPadrao->DataSet();
    if (!dataSet || !dataSet->Active())
        return;
    // A pending row is settled before the reopening below, which would lose it.
    dataSet->CheckBrowseMode();
    if (qobject_cast<TClientDataSet*>(dataSet))
        return;
    // The row number has to be read before Close. Reopened, the data set stands on its first row,
    // so only numbers above 1 need a move: row 12 with 9 rows left becomes row 9.
    const int recNo = dataSet->RecNo();
    dataSet->Close();
    dataSet->Open();
    if (recNo > 1 && dataSet->RecordCount() > 0)
        dataSet->SetRecNo(std::min(recNo, dataSet->RecordCount()));
}

void TfrmPadraoGrid::sbtImprimirClick(QObject*) {}

void TfrmPadraoGrid::mnuConfigImpressoraClick(QObject*) {}
