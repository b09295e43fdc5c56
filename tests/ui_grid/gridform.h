#pragma once

#include "platform/data/clientdataset.h"
#include "platform/data/codec.h"
#include "platform/data/datasource.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/dbnavigator.h"
#include "platform/ui/dbtext.h"
#include "platform/ui/edit.h"
#include "platform/ui/form.h"
#include "platform/ui/panel.h"

#include <QStringList>
#include <map>

namespace kvl::test {

// A form shaped like a discount screen: an edit at the top, the grid over a
// small client data set, and a bottom panel with a navigator and a name display.
//
// Fields and what they exercise:
//   CDGRUPO  the group column: code under a mask, shown as NMGRUPO except
//            while the grid's editor is open on it (a get-text handler that
//            reads another field and the grid's editor mode)
//   NMGRUPO  not a column; shown by the name display
//   IDAPRE   one-letter code shown and typed as a label (get/set-text
//            handlers), edited through a pick list
//   NMPROD   a read-only column
//   VRDESC   a float, heading aligned right
class GridForm : public TForm {
public:
    GridForm()
    {
        SetCaption("Grade");
        SetBounds(10, 10, 700, 320);

        edtTop = new TEdit(this);
        edtTop->SetName("edtTop");
        edtTop->SetHeight(24);
        edtTop->SetAlign(TAlign::alTop);
        edtTop->SetAccessibleName("Cliente");

        panBottom = new TPanel(this);
        panBottom->SetName("panBottom");
        panBottom->SetHeight(28);
        panBottom->SetAlign(TAlign::alBottom);
        nav = new TDBNavigator(panBottom);
        nav->SetName("dbnPadrao");
        nav->SetBounds(2, 2, 300, 24);
        dbtNome = new TDBText(panBottom);
        dbtNome->SetName("dbtNome");
        dbtNome->SetBounds(310, 6, 200, 16);

        grid = new TDBGrid(this);
        grid->SetName("dbgPadrao");
        grid->SetAlign(TAlign::alClient);
        grid->SetAccessibleName("Descontos");

        defineFields();
        cds.SetData(codec::DecodePacket(kRows));
        dts.SetDataSet(&cds);

        grid->SetDataSource(&dts);
        TColumn& group = grid->Columns().Add("CDGRUPO");
        group.SetWidth(172);
        grid->Columns().Add("IDAPRE").SetPickList(kLabels);
        grid->Columns().Add("NMPROD").SetReadOnly(true);
        grid->Columns().Add("VRDESC").Title().SetAlignment(Qt::AlignRight);
        nav->SetDataSource(&dts);
        dbtNome->SetDataSource(&dts);
        dbtNome->SetDataField("NMGRUPO");
    }

    static constexpr int kGroup = 0, kKind = 1, kProduct = 2, kValue = 3;
    static inline const QStringList kLabels = {"Preparado", "Crú", "Desmontado"};

    TEdit* edtTop = nullptr;
    TPanel* panBottom = nullptr;
    TDBNavigator* nav = nullptr;
    TDBText* dbtNome = nullptr;
    TDBGrid* grid = nullptr;
    TClientDataSet cds;
    TDataSource dts;
    TField* cdGrupo = nullptr;
    TField* nmGrupo = nullptr;
    TField* idApre = nullptr;
    TField* vrDesc = nullptr;
    // What the get-text handler of CDGRUPO saw when asked for the editor's text.
    QList<bool> editorModeSeenForEdit;

private:
    void defineFields()
    {
        cdGrupo = &cds.AddStringField("CDGRUPO", 10);
        cdGrupo->DisplayLabel = "Grupo";
        cdGrupo->EditMask = "!9999999999;1; ";
        nmGrupo = &cds.AddStringField("NMGRUPO", 20);
        nmGrupo->Visible = false;
        idApre = &cds.AddStringField("IDAPRE", 1);
        idApre->DisplayLabel = "Apresentação";
        cds.AddStringField("NMPROD", 20).DisplayLabel = "Produto";
        vrDesc = &cds.AddFloatField("VRDESC");
        vrDesc->DisplayLabel = "Desconto %";

        cdGrupo->OnGetText = [this](TField& sender, QString& text, bool display) {
            if (!display) {
                editorModeSeenForEdit << grid->EditorMode();
            }
            const bool code = grid->EditorMode() && grid->SelectedField() == &sender;
            text = code ? sender.AsString() : nmGrupo->AsString();
        };
        idApre->OnGetText = [](TField& sender, QString& text, bool) {
            static const std::map<QString, QString> labels = {
                {"P", kLabels[0]}, {"C", kLabels[1]}, {"D", kLabels[2]}};
            const auto found = labels.find(sender.AsString());
            text = found == labels.end() ? QString() : found->second;
        };
        idApre->OnSetText = [](TField& sender, const QString& text) {
            sender.SetAsString(text == kLabels[1] ? "C" : text == kLabels[2] ? "D" : "P");
        };
    }

    static constexpr const char* kRows = R"({"fields":[
        {"name":"CDGRUPO","type":"string","size":10},{"name":"NMGRUPO","type":"string","size":20},
        {"name":"IDAPRE","type":"string","size":1},{"name":"NMPROD","type":"string","size":20},
        {"name":"VRDESC","type":"float"}],
        "rows":[["11","Parafusos","P","Parafuso 8mm",5],
                ["12","Porcas","C","Porca 8mm",7.5],
                ["13","Arruelas","D","Arruela lisa",10],
                ["14","Pregos","P","Prego 17x21",0],
                ["15","Rebites","C","Rebite pop",100]]})";
};

} // namespace kvl::test
