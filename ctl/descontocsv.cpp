/*
 * Converts discount rows to a semicolon-separated file and such a file back to rows, then packs
 * those rows for the import. On the way in, bytes are decoded to text, split into records with
 * their starting lines, matched to columns by header name and checked cell by cell. Writing
 * applies the apostrophe and then the quotes, so reading must undo the quotes first and the
 * apostrophe second. Refusals of file content are thrown as ECsvError with a line number, which is
 * why that number travels with each record up to the packet. No state is kept between calls.
 */
#include "ctl/descontocsv.h"

#include "platform/data/cp1252.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>
#include <cmath>
#include <optional>

namespace kvl::ctl {

namespace {

const QString kGrupo = QStringLiteral("Grupo");
const QString kNomeGrupo = QStringLiteral("Nome do grupo");
const QString kProduto = QStringLiteral("Produto");
const QString kNomeProduto = QStringLiteral("Nome do produto");
const QString kApresentacao = QStringLiteral("Apresentação");
const QString kDesconto = QStringLiteral("Desconto %");

// Header names compared without case, accents or surrounding blanks.
QString plain(const QString& name)
{
    // Decomposition splits an accented letter into its base and a combining mark, and the marks
    // are dropped: "Apresentação" becomes "apresentacao", so a header typed without accents still
    // matches.
    QString out;
    for (QChar c : name.trimmed().normalized(QString::NormalizationForm_D)) {
        if (c.category() != QChar::Mark_NonSpacing) {
            out += c.toLower();
        }
    }
    return out;
}

// A cell a spreadsheet would run as a formula (OWASP, "CSV injection") is
// written after an apostrophe, which makes it text; a cell that begins with
// an apostrophe gets one too, so that reading takes exactly one off again.
bool formulaLead(QChar c)
{
    return c == u'=' || c == u'+' || c == u'-' || c == u'@' || c == u'\t' || c == u'\r' || c == u'\'';
}

QString asText(const QString& cell)
{
    // "=A1" is stored as "'=A1" and "'x" as "''x"; an empty cell has no first character to test
    // and passes unchanged.
    return !cell.isEmpty() && formulaLead(cell.front()) ? QLatin1Char('\'') + cell : cell;
}

QString fromText(const QString& cell)
{
    // The apostrophe goes only when the character after it is one that asText would have escaped.
    // "'=A1" gives "=A1", while a hand-typed "'abc" keeps its apostrophe.
    return cell.size() >= 2 && cell.front() == u'\'' && formulaLead(cell[1]) ? cell.mid(1) : cell;
}

QString quoted(const QString& field)
{
    // Separators, quotes and line breaks would otherwise split the record, and the last test
    // catches outer blanks. The field a"b is written as "a""b".
    const bool needs = field.contains(QLatin1Char(';')) || field.contains(QLatin1Char('"')) ||
                       field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r')) ||
                       field != field.trimmed();
    if (!needs) {
        return field;
    }
    QString f = field;
    f.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + f + QLatin1Char('"');
}

// A file with the UTF-8 mark must be UTF-8: a bad byte there is named by its
// line and its place in the line, rather than the file being taken as
// Windows-1252 and failing later for a reason that is not the real one.
QString decode(const QByteArray& bytes)
{
    const bool marked = bytes.startsWith("\xEF\xBB\xBF");
    const QByteArray b = marked ? bytes.mid(3) : bytes;
    const std::size_t found =
        kvl::cp1252::FirstInvalidUtf8(std::string_view(b.constData(), std::size_t(b.size())));
    const qsizetype bad = found == std::string_view::npos ? -1 : qsizetype(found);
    // The whole input is valid UTF-8, marked or not, so this path also serves plain ASCII files.
    if (bad < 0) {
        return QString::fromUtf8(b);
    }
    if (marked) {
        // The offset is zero-based and the reported column one-based. On the first line the three
        // bytes of the mark, already cut from b, are added back: a bad byte at offset 4 is
        // reported as byte 8.
        const qsizetype lineStart = b.lastIndexOf('\n', bad) + 1; // 0 when none
        const int line = int(b.left(bad).count('\n')) + 1;
        const QString hex = QString::number(unsigned(static_cast<unsigned char>(b[bad])), 16)
                                .toUpper()
                                .rightJustified(2, u'0');
        // Counted in the file's bytes, the mark included on the first line.
        const qsizetype column = bad - lineStart + 1 + (line == 1 ? 3 : 0);
        throw ECsvError(line, QStringLiteral("o byte %1 da linha (0x%2) não é UTF-8 válido, e o arquivo "
                                             "começa com a marca de UTF-8; salve-o de novo como UTF-8")
                                  .arg(column)
                                  .arg(hex));
    }
    // Reached only by an unmarked file with some invalid UTF-8; the whole of it is then converted
    // as Windows-1252, not just the bad bytes.
    return kvl::cp1252::ToUnicode(std::string_view(b.constData(), std::size_t(b.size())));
}

struct Record {
    int Line = 0;
    QStringList Fields;
};

// Splits the text into records, each with the line it starts at; a quoted
// field may hold ";", quotes doubled, and line breaks.
std::vector<Record> records(const QString& text)
{
    std::vector<Record> out;
    Record cur;
    QString field;
    int line = 1;
    cur.Line = 1;
    bool inQuotes = false;
    // Stays true after the closing quote until the next separator or line end, so that trailing
    // blanks are dropped and a second quoted part in the same field is refused.
    bool wasQuoted = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (inQuotes) {
            if (c == u'"') {
                // A doubled quote stands for one; the extra step skips its second half, which
                // would otherwise close the field.
                if (i + 1 < n && text[i + 1] == u'"') {
                    field += c;
                    ++i;
                } else {
                    inQuotes = false;
                }
            } else {
                if (c == u'\n') {
                    ++line;
                }
                field += c;
            }
            continue;
        }
        // Quotes open a field only when nothing but blanks came before them, and those blanks are
        // discarded. In an unquoted cell such as 5"x the quote is an ordinary character.
        if (c == u'"' && field.trimmed().isEmpty() && !wasQuoted) {
            inQuotes = true;
            wasQuoted = true;
            field.clear();
        } else if (c == u';') {
            cur.Fields << field;
            field.clear();
            wasQuoted = false;
        } else if (c == u'\r' || c == u'\n') {
            // CRLF counts as one line end; without the skip its LF would add an empty record and
            // shift the later line numbers.
            if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') {
                ++i;
            }
            cur.Fields << field;
            out.push_back(std::move(cur));
            cur = Record();
            field.clear();
            wasQuoted = false;
            // The next record takes the number of the physical line it starts on, which already
            // includes line breaks inside quoted fields.
            cur.Line = ++line;
        } else if (wasQuoted) {
            if (!c.isSpace()) {
                throw ECsvError(line, QStringLiteral("texto depois das aspas de fechamento de um campo."));
            }
        } else {
            field += c;
        }
    }
    if (inQuotes) {
        // Reports where the record began, since by now the line counter has run to the end of the
        // text.
        throw ECsvError(cur.Line, QStringLiteral("aspas abertas e não fechadas."));
    }
    // Keeps a last record that has no line break after it. A text ending in a line break leaves
    // nothing pending here, so no extra record appears; wasQuoted covers a final "" whose field is
    // empty.
    if (!field.isEmpty() || !cur.Fields.isEmpty() || wasQuoted) {
        cur.Fields << field;
        out.push_back(std::move(cur));
    }
    return out;
}

bool blank(const Record& r)
{
    for (const QString& f : r.Fields) {
        if (!f.trimmed().isEmpty()) {
            return false;
        }
    }
    return true;
}

std::optional<double> percentOf(const QString& text)
{
    // At least one digit is needed on each side of the separator, and only one separator is
    // allowed: "12,5" and "+3" pass, "1.234,5", ",5" and "1e3" do not. A lone point is a decimal
    // one, so "1.234" is a little over one.
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+([.,][0-9]+)?$"));
    QString t = text.trimmed();
    if (!number.match(t).hasMatch()) {
        return std::nullopt;
    }
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double v = t.toDouble(&ok);
    // The pattern sets no limit on digits, so a number too large for a double is turned away here.
    if (!ok || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

} // namespace

ECsvError::ECsvError(int line, const QString& message)
    : kvl::Exception(QStringLiteral("linha %1: %2").arg(line).arg(message)), m_line(line)
{
}

QString FormatPercent(double value)
{
    // Fixed notation: a spreadsheet and ReadCsv take no exponent ("1e-07").
    return QLocale::c()
        .toString(value, 'f', QLocale::FloatingPointShortest)
        .replace(QLatin1Char('.'), QLatin1Char(','));
}

QByteArray WriteCsv(const kvl::Packet& rows)
{
    // These names follow the order of the header cells written below, the percentage last; moving
    // one means moving the other.
    const char* names[] = {"CDSUBGRPROD", "NMSUBGRPROD",  "CDARVPROD",
                           "NMPRODUTO",   "IDPADESCAPRE", "VRPEPADESKVL"};
    int at[6];
    for (int i = 0; i < 6; ++i) {
        // Field positions are resolved once, before any output, so a packet lacking a column fails
        // even when it has no rows.
        at[i] = rows.IndexOf(QString::fromLatin1(names[i]));
        if (at[i] < 0) {
            throw kvl::Exception(
                QStringLiteral("O servidor não enviou o campo %1.").arg(QString::fromLatin1(names[i])));
        }
    }
    QString out = QStringList{kGrupo, kNomeGrupo, kProduto, kNomeProduto, kApresentacao, kDesconto}.join(
                      QLatin1Char(';')) +
                  QStringLiteral("\r\n");
    for (const kvl::Record& r : rows.Rows) {
        QStringList f;
        for (int i = 0; i < 5; ++i) {
            f << quoted(asText(kvl::cp1252::ToUnicode(r.Text(at[i]))));
        }
        // The percentage skips asText, so a negative one stays a number for the spreadsheet. A
        // null becomes an empty cell rather than 0.
        f << (r.IsNull(at[5]) ? QString() : FormatPercent(r.Number(at[5])));
        out += f.join(QLatin1Char(';')) + QStringLiteral("\r\n");
    }
    return QByteArray("\xEF\xBB\xBF") + out.toUtf8();
}

std::vector<LinhaCsv> ReadCsv(const QByteArray& bytes)
{
    const std::vector<Record> all = records(decode(bytes));
    std::size_t first = 0;
    // Blank lines before the header are passed over, and the header keeps its real line number for
    // messages.
    while (first < all.size() && blank(all[first])) {
        ++first;
    }
    if (first == all.size()) {
        throw ECsvError(
            1, QStringLiteral("o arquivo está vazio; a primeira linha deve ser o cabeçalho (%1).")
                   .arg(QStringList{kGrupo, kProduto, kApresentacao, kDesconto}.join(QLatin1Char(';'))));
    }
    const Record& header = all[first];
    const QString wanted[] = {kGrupo, kProduto, kApresentacao, kDesconto};
    int col[4];
    for (int w = 0; w < 4; ++w) {
        col[w] = -1;
        for (int i = 0; i < header.Fields.size(); ++i) {
            if (plain(header.Fields[i]) == plain(wanted[w])) {
                // The search runs on after a match, so of two columns with the same name the last
                // one counts.
                col[w] = i;
            }
        }
        if (col[w] < 0) {
            throw ECsvError(header.Line,
                            QStringLiteral("o cabeçalho não tem a coluna \"%1\".").arg(wanted[w]));
        }
    }
    std::vector<LinhaCsv> out;
    for (std::size_t k = first + 1; k < all.size(); ++k) {
        const Record& r = all[k];
        if (blank(r)) {
            continue;
        }
        // Equal cell counts keep the col positions inside the row. Blank lines were skipped just
        // before, as they hold a single empty cell and would fail this test.
        if (r.Fields.size() != header.Fields.size()) {
            throw ECsvError(r.Line, QStringLiteral("a linha tem %1 campo(s); o cabeçalho tem %2.")
                                        .arg(r.Fields.size())
                                        .arg(header.Fields.size()));
        }
        LinhaCsv l;
        l.Line = r.Line;
        // The apostrophe is removed before trimming because it marks a cell only as its very first
        // character.
        l.Grupo = fromText(r.Fields[col[0]]).trimmed();
        l.Produto = fromText(r.Fields[col[1]]).trimmed();
        l.Apresentacao = fromText(r.Fields[col[2]]).trimmed().toUpper();
        const QString pct = r.Fields[col[3]];
        if (pct.trimmed().isEmpty()) {
            throw ECsvError(r.Line, QStringLiteral("%1 não informado.").arg(kDesconto));
        }
        // The cell is parsed without fromText, in keeping with WriteCsv, which puts no apostrophe
        // before a percentage. The range is not tested, so 150 or -3 goes on to the packet.
        const std::optional<double> v = percentOf(pct);
        if (!v) {
            throw ECsvError(r.Line,
                            QStringLiteral("%1 não é um número: \"%2\".").arg(kDesconto, pct.trimmed()));
        }
        l.Desconto = *v;
        out.push_back(std::move(l));
    }
    return out;
}

kvl::Packet LinesPacket(const std::vector<LinhaCsv>& lines)
{
    // Sizes beyond the columns': a text too long for its column is the
    // server's refusal of that row, listed with the others.
    kvl::Packet p;
    // The order here is the order of the Add calls below, and the three text sizes are read back
    // from this list for the length check.
    p.Fields = {{QStringLiteral("NRLINHA"), kvl::TFieldType::ftFloat, 0},
                {QStringLiteral("CDSUBGRPROD"), kvl::TFieldType::ftString, 40},
                {QStringLiteral("CDARVPROD"), kvl::TFieldType::ftString, 40},
                {QStringLiteral("IDPADESCAPRE"), kvl::TFieldType::ftString, 10},
                {QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0}};
    kvl::RecordBuilder b(int(p.Fields.size()));
    for (const LinhaCsv& l : lines) {
        b.AddNumber(l.Line);
        const QString texts[] = {l.Grupo, l.Produto, l.Apresentacao};
        const char* labels[] = {"Grupo", "Produto", "Apresentação"};
        // The sizes the protocol gives the three texts, for the message.
        const int protocol[] = {10, 20, 1};
        for (int i = 0; i < 3; ++i) {
            // The offset of one skips NRLINHA, the first field.
            const int size = p.Fields[std::size_t(i + 1)].Size;
            if (kvl::cp1252::FirstUnrepresentable(texts[i]) >= 0) {
                throw ECsvError(l.Line, QStringLiteral("%1 tem um caractere não aceito: \"%2\".")
                                            .arg(QString::fromUtf8(labels[i]), texts[i]));
            }
            // The limit tested is the wider packet size and the one shown is the protocol's. A
            // group code of 15 characters passes for the server to judge; one of 41 is refused
            // here with 10 as the maximum.
            if (texts[i].size() > size) {
                throw ECsvError(l.Line, QStringLiteral("%1 tem %2 caracteres; o máximo é %3")
                                            .arg(QString::fromUtf8(labels[i]))
                                            .arg(texts[i].size())
                                            .arg(protocol[i]));
            }
            // Converted only after the check above, so each character has a Windows-1252 form.
            b.AddText(kvl::cp1252::FromUnicode(texts[i]));
        }
        b.AddNumber(l.Desconto);
        p.Rows.push_back(b.Finish());
    }
    return p;
}

} // namespace kvl::ctl
