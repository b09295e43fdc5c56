// The desk at a branch: the screen's loads, a column-exit check, a reconnect
// and the answer's bytes over a delayed, rate-limited link (WanLink: a
// network namespace behind a wirefilter), at several round trips. The far
// side holds kvl-appserver and PostgreSQL next to each other; the desk and
// the two-tier baseline are on the near side, the baseline reading the same
// rows from the same PostgreSQL over the same link with Qt SQL (QPSQL) into a
// QSqlQueryModel in a QTableView, as a two-tier desk at that branch would.
#include "bench/support/benchfigure.h"
#include "db/sample.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "platform/data/clientdataset.h"
#include "platform/db/session.h"
#include "platform/net/socketconnection.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/maskedit.h"
#include "tests/screen/screenfixture.h"
#include "tests/support/appserverprocess.h"
#include "tests/support/httpclient.h"
#include "tests/support/wanlink.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTableView>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

namespace bench = kvl::bench;

// The statement the server runs for GetParamDescCli on PostgreSQL.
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
    " ORDER BY P.CDGRUPPROD COLLATE \"C\", P.CDSUBGRPROD COLLATE \"C\", COALESCE(R.CDARVPROD, '') COLLATE "
    "\"C\","
    " RTRIM(P.IDPADESCAPRE) COLLATE \"C\", P.CDPADESCKVLV COLLATE \"C\"";
// Run by both the two-tier post and the column-exit baseline. Each binds its values by these
// placeholder names, so a renamed placeholder has to be changed in both.
const char* const kCheckSql = "SELECT CDGRUPPROD, CDSUBGRPROD, CDPRODUTO FROM PRODUTO"
                              " WHERE CDARVPROD = :P_CDARVPROD AND CDGRUPPROD = :P_CDGRUPPROD"
                              " AND CDSUBGRPROD = :P_CDSUBGRPROD";
// Baseline label of the load, post and column-check figures. The byte counts and the reconnects
// have baselines of their own, "identity" and "plain_reconnect".
const char* const kTwoTier = "two_tier_qpsql_same_link";

// Runs a command to its end, with stdout and stderr merged. Without ok, a command that can't
// start, takes over 120 seconds, crashes or exits non-zero throws, with the command line and its
// output as the message. With ok, the result goes there and nothing is thrown for a failed
// command.
QString run(const QStringList& command, bool* ok = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(command.front(), command.mid(1));
    const bool done =
        p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok)
        *ok = done;
    else if (!done)
        throw std::runtime_error((command.join(u' ') + ": " + QString::fromUtf8(p.readAll())).toStdString());
    return QString::fromUtf8(p.readAll());
}

// A throwaway PostgreSQL cluster on the far side of the link: TCP on the far
// address for the desks, its Unix socket (shared by both sides) for the set-up.
class FarPostgres {
public:
    // The steps depend on each other: the directory must belong to postgres before initdb writes
    // in it, initdb creates the pg_hba.conf that is then extended, and the server reads that file
    // when it starts. A failing step throws, so a constructed object means a running server.
    FarPostgres(const kvl::test::WanLink& link, int port) : m_port(port)
    {
        const QStringList found =
            QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (found.isEmpty())
            throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql");
        // entryList sorts by name, so the last entry is taken: with 15 and 16 installed, 16 is
        // used.
        m_bin = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(found.back());
        // The program runs as root, while initdb and the server refuse to. The temporary directory
        // is open to its owner alone, so without this the postgres user couldn't create the
        // cluster in it.
        run({"chown", "postgres", m_dir.path()});
        const QString data = m_dir.filePath("data");
        run({"runuser", "-u", "postgres", "--", m_bin + "initdb", "-D", data, "-U", "postgres", "-A", "trust",
             "-E", "UTF8"});
        // The file made by initdb admits the local socket and loopback addresses only. The added
        // line lets in the desk's TCP connections, so its range has to cover the address they come
        // from.
        QFile hba(data + "/pg_hba.conf");
        if (!hba.open(QIODevice::Append))
            throw std::runtime_error("pg_hba.conf");
        hba.write("host all all 10.231.0.0/16 trust\n");
        hba.close();
        // The server starts inside the namespace, where its listen address exists. Its socket is a
        // file in the temporary directory, so it can be reached from either network side. With -w,
        // pg_ctl returns once the server accepts connections, and callers need no wait of their
        // own.
        run({"ip", "netns", "exec", link.Namespace(), "runuser", "-u", "postgres", "--", m_bin + "pg_ctl",
             "-D", data, "-l", m_dir.filePath("log"), "-o",
             QStringLiteral("-k %1 -p %2 -c listen_addresses=%3")
                 .arg(m_dir.path())
                 .arg(port)
                 .arg(link.FarAddress()),
             "-w", "start"});
        m_started = true;
    }
    ~FarPostgres()
    {
        if (m_started) {
            // Passing ok keeps run from throwing on a failed stop, as an exception leaving a
            // destructor would end the program. Fast mode drops open sessions instead of waiting
            // for them, and -w holds on until the server is down, because m_dir deletes the data
            // directory right after this body.
            bool ok = false;
            run({"runuser", "-u", "postgres", "--", m_bin + "pg_ctl", "-D", m_dir.filePath("data"), "-w",
                 "-m", "fast", "stop"},
                &ok);
        }
    }
    QString SocketDir() const { return m_dir.path(); }
    int Port() const { return m_port; }

private:
    // Holds the cluster's data, its log and its Unix socket.
    QTemporaryDir m_dir;
    QString m_bin;
    int m_port;
    bool m_started = false;
};

// Takes the name up to the next quote or space, quoted or not: "dbname='abc' port=1" gives abc.
// Without a match the result is empty. The baselines reuse just this name from the test database's
// settings, and set the far address and port themselves.
QString dbnameOf(const QString& connection)
{
    const auto m = QRegularExpression(QStringLiteral("dbname='?([^' ]+)")).match(connection);
    return m.captured(1);
}

// What main passes to each measurement: round trips in ms, the link's rate in Mbit/s, and the
// number of rounds that count. Warm-up rounds come on top of repeat.
struct Sizes {
    std::vector<int> rtts;
    int mbit = 20;
    int repeat = 5;
};

void line(const std::string& name, double value, const char* unit, const char* baseline, double baselineValue)
{
    bench::PrintFigure(name, value, unit, baseline, baselineValue);
}

// For example "client_load_1000" at 40 ms gives client_load_1000_rtt40.
std::string at(const std::string& name, int rtt)
{
    return name + "_rtt" + std::to_string(rtt);
}

// Called outside the timed parts, so a wrong statement shows up here with the database's own text
// and its preparation isn't charged to the baseline.
void prepare(QSqlQuery& q, const char* sql)
{
    if (!q.prepare(QString::fromLatin1(sql)))
        throw std::runtime_error(q.lastError().text().toStdString());
}

// Measures one client size at each round trip, first warm and then cold, with the screen and the
// two-tier view taking turns on the same rows. The suffix is added to the figure names to tell
// server settings apart; extras adds the byte counts of the answer.
void loads(kvl::test::WanLink& link, const FarPostgres& pg, int rows, const QStringList& serverArgs,
           const std::string& suffix, const Sizes& sizes, bool extras)
{
    kvl::test::ScreenFixture f(QStringLiteral("postgresql"), serverArgs);
    if (!f.Ok())
        throw std::runtime_error(f.Error().toStdString());
    const QString number = f.Database().WriteBigClient(1000, rows);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("wan"));
    db.setHostName(link.FarAddress());
    db.setPort(pg.Port());
    db.setUserName(QStringLiteral("postgres"));
    db.setDatabaseName(dbnameOf(f.Database().Settings().Connection));
    if (!db.open())
        throw std::runtime_error(db.lastError().text().toStdString());
    {
        TfrmParamDesc& form = f.Open();
        f.TypeInClient(number);
        QSqlQueryModel model;
        QTableView view;
        view.setModel(&model);
        view.resize(760, 300);
        view.show();
        QElapsedTimer timer;
        // Prepared once, as a two-tier desk keeps its query: each load is one execution.
        QSqlQuery query(db);
        prepare(query, kRowsSql);
        for (int rtt : sizes.rtts) {
            if (!link.Set(rtt, sizes.mbit))
                throw std::runtime_error(link.Error().toStdString());
            // Warm and cold rounds are kept apart, since they are reported as separate figures.
            std::vector<double> ours, base, oursCold, baseCold;
            const int repeat = sizes.repeat;
            // With repeat 5, i runs from 0 to 11. Round 0 is a warm one thrown away and rounds 1
            // to 5 are the warm samples; round 6 is the first cold one, also thrown away, and
            // rounds 7 to 11 are the cold samples. Both medians thus rest on five values.
            for (int i = 0; i <= 2 * repeat + 1; ++i) { // each kind's first round warms caches
                const bool cold = i > repeat;
                if (cold) {
                    // Sets one discount to the value it already has. The rows read the same
                    // afterwards, so the checks below still hold, but to the database it is a real
                    // write to this client's rows. It runs before the timer starts.
                    QSqlQuery touch(db);
                    if (!touch.exec(
                            QStringLiteral("UPDATE PADESCKVL SET VRPEPADESKVL = VRPEPADESKVL"
                                           " WHERE CDCLIENTE = '0000000001' AND CDPADESCKVLV = '0001'")))
                        throw std::runtime_error(touch.lastError().text().toStdString());
                }
                // Puts the focus back in the client field, so that leaving the panel starts from
                // the same place in each round. Pending events are handled here so that they don't
                // fall into the timed part.
                form.medCdCliente->SetFocus();
                f.ProcessEvents();
                timer.start();
                f.LeavePanelToGrid();
                // repaint() paints at once instead of queuing an update, so the time includes
                // showing the rows, as it does for the baseline below.
                form.dbgPadrao->View()->viewport()->repaint();
                const double oursMs = double(timer.nsecsElapsed()) / 1e6;
                if (!f.Errors().isEmpty())
                    throw std::runtime_error(f.Errors().join(" / ").toStdString());
                if (form.cdsParamDesc->RecordCount() != rows)
                    throw std::runtime_error("the grid does not show the client's rows");
                // Drops the previous round's rows before the clock starts; freeing them isn't part
                // of a load.
                model.clear();
                timer.start();
                query.bindValue(QStringLiteral(":P_CDCLIENTE"), QStringLiteral("0000000001"));
                if (!query.exec())
                    throw std::runtime_error(query.lastError().text().toStdString());
                // The statement moves into the model, so query can't be used again until it is
                // taken back below.
                model.setQuery(std::move(query));
                // The model may read its result in portions. Going on until nothing is left makes
                // the baseline read the whole client, which the row count check then confirms.
                while (model.canFetchMore())
                    model.fetchMore();
                query = model.query(); // the same prepared statement, for the next round
                view.viewport()->repaint();
                const double baseMs = double(timer.nsecsElapsed()) / 1e6;
                if (model.rowCount() != rows)
                    throw std::runtime_error("the baseline read another number of rows");
                if (i > 0 && !cold) {
                    ours.push_back(oursMs);
                    base.push_back(baseMs);
                } else if (i > repeat + 1) {
                    oursCold.push_back(oursMs);
                    baseCold.push_back(baseMs);
                }
            }
            // For 9999 rows at 40 ms this gives client_load_9999_rtt40 and
            // client_load_9999_cold_rtt40, each followed by the suffix, such as _plain.
            const std::string name = "client_load_" + std::to_string(rows);
            line(at(name, rtt) + suffix, bench::Median(ours), "ms", kTwoTier, bench::Median(base));
            line(at(name + "_cold", rtt) + suffix, bench::Median(oursCold), "ms", kTwoTier,
                 bench::Median(baseCold));
        }
        model.clear();
    }
    if (extras) {
        // The answer's bytes as they cross the link, asked for compressed and not.
        kvl::test::HttpClient c(link.FarAddress().toStdString(), f.ServerPort());
        // The token is the one main put in the environment. The header line carries its own line
        // end, so that an Accept-Encoding line can be appended to it.
        const std::string auth =
            "Authorization: Bearer " + qEnvironmentVariable("KVL_APPSERVER_TOKEN").toStdString() + "\r\n";
        const std::string body =
            R"({"jsonrpc":"2.0","id":1,"method":"GetParamDescCli","params":["0000000001"]})";
        const auto plain = c.Post("/rpc/KVL07310.rdmParamDesc", body, auth);
        const auto zstd = c.Post("/rpc/KVL07310.rdmParamDesc", body, auth + "Accept-Encoding: zstd\r\n");
        const auto gzip = c.Post("/rpc/KVL07310.rdmParamDesc", body, auth + "Accept-Encoding: gzip\r\n");
        // Checks that both compressed answers really are what was asked for. Otherwise an
        // uncompressed body would be printed as the size of a compressed one.
        if (plain.Status != 200 || zstd.Header("content-encoding") != "zstd" ||
            gzip.Header("content-encoding") != "gzip")
            throw std::runtime_error("the server did not compress its answer across the link");
        line("answer_bytes_" + std::to_string(rows) + "_zstd", double(zstd.Body.size()), "bytes", "identity",
             double(plain.Body.size()));
        line("answer_bytes_" + std::to_string(rows) + "_gzip", double(gzip.Body.size()), "bytes", "identity",
             double(plain.Body.size()));
    }
    db.close();
    // removeDatabase wants no handle or query left on the connection. The query and the model went
    // with the block above, and this assignment lets go of the last handle here. The name is then
    // free for the next call of this function.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("wan"));
}

// Rows of client 1 that name a product.
std::vector<int> rowsWithProduct(TfrmParamDesc& form)
{
    // Gives row indexes counted from 0, as ActiveRowScope takes them. The scope makes the fields
    // read row r for the length of one turn. A row without a product has '*' as its CDPRODUTO, the
    // same mark the row statement's join leaves out.
    std::vector<int> found;
    for (int r = 0; r < form.cdsParamDesc->RecordCount(); ++r) {
        kvl::TDataSet::ActiveRowScope scope(*form.cdsParamDesc, r);
        if (form.cdsParamDescCDPRODUTO->AsString() != QLatin1String("*"))
            found.push_back(r);
    }
    return found;
}

// One edited row of a 100-row client posted through the screen (its row
// checks: three queries of the desk's own, GetValidaProduto and GetGeral;
// SetParamDesc; the reload: GetParamDesc, GetParamDescCli), against a
// two-tier desk's post of another row over the same link: the same three
// queries, the product check and the duplicates read as SQL, the UPDATE, and
// the budget parameters and rows read again, each statement prepared once.
void posts(kvl::test::WanLink& link, const FarPostgres& pg, const QStringList& serverArgs, const Sizes& sizes)
{
    // The figure's name has 100 as fixed text, and the checks after each post expect this many
    // rows.
    const int rows = 100;
    kvl::test::ScreenFixture f(QStringLiteral("postgresql"), serverArgs);
    if (!f.Ok())
        throw std::runtime_error(f.Error().toStdString());
    const QString number = f.Database().WriteBigClient(100, rows);
    TfrmParamDesc& form = f.Open();
    if (!f.SelectClient(number))
        throw std::runtime_error("the client's rows did not load");
    const std::vector<int> withProduct = rowsWithProduct(form);
    // Two rows are needed because the screen posts the first and the baseline updates the second,
    // so neither side overwrites the value the other one changes.
    if (withProduct.size() < 2)
        throw std::runtime_error("the sample client has too few rows with a product");
    // screenCode names the screen's row. The other values describe the baseline's row and are
    // copied out now, while the scope makes that row the active one, to be bound in each round.
    QString screenCode, code, group, subgroup, product, presentation;
    {
        kvl::TDataSet::ActiveRowScope scope(*form.cdsParamDesc, withProduct[0]);
        screenCode = form.cdsParamDescCDPADESCKVLV->AsString();
    }
    {
        kvl::TDataSet::ActiveRowScope scope(*form.cdsParamDesc, withProduct[1]);
        code = form.cdsParamDescCDPADESCKVLV->AsString();
        group = form.cdsParamDescCDGRUPPROD->AsString();
        subgroup = form.cdsParamDescCDSUBGRPROD->AsString();
        product = form.cdsParamDescCDARVPROD->AsString();
        presentation = form.cdsParamDescIDPADESCAPRE->AsString();
    }
    // Looks the row up by its code before each post, since the post before it reloaded the data
    // set. Row indexes count from 0 and record numbers from 1, so a match at r = 4 goes to record
    // 5.
    const auto goTo = [&](const QString& wanted) {
        for (int r = 0; r < form.cdsParamDesc->RecordCount(); ++r) {
            kvl::TDataSet::ActiveRowScope scope(*form.cdsParamDesc, r);
            if (form.cdsParamDescCDPADESCKVLV->AsString() == wanted) {
                form.cdsParamDesc->SetRecNo(r + 1);
                return;
            }
        }
        throw std::runtime_error("the row to post is gone");
    };

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("wanpost"));
    db.setHostName(link.FarAddress());
    db.setPort(pg.Port());
    db.setUserName(QStringLiteral("postgres"));
    db.setDatabaseName(dbnameOf(f.Database().Settings().Connection));
    if (!db.open())
        throw std::runtime_error(db.lastError().text().toStdString());
    {
        // One query for each statement in the array below; the two counts must agree. The copies
        // begin with a shared result, and prepare() gives them statements of their own.
        std::vector<QSqlQuery> q(8, QSqlQuery(db));
        // The positions matter, as the bindings and checks below use them: 0 to 3 are the row
        // checks, 4 looks for duplicates, 5 is the update, 6 and 7 are the reload. Statement 4
        // leaves out the row being posted, so a row without a twin gives no result.
        const char* const sql[] = {
            "SELECT CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD FROM SUBGRUPPROD WHERE CDGRUPPROD = :G AND "
            "CDSUBGRPROD = :S",
            kCheckSql,
            "SELECT CDARVPROD, CDPRODUTO, NMPRODUTO FROM PRODUTO WHERE CDARVPROD = :A ORDER BY CDARVPROD",
            "SELECT DSPICTURE FROM PICTURE WHERE IDPICTURE = 0",
            "SELECT P.CDPADESCKVLV FROM PADESCKVL P LEFT JOIN PRODUTO R ON R.CDPRODUTO = P.CDPRODUTO"
            " WHERE P.CDCLIENTE = :C AND P.CDGRUPPROD = :G AND P.CDSUBGRPROD = :S"
            " AND COALESCE(R.CDARVPROD, '') = :A AND RTRIM(P.IDPADESCAPRE) = :I AND P.CDPADESCKVLV <> :K",
            "UPDATE PADESCKVL SET VRPEPADESKVL = :V WHERE CDCLIENTE = :C AND CDPADESCKVLV = :K",
            "SELECT CDGRPRODRELORCA FROM PARAMORCA",
            kRowsSql,
        };
        for (std::size_t i = 0; i < q.size(); ++i)
            prepare(q[i], sql[i]);
        // Runs a prepared statement, reads its result to the end and gives the number of rows. For
        // the UPDATE, which has no result set, it gives 0; its effect is checked through
        // numRowsAffected instead.
        const auto exec = [](QSqlQuery& query) {
            if (!query.exec())
                throw std::runtime_error(query.lastError().text().toStdString());
            int n = 0;
            while (query.isSelect() && query.next())
                ++n;
            return n;
        };
        QElapsedTimer timer;
        for (int rtt : sizes.rtts) {
            if (!link.Set(rtt, sizes.mbit))
                throw std::runtime_error(link.Error().toStdString());
            std::vector<double> ours, base;
            for (int i = 0; i <= sizes.repeat; ++i) {
                goTo(screenCode);
                form.cdsParamDesc->Edit();
                // The value alternates so that each counted post has a real change to save: round
                // 0 writes 22, round 1 writes 21, round 2 writes 22 again. The baseline does the
                // same with 31 and 32.
                form.cdsParamDescVRPEPADESKVL->SetAsFloat(i % 2 ? 21 : 22);
                f.ProcessEvents();
                timer.start();
                form.cdsParamDesc->Post();
                const double oursMs = double(timer.nsecsElapsed()) / 1e6;
                if (!f.Errors().isEmpty())
                    throw std::runtime_error(f.Errors().join(" / ").toStdString());
                // No pending changes and a full set of rows show that the post went through and
                // the reload took place, so the time covers both.
                if (form.cdsParamDesc->RecordCount() != rows || form.cdsParamDesc->ChangeCount() != 0)
                    throw std::runtime_error("the post did not reload the client's rows");

                timer.start();
                q[0].bindValue(":G", group);
                q[0].bindValue(":S", subgroup);
                q[1].bindValue(":P_CDARVPROD", product);
                q[1].bindValue(":P_CDGRUPPROD", group);
                q[1].bindValue(":P_CDSUBGRPROD", subgroup);
                q[2].bindValue(":A", product);
                q[4].bindValue(":C", QStringLiteral("0000000001"));
                q[4].bindValue(":G", group);
                q[4].bindValue(":S", subgroup);
                q[4].bindValue(":A", product);
                q[4].bindValue(":I", presentation);
                q[4].bindValue(":K", code);
                q[5].bindValue(":V", i % 2 ? 31.0 : 32.0);
                q[5].bindValue(":C", QStringLiteral("0000000001"));
                q[5].bindValue(":K", code);
                q[7].bindValue(":P_CDCLIENTE", QStringLiteral("0000000001"));
                // The statements run one after another, each waiting for its answer. At 40 ms
                // round trip the eight of them cost at least 8 x 40 = 320 ms, whatever the
                // server's speed.
                const int found = exec(q[0]) + exec(q[1]) + exec(q[2]) + exec(q[3]);
                const int duplicates = exec(q[4]);
                exec(q[5]);
                const int reloaded = exec(q[6]) + exec(q[7]);
                const double baseMs = double(timer.nsecsElapsed()) / 1e6;
                // Expected are one row from each of the four checks, no duplicate, one row
                // updated, and a reload of 1 parameter row plus 100 discount rows, 101 in all.
                // Anything else means the baseline did other work than the screen.
                if (found != 4 || duplicates != 0 || q[5].numRowsAffected() != 1 || reloaded != rows + 1)
                    throw std::runtime_error("the two-tier post's answers are not the screen's");
                if (i > 0) {
                    ours.push_back(oursMs);
                    base.push_back(baseMs);
                }
            }
            line(at("post_roundtrip_100", rtt), bench::Median(ours), "ms", kTwoTier, bench::Median(base));
        }
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("wanpost"));
}

// A check at a column exit (GetValidaProduto on the kept-alive link) against
// the same statement over the two-tier desk's connection; and reconnects.
void checksAndReconnects(kvl::test::WanLink& link, const FarPostgres& pg, const Sizes& sizes)
{
    kvl::test::TestDatabase database(QStringLiteral("postgresql"));
    if (!database.Ok())
        throw std::runtime_error(database.Error().toStdString());
    {
        auto session = database.Open();
        kvl::dbtools::SampleOptions options;
        options.Clients = 100;
        options.RowsPerClient = 5;
        kvl::dbtools::WriteSample(*session, options);
    }
    // A certificate for the far address, made for the run.
    QTemporaryDir pki;
    // The certificate is self-signed, so the same file serves as the servers' certificate and as
    // the CA the connections check against. The clients connect by address, which is why the
    // address is in subjectAltName. -nodes leaves the key without a passphrase, so the servers can
    // start unattended.
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki.filePath("k.pem"), "-out",
         pki.filePath("c.pem"), "-days", "2", "-subj", "/CN=kvl-bench", "-addext",
         "subjectAltName=IP:" + link.FarAddress()});
    QFile::setPermissions(pki.filePath("k.pem"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QStringList tls{"--tls-cert", pki.filePath("c.pem"), "--tls-key", pki.filePath("k.pem")};
    // Three servers over one database: without TLS, with TLS as it comes, and with ticket rotation
    // set to 0, from which the reconnects below expect full handshakes.
    kvl::test::AppServerProcess plain, resuming, full;
    const QStringList base = database.ServerArgs();
    if (!plain.Start(base + QStringList{"--allow-plaintext"}) || !resuming.Start(base + tls) ||
        !full.Start(base + tls + QStringList{"--tls-ticket-rotation", "0"}))
        throw std::runtime_error("kvl-appserver did not start on the far side");
    // Sets the token before Open(). Apart from the port and the Tls flag the three connections are
    // alike, so differences in their reconnect times come from TLS.
    const auto connection = [&](const kvl::test::AppServerProcess& p, bool isTls) {
        auto c = std::make_unique<kvl::TSocketConnection>();
        c->ServerName = QStringLiteral("KVL07310.rdmParamDesc");
        c->Host = link.FarAddress();
        c->Port = p.Port();
        c->Tls = isTls;
        c->TlsCaFile = pki.filePath("c.pem");
        c->ReadTimeoutMs = 60000;
        c->SetToken(qEnvironmentVariable("KVL_APPSERVER_TOKEN"));
        c->Open();
        return c;
    };
    auto cPlain = connection(plain, false), cResuming = connection(resuming, true),
         cFull = connection(full, true);

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("wancheck"));
    db.setHostName(link.FarAddress());
    db.setPort(pg.Port());
    db.setUserName(QStringLiteral("postgres"));
    db.setDatabaseName(dbnameOf(database.Settings().Connection));
    if (!db.open())
        throw std::runtime_error(db.lastError().text().toStdString());
    QString group, subgroup, code;
    {
        // Both sides check this same product, so both should find exactly one row.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral(
                "SELECT CDGRUPPROD, CDSUBGRPROD, CDARVPROD FROM PRODUTO ORDER BY CDPRODUTO LIMIT 1")) ||
            !q.next())
            throw std::runtime_error("the sample has no product");
        group = q.value(0).toString();
        subgroup = q.value(1).toString();
        code = q.value(2).toString();
    }
    QSqlQuery q(db); // prepared once, as a two-tier desk keeps its check's query
    prepare(q, kCheckSql);
    for (int rtt : sizes.rtts) {
        if (!link.Set(rtt, sizes.mbit))
            throw std::runtime_error(link.Error().toStdString());
        // Checks and reconnects are short, so they get twice the rounds: --repeat 5 gives 10, and
        // --repeat 1 is raised to 5. The loops run once more than n and drop the first round.
        const int n = std::max(5, sizes.repeat * 2);
        std::vector<double> ours, base;
        for (int i = 0; i <= n; ++i) {
            const auto t0 = bench::Clock::now();
            const kvl::Variant r = cPlain->AppServer().Call("GetValidaProduto", {group, subgroup, code});
            const double o = bench::Ms(bench::Clock::now() - t0);
            if (!r["ok"].AsBool() || r["data"].AsPacket().Rows.size() != 1)
                throw std::runtime_error("GetValidaProduto found no product");
            // Binding, executing and fetching the row are all timed, to match the screen's side,
            // where the call returns with the row already in its answer.
            const auto t1 = bench::Clock::now();
            q.bindValue(QStringLiteral(":P_CDARVPROD"), code);
            q.bindValue(QStringLiteral(":P_CDGRUPPROD"), group);
            q.bindValue(QStringLiteral(":P_CDSUBGRPROD"), subgroup);
            if (!q.exec() || !q.next())
                throw std::runtime_error("the baseline found no product");
            const double b = bench::Ms(bench::Clock::now() - t1);
            if (i > 0) {
                ours.push_back(o);
                base.push_back(b);
            }
        }
        line(at("column_exit_check", rtt), bench::Median(ours), "ms", kTwoTier, bench::Median(base));

        // Times the connecting half alone; the disconnect comes before the clock. The first round
        // is measured but removed before the median.
        const auto reconnect = [&](kvl::TSocketConnection& c, bool resumed) {
            std::vector<double> t;
            for (int i = 0; i <= n; ++i) {
                c.SetConnected(false);
                const auto t0 = bench::Clock::now();
                c.SetConnected(true);
                t.push_back(bench::Ms(bench::Clock::now() - t0));
                // Guards what the figure claims, in the dropped round too: a resumed reconnect
                // must have resumed and a full one must not. For the plain connection the resumed
                // argument has no effect.
                if (c.Tls && c.TlsResumed() != resumed)
                    throw std::runtime_error(resumed ? "a TLS reconnect did not resume"
                                                     : "a TLS reconnect resumed");
            }
            t.erase(t.begin());
            return bench::Median(t);
        };
        // Measured once for each round trip and used as the baseline of both TLS figures.
        const double plainMs = reconnect(*cPlain, false);
        line(at("reconnect_tls_resumed", rtt), reconnect(*cResuming, true), "ms", "plain_reconnect", plainMs);
        line(at("reconnect_tls_full", rtt), reconnect(*cFull, false), "ms", "plain_reconnect", plainMs);
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("wancheck"));
}

// Reads a comma-separated list and skips empty parts: "0,10,,40" gives 0, 10 and 40. A part that
// isn't a whole number from 0 to 1000 throws.
std::vector<int> listOf(const std::string& text)
{
    std::vector<int> out;
    for (const QString& part : QString::fromStdString(text).split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int v = part.toInt(&ok);
        if (!ok || v < 0 || v > 1000)
            throw std::invalid_argument("a round trip in ms from 0 to 1000");
        out.push_back(v);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    bench::Args args(argc, argv, "bench_wan");
    if (args.Help("Usage: bench_wan [--repeat N] [--mbit M] [--rows N] [--rtt-max MS] [--quick]\n"
                  "The screen's loads of a client of 10, 1,000 and 9,999 rows (warm and cold), a post\n"
                  "of a 100-row client, a column-exit check and reconnects (plain, TLS resumed, TLS\n"
                  "full) over a link of\n"
                  "0, 10, 40 and 100 ms round trip and M Mbit/s (default 20) to a network namespace\n"
                  "holding kvl-appserver and PostgreSQL; the baseline is the two-tier desk reading\n"
                  "the same rows over the same link (QPSQL). client_load_9999 also runs with the\n"
                  "server's compression off (_plain), and the answer's bytes are given compressed\n"
                  "against plain. --rtt-max leaves out the larger round trips; --quick runs 0 and\n"
                  "40 ms only. Needs root, vde2 and PostgreSQL: without them it says so on stderr\n"
                  "and prints nothing. --rows N loads that client size alone (another number: none).\n"
                  "Every two-tier statement is prepared once, outside the timed part. One JSON line\n"
                  "per figure (medians of N rounds, default 5).\n"))
        return 0;
    Sizes sizes;
    sizes.repeat = args.Int("--repeat", 5, 1, 100);
    sizes.mbit = args.Int("--mbit", 20, 0, 10000);
    const int only = args.Int("--rows", 0, 0, 9999);
    const int rttMax = args.Int("--rtt-max", 100, 0, 1000);
    const bool quick = args.Flag("--quick");
    sizes.rtts = quick ? std::vector<int>{0, 40} : listOf("0,10,40,100");
    // With --rtt-max 40 the full list shrinks to 0, 10 and 40.
    std::erase_if(sizes.rtts, [&](int r) { return r > rttMax; });
    // A reader that goes early (| head) must not end the run before its
    // namespace and cluster are taken down.
    std::signal(SIGPIPE, SIG_IGN);
    // Lacking root, or a link that can't be set up below, counts as skipped and exits with 0.
    // Errors after that point exit with 1.
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_wan: skipped: needs root (network namespaces)\n");
        return 0;
    }
    // Has to come before the QApplication, which picks its platform plugin when it is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    try {
        kvl::test::WanLink link(0, sizes.mbit);
        if (!link.Ok()) {
            std::fprintf(stderr, "bench_wan: skipped: %s\n", qPrintable(link.Error()));
            return 0;
        }
        std::mt19937_64 random{std::random_device{}()};
        // Goes into the environment before the first measurement, because the connections and the
        // HTTP client read the token from there.
        qputenv("KVL_APPSERVER_TOKEN",
                QByteArray::number(qulonglong(random()), 16) + QByteArray::number(qulonglong(random()), 16));
        // Declared after the link, so it is destroyed first and the cluster is stopped while the
        // link is still there. The port falls between 55000 and 59999.
        FarPostgres pg(link, 55000 + int(random() % 5000));
        // A host that is a directory makes the PostgreSQL client use the Unix socket in it, so
        // set-up work goes past the slow link. The desk's own setting below names the far address
        // instead, and its queries cross the link.
        qputenv("KVL_TEST_PG", QStringLiteral("host=%1 port=%2 user=postgres dbname=postgres")
                                   .arg(pg.SocketDir())
                                   .arg(pg.Port())
                                   .toUtf8());
        qputenv("KVL_TEST_DESK_PG",
                QStringLiteral("host=%1 port=%2").arg(link.FarAddress()).arg(pg.Port()).toUtf8());
        link.Enter();
        const QStringList server{"--allow-plaintext"};
        // The byte counts are asked for with the 9,999-row client alone. --rows chooses among
        // these loads; the post, the checks and the reconnects run whatever its value.
        for (int rows : {10, 1000, 9999})
            if (only == 0 || only == rows)
                loads(link, pg, rows, server, "", sizes, rows == 9999);
        // The same load with compression off. Extras must stay false here, since the byte counts
        // insist on compressed answers and would throw.
        if (only == 0 || only == 9999)
            loads(link, pg, 9999, server + QStringList{"--compress", "off"}, "_plain", sizes, false);
        posts(link, pg, server, sizes);
        checksAndReconnects(link, pg, sizes);
        kvl::test::WanLink::Leave();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_wan: %s\n", e.what());
        return 1;
    }
    return 0;
}
