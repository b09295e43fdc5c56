// The discount screen loading a client: from the focus leaving the client
// panel (the two client checks, GetParamDescCli on the real kvl-appserver,
// the data set and the grid) to the rows painted in the grid. Baseline: the
// same rows read straight from the SQLite file with QSqlQuery into a
// QSqlQueryModel shown in a QTableView, every row fetched. client_load_N is a
// repeated load (the server's answer cache holds it), client_load_N_cold the
// first load after a change of the client's rows.
#include "bench/support/benchfigure.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/db/session.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/maskedit.h"
#include "tests/screen/screenfixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// The statement the server runs for GetParamDescCli on SQLite.
const char* const kRowsSql =
    "SELECT P.CDCLIENTE, COALESCE(C.NRINSJURCLIE, '') AS NRINSJURCLIE,"
    " COALESCE(C.NMFANTCLIE, '') AS NMFANTCLIE, COALESCE(S.NMSUBGRPROD, '') AS NMSUBGRPROD,"
    " COALESCE(R.CDARVPROD, '') AS CDARVPROD, COALESCE(R.NMPRODUTO, '') AS NMPRODUTO,"
    " COALESCE(RTRIM(C.IDTPIJURCLIE), '') AS IDTPIJURCLIE, P.CDGRUPPROD, P.CDSUBGRPROD,"
    " RTRIM(P.IDPADESCAPRE) AS IDPADESCAPRE, P.VRPEPADESKVL, P.CDPADESCKVLV, P.CDPRODUTO"
    " FROM PADESCKVL P JOIN CLIENTE C ON C.CDCLIENTE = P.CDCLIENTE"
    " LEFT JOIN SUBGRUPPROD S ON S.CDGRUPPROD = P.CDGRUPPROD AND S.CDSUBGRPROD = P.CDSUBGRPROD"
    " LEFT JOIN PRODUTO R ON R.CDPRODUTO = P.CDPRODUTO AND P.CDPRODUTO <> '*'"
    " WHERE P.CDCLIENTE = :P_CDCLIENTE"
    " ORDER BY P.CDGRUPPROD, P.CDSUBGRPROD, COALESCE(R.CDARVPROD, ''), RTRIM(P.IDPADESCAPRE), P.CDPADESCKVLV";

using kvl::bench::Median;

void line(const std::string& name, double value, const char* baseline, double baselineValue)
{
    kvl::bench::PrintFigure(name, value, "ms", baseline, baselineValue);
}

void clientLoad(int rows, int repeat)
{
    // Times the screen and the plain Qt read in turn within each round, both on the same database,
    // so that the two medians come from like conditions.
    kvl::test::ScreenFixture f;
    if (!f.Ok())
        throw std::runtime_error(f.Error().toStdString());
    const QString number = f.Database().WriteBigClient(1000, rows);
    TfrmParamDesc& form = f.Open();
    // The number is typed once; after that each round only moves the focus into the panel and out
    // again.
    f.TypeInClient(number);

    // A named connection leaves the default one alone and lets removeDatabase find it at the end.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
    db.setDatabaseName(f.Database().Settings().Name);
    if (!db.open())
        throw std::runtime_error(db.lastError().text().toStdString());
    {
        // Both live in this inner block so that they are gone before the connection is closed. The
        // view is declared after the model it shows, and so is destroyed first.
        QSqlQueryModel model;
        QTableView view;
        view.setModel(&model);
        view.resize(760, 300);
        view.show();

        std::vector<double> ours, base, oursCold, baseCold;
        QElapsedTimer timer;
        // Warm rounds load what the last round loaded; cold rounds follow a
        // change of one of the client's rows, so that the server reads afresh.
        for (int i = 0; i <= 2 * repeat + 1; ++i) { // each kind's first round warms caches and statements
            // With repeat 7, i runs from 0 to 15: round 0 is dropped, 1 to 7 are warm, 8 is
            // dropped and 9 to 15 are cold, seven samples of each kind.
            const bool cold = i > repeat;
            if (cold) {
                // Sets the column to its own value: a write takes place, yet the rows to load stay
                // the same. It is done before the timer starts, so its cost is in neither figure.
                QSqlQuery touch(db);
                if (!touch.exec(QStringLiteral("UPDATE PADESCKVL SET VRPEPADESKVL = VRPEPADESKVL"
                                               " WHERE CDCLIENTE = '0000000001' AND CDPADESCKVLV = '0001'")))
                    throw std::runtime_error(touch.lastError().text().toStdString());
            }
            form.medCdCliente->SetFocus(); // back into the panel: the grid is emptied
            // Lets the emptying finish before the check and the timer, so that its work is not
            // charged to the load.
            f.ProcessEvents();
            // Rows left over here would satisfy the row count below even if no load had taken
            // place.
            if (form.cdsParamDesc->Active())
                throw std::runtime_error("the grid still holds rows inside the client panel");
            timer.start();
            f.LeavePanelToGrid();
            // repaint() paints at once, where update() would only queue a paint that the timer
            // might miss.
            form.dbgPadrao->View()->viewport()->repaint();
            const double oursMs = double(timer.nsecsElapsed()) / 1e6;
            if (!f.Errors().isEmpty())
                throw std::runtime_error(f.Errors().join(" / ").toStdString());
            // Looks at the data set and at the grid's model, since the rows could arrive in the
            // one and not be shown by the other.
            if (form.cdsParamDesc->RecordCount() != rows ||
                form.dbgPadrao->View()->model()->rowCount() != rows)
                throw std::runtime_error("the grid does not show the client's rows");

            // Drops the last round's rows before the timer starts, so that freeing them does not
            // count against the baseline.
            model.clear();
            timer.start();
            // Made and prepared anew in every round, so the baseline includes preparing the
            // statement.
            QSqlQuery query(db);
            query.prepare(QString::fromLatin1(kRowsSql));
            query.bindValue(QStringLiteral(":P_CDCLIENTE"), QStringLiteral("0000000001"));
            if (!query.exec())
                throw std::runtime_error(query.lastError().text().toStdString());
            // The model takes the query over; `query` must not be used after this.
            model.setQuery(std::move(query));
            // On SQLite, which does not report a result's size, the model fetches rows in batches.
            // Without this loop a large client would be only partly read, and the row count check
            // below would fail.
            while (model.canFetchMore())
                model.fetchMore();
            view.viewport()->repaint();
            const double baseMs = double(timer.nsecsElapsed()) / 1e6;
            if (model.rowCount() != rows)
                throw std::runtime_error("the baseline read another number of rows");

            // The cold branch starts at repeat + 2, because round repeat + 1 is the first cold one
            // and only warms up.
            if (i > 0 && !cold) {
                ours.push_back(oursMs);
                base.push_back(baseMs);
            } else if (i > repeat + 1) {
                // The baseline is kept apart by kind too, so each screen figure is set against
                // reads from the same rounds.
                oursCold.push_back(oursMs);
                baseCold.push_back(baseMs);
            }
        }
        line("client_load_" + std::to_string(rows), Median(ours), "two_tier_qsqlquerymodel", Median(base));
        line("client_load_" + std::to_string(rows) + "_cold", Median(oursCold), "two_tier_qsqlquerymodel",
             Median(baseCold));
        // Releases the query the model still holds, which belongs to the connection about to be
        // closed.
        model.clear();
    }
    db.close();
    // Qt warns when a connection is removed while a handle to it exists, so the handle is emptied
    // first. Removing it frees the name for the next client size, which adds a connection under
    // the same name.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
}

// The two medians of one engine, in milliseconds.
struct Loads {
    double Warm = 0, Cold = 0;
};

// The same load through the server on another engine: warm (the answer
// cache holds it) and cold (after a change of one of the client's rows).
Loads engineLoad(const QString& engine, int rows, int repeat)
{
    // Runs the same schedule of rounds as clientLoad but without a Qt baseline: main sets the
    // results of two engines against each other.
    kvl::test::ScreenFixture f(engine);
    if (!f.Ok())
        throw std::runtime_error(f.Error().toStdString());
    const QString number = f.Database().WriteBigClient(1000, rows);
    // A session beside the server's own work, used to change a row before each cold round.
    auto session = f.Database().Open();
    TfrmParamDesc& form = f.Open();
    f.TypeInClient(number);
    std::vector<double> warm, cold;
    QElapsedTimer timer;
    for (int i = 0; i <= 2 * repeat + 1; ++i) {
        const bool isCold = i > repeat;
        if (isCold)
            session->Execute(QStringLiteral("UPDATE PADESCKVL SET VRPEPADESKVL = VRPEPADESKVL"
                                            " WHERE CDCLIENTE = '0000000001' AND CDPADESCKVLV = '0001'"));
        form.medCdCliente->SetFocus();
        f.ProcessEvents();
        timer.start();
        f.LeavePanelToGrid();
        // Painted at once, inside the timed span, as in clientLoad.
        form.dbgPadrao->View()->viewport()->repaint();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (!f.Errors().isEmpty())
            throw std::runtime_error(f.Errors().join(" / ").toStdString());
        if (form.cdsParamDesc->RecordCount() != rows)
            throw std::runtime_error("the grid does not show the client's rows");
        // Rounds 0 and repeat + 1 match neither branch and are dropped as warm-up.
        if (i > 0 && !isCold)
            warm.push_back(ms);
        else if (i > repeat + 1)
            cold.push_back(ms);
    }
    return {Median(warm), Median(cold)};
}

} // namespace

int main(int argc, char** argv)
{
    kvl::bench::Args args(argc, argv, "bench_screen");
    if (args.Help(
            "Usage: bench_screen [--repeat N] [--rows N]\n"
            "Opens the discount screen against a real kvl-appserver over a sample database and\n"
            "times loading a client of 10, 1,000 and 9,999 rows, from leaving the client panel to\n"
            "the rows painted in the grid, against reading the same rows with Qt SQL into a\n"
            "QSqlQueryModel in a QTableView, each a repeated load (client_load_N) and the first\n"
            "load after a change of the client's rows (client_load_N_cold). One JSON line per\n"
            "figure (medians of N rounds). --rows N times that client size alone. With KVL_TEST_FB and\n"
            "KVL_TEST_PG, client_load_9999[_cold]_firebird beside the same load on PostgreSQL."))
        return 0;
    const int repeat = args.Int("--repeat", 7);
    // The range applies only to a value that is given; the fallback 0 lies outside it and stands
    // for all sizes.
    const int only = args.Int("--rows", 0, 10, 9999);
    // Int lets through any number from 10 to 9999, so 500 gets this far and is refused here, while
    // 5 is already refused by Int. Both end with exit code 2.
    if (only != 0 && only != 10 && only != 1000 && only != 9999) {
        std::fprintf(stderr, "bench_screen: --rows takes 10, 1000 or 9999\n");
        return 2;
    }
    if (!args.AllKnown())
        return 2;
    // Must come before QApplication, which picks its platform plugin when constructed. A platform
    // already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    try {
        for (int rows : {10, 1000, 9999})
            if (only == 0 || only == rows)
                clientLoad(rows, repeat);
        // Firebird beside PostgreSQL, both measured in this run.
        if (kvl::test::EngineAvailable(QStringLiteral("firebird")) &&
            kvl::test::EngineAvailable(QStringLiteral("postgresql")) && (only == 0 || only == 9999)) {
            // Run one after the other with the same rows and rounds, so that only the engine
            // differs.
            const Loads pg = engineLoad(QStringLiteral("postgresql"), 9999, repeat);
            const Loads fb = engineLoad(QStringLiteral("firebird"), 9999, repeat);
            // PostgreSQL is the baseline, warm against warm and cold against cold: 30 ms on
            // Firebird beside 20 ms prints a ratio of 1.50.
            line("client_load_9999_firebird", fb.Warm, "client_load_9999_postgresql", pg.Warm);
            line("client_load_9999_cold_firebird", fb.Cold, "client_load_9999_cold_postgresql", pg.Cold);
        } else {
            std::fprintf(stderr,
                         "bench_screen: KVL_TEST_FB and KVL_TEST_PG not both set: no Firebird figures\n");
        }
    } catch (const std::exception& e) {
        // A failure ends the run with exit code 1; figures printed before it were already flushed
        // and remain valid lines.
        std::fprintf(stderr, "bench_screen: %s\n", e.what());
        return 1;
    }
    return 0;
}
