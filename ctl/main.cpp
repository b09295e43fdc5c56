// kvl-ctl: bulk work on the discount rows from the command line, through the
// application server with the user's own token.
#include "ctl/descontocsv.h"
#include "platform/data/commandline.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/settings.h"
#include "platform/net/serverlist.h"
#include "platform/net/socketconnection.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <unistd.h>

namespace {

// The process's exit codes, which scripts can rely on and which kHelp describes to the user; a
// change here needs the same change there. kBadFile also covers an export file that could not be
// written.
enum Exit {
    kOk = 0,
    kRefused = 1,
    kUsage = 2,
    kBadFile = 3,
    kNoServer = 4,
};

// Held as UTF-8 bytes, so main must convert it with fromUtf8 before adding it to the parser's
// description.
const char kHelp[] =
    "Comandos:\n"
    "  exportar CLIENTE [-o ARQUIVO]\n"
    "      Grava a tabela de descontos do cliente em CSV (sem -o, na saída padrão).\n"
    "  importar CLIENTE ARQUIVO [--substituir] [--aplicar]\n"
    "      Lê a tabela do arquivo CSV. Sem --substituir, inclui e altera e mantém o resto;\n"
    "      com --substituir, a tabela do cliente passa a ser exatamente a do arquivo.\n"
    "  copiar ORIGEM DESTINO... [--ajuste -2 | --ajuste x0,95] [--substituir] [--aplicar]\n"
    "      Copia os descontos da origem para cada destino, com um ajuste em pontos ou por\n"
    "      um fator, arredondado a duas casas e mantido entre 0 e 100.\n"
    "\n"
    "Sem --aplicar, importar e copiar só mostram o que mudaria e nada gravam. Com --aplicar,\n"
    "a operação inteira é gravada numa transação, ou nada é: uma linha recusada recusa todas.\n"
    "Uma cópia que grava mais de 20000 linhas vai em partes de clientes inteiros, cada parte\n"
    "numa transação (inteira ou nada), depois de uma simulação do todo sem recusas.\n"
    "Uma diferença grande mostra as primeiras linhas de cada cliente; --json dá todas.\n"
    "CLIENTE é o código do cliente ou o CPF/CNPJ, com ou sem pontuação.\n"
    "O CSV: campos separados por \";\", vírgula decimal, UTF-8 com BOM, cabeçalho\n"
    "Grupo;Nome do grupo;Produto;Nome do produto;Apresentação;Desconto %.\n"
    "O token vem de $KVL_APPSERVER_TOKEN ou do token_file das configurações.\n"
    "Com host = https://... ou tls = true nas configurações, a conexão é cifrada (TLS) e o\n"
    "certificado do servidor é conferido (tls_ca_file, tls_pin_sha256).\n"
    "\n"
    "Códigos de saída:\n"
    "  0  feito (a simulação não recusou nada, ou tudo foi gravado)\n"
    "  1  o servidor recusou: linhas recusadas, cliente desconhecido, sem permissão; nada gravado\n"
    "  2  linha de comando inválida\n"
    "  3  arquivo ilegível ou malformado (a linha é informada); nada importado\n"
    "  4  sem conexão com o servidor de aplicação, ou token recusado\n";

void err(const QString& text)
{
    // Messages go to stderr in the terminal's own encoding, which leaves stdout to the table, the
    // JSON or the exported file.
    std::fprintf(stderr, "kvl-ctl: %s\n", text.toLocal8Bit().constData());
}

void out(const QString& text)
{
    // UTF-8 whatever the locale, so redirected JSON has the same encoding on every machine.
    std::fputs(text.toUtf8().constData(), stdout);
}

// A refusal by the server, its message shown as it comes.
struct Refused {
    // The struct has no base class, so a handler for kvl::Exception does not catch it; both main
    // and the loop over copy parts name it explicitly.
    QString Message;
};

// Shows the elapsed time on stderr while a call waits, on a terminal only and
// only once the call has taken a second.
class Progress {
public:
    // Installs a wait hook for as long as the object lives, so it must be created just before the
    // server call and in the same scope. When stderr is not a terminal nothing is installed, and
    // redirected logs stay free of counter lines.
    explicit Progress(QString what) : m_what(std::move(what)), m_tty(isatty(STDERR_FILENO) == 1)
    {
        if (!m_tty) {
            return;
        }
        m_timer.start();
        m_previous = kvl::TSocketConnection::SetWaitStrategy([this](const std::function<bool()>& done) {
            // The hook itself does the waiting and returns only once done() is true. It looks
            // every 100 ms but prints only when the whole second changes: 1900 ms still counts as
            // 1, and a call shorter than a second prints nothing.
            qint64 shown = 0;
            while (!done()) {
                QThread::msleep(100);
                const qint64 s = m_timer.elapsed() / 1000;
                if (s >= 1 && s != shown) {
                    shown = s;
                    std::fprintf(stderr, "\r%s… %lld s", m_what.toLocal8Bit().constData(), (long long)s);
                    std::fflush(stderr);
                    // Tells the destructor that there is a line to erase.
                    m_printed = true;
                }
            }
        });
    }
    // Puts the earlier hook back before this object disappears, since the installed one holds a
    // pointer to it. The counter line is then erased, so that the next output starts on a clean
    // line.
    ~Progress()
    {
        if (!m_tty) {
            return;
        }
        kvl::TSocketConnection::SetWaitStrategy(m_previous);
        if (m_printed) {
            std::fprintf(stderr, "\r\033[K");
        }
    }
    // A copy would restore the hook a second time, while the installed lambda would still point at
    // the original.
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    QString m_what;
    bool m_tty;
    bool m_printed = false;
    QElapsedTimer m_timer;
    kvl::TSocketConnection::WaitStrategy m_previous;
};

// Opens the server's reply, an object with "ok", "message" and "data". A reply of another shape is
// treated as a connection error and ends in exit code 4; a well-formed reply with ok false becomes
// Refused and ends in exit code 1.
kvl::Variant dataOf(const kvl::Variant& result)
{
    using Type = kvl::Variant::Type;
    if (result.GetType() != Type::Object || result["ok"].GetType() != Type::Bool) {
        throw kvl::EConnectionError(
            QStringLiteral("O servidor de aplicação deu uma resposta que não se entende."));
    }
    if (!result["ok"].AsBool()) {
        const kvl::Variant& m = result["message"];
        // A refusal without a text message still gets a general one, so the user does not see an
        // empty line.
        throw Refused{m.GetType() == Type::String ? m.AsString() : QStringLiteral("Operação recusada.")};
    }
    return result["data"];
}

kvl::Variant packet(kvl::Packet p)
{
    // The packet is moved into shared, read-only storage; a caller passing it with std::move must
    // not read its rows afterwards.
    return kvl::Variant(std::make_shared<const kvl::Packet>(std::move(p)));
}

QString textAt(const kvl::Packet& p, const kvl::Record& r, const char* name)
{
    // The record must belong to the packet given, because the position comes from that packet's
    // field list. It is looked up by name on each call.
    return kvl::cp1252::ToUnicode(r.Text(p.IndexOf(QString::fromLatin1(name))));
}

std::optional<double> numberAt(const kvl::Packet& p, const kvl::Record& r, const char* name)
{
    const int i = p.IndexOf(QString::fromLatin1(name));
    // An absent field and a null value give the same empty result, which callers turn into 0, "-"
    // or a JSON null.
    if (i < 0 || r.IsNull(i)) {
        return std::nullopt;
    }
    return r.Number(i);
}

QString actionName(const QString& a)
{
    if (a == QLatin1String("I")) {
        return QStringLiteral("incluir");
    }
    if (a == QLatin1String("A")) {
        return QStringLiteral("alterar");
    }
    if (a == QLatin1String("E")) {
        return QStringLiteral("excluir");
    }
    // Any code other than I, A or E reads as refused, the same rule by which diffOf counts it.
    return QStringLiteral("recusada");
}

QString percentCell(std::optional<double> v)
{
    // Two fixed decimals keep the table's columns even: 12.5 shows as "12,50". The JSON output
    // gives the number itself instead.
    return v ? QString::number(*v, 'f', 2).replace(QLatin1Char('.'), QLatin1Char(',')) : QStringLiteral("-");
}

// Most rows one apply call writes (the server's limit, docs/protocol.md);
// a larger copy goes in parts.
constexpr int kMaxGravacoes = 20000;
// Between two parts of an apply, so that other desks' saves get the
// database in between.
constexpr unsigned long kPartGapMs = 150;
// Rows asked for in one simulation when the whole diff is fetched in parts.
constexpr int kRowsPerFetch = 20000;
// Past this many rows the table shows the first rows of each client.
constexpr int kTableRows = 2000;
// Used both when the table is printed and when the rows of a stored part are thinned out; the two
// must agree for the table to look the same either way.
constexpr int kTableRowsPerClient = 20;

// One client's counts in a diff.
struct Contagem {
    QString Client;
    // Held counts rows that carry a remark without being refused, so they are already among the
    // insertions, changes or deletions. The order of these members matters: diffOf fills them by
    // position.
    int Insert = 0, Change = 0, Delete = 0, Refused = 0, Held = 0, Listed = 0;
    int Writes() const { return Insert + Change + Delete; }
    // Held is left out because adding it would count those rows twice.
    int Rows() const { return Writes() + Refused; }
};

// A diff as the server answered it: every row, or (too large for its answer
// budget) the first rows of each client with every client's counts.
struct Diferenca {
    // May hold only some of the rows; totals must come from Counts, not from the size of this
    // list.
    kvl::Packet Rows;
    std::vector<Contagem> Counts;
    // True when rows are missing from Rows, while Counts still covers them.
    bool Partial = false;

    int Refused() const
    {
        // Summed from the counts so that a refused row left out of a shortened answer still blocks
        // the apply.
        int n = 0;
        for (const Contagem& c : Counts) {
            n += c.Refused;
        }
        return n;
    }
    int Writes() const
    {
        int n = 0;
        for (const Contagem& c : Counts) {
            n += c.Writes();
        }
        return n;
    }
    // Takes over the rows and counts of another diff, which is spent afterwards. Clients are not
    // merged: one that appears in both diffs gets two summary lines, so callers hand over diffs of
    // separate groups.
    void Append(Diferenca&& other)
    {
        // The field list comes from the first diff appended; the later ones are expected to have
        // the same columns.
        if (Rows.Fields.empty()) {
            Rows.Fields = other.Rows.Fields;
        }
        for (kvl::Record& r : other.Rows.Rows) {
            Rows.Rows.push_back(std::move(r));
        }
        for (Contagem& c : other.Counts) {
            Counts.push_back(std::move(c));
        }
        // One incomplete part makes the whole incomplete.
        Partial = Partial || other.Partial;
    }
};

Diferenca diffOf(const kvl::Variant& data)
{
    using Type = kvl::Variant::Type;
    Diferenca d;
    // The answer's shape tells the two cases apart: a pair of packets is the shortened form, rows
    // first and counts second, while a lone packet is the full diff, whose counts have to be
    // worked out here.
    if (data.GetType() == Type::Array && data.AsArray().size() == 2) {
        d.Rows = data.AsArray()[0].AsPacket();
        const kvl::Packet& summary = data.AsArray()[1].AsPacket();
        d.Partial = true;
        for (const kvl::Record& r : summary.Rows) {
            auto n = [&](const char* name) { return int(numberAt(summary, r, name).value_or(0)); };
            // Positional initialisation: the columns must stay in the order Client, Insert,
            // Change, Delete, Refused, Held, Listed.
            d.Counts.push_back({textAt(summary, r, "CDCLIENTE"), n("QTINCLUIR"), n("QTALTERAR"),
                                n("QTEXCLUIR"), n("QTRECUSADA"), n("QTAJUSTADA"), n("QTLISTADA")});
        }
        return d;
    }
    d.Rows = data.AsPacket();
    std::map<QString, std::size_t> at;
    for (const kvl::Record& r : d.Rows.Rows) {
        const QString client = textAt(d.Rows, r, "CDCLIENTE");
        // The map holds each client's place in Counts, which keeps the order of first appearance.
        // For rows of A, A and B it ends as A at 0 and B at 1; a client already known keeps its
        // place and adds no entry.
        auto [it, fresh] = at.emplace(client, d.Counts.size());
        if (fresh) {
            d.Counts.push_back({client});
        }
        // Taken after the possible push_back, which may move the vector's elements and would leave
        // an earlier reference dangling.
        Contagem& c = d.Counts[it->second];
        const QString a = textAt(d.Rows, r, "IDACAO");
        (a == QLatin1String("I")   ? c.Insert
         : a == QLatin1String("A") ? c.Change
         : a == QLatin1String("E") ? c.Delete
                                   : c.Refused)++;
        // A refused row's reason explains the refusal; on a row that will be written, the same
        // column means its value was adjusted.
        if (a != QLatin1String("R") && !textAt(d.Rows, r, "DSMOTIVO").isEmpty()) {
            ++c.Held;
        }
        ++c.Listed;
    }
    return d;
}

// The rows the table shows: all of them, or the first of each client when
// there are many.
std::vector<const kvl::Record*> tableRows(const Diferenca& d, bool& shortened)
{
    std::vector<const kvl::Record*> out;
    shortened = false;
    // The limit is on the whole diff: 2000 rows are shown in full, and from 2001 on each client is
    // held to its first 20.
    const bool all = d.Rows.Rows.size() <= std::size_t(kTableRows);
    std::map<QString, int> shown;
    for (const kvl::Record& r : d.Rows.Rows) {
        // Counting starts only when the diff is over the limit. If no client then has more than 20
        // rows, nothing is dropped and shortened stays false.
        if (!all && ++shown[textAt(d.Rows, r, "CDCLIENTE")] > kTableRowsPerClient) {
            shortened = true;
            continue;
        }
        // Points into the diff, so the result is valid only while the diff lives and its rows are
        // left alone.
        out.push_back(&r);
    }
    return out;
}

// The diff as an aligned table, a summary per client and the outcome; the
// exit code: refused rows refuse the whole operation.
int printDiff(const Diferenca& d, bool applied, bool json, const QString& outcome = {})
{
    const kvl::Packet& diff = d.Rows;
    const int refused = d.Refused();
    // JSON carries all the rows the diff holds, without the table's limits; "completo" tells a
    // script whether the server or a stored part left some out. The outcome text is not included.
    if (json) {
        QJsonArray rows;
        for (const kvl::Record& r : diff.Rows) {
            QJsonObject o;
            o[QStringLiteral("cliente")] = textAt(diff, r, "CDCLIENTE");
            o[QStringLiteral("acao")] = actionName(textAt(diff, r, "IDACAO"));
            const auto line = numberAt(diff, r, "NRLINHA");
            o[QStringLiteral("linha")] = line ? QJsonValue(int(*line)) : QJsonValue();
            o[QStringLiteral("codigo")] = textAt(diff, r, "CDPADESCKVLV");
            o[QStringLiteral("grupo")] = textAt(diff, r, "CDSUBGRPROD");
            o[QStringLiteral("produto")] = textAt(diff, r, "CDARVPROD");
            o[QStringLiteral("apresentacao")] = textAt(diff, r, "IDPADESCAPRE");
            const auto before = numberAt(diff, r, "VRPEPADESKVLANT");
            const auto after = numberAt(diff, r, "VRPEPADESKVLNOV");
            o[QStringLiteral("antes")] = before ? QJsonValue(*before) : QJsonValue();
            o[QStringLiteral("depois")] = after ? QJsonValue(*after) : QJsonValue();
            o[QStringLiteral("motivo")] = textAt(diff, r, "DSMOTIVO");
            rows.append(o);
        }
        QJsonArray summary;
        for (const Contagem& c : d.Counts) {
            QJsonObject o;
            o[QStringLiteral("cliente")] = c.Client;
            o[QStringLiteral("incluir")] = c.Insert;
            o[QStringLiteral("alterar")] = c.Change;
            o[QStringLiteral("excluir")] = c.Delete;
            o[QStringLiteral("recusadas")] = c.Refused;
            o[QStringLiteral("ajustadas")] = c.Held;
            summary.append(o);
        }
        QJsonObject top;
        top[QStringLiteral("aplicado")] = applied;
        top[QStringLiteral("recusadas")] = refused;
        top[QStringLiteral("completo")] = !d.Partial;
        top[QStringLiteral("clientes")] = summary;
        top[QStringLiteral("linhas")] = rows;
        out(QString::fromUtf8(QJsonDocument(top).toJson(QJsonDocument::Indented)));
        return refused ? kRefused : kOk;
    }
    const QStringList head{QStringLiteral("Cliente"),   QStringLiteral("Ação"),  QStringLiteral("Linha"),
                           QStringLiteral("Código"),    QStringLiteral("Grupo"), QStringLiteral("Produto"),
                           QStringLiteral("Apres."),    QStringLiteral("Antes"), QStringLiteral("Depois"),
                           QStringLiteral("Observação")};
    // One entry per column of head, in the same order; true aligns numbers to the right.
    const bool right[] = {false, false, true, false, false, false, false, true, true, false};
    // The heading is row 0, so it takes part in the column widths and is printed by the same loop.
    std::vector<QStringList> cells{head};
    bool shortened = false;
    for (const kvl::Record* row : tableRows(d, shortened)) {
        const kvl::Record& r = *row;
        const auto line = numberAt(diff, r, "NRLINHA");
        cells.push_back({textAt(diff, r, "CDCLIENTE"), actionName(textAt(diff, r, "IDACAO")),
                         line ? QString::number(int(*line)) : QStringLiteral("-"),
                         textAt(diff, r, "CDPADESCKVLV"), textAt(diff, r, "CDSUBGRPROD"),
                         textAt(diff, r, "CDARVPROD"), textAt(diff, r, "IDPADESCAPRE"),
                         percentCell(numberAt(diff, r, "VRPEPADESKVLANT")),
                         percentCell(numberAt(diff, r, "VRPEPADESKVLNOV")), textAt(diff, r, "DSMOTIVO")});
    }
    // Taken from the counts, since the table may hold only part of the rows.
    int total = 0;
    for (const Contagem& c : d.Counts) {
        total += c.Rows();
    }
    // Ends here for a simulation and for an apply alike, before the table and before any outcome
    // text.
    if (total == 0) {
        out(QStringLiteral("Nada a mudar: as tabelas já são as pedidas.\n"));
        return kOk;
    }
    std::vector<qsizetype> width(head.size(), 0);
    for (const QStringList& row : cells) {
        for (int i = 0; i < row.size(); ++i) {
            width[std::size_t(i)] = std::max(width[std::size_t(i)], row[i].size());
        }
    }
    for (const QStringList& row : cells) {
        QString line;
        for (int i = 0; i < row.size(); ++i) {
            const bool last = i + 1 == row.size();
            const qsizetype w = width[std::size_t(i)];
            // The last column is not padded, because no column follows it.
            line += right[i] ? row[i].rightJustified(w) : (last ? row[i] : row[i].leftJustified(w));
            if (!last) {
                line += QStringLiteral("  ");
            }
        }
        // When the remark is empty, the padding of the columns before it would be left at the end
        // of the line, so trailing blanks are cut.
        out(line.trimmed().isEmpty()
                ? QStringLiteral("\n")
                : line.replace(QRegularExpression(QStringLiteral("\\s+$")), {}) + QLatin1Char('\n'));
    }
    // Two separate causes: the answer arrived incomplete, or tableRows cut it. The count shown
    // leaves out the heading row, hence the minus one.
    if (d.Partial || shortened) {
        out(QStringLiteral("(%1 de %2 linha(s) mostradas: as primeiras de cada cliente; --json dá todas.)\n")
                .arg(cells.size() - 1)
                .arg(total));
    }
    out(QStringLiteral("\n"));
    for (const Contagem& c : d.Counts) {
        out(QStringLiteral("Cliente %1: %2 a incluir, %3 a alterar, %4 a excluir, %5 recusada(s).\n")
                .arg(c.Client.isEmpty() ? QStringLiteral("(todos)") : c.Client)
                .arg(c.Insert)
                .arg(c.Change)
                .arg(c.Delete)
                .arg(c.Refused));
    }
    // A given outcome replaces the standard sentences; the copy in parts uses it, as a plain
    // "Gravado." would suggest a single transaction.
    if (!outcome.isEmpty()) {
        out(outcome + QLatin1Char('\n'));
    } else if (applied) {
        out(QStringLiteral("Gravado.\n"));
    } else if (refused) {
        out(QStringLiteral(
                "Simulação: %1 linha(s) recusada(s); corrija-as antes de aplicar. Nada foi gravado.\n")
                .arg(refused));
    } else {
        out(QStringLiteral("Simulação: nada foi gravado. Use --aplicar para gravar.\n"));
    }
    // The same rule as the JSON branch, so the exit code does not depend on the output format.
    return refused ? kRefused : kOk;
}

// Consecutive runs of clients whose rows together stay within `most`; a
// client alone may pass it.
std::vector<std::vector<QString>> groups(const std::vector<Contagem>& counts, int most, bool writesOnly)
{
    std::vector<std::vector<QString>> out;
    int inGroup = 0;
    for (const Contagem& c : counts) {
        // Writes alone count when splitting an apply, since refused rows are not stored; all rows
        // count when splitting by the size of an answer.
        const int n = writesOnly ? c.Writes() : c.Rows();
        // With a limit of 20000 and clients of 12000, 9000 and 5000 rows, the second would bring
        // the first group to 21000 and so opens a new one, where the third still fits at 14000.
        // Clients are neither reordered nor divided, so a client of 30000 forms a group over the
        // limit.
        if (out.empty() || (inGroup + n > most && !out.back().empty())) {
            out.emplace_back();
            inGroup = 0;
        }
        out.back().push_back(c.Client);
        inGroup += n;
    }
    return out;
}

// Carries out one command and returns the exit code. Each command checks its argument count before
// its first server call; server errors are mostly left to propagate to main, which turns them into
// exit codes.
int run(QCommandLineParser& parser, kvl::TSocketConnection& conn)
{
    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0);
    const bool apply = parser.isSet(QStringLiteral("aplicar"));
    const QString mode =
        parser.isSet(QStringLiteral("substituir")) ? QStringLiteral("substituir") : QStringLiteral("mesclar");
    const bool json = parser.isSet(QStringLiteral("json"));
    // "S" asks the server to simulate and "N" to store. Only importar uses this value; copiar
    // simulates first even with --aplicar and so chooses the flag per call.
    const QString simular = apply ? QStringLiteral("N") : QStringLiteral("S");
    kvl::TAppServer server = conn.AppServer();

    if (command == QLatin1String("exportar")) {
        if (args.size() != 2) {
            err(QStringLiteral("use: kvl-ctl exportar CLIENTE [-o ARQUIVO]"));
            return kUsage;
        }
        kvl::Variant data;
        {
            // The inner block ends the progress display before anything is written, so its line is
            // erased before the CSV reaches the same terminal.
            Progress p(QStringLiteral("exportando"));
            data = dataOf(server.Call(QStringLiteral("GetExporta"), {kvl::Variant(args[1])}));
        }
        const QByteArray bytes = kvl::ctl::WriteCsv(data.AsPacket());
        const QString file = parser.value(QStringLiteral("o"));
        if (file.isEmpty()) {
            std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
            return kOk;
        }
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // export leaves an existing file as it was.
        QSaveFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
            err(QStringLiteral("não foi possível gravar %1: %2").arg(file, f.errorString()));
            return kBadFile;
        }
        // Sent to stderr, like other notices, and only when a file was named.
        std::fprintf(stderr, "%lld linha(s) gravada(s) em %s\n", (long long)data.AsPacket().Rows.size(),
                     file.toLocal8Bit().constData());
        return kOk;
    }
    if (command == QLatin1String("importar")) {
        if (args.size() != 3) {
            err(QStringLiteral("use: kvl-ctl importar CLIENTE ARQUIVO [--substituir] [--aplicar]"));
            return kUsage;
        }
        QFile f(args[2]);
        if (!f.open(QIODevice::ReadOnly)) {
            err(QStringLiteral("não foi possível ler %1: %2").arg(args[2], f.errorString()));
            return kBadFile;
        }
        kvl::Packet lines;
        try {
            // The whole file is parsed and packed before the server is called, so one bad line
            // means nothing is sent.
            lines = kvl::ctl::LinesPacket(kvl::ctl::ReadCsv(f.readAll()));
        } catch (const kvl::ctl::ECsvError& e) {
            QString why = e.Message();
            // The reader's message may end in a full stop, and the text added below brings its
            // own; without this, "de um campo." would be followed by a second one.
            while (why.endsWith(QLatin1Char('.'))) {
                why.chop(1); // the sentence goes on
            }
            err(QStringLiteral("%1, %2. Nada foi importado.").arg(args[2], why));
            return kBadFile;
        }
        kvl::Variant data;
        {
            // The row count is read here because the next statement moves the packet away.
            Progress p(QStringLiteral("importando %1 linha(s)").arg(lines.Rows.size()));
            data = dataOf(
                server.Call(QStringLiteral("SetImporta"), {kvl::Variant(args[1]), packet(std::move(lines)),
                                                           kvl::Variant(mode), kvl::Variant(simular)}));
        }
        const Diferenca d = diffOf(data);
        // The notice goes to stderr, so the JSON on stdout can still be parsed.
        if (d.Partial && json) {
            err(QStringLiteral("a diferença não cabe no limite de resposta do servidor (--max-answer); "
                               "vão só as primeiras linhas e as contagens"));
        }
        return printDiff(d, apply, json);
    }
    if (command == QLatin1String("copiar")) {
        if (args.size() < 3) {
            err(QStringLiteral("use: kvl-ctl copiar ORIGEM DESTINO... [--ajuste -2 | --ajuste x0,95] "
                               "[--substituir] [--aplicar]"));
            return kUsage;
        }
        for (int i = 2; i < args.size(); ++i) {
            // Checked before the first call, because these codes are converted to Windows-1252 in
            // copy and the packet field there is declared with 21 characters.
            if (kvl::cp1252::FirstUnrepresentable(args[i]) >= 0 || args[i].size() > 21) {
                err(QStringLiteral("cliente inválido: \"%1\"").arg(args[i]));
                return kUsage;
            }
        }
        const QString origin = args[1];
        // Sent on as typed, and empty when the option is absent; its syntax is not checked here.
        const QString ajuste = parser.value(QStringLiteral("ajuste"));
        // One call over some destinations: the diff, stored or not.
        auto copy = [&](const std::vector<QString>& to, bool store) {
            kvl::Packet targets;
            targets.Fields = {{QStringLiteral("CDCLIENTE"), kvl::TFieldType::ftString, 21}};
            kvl::RecordBuilder b(1);
            for (const QString& t : to) {
                b.AddText(kvl::cp1252::FromUnicode(t));
                targets.Rows.push_back(b.Finish());
            }
            // Lives until the return below has finished, so it covers the whole server call.
            Progress p(QStringLiteral("%1 %2 cliente(s)")
                           .arg(store ? QStringLiteral("gravando") : QStringLiteral("simulando"))
                           .arg(to.size()));
            return diffOf(dataOf(server.Call(
                QStringLiteral("SetCopia"),
                {kvl::Variant(origin), packet(std::move(targets)), kvl::Variant(ajuste), kvl::Variant(mode),
                 kvl::Variant(store ? QStringLiteral("N") : QStringLiteral("S"))})));
        };
        // The whole diff, by simulations over groups of destinations whose
        // answers each fit the server's budget.
        std::function<Diferenca(const std::vector<QString>&)> whole = [&](const std::vector<QString>& to) {
            // Asks for the full group first and divides it only if the answer comes back
            // shortened. The rows of a shortened answer are then dropped and only its counts are
            // used, to choose the division.
            Diferenca d = copy(to, false);
            if (!d.Partial) {
                return d;
            }
            // A single client cannot be divided further, so its shortened diff is accepted with a
            // warning. This also ends the recursion.
            if (to.size() == 1) {
                err(QStringLiteral("a diferença do cliente %1 não cabe no limite de resposta do servidor "
                                   "(--max-answer); vão só as suas primeiras linhas")
                        .arg(to.front()));
                return d;
            }
            Diferenca all;
            std::vector<std::vector<QString>> parts;
            // The counts can guide the division only when there is one entry per destination.
            if (d.Counts.size() == to.size()) {
                parts = groups(d.Counts, kRowsPerFetch, false);
            }
            // With fewer than two groups the recursion would repeat the same list for ever, so the
            // list is halved instead: 5 destinations become 2 and 3. There are at least two
            // destinations at this point, so neither half is empty and each is shorter than the
            // list.
            if (parts.size() < 2) {
                const std::size_t half = to.size() / 2;
                parts = {std::vector<QString>(to.begin(), to.begin() + long(half)),
                         std::vector<QString>(to.begin() + long(half), to.end())};
            }
            for (const std::vector<QString>& part : parts) {
                // Parts are joined in the order of the list, so the combined diff follows the
                // order of the command line.
                all.Append(whole(part));
            }
            return all;
        };
        std::vector<QString> destinations;
        for (int i = 2; i < args.size(); ++i) {
            destinations.push_back(args[i]);
        }
        // A simulation comes first even with --aplicar: its refusals decide whether anything is
        // stored, and its counts decide whether one call is enough.
        Diferenca plan = copy(destinations, false);
        // Only JSON promises every row; the table shows the first rows of each client anyway, so
        // the extra calls are spared.
        if (plan.Partial && json) {
            plan = whole(destinations);
        }
        // With refusals the plan is printed as a simulation even under --aplicar, and the exit
        // code is 1.
        if (!apply || plan.Refused() > 0) {
            return printDiff(plan, false, json);
        }
        // Exactly 20000 writes still go in one call. What is printed is the diff returned by the
        // storing call, not the plan, since the data may have changed in between.
        if (plan.Writes() <= kMaxGravacoes) {
            return printDiff(copy(destinations, true), true, json);
        }
        // Too large for one call: parts of whole clients, each stored whole
        // or not at all; the summary names the clients by their code.
        std::vector<std::vector<QString>> parts;
        // Without one count per destination there is no telling how many writes each brings, and
        // the parts have to be sized by number of clients.
        bool byClient = plan.Counts.size() == destinations.size();
        if (byClient) {
            parts = groups(plan.Counts, kMaxGravacoes, true);
        } else {
            // Writes are assumed to be spread about evenly, with spare parts for unevenness. For
            // 50000 writes and 10 destinations, n is 2 + 2 = 4 and per is 13 / 4 = 3, giving parts
            // of 3, 3, 3 and 1. Rounding up keeps per at 1 or more, so the loop moves forward.
            const int n = plan.Writes() / kMaxGravacoes + 2;
            const std::size_t per = (destinations.size() + std::size_t(n) - 1) / std::size_t(n);
            for (std::size_t i = 0; i < destinations.size(); i += per) {
                parts.emplace_back(destinations.begin() + long(i),
                                   destinations.begin() + long(std::min(destinations.size(), i + per)));
            }
        }
        // Collects only parts that the server has stored, which the message after a refusal relies
        // on.
        Diferenca stored;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (k > 0) {
                // A gap between parts: an SQLite writer waiting for the lock
                // looks again at most every 100 ms, and gets in here.
                QThread::msleep(kPartGapMs);
            }
            std::fprintf(stderr, "Parte %zu de %zu: %zu cliente(s)…\n", k + 1, parts.size(), parts[k].size());
            try {
                Diferenca d = copy(parts[k], true);
                // Drops rows the table would not show, so a long run does not hold them all until
                // the end. With --json they are kept, as they will be printed.
                if (!json && d.Rows.Rows.size() > std::size_t(kTableRows)) {
                    // The table shows the first rows of each client only.
                    Diferenca shown;
                    // Copied rather than moved, because textAt still looks names up in d.Rows
                    // during the loop below.
                    shown.Rows.Fields = d.Rows.Fields;
                    std::map<QString, int> n;
                    for (kvl::Record& r : d.Rows.Rows) {
                        if (++n[textAt(d.Rows, r, "CDCLIENTE")] <= kTableRowsPerClient) {
                            shown.Rows.Rows.push_back(std::move(r));
                        }
                    }
                    // The counts stay whole, so the summary and the totals remain right; Partial
                    // makes the table say that rows were left out.
                    shown.Counts = std::move(d.Counts);
                    shown.Partial = true;
                    d = std::move(shown);
                }
                stored.Append(std::move(d));
            } catch (const Refused& r) {
                err(QStringLiteral("parte %1 de %2 recusada: %3")
                        .arg(k + 1)
                        .arg(parts.size())
                        .arg(r.Message));
                // k counts from 0 and so equals the number of parts already stored. If the third
                // part is refused, k is 2: parts 1 to 2 are reported as stored, from the first
                // client of part 1 to the last of part 2, and nothing from part 3 on.
                if (k > 0) {
                    err(QStringLiteral(
                            "as partes 1 a %1 (%2 cliente(s), de %3 a %4) ficaram gravadas; nada da "
                            "parte %5 em diante foi gravado")
                            .arg(k)
                            .arg(stored.Counts.size())
                            .arg(parts.front().front(), parts[k - 1].back())
                            .arg(k + 1));
                }
                // Stops at the first refusal; later parts are not sent, and no table is printed
                // for the stored ones.
                return kRefused;
            }
        }
        return printDiff(
            stored, true, json,
            QStringLiteral("Gravado em %1 partes de clientes inteiros, cada parte numa transação: "
                           "inteira ou nada.")
                .arg(parts.size()));
    }
    // In practice this answers a missing command, as main has already turned away unknown ones;
    // the second case keeps run correct if it is called otherwise.
    err(command.isEmpty() ? QStringLiteral("informe um comando: exportar, importar ou copiar (veja --help)")
                          : kvl::commandline::UnknownCommand(command, {QStringLiteral("exportar"),
                                                                       QStringLiteral("importar"),
                                                                       QStringLiteral("copiar")}) +
                                QStringLiteral("; veja --help"));
    return kUsage;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvl-ctl"));
    kvl::commandline::InstallQtTranslations();
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Trabalho em lote sobre os descontos por cliente, pelo servidor de aplicação.\n\n") +
        QString::fromUtf8(kHelp));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("comando"), QStringLiteral("exportar, importar ou copiar"));
    parser.addOptions({
        {QStringLiteral("config"), QStringLiteral("O arquivo de configurações (senão $KVL_CONFIG)."),
         QStringLiteral("ARQUIVO")},
        {QStringLiteral("o"), QStringLiteral("exportar: o arquivo CSV a gravar."), QStringLiteral("ARQUIVO")},
        {QStringLiteral("substituir"),
         QStringLiteral("A tabela do cliente passa a ser exatamente a pedida.")},
        {QStringLiteral("aplicar"), QStringLiteral("Grava; sem esta opção só mostra o que mudaria.")},
        {QStringLiteral("ajuste"), QStringLiteral("copiar: pontos (-2, +1,5) ou um fator (x0,95)."),
         QStringLiteral("AJUSTE")},
        {QStringLiteral("json"), QStringLiteral("A diferença em JSON, para scripts.")},
    });
    // parse() only reports a failure, whereas process() would end the program with Qt's own exit
    // code instead of kUsage.
    if (!parser.parse(QCoreApplication::arguments())) {
        err(kvl::commandline::Refusal(parser, QCoreApplication::arguments()));
        return kUsage;
    }
    // parse() does not act on the help option, so it is handled here, before settings are read or
    // a connection is needed.
    if (parser.isSet(QStringLiteral("help"))) {
        out(parser.helpText());
        return kOk;
    }
    static const QStringList kCommands = {QStringLiteral("exportar"), QStringLiteral("importar"),
                                          QStringLiteral("copiar")};
    // Before the settings and the server: a mistyped command is the user's to fix first.
    if (const QStringList args = parser.positionalArguments();
        !args.isEmpty() && !kCommands.contains(args.front())) {
        err(kvl::commandline::UnknownCommand(args.front(), kCommands) + QStringLiteral("; veja --help"));
        return kUsage;
    }
    try {
        const kvl::Settings settings = kvl::Settings::Load(parser.value(QStringLiteral("config")));
        kvl::TSocketConnection conn;
        conn.ServerName = QStringLiteral("KVL07313.rdmLoteDesc");
        // Must come before the test below, which reads the Host and Port of this connection.
        conn.ApplySettings(settings.AppServer);
        // With several servers in the settings, say which one the run uses
        // (and when a connect moves to another).
        if (kvl::ParseServers(conn.Host, conn.Port).size() > 1) {
            // Connected before run makes its first call, so that the first choice of server is
            // reported too. With a single server there is nothing to tell and no notice appears.
            QObject::connect(
                &kvl::TServerInUse::Instance(), &kvl::TServerInUse::Changed,
                [](const QString& server) { err(QStringLiteral("servidor de aplicação: %1").arg(server)); });
        }
        // A Refused that ends a copy in parts is handled inside run; the ones caught below come
        // from the other calls.
        return run(parser, conn);
    } catch (const Refused& r) {
        err(r.Message);
        return kRefused;
    } catch (const kvl::EServerError& e) {
        err(e.Message());
        return kRefused;
    } catch (const kvl::EConnectionError& e) {
        err(e.Message());
        return kNoServer;
    } catch (const kvl::Exception& e) {
        err(e.Message());
        return kUsage;
    }
}
