// Grid figures: putting 10,000 discount rows into the data-aware grid and
// showing the last one, and painting a page anywhere in them, against the same
// on a plain QTableView over a QStandardItemModel holding the same texts.
#include "bench/support/benchfigure.h"
#include "platform/data/clientdataset.h"
#include "platform/data/cp1252.h"
#include "platform/data/datasource.h"
#include "platform/ui/application.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/form.h"

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace bench = kvl::bench;
using kvl::TFieldType;

// The discount row as the screen holds it (13 fields), with realistic texts.
kvl::Packet discountPacket(int rows)
{
    kvl::Packet p;
    p.Fields = {
        {"CDCLIENTE", TFieldType::ftString, 21},    {"CDPADESCKVLV", TFieldType::ftString, 4},
        {"CDGRUPPROD", TFieldType::ftString, 10},   {"CDSUBGRPROD", TFieldType::ftString, 10},
        {"NMSUBGRPROD", TFieldType::ftString, 40},  {"CDPRODUTO", TFieldType::ftString, 10},
        {"CDARVPROD", TFieldType::ftString, 20},    {"NMPRODUTO", TFieldType::ftString, 50},
        {"IDPADESCAPRE", TFieldType::ftString, 1},  {"VRPEPADESKVL", TFieldType::ftFloat, 0},
        {"NRINSJURCLIE", TFieldType::ftString, 20}, {"NMFANTCLIE", TFieldType::ftString, 50},
        {"IDTPIJURCLIE", TFieldType::ftString, 1},
    };
    static const char* const kGroups[] = {"Farinhas Especiais", "Açúcares e Adoçantes", "Óleos Vegetais",
                                          "Laticínios", "Grãos e Cereais"};
    static const char* const kProducts[] = {"Farinha de Trigo Tipo 1 5kg", "Açúcar Cristal 2kg",
                                            "Óleo de Soja 900ml",          "Manteiga com Sal 200g",
                                            "Feijão Carioca 1kg",          "Arroz Parboilizado 5kg"};
    static const char* const kPresentations[] = {"P", "C", "D"};
    const std::string client = kvl::cp1252::FromUtf8("Padaria e Confeitaria São João");
    kvl::RecordBuilder b(13);
    char buf[64];
    for (int i = 0; i < rows; ++i) {
        b.AddText("0000000001");
        std::snprintf(buf, sizeof buf, "%04d", i % 10000);
        b.AddText(buf);
        b.AddText("0000000001");
        std::snprintf(buf, sizeof buf, "%010d", i % 40 + 1);
        b.AddText(buf);
        b.AddText(kvl::cp1252::FromUtf8(kGroups[i % 5]));
        std::snprintf(buf, sizeof buf, "%010d", 4000 + i);
        b.AddText(buf);
        std::snprintf(buf, sizeof buf, "1.%02d.%03d.%04d", i % 7 + 1, i % 113, i);
        b.AddText(buf);
        b.AddText(kvl::cp1252::FromUtf8(kProducts[i % 6]));
        b.AddText(kPresentations[i % 3]);
        b.AddNumber(double(i % 400) / 8.0 + 0.05 * (i % 3));
        b.AddText("12345678000195");
        b.AddText(client);
        b.AddText("J");
        p.Rows.push_back(b.Finish());
    }
    return p;
}

const std::map<QString, QString> kLabels = {{"P", "Preparado"}, {"C", "Crú"}, {"D", "Desmontado"}};

// The screen's data set and grid: five columns, the group shown by name and
// the presentation by label through get-text handlers.
struct Ours {
    kvl::TClientDataSet cds;
    kvl::TDataSource dts;
    std::unique_ptr<kvl::TDBGrid> grid;

    Ours()
    {
        for (const kvl::FieldDef& def : discountPacket(0).Fields) {
            if (def.Type == TFieldType::ftFloat) {
                cds.AddFloatField(def.Name);
            } else {
                cds.AddStringField(def.Name, def.Size);
            }
        }
        kvl::TField& group = cds.FieldByName("CDSUBGRPROD");
        kvl::TField& groupName = cds.FieldByName("NMSUBGRPROD");
        group.DisplayLabel = "Grupo";
        group.EditMask = "!9999999999;1; ";
        group.OnGetText = [this, &groupName](kvl::TField& sender, QString& text, bool) {
            text = grid->EditorMode() && grid->SelectedField() == &sender ? sender.AsString()
                                                                          : groupName.AsString();
        };
        cds.FieldByName("CDARVPROD").EditMask = "0.00.000.0000;1;_";
        cds.FieldByName("IDPADESCAPRE").OnGetText = [](kvl::TField& sender, QString& text, bool) {
            const auto found = kLabels.find(sender.AsString());
            text = found == kLabels.end() ? QString() : found->second;
        };
        dts.SetDataSet(&cds);
        grid = std::make_unique<kvl::TDBGrid>();
        grid->SetDataSource(&dts);
        grid->Columns().Add("CDSUBGRPROD").SetWidth(172);
        grid->Columns().Add("CDARVPROD").SetWidth(100);
        grid->Columns().Add("NMPRODUTO");
        grid->Columns().Add("IDPADESCAPRE").SetWidth(77);
        grid->Columns().Add("VRPEPADESKVL");
    }
};

// What a plain QTableView needs to show the same: one item per cell, holding
// the text the grid shows.
std::unique_ptr<QStandardItemModel> standardModel(const kvl::Packet& p)
{
    const int group = p.IndexOf("NMSUBGRPROD"), code = p.IndexOf("CDARVPROD"), name = p.IndexOf("NMPRODUTO"),
              kind = p.IndexOf("IDPADESCAPRE"), value = p.IndexOf("VRPEPADESKVL");
    auto model = std::make_unique<QStandardItemModel>(int(p.Rows.size()), 5);
    model->setHorizontalHeaderLabels({"Grupo", "Código", "Nome do Produto", "Apresentação", "Desconto %"});
    for (int r = 0; r < int(p.Rows.size()); ++r) {
        const kvl::Record& rec = p.Rows[std::size_t(r)];
        model->setItem(r, 0, new QStandardItem(kvl::cp1252::ToUnicode(rec.Text(group))));
        model->setItem(r, 1, new QStandardItem(kvl::cp1252::ToUnicode(rec.Text(code))));
        model->setItem(r, 2, new QStandardItem(kvl::cp1252::ToUnicode(rec.Text(name))));
        model->setItem(r, 3, new QStandardItem(kLabels.at(kvl::cp1252::ToUnicode(rec.Text(kind)))));
        auto* number = new QStandardItem(kvl::FormatFloat(rec.Number(value)));
        number->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        model->setItem(r, 4, number);
    }
    return model;
}

// Runs a and b by turns (the order swapping every round, so that a busy
// machine weighs on both alike) and gives the median time of each.
template <typename A, typename B> std::pair<double, double> medianMs(int repeat, A a, B b)
{
    std::vector<double> ta, tb;
    auto time = [](auto& f) {
        const auto t0 = bench::Clock::now();
        f();
        return bench::Ms(bench::Clock::now() - t0);
    };
    for (int i = 0; i < repeat; ++i) {
        if (i % 2 == 0) {
            ta.push_back(time(a));
            tb.push_back(time(b));
        } else {
            tb.push_back(time(b));
            ta.push_back(time(a));
        }
    }
    return {bench::Median(std::move(ta)), bench::Median(std::move(tb))};
}

// Paints what the view shows now, as the event loop would.
void paint(QTableView& view)
{
    QApplication::processEvents();
    view.viewport()->repaint();
}

// Jumps to pages spread evenly from the top to the bottom, painting each;
// gives the time of one page.
constexpr int kPages = 50;
void pageThrough(QTableView& view)
{
    QScrollBar* bar = view.verticalScrollBar();
    for (int i = 0; i < kPages; ++i) {
        bar->setValue(int((long long)bar->maximum() * i / (kPages - 1)));
        view.viewport()->repaint();
    }
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_ui");
    if (args.Help("Usage: bench_ui [--rows N] [--repeat N]\n"
                  "Prints one JSON line per figure: the data-aware grid loaded with N discount rows\n"
                  "and scrolled to the last one, and one page painted anywhere in them, each against\n"
                  "a plain QTableView over a QStandardItemModel with the same texts. Runs on the\n"
                  "offscreen platform unless QT_QPA_PLATFORM says otherwise.")) {
        return 0;
    }
    const int rows = args.Int("--rows", 10000);
    const int repeat = args.Int("--repeat", 15);
    if (!args.AllKnown()) {
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication qapp(argc, argv);
    kvl::TApplication app;

    const kvl::Packet packet = discountPacket(rows);
    const QSize size(900, 600);

    Ours ours;
    ours.grid->resize(size);
    ours.grid->show();
    QTableView& view = *ours.grid->View();

    // The same rows on screen: the grid's row height (its only other setting
    // is a fixed height, which this view goes without).
    QTableView plain;
    plain.verticalHeader()->setDefaultSectionSize(view.verticalHeader()->defaultSectionSize());
    plain.resize(size);
    plain.show();
    std::unique_ptr<QStandardItemModel> plainModel;

    QApplication::processEvents();

    // Rows in, last row shown and painted. The plain view gets the grid's
    // column widths, so that both paint the same text.
    const auto [oursReset, plainReset] = medianMs(
        repeat,
        [&] {
            ours.cds.SetData(packet);
            ours.cds.Last();
            paint(view);
        },
        [&] {
            auto model = standardModel(packet);
            QItemSelectionModel* oldSelection = plain.selectionModel();
            plain.setModel(model.get());
            delete oldSelection;
            plainModel = std::move(model); // the old model goes after the view let go of it
            for (int c = 0; c < plainModel->columnCount(); ++c) {
                plain.setColumnWidth(c, view.columnWidth(c));
            }
            const QModelIndex last = plainModel->index(plainModel->rowCount() - 1, 0);
            plain.setCurrentIndex(last);
            plain.scrollTo(last);
            paint(plain);
        });
    if (view.model()->rowCount() != rows || view.currentIndex().row() != rows - 1 ||
        ours.grid->CellText(rows - 1, 3).isEmpty()) {
        std::fprintf(stderr, "bench_ui: the grid does not show the rows it was given\n");
        return 1;
    }
    bench::PrintFigure("grid_reset_" + std::to_string(rows), oursReset, "ms", "qstandarditemmodel_qtableview",
                       plainReset);

    const int pageRepeat = std::max(1, repeat / 3);
    const auto [oursPages, plainPages] = medianMs(
        pageRepeat, [&] { pageThrough(view); }, [&] { pageThrough(plain); });
    const double oursPage = oursPages / kPages, plainPage = plainPages / kPages;
    bench::PrintFigure("grid_page_paint_" + std::to_string(rows), oursPage, "ms",
                       "qstandarditemmodel_qtableview", plainPage);
    return 0;
}
