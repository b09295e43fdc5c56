#pragma once

#include "host/crv/Buttonflat.h"
#include "host/crv/Crv_msg.h"
#include "host/frm/frm_export.h"
#include "platform/data/datasource.h"
#include "platform/ui/containers.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/dbnavigator.h"
#include "platform/ui/dbtext.h"
#include "platform/ui/form.h"
#include "platform/ui/label.h"
#include "platform/ui/menuitem.h"
#include "platform/ui/panel.h"

// Its components are the derived form's to use: their headers come with it.
#include <QPixmap>
#include <memory>

namespace kvl {
class TDataSet;
}

// The standard form for keeping a table in a grid: a toolbar on top, the grid
// in a page control, a navigator panel at the bottom, all bound to dtsPadrao.
// A screen derives from it, binds dtsPadrao to its data set and adds its own
// controls (a panel aligned to the top lands below the toolbar).
//
// Handlers are bound by name in the constructor: a derived form overrides one
// and calls TfrmPadraoGrid::X(Sender) where it wants the base's part to run.
//
// Toolbar, by the state of dtsPadrao's data set:
//   no data set, closed   only Atualizar
//   browse                Incluir, Atualizar; Alterar and Excluir with a row
//   edit, insert          only Cancelar
// Imprimir and the two menu entries keep whatever enabled state the derived
// form gives them.
//
// Keys, active while the focus is in this form, each only while its button is
// enabled: Ins Incluir, F2 Alterar, Ctrl+Del Excluir, Esc Cancelar (an open
// cell editor keeps its Esc), F5 Atualizar. In the grid, Enter in browse state
// is Alterar as well. Ctrl+Del in the grid is the grid's delete. The grid's and
// the navigator's deletes ask the same question as sbtExcluirClick but do not
// run it: a derived form's steps after its delete button are that button's.
// The navigator's refresh goes to the Atualizar button.
class KVL_FRM_EXPORT TfrmPadraoGrid : public kvl::TForm {
    Q_OBJECT
public:
    explicit TfrmPadraoGrid(QWidget* parent = nullptr);
    ~TfrmPadraoGrid() override;

    // Components, owned by the form.
    kvl::TPanel* panMenu;
    crv::TButtonFlat* sbtIncluir;
    crv::TButtonFlat* sbtAlterar;
    crv::TButtonFlat* sbtExcluir;
    crv::TButtonFlat* sbtCancelar;
    crv::TButtonFlat* sbtVerificar;
    crv::TButtonFlat* sbtImprimir;
    crv::TButtonFlat* sbtSair;
    kvl::TLabel* lblCodTela;
    // The toolbar's context menu (and the print button's drop-down).
    kvl::TMenuItem* mnuListagem;
    kvl::TMenuItem* mnuConfigImpressora;

    kvl::TPageControl* pgcPadrao;
    kvl::TTabSheet* tshPadrao;
    kvl::TPanel* panDbgPadrao;
    kvl::TScrollBox* scbFolhaDados;
    kvl::TDBGrid* dbgPadrao;

    kvl::TPanel* panNavigator;
    kvl::TDBText* dbtNome;
    kvl::TDBNavigator* dbnPadrao;

    kvl::TDataSource* dtsPadrao;
    crv::TMessages* msgPadrao;

    // Handlers.
    void FormCreate(QObject* Sender) override;
    // A row being edited or inserted with changes asks before it is dropped.
    void FormCloseQuery(QObject* Sender, bool& CanClose) override;
    // Sets Action to caFree: the closed form is released.
    void FormClose(QObject* Sender, kvl::TCloseAction& Action) override;
    // The toolbar's enabled states (see the class comment).
    virtual void dtsPadraoStateChange(QObject* Sender);
    // Starts a new row; the grid takes the focus.
    virtual void sbtIncluirClick(QObject* Sender);
    // Puts the current row into edit; the grid takes the focus.
    virtual void sbtAlterarClick(QObject* Sender);
    // Asks (catalogue text "Excl", else "Confirma exclusão?") and deletes the
    // current row. "Não", or no row to delete, is the silent abort, so the
    // derived handler's later steps do not run.
    virtual void sbtExcluirClick(QObject* Sender);
    // Cancels the pending insert or edit.
    virtual void sbtCancelarClick(QObject* Sender);
    // Reads the rows again: a pending row is settled first, then a data set
    // that reads its rows from a source (a query) is closed and opened, on the
    // same row number where it still exists. A client data set holds rows its
    // form loaded, which the base cannot fetch again: it is left as it is.
    virtual void sbtVerificarClick(QObject* Sender);
    // Printing is the derived form's; the base prints nothing.
    virtual void sbtImprimirClick(QObject* Sender);
    virtual void mnuConfigImpressoraClick(QObject* Sender);

    // The toolbar icons; the disabled look comes from QIcon.
    enum class TGlyph { Incluir, Alterar, Excluir, Cancelar, Atualizar, Imprimir, Sair };
    static QIcon ToolbarIcon(TGlyph glyph);

private:
    class ToolbarLink;
    class Keys;

    void CreateToolbar();
    void CreateGridArea();
    void CreateNavigator();
    void UpdateToolbar();
    kvl::TDataSet& PadraoDataSet() const; // the bound data set; EDatabaseError when none
    void FocusGrid();                     // the grid takes the focus, or the silent abort
    void PlaceNavigatorControls();
    // The question and the delete of sbtExcluirClick, for every way of deleting.
    void DeleteWithConfirmation();

    std::unique_ptr<ToolbarLink> m_toolbarLink;
    Keys* m_keys = nullptr;
};
