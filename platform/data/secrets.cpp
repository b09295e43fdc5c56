#include "platform/data/secrets.h"

#include <QRegularExpression>
#include <dlfcn.h>
#include <libpq-fe.h>
#include <memory>

namespace kvl::secrets {

namespace {

// libpq's own parser of connection strings, loaded the first time a string
// is checked: the programs that never meet one (kvl-users, kvl-ctl) do not
// load libpq, and those that open PostgreSQL have it loaded already.
struct LibPq {
    std::unique_ptr<void, int (*)(void*)> Handle{nullptr, &dlclose};
    decltype(&PQconninfoParse) Parse = nullptr;
    decltype(&PQconninfoFree) Free = nullptr;
    decltype(&PQfreemem) FreeMem = nullptr;
};

const LibPq& libpq()
{
    static const LibPq l = [] {
        LibPq pq;
        pq.Handle.reset(dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL));
        if (pq.Handle) {
            pq.Parse =
                reinterpret_cast<decltype(&PQconninfoParse)>(dlsym(pq.Handle.get(), "PQconninfoParse"));
            pq.Free = reinterpret_cast<decltype(&PQconninfoFree)>(dlsym(pq.Handle.get(), "PQconninfoFree"));
            pq.FreeMem = reinterpret_cast<decltype(&PQfreemem)>(dlsym(pq.Handle.get(), "PQfreemem"));
        }
        return pq;
    }();
    return l;
}

} // namespace

QString ConnInfoProblem(const QString& conninfo)
{
    const LibPq& pq = libpq();
    if (!pq.Parse || !pq.Free || !pq.FreeMem) {
        // Unchecked, a password could slip through: refused.
        return QStringLiteral("a cadeia de conexão do PostgreSQL não pôde ser conferida: a biblioteca libpq "
                              "(pacote libpq5) não está instalada");
    }
    const QByteArray utf8 = conninfo.toUtf8();
    char* error = nullptr;
    const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        pq.Parse(utf8.constData(), &error), pq.Free);
    // libpq's message may quote the string, password and all: not passed on.
    pq.FreeMem(error);
    if (!options) {
        return QStringLiteral("a cadeia de conexão do PostgreSQL não é válida (veja o formato das cadeias "
                              "de conexão da libpq)");
    }
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (o->val && qstrcmp(o->keyword, "password") == 0) {
            return QStringLiteral("a cadeia de conexão não pode trazer a senha: use password_file ou "
                                  "KVL_DB_PASSWORD");
        }
    }
    return {};
}

QString Redact(QString text, const QStringList& secrets)
{
    for (const QString& s : secrets) {
        if (s.size() >= 3) {
            text.replace(s, QStringLiteral("***"));
        }
    }
    // password=x, "password = 'it''s'", and the name written percent-encoded.
    static const QRegularExpression entry(
        QStringLiteral(R"(([A-Za-z0-9_%]+)(\s*=\s*)('(?:[^'\\]|\\.)*'|[^\s&]*))"));
    QString out;
    qsizetype from = 0;
    for (auto it = entry.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString key = QString::fromUtf8(QByteArray::fromPercentEncoding(m.captured(1).toUtf8()));
        if (key.compare(QLatin1String("password"), Qt::CaseInsensitive) != 0) {
            continue;
        }
        out += QStringView(text).mid(from, m.capturedStart(3) - from);
        out += QLatin1String("***");
        from = m.capturedEnd(3);
    }
    text = out + text.mid(from);
    static const QRegularExpression userinfo(QStringLiteral(R"((postgres(?:ql)?://[^:/@\s]*):[^@/\s]*@)"),
                                             QRegularExpression::CaseInsensitiveOption);
    text.replace(userinfo, QStringLiteral("\\1:***@"));
    return text;
}

} // namespace kvl::secrets
