// The client search with a big company's whole client table: opening the
// list, filtering as the user types and sorting by a column, against the same
// on a QTableView over a QSortFilterProxyModel on a QStandardItemModel filled
// with the same shown texts.
#include "bench/support/benchfigure.h"
#include "host/crv/Consiste.h"
#include "host/crv/Pesquisa.h"
#include "platform/data/clientdataset.h"
#include "platform/data/cp1252.h"
#include "platform/data/editmask.h"
#include "platform/ui/application.h"
#include "platform/ui/form.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace bench = kvl::bench;

const char* const kFirst[] = {"Padaria", "Mercearia", "Açougue", "Supermercado",
                              "Empório", "Quitanda",  "Armazém"};
const char* const kSecond[] = {"São João",  "Pão Dourado", "da Conceição", "D'Ávila",
                               "Boa Vista", "Central",     "Estrela",      "União"};

// The selected-client query after the search opened it: every client.
struct Clients {
    // The fields handed to the dialogs and to Plain are raw pointers obtained from this data set,
    // so it has to outlive them all.
    kvl::TClientDataSet data;
    explicit Clients(int count)
    {
        data.AddStringField("CDCLIENTE", 21).Visible = false;
        auto& number = data.AddStringField("NRINSJURCLIE", 20);
        number.DisplayLabel = "Inscrição Jurídica";
        // The handler captures this, so a Clients object must stay where it was built and not be
        // copied or moved. It finds IDTPIJURCLIE by name when a text is asked for, which is why
        // that field may be added further down.
        number.OnGetText = [this](kvl::TField& field, QString& text, bool) {
            text = kvl::FormatMaskText(crv::PictPess(data.FieldByName("IDTPIJURCLIE").AsString()),
                                       field.AsString());
        };
        data.AddStringField("NMFANTCLIE", 50).DisplayLabel = "Nome Fantasia";
        data.AddStringField("NMRAZSOCCLIE", 50).DisplayLabel = "Razão Social";
        data.AddStringField("IDTPIJURCLIE", 1).Visible = false;
        kvl::Packet packet;
        // The packet takes its field list from the data set, so the five AddText calls below must
        // follow the order of the AddStringField calls above.
        packet.Fields = data.FieldDefs();
        // The count must not be negative: the cast would turn it into a huge size and reserve
        // would throw.
        packet.Rows.reserve(std::size_t(count));
        kvl::RecordBuilder b(5);
        char buf[96];
        for (int i = 0; i < count; ++i) {
            std::snprintf(buf, sizeof buf, "%010d", i + 1);
            b.AddText(buf);
            const bool person = i % 3 == 0;
            // Every third client gets an eleven-digit number, the others fourteen digits: i = 3
            // gives 00010000021 and i = 1 gives 01000001000195. The same flag picks F or J below,
            // which in turn picks the mask in OnGetText.
            std::snprintf(buf, sizeof buf, person ? "%011d" : "%08d000195",
                          person ? 10000000 + i * 7 : 1000000 + i);
            b.AddText(buf);
            // The first word changes with each row and the second after seven rows, so the pairs
            // repeat after 56; the number at the end keeps names distinct. i = 8 gives "Mercearia
            // Pão Dourado 8".
            std::snprintf(buf, sizeof buf, "%s %s %d", kFirst[i % 7], kSecond[(i / 7) % 8], i);
            b.AddText(kvl::cp1252::FromUtf8(buf));
            std::snprintf(buf, sizeof buf, "%s %s Comércio Ltda", kFirst[(i + 3) % 7], kSecond[i % 8]);
            b.AddText(kvl::cp1252::FromUtf8(buf));
            b.AddText(person ? "F" : "J");
            packet.Rows.push_back(b.Finish());
        }
        data.SetData(packet);
    }
};

// Makes the painting part of the measured time. Without it a timed call could return with its
// paint still waiting in the event queue.
void paint(QTableView& view)
{
    QApplication::processEvents();
    // repaint draws at once, where update would only queue a request. It goes to the viewport
    // because that is the widget on which a table view draws its cells.
    view.viewport()->repaint();
}

// The plain way: every shown text copied into items, filtered and sorted by proxy.
struct Plain {
    // The order of these three matters on destruction: the view goes first, then the proxy, then
    // the items, so neither outlives the model it reads from.
    QStandardItemModel items;
    QSortFilterProxyModel proxy;
    QTableView view;
    explicit Plain(const kvl::TDataSet& data)
    {
        // The same field choice as the dialogs get, so both sides hold the same columns.
        const std::vector<kvl::TField*> fields = crv::SearchFields(data);
        items.setRowCount(data.RecordCount());
        items.setColumnCount(int(fields.size()));
        // setItem hands each new item to the model, which deletes it. The texts are the display
        // texts, so masked numbers are copied as the user sees them.
        for (int r = 0; r < data.RecordCount(); ++r)
            for (int c = 0; c < int(fields.size()); ++c)
                items.setItem(r, c, new QStandardItem(fields[std::size_t(c)]->DisplayTextAt(r)));
        proxy.setSourceModel(&items);
        // Column -1 makes the proxy look for the filter text in all columns.
        proxy.setFilterKeyColumn(-1);
        proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
        view.setModel(&proxy);
        // Fixed row heights spare the header from measuring rows by their contents, and the set
        // window size below limits how many rows a paint draws.
        view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        view.resize(800, 440);
        view.show();
        // The index has to come from the proxy, the view's model; one from items would belong to
        // another model.
        view.setCurrentIndex(proxy.index(0, 0));
        paint(view);
    }
};

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_crv");
    if (args.Help("Usage: bench_crv [--clients N] [--repeat N]\n"
                  "Prints one JSON line per figure of the client search over N clients: the list\n"
                  "opened and painted, a filter typed key by key, and a sort by name, each against a\n"
                  "QTableView over a QSortFilterProxyModel on a QStandardItemModel holding the same\n"
                  "texts. Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.")) {
        return 0;
    }
    const int clients = args.Int("--clients", 100000);
    const int repeat = args.Int("--repeat", 5);
    if (!args.AllKnown()) {
        return 2;
    }
    // Must happen before QApplication is built, since its constructor picks the platform plugin. A
    // value already set, such as xcb, is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    kvl::TApplication app;
    Clients list(clients);
    const std::vector<kvl::TField*> fields = crv::SearchFields(list.data);
    // Typed without capitals or accents, though the names have both. Row 1, "Mercearia São João
    // 1", holds the whole text once case and accents are ignored.
    const QString typed = QStringLiteral("sao joao 1");
    const std::string n = std::to_string(clients);

    // Open: the dialog on screen, first page painted.
    const double oursOpen = bench::MedianMs(repeat, [&] {
        // The dialog is a local of the timed call, so building and destroying it both count, as
        // they do for Plain below.
        crv::TSearchDialog dialog(list.data, fields, "Cliente", 0);
        dialog.show();
        paint(*dialog.View());
    });
    // Plain's constructor copies the texts, shows the view and paints it, so building one is the
    // whole act of opening.
    const double plainOpen = bench::MedianMs(repeat, [&] { Plain plain(list.data); });
    bench::PrintFigure("search_clients_" + n, oursOpen, "ms", "qstandarditemmodel_proxy", plainOpen);

    // Filter typed key by key, the list painted after each key; the first key
    // builds what is searched.
    int oursShown = 0;
    const double oursFilter = bench::MedianMs(repeat, [&] {
        // A new dialog for each run, so that each run pays for what the first key builds.
        crv::TSearchDialog dialog(list.data, fields, "Cliente", 0);
        dialog.show();
        // This n counts letters and hides the string n outside. It runs from "s" to the full ten
        // characters, each step filtering for a longer beginning.
        for (int n = 1; n <= typed.size(); ++n) {
            dialog.FilterEdit()->setText(typed.left(n));
            paint(*dialog.View());
        }
        // Read here because the model goes with the dialog at the end of the run; the check after
        // the timings needs the count.
        oursShown = dialog.Model()->rowCount();
    });
    // The first key alone, typed the moment the list shows: the worst wait,
    // before the idle building of what is searched has got far.
    const double oursFirstKey = bench::MedianMs(repeat, [&] {
        crv::TSearchDialog dialog(list.data, fields, "Cliente", 0);
        dialog.show();
        paint(*dialog.View());
        // The clock starts after the dialog is open and painted, and the lambda returns its own
        // elapsed time, so the opening stays out of this figure.
        const auto t0 = bench::Clock::now();
        dialog.FilterEdit()->setText(typed.left(1));
        paint(*dialog.View());
        return bench::Clock::now() - t0;
    });
    // One Plain serves the remaining plain figures, so each timed run has to leave it unfiltered
    // and unsorted for the next.
    Plain plain(list.data);
    const double plainFirstKey = bench::MedianMs(std::min(repeat, 2), [&] {
        const auto t0 = bench::Clock::now();
        plain.proxy.setFilterFixedString(typed.left(1));
        paint(plain.view);
        const auto elapsed = bench::Clock::now() - t0;
        // Brings all rows back after the time was taken, so the next run filters the full list and
        // the reset is not counted.
        plain.proxy.setFilterFixedString(QString());
        return elapsed;
    });
    // The plain filter is slow: fewer rounds of it.
    const double plainFilter = bench::MedianMs(std::min(repeat, 2), [&] {
        for (int n = 1; n <= typed.size(); ++n) {
            plain.proxy.setFilterFixedString(typed.left(n));
            paint(plain.view);
        }
        plain.proxy.setFilterFixedString(QString());
    });
    // An empty result would mean the filter was timed without finding the names it should, so its
    // figures are not printed. The opening figure is already out by then.
    if (oursShown == 0) {
        std::fprintf(stderr, "bench_crv: the filter found nothing\n");
        return 1;
    }
    bench::PrintFigure("search_filter_typed_" + n, oursFilter, "ms", "qsortfilterproxymodel_fixed_string",
                       plainFilter);
    bench::PrintFigure("search_filter_first_key_" + n, oursFirstKey, "ms",
                       "qsortfilterproxymodel_fixed_string", plainFirstKey);

    // Sort by the name column, then back.
    crv::TSearchDialog dialog(list.data, fields, "Cliente", 0);
    dialog.show();
    paint(*dialog.View());
    const double oursSort = bench::MedianMs(repeat, [&] {
        dialog.Model()->sort(1, Qt::AscendingOrder);
        paint(*dialog.View());
        // Dropping the sort lets each run start from the unsorted rows; otherwise later runs would
        // sort a list already in order.
        dialog.Model()->sort(-1);
    });
    const double plainSort = bench::MedianMs(repeat, [&] {
        plain.proxy.sort(1, Qt::AscendingOrder);
        paint(plain.view);
        plain.proxy.sort(-1);
    });
    bench::PrintFigure("search_sort_" + n, oursSort, "ms", "qsortfilterproxymodel_sort", plainSort);
    return 0;
}
