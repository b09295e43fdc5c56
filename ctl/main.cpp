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
#include <map>
#include <optional>
#include <unistd.h>

namespace {

enum Exit {
    kOk = 0,
    kRefused = 1,
    kUsage = 2,
    kBadFile = 3,
    kNoServer = 4,
};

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
    std::fprintf(stderr, "kvl-ctl: %s\n", text.toLocal8Bit().constData());
}

void out(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
}

// A refusal by the server, its message shown as it comes.
struct Refused {
    QString Message;
};

// Shows the elapsed time on stderr while a call waits, on a terminal only and
// only once the call has taken a second.
class Progress {
public:
    explicit Progress(QString what) : m_what(std::move(what)), m_tty(isatty(STDERR_FILENO) == 1)
    {
        if (!m_tty) {
            return;
        }
        m_timer.start();
        m_previous = kvl::TSocketConnection::SetWaitStrategy([this](const std::function<bool()>& done) {
            qint64 shown = 0;
            while (!done()) {
                QThread::msleep(100);
                const qint64 s = m_timer.elapsed() / 1000;
                if (s >= 1 && s != shown) {
                    shown = s;
                    std::fprintf(stderr, "\r%s… %lld s", m_what.toLocal8Bit().constData(), (long long)s);
                    std::fflush(stderr);
                    m_printed = true;
                }
            }
        });
    }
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
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    QString m_what;
    bool m_tty;
    bool m_printed = false;
    QElapsedTimer m_timer;
    kvl::TSocketConnection::WaitStrategy m_previous;
};

kvl::Variant dataOf(const kvl::Variant& result)
{
    using Type = kvl::Variant::Type;
    if (result.GetType() != Type::Object || result["ok"].GetType() != Type::Bool) {
        throw kvl::EConnectionError(
            QStringLiteral("O servidor de aplicação deu uma resposta que não se entende."));
    }
    if (!result["ok"].AsBool()) {
        const kvl::Variant& m = result["message"];
        throw Refused{m.GetType() == Type::String ? m.AsString() : QStringLiteral("Operação recusada.")};
    }
    return result["data"];
}

kvl::Variant packet(kvl::Packet p)
{
    return kvl::Variant(std::make_shared<const kvl::Packet>(std::move(p)));
}

QString textAt(const kvl::Packet& p, const kvl::Record& r, const char* name)
{
    return kvl::cp1252::ToUnicode(r.Text(p.IndexOf(QString::fromLatin1(name))));
}

std::optional<double> numberAt(const kvl::Packet& p, const kvl::Record& r, const char* name)
{
    const int i = p.IndexOf(QString::fromLatin1(name));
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
    return QStringLiteral("recusada");
}

QString percentCell(std::optional<double> v)
{
    return v ? QString::number(*v, 'f', 2).replace(QLatin1Char('.'), QLatin1Char(',')) : QStringLiteral("-");
}

// The diff as an aligned table, a summary per client and the outcome; the
// exit code: refused rows refuse the whole operation.
int printDiff(const kvl::Packet& diff, bool applied, bool json)
{
    int refused = 0;
    for (const kvl::Record& r : diff.Rows) {
        refused += textAt(diff, r, "IDACAO") == QLatin1String("R");
    }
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
        QJsonObject top;
        top[QStringLiteral("aplicado")] = applied;
        top[QStringLiteral("recusadas")] = refused;
        top[QStringLiteral("linhas")] = rows;
        out(QString::fromUtf8(QJsonDocument(top).toJson(QJsonDocument::Indented)));
        return refused ? kRefused : kOk;
    }
    const QStringList head{QStringLiteral("Cliente"),   QStringLiteral("Ação"),  QStringLiteral("Linha"),
                           QStringLiteral("Código"),    QStringLiteral("Grupo"), QStringLiteral("Produto"),
                           QStringLiteral("Apres."),    QStringLiteral("Antes"), QStringLiteral("Depois"),
                           QStringLiteral("Observação")};
    const bool right[] = {false, false, true, false, false, false, false, true, true, false};
    std::vector<QStringList> cells{head};
    std::map<QString, std::map<QString, int>> counts;
    QStringList clients;
    for (const kvl::Record& r : diff.Rows) {
        const auto line = numberAt(diff, r, "NRLINHA");
        const QString client = textAt(diff, r, "CDCLIENTE");
        const QString action = actionName(textAt(diff, r, "IDACAO"));
        if (!counts.count(client)) {
            clients << client;
        }
        ++counts[client][action];
        cells.push_back({client, action, line ? QString::number(int(*line)) : QStringLiteral("-"),
                         textAt(diff, r, "CDPADESCKVLV"), textAt(diff, r, "CDSUBGRPROD"),
                         textAt(diff, r, "CDARVPROD"), textAt(diff, r, "IDPADESCAPRE"),
                         percentCell(numberAt(diff, r, "VRPEPADESKVLANT")),
                         percentCell(numberAt(diff, r, "VRPEPADESKVLNOV")), textAt(diff, r, "DSMOTIVO")});
    }
    if (diff.Rows.empty()) {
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
            line += right[i] ? row[i].rightJustified(w) : (last ? row[i] : row[i].leftJustified(w));
            if (!last) {
                line += QStringLiteral("  ");
            }
        }
        out(line.trimmed().isEmpty()
                ? QStringLiteral("\n")
                : line.replace(QRegularExpression(QStringLiteral("\\s+$")), {}) + QLatin1Char('\n'));
    }
    out(QStringLiteral("\n"));
    for (const QString& client : clients) {
        const std::map<QString, int>& c = counts[client];
        auto n = [&](const char* a) {
            const auto it = c.find(QString::fromLatin1(a));
            return it == c.end() ? 0 : it->second;
        };
        out(QStringLiteral("Cliente %1: %2 a incluir, %3 a alterar, %4 a excluir, %5 recusada(s).\n")
                .arg(client)
                .arg(n("incluir"))
                .arg(n("alterar"))
                .arg(n("excluir"))
                .arg(n("recusada")));
    }
    if (applied) {
        out(QStringLiteral("Gravado.\n"));
    } else if (refused) {
        out(QStringLiteral(
                "Simulação: %1 linha(s) recusada(s); corrija-as antes de aplicar. Nada foi gravado.\n")
                .arg(refused));
    } else {
        out(QStringLiteral("Simulação: nada foi gravado. Use --aplicar para gravar.\n"));
    }
    return refused ? kRefused : kOk;
}

int run(QCommandLineParser& parser, kvl::TSocketConnection& conn)
{
    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0);
    const bool apply = parser.isSet(QStringLiteral("aplicar"));
    const QString mode =
        parser.isSet(QStringLiteral("substituir")) ? QStringLiteral("substituir") : QStringLiteral("mesclar");
    const bool json = parser.isSet(QStringLiteral("json"));
    const QString simular = apply ? QStringLiteral("N") : QStringLiteral("S");
    kvl::TAppServer server = conn.AppServer();

    if (command == QLatin1String("exportar")) {
        if (args.size() != 2) {
            err(QStringLiteral("use: kvl-ctl exportar CLIENTE [-o ARQUIVO]"));
            return kUsage;
        }
        kvl::Variant data;
        {
            Progress p(QStringLiteral("exportando"));
            data = dataOf(server.Call(QStringLiteral("GetExporta"), {kvl::Variant(args[1])}));
        }
        const QByteArray bytes = kvl::ctl::WriteCsv(data.AsPacket());
        const QString file = parser.value(QStringLiteral("o"));
        if (file.isEmpty()) {
            std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
            return kOk;
        }
        QSaveFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
            err(QStringLiteral("não foi possível gravar %1: %2").arg(file, f.errorString()));
            return kBadFile;
        }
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
            lines = kvl::ctl::LinesPacket(kvl::ctl::ReadCsv(f.readAll()));
        } catch (const kvl::ctl::ECsvError& e) {
            err(QStringLiteral("%1, %2. Nada foi importado.").arg(args[2], e.Message()));
            return kBadFile;
        }
        kvl::Variant data;
        {
            Progress p(QStringLiteral("importando %1 linha(s)").arg(lines.Rows.size()));
            data = dataOf(
                server.Call(QStringLiteral("SetImporta"), {kvl::Variant(args[1]), packet(std::move(lines)),
                                                           kvl::Variant(mode), kvl::Variant(simular)}));
        }
        return printDiff(data.AsPacket(), apply, json);
    }
    if (command == QLatin1String("copiar")) {
        if (args.size() < 3) {
            err(QStringLiteral("use: kvl-ctl copiar ORIGEM DESTINO... [--ajuste -2 | --ajuste x0,95] "
                               "[--substituir] [--aplicar]"));
            return kUsage;
        }
        kvl::Packet targets;
        targets.Fields = {{QStringLiteral("CDCLIENTE"), kvl::TFieldType::ftString, 21}};
        kvl::RecordBuilder b(1);
        for (int i = 2; i < args.size(); ++i) {
            if (kvl::cp1252::FirstUnrepresentable(args[i]) >= 0 || args[i].size() > 21) {
                err(QStringLiteral("cliente inválido: \"%1\"").arg(args[i]));
                return kUsage;
            }
            b.AddText(kvl::cp1252::FromUnicode(args[i]));
            targets.Rows.push_back(b.Finish());
        }
        kvl::Variant data;
        {
            Progress p(QStringLiteral("copiando para %1 cliente(s)").arg(args.size() - 2));
            data = dataOf(
                server.Call(QStringLiteral("SetCopia"), {kvl::Variant(args[1]), packet(std::move(targets)),
                                                         kvl::Variant(parser.value(QStringLiteral("ajuste"))),
                                                         kvl::Variant(mode), kvl::Variant(simular)}));
        }
        return printDiff(data.AsPacket(), apply, json);
    }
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
    if (!parser.parse(QCoreApplication::arguments())) {
        err(kvl::commandline::Refusal(parser, QCoreApplication::arguments()));
        return kUsage;
    }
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
        conn.ApplySettings(settings.AppServer);
        // With several servers in the settings, say which one the run uses
        // (and when a connect moves to another).
        if (kvl::ParseServers(conn.Host, conn.Port).size() > 1) {
            QObject::connect(
                &kvl::TServerInUse::Instance(), &kvl::TServerInUse::Changed,
                [](const QString& server) { err(QStringLiteral("servidor de aplicação: %1").arg(server)); });
        }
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
