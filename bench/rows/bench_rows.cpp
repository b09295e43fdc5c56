// One post round trip of the discount screen for a client of 100 rows: an
// edited row posted, through the row checks (the group, product and picture
// queries, GetValidaProduto, GetGeral), SetParamDesc and the reload
// (GetParamDesc, GetParamDescCli into the data set and the grid), against the
// real kvl-appserver:
//   post_roundtrip_N          from Post until it returns, the rows reloaded
//   post_roundtrip_N_painted  the same, and the paint the post left behind
// Baseline of both: the same three queries and five calls made bare, one
// after the other over one connection, without the screen.
#include "bench/support/benchfigure.h"
#include "modules/kvl07310/Cli_kvl07310.h"
#include "modules/kvl07310/ParamDescService.h"
#include "platform/data/clientdataset.h"
#include "platform/db/params.h"
#include "platform/db/session.h"
#include "platform/net/socketconnection.h"
#include "platform/ui/dbgrid.h"
#include "tests/screen/screenfixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

const QString kCliente = QStringLiteral("0000000001");

// The statements of the row checks, as the screen's queries send them, and
// the product code picture that the product code is checked against.
const QString kSubGrupoSql = QStringLiteral("SELECT CDGRUPPROD, CDSUBGRPROD, NMSUBGRPROD\n"
                                            "FROM SUBGRUPPROD\n"
                                            "WHERE CDGRUPPROD  = :P_CDGRUPPROD\n"
                                            "  AND CDSUBGRPROD = :P_CDSUBGRPROD");
const QString kPictureSql = QStringLiteral("SELECT DSPICTURE FROM PICTURE WHERE IDPICTURE = :IDPICTURE");
const QString kProdutoSql =
    QStringLiteral("SELECT\n   CDARVPROD,\n   CDPRODUTO,\n   NMPRODUTO\nFROM\n   PRODUTO\n"
                   "WHERE\n   (CDARVPROD = :CDARVPROD)\nORDER BY\n   CDARVPROD");

using kvl::bench::Median;

void line(const std::string& name, double value, const char* baseline, double baselineValue)
{
    kvl::bench::PrintFigure(name, value, "ms", baseline, baselineValue);
}

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

kvl::Variant data(const kvl::Variant& result)
{
    check(result[QStringLiteral("ok")].AsBool(), "the server refused a call of the baseline");
    return result[QStringLiteral("data")];
}

// Rows of client 1 that name a product, as the grid holds them.
std::vector<int> rowsWithProduct(TfrmParamDesc& form)
{
    std::vector<int> found;
    for (int r = 0; r < form.cdsParamDesc->RecordCount(); ++r) {
        kvl::TDataSet::ActiveRowScope scope(*form.cdsParamDesc, r);
        if (form.cdsParamDescCDPRODUTO->AsString() != QLatin1String("*"))
            found.push_back(r);
    }
    return found;
}

void goToCode(TfrmParamDesc& form, const QString& code)
{
    for (int r = 0; r < form.cdsParamDesc->RecordCount(); ++r) {
        kvl::TDataSet::ActiveRowScope scope(*form.cdsParamDesc, r);
        if (form.cdsParamDescCDPADESCKVLV->AsString() == code) {
            form.cdsParamDesc->SetRecNo(r + 1);
            return;
        }
    }
    throw std::runtime_error("the row to post is gone");
}

// The row the baseline posts, and the two deltas that take its percentage
// there and back.
struct BareRow {
    QString group, subgroup, productCode, presentation, code;
    std::shared_ptr<const kvl::Delta> there, back;
};

BareRow bareRow(TfrmParamDesc& form, int row)
{
    kvl::TClientDataSet copy;
    copy.SetData(form.cdsParamDesc->Data());
    copy.SetRecNo(row + 1);
    BareRow bare{copy.FieldByName("CDGRUPPROD").AsString(),
                 copy.FieldByName("CDSUBGRPROD").AsString(),
                 copy.FieldByName("CDARVPROD").AsString(),
                 copy.FieldByName("IDPADESCAPRE").AsString(),
                 copy.FieldByName("CDPADESCKVLV").AsString(),
                 {},
                 {}};
    kvl::TField& percent = copy.FieldByName("VRPEPADESKVL");
    const double value = percent.AsFloat();
    copy.Edit();
    percent.SetAsFloat(value == 33 ? 34 : 33);
    copy.Post();
    bare.there = std::make_shared<const kvl::Delta>(copy.GetDelta());
    copy.MergeChangeLog();
    copy.Edit();
    percent.SetAsFloat(value);
    copy.Post();
    bare.back = std::make_shared<const kvl::Delta>(copy.GetDelta());
    return bare;
}

void postRoundTrip(int rows, int repeat)
{
    kvl::test::ScreenFixture f;
    check(f.Ok(), qPrintable(f.Error()));
    const QString number = f.Database().WriteBigClient(100, rows);
    TfrmParamDesc& form = f.Open();
    check(f.SelectClient(number), "the client's rows did not load");
    check(form.cdsParamDesc->RecordCount() == rows, "the grid does not hold the client's rows");

    const std::vector<int> withProduct = rowsWithProduct(form);
    check(withProduct.size() >= 2, "the sample client has too few rows with a product");
    QString screenCode;
    {
        kvl::TDataSet::ActiveRowScope scope(*form.cdsParamDesc, withProduct[0]);
        screenCode = form.cdsParamDescCDPADESCKVLV->AsString();
    }
    // The baseline works on another row, so that neither makes the other's
    // old values stale.
    const BareRow bare = bareRow(form, withProduct[1]);

    auto session = f.Database().Open();
    kvl::TSocketConnection net;
    net.ServerName = QString::fromLatin1(kvl07310::kServerName);
    net.Host = QStringLiteral("127.0.0.1");
    net.Port = f.ServerPort();

    std::vector<double> ours, painted, base;
    QElapsedTimer timer;
    for (int i = 0; i <= repeat; ++i) { // the first round warms statements and connections
        goToCode(form, screenCode);
        form.cdsParamDesc->Edit();
        form.cdsParamDescVRPEPADESKVL->SetAsFloat(i % 2 ? 21 : 22);
        f.ProcessEvents(); // the screen idle and painted, as when the user posts
        timer.start();
        form.cdsParamDesc->Post();
        const double oursMs = double(timer.nsecsElapsed()) / 1e6;
        f.ProcessEvents(); // what the post left to paint
        const double paintedMs = double(timer.nsecsElapsed()) / 1e6;
        check(f.Errors().isEmpty(), qPrintable(f.Errors().join(" / ")));
        check(form.cdsParamDesc->RecordCount() == rows && form.cdsParamDesc->ChangeCount() == 0,
              "the post did not reload the client's rows");

        // The bare calls wait plainly, as a tool's would.
        const auto uiWait = kvl::TSocketConnection::SetWaitStrategy({});
        timer.start();
        kvl::db::TParams grupo;
        grupo.Add("P_CDGRUPPROD").SetAsString(bare.group);
        grupo.Add("P_CDSUBGRPROD").SetAsString(bare.subgroup);
        const kvl::Packet found = session->Query(kSubGrupoSql, grupo);
        const kvl::Variant valida =
            data(net.AppServer().Call("GetValidaProduto", {bare.group, bare.subgroup, bare.productCode}));
        kvl::db::TParams produto;
        produto.Add("CDARVPROD").SetAsString(bare.productCode);
        const kvl::Packet product = session->Query(kProdutoSql, produto);
        kvl::db::TParams picture;
        picture.Add("IDPICTURE").SetAsFloat(0);
        const kvl::Packet productPicture = session->Query(kPictureSql, picture);
        const kvl::Variant geral = data(net.AppServer().Call(
            "GetGeral", {kCliente, bare.subgroup, bare.productCode, bare.presentation, bare.code}));
        data(net.AppServer().Call("SetParamDesc", {kvl::Variant(i % 2 ? bare.back : bare.there)}));
        data(net.AppServer().Call("GetParamDesc"));
        const kvl::Variant loaded = data(net.AppServer().Call("GetParamDescCli", {kCliente}));
        const double baseMs = double(timer.nsecsElapsed()) / 1e6;
        kvl::TSocketConnection::SetWaitStrategy(uiWait);
        check(found.Rows.size() == 1 && product.Rows.size() == 1 && productPicture.Rows.size() == 1 &&
                  valida.AsPacket().Rows.size() == 1 && geral[1].AsPacket().Rows.empty() &&
                  int(loaded.AsPacket().Rows.size()) == rows,
              "the baseline's answers are not the screen's");

        if (i > 0) {
            ours.push_back(oursMs);
            painted.push_back(paintedMs);
            base.push_back(baseMs);
        }
    }
    line("post_roundtrip_" + std::to_string(rows), Median(ours), "raw_calls_one_connection", Median(base));
    line("post_roundtrip_" + std::to_string(rows) + "_painted", Median(painted), "raw_calls_one_connection",
         Median(base));
}

} // namespace

int main(int argc, char** argv)
{
    kvl::bench::Args args(argc, argv, "bench_rows");
    if (args.Help("Usage: bench_rows [--repeat N]\n"
                  "Opens the discount screen against a real kvl-appserver over a sample database and\n"
                  "times one post of an edited row for a client of 100 rows: the row checks, the save\n"
                  "and the reload, until Post returns and again once the grid is painted. Baseline: the\n"
                  "same three queries and five server calls made bare over one connection. Two JSON\n"
                  "lines (medians of N rounds, default 21)."))
        return 0;
    const int repeat = args.Int("--repeat", 21);
    if (!args.AllKnown())
        return 2;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    try {
        postRoundTrip(100, repeat);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_rows: %s\n", e.what());
        return 1;
    }
    return 0;
}
