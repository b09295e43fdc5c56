/*
 * Drives simulated desks against real kvl-appserver processes over a test database and checks what
 * the database holds afterwards. Each row a desk writes carries a unique stamp in its percentage,
 * so a stored row can be traced to the change that wrote it. The load run seeds a Ledger with the
 * stored rows, lets the desk threads record the outcome of each save, and checks the ledger once
 * the threads have joined. The crash run restarts one server with a crash point set, sends a
 * delta, and compares the client's rows with the states computed before and after it; the same
 * delta is then sent again. Both runs return a report that can print itself as one JSON line.
 */
#include "tests/reliability/sim.h"

#include "appserver/objects/paramdesc.h"
#include "platform/data/clientdataset.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/data/field.h"
#include "platform/db/session.h"
#include "platform/net/socketconnection.h"
#include "tests/support/appserverprocess.h"
#include "tests/support/testdatabase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

namespace kvl::rel {

namespace {

using Clock = std::chrono::steady_clock;
namespace pd = kvl::appserver::paramdesc;

std::string bytes(const QString& text)
{
    return kvl::cp1252::FromUnicode(text);
}

// Builds a quoted JSON string. Quote and backslash get a backslash in front, and the other
// characters from 0x20 up go out as UTF-8.
std::string jsonText(const QString& text)
{
    std::string out = "\"";
    for (QChar c : text) {
        if (c == u'"' || c == u'\\') {
            out += '\\';
        }
        if (c.unicode() < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c.unicode());
            out += buf;
            continue;
        }
        out += QString(c).toUtf8().toStdString();
    }
    return out + "\"";
}

std::string text(const kvl::Packet& p, const kvl::Record& r, const char* field)
{
    // A field the packet lacks reads as an empty string, the same as an empty value.
    const int i = p.IndexOf(QString::fromLatin1(field));
    return i < 0 ? std::string() : std::string(r.Text(i));
}

// The fields of a record of the delta, read by name.
struct DeltaRow {
    // Both members are references, so a DeltaRow must not outlive the delta and the record it was
    // built from.
    const kvl::Delta& D;
    const kvl::Record& R;
    std::string Text(const char* field) const
    {
        // A record may hold fewer values than the delta has fields; the missing ones read as
        // empty.
        const int i = D.IndexOf(QString::fromLatin1(field));
        return i < 0 || i >= R.Count() ? std::string() : std::string(R.Text(i));
    }
    // A missing or null percentage gives -1, the value ReadStored also uses. Desk stamps start at
    // 1, so the two cannot be confused.
    long long Stamp() const
    {
        const int i = D.IndexOf(QStringLiteral("VRPEPADESKVL"));
        return i < 0 || R.IsNull(i) ? -1 : StampOf(R.Number(i));
    }
    // An empty product code and "*" give the same key and the same state text.
    std::string Product() const
    {
        const std::string p = Text("CDPRODUTO");
        return p.empty() ? std::string("*") : p;
    }
    // As the server stores it: the budget group whatever the desk sent.
    std::string Key() const
    {
        // Must keep the field order and separators of StoredRow::Key, because Ledger::Check
        // compares the two texts directly.
        return Text("CDCLIENTE") + '|' + kBudgetGroup + '|' + Text("CDSUBGRPROD") + '|' + Product() + '|' +
               Text("IDPADESCAPRE");
    }
    // Must match the text ClientState builds, since Applied looks up old rows by it. Client and
    // group are left out in both.
    std::string State() const
    {
        return Text("CDSUBGRPROD") + '|' + Product() + '|' + Text("IDPADESCAPRE") + '|' +
               std::to_string(Stamp());
    }
};

} // namespace

// Puts the stamp into the six decimals of a percentage: 3000005 becomes 3.000005. StampOf is the
// inverse.
double PercentOf(long long stamp)
{
    return double(stamp) / 1e6;
}

// Rounds instead of truncating. A value such as 3.000005 has no exact binary form, so the product
// can land just under 3000005 and truncation would give the stamp before it.
long long StampOf(double percent)
{
    return std::llround(percent * 1e6);
}

// Gives each desk a range of its own: desk 3 with counter 5 yields 3000005. Stamps stay unique as
// long as a desk's counter remains below 1,000,000; beyond that they would run into the next
// desk's range.
long long DeskStamp(int desk, long long counter)
{
    return (long long)desk * 1000000 + counter;
}

// Built once, on first use, and constant afterwards. Desk threads can therefore read it together,
// and pointers to its rows stay valid for the whole run.
const std::vector<CatalogueRow>& Catalogue()
{
    static const std::vector<CatalogueRow> rows{
        {"0000000001", "*", ""},
        {"0000000001", "0000000001", "1.01"},
        {"0000000001", "0000000002", "1.01.001"},
        {"0000000001", "0000000003", "1.01.001.0001"},
        {"0000000001", "0000000004", "1.01.001.0002"},
        {"0000000002", "*", ""},
        {"0000000002", "0000000005", "1.02.001.0001"},
        {"0000000002", "0000000006", "1.02.002.0001"},
        {"0000000003", "*", ""},
        {"0000000003", "0000000007", "1.03.001.0001"},
        {"0000000004", "*", ""},
    };
    return rows;
}

// The empty string is a choice of its own, so the 11 catalogue rows give 44 different keys for one
// client.
const std::vector<const char*>& Presentations()
{
    static const std::vector<const char*> p{"", "P", "C", "D"};
    return p;
}

std::string StoredRow::Key() const
{
    return Client + '|' + Group + '|' + Subgroup + '|' + Product + '|' + Presentation;
}

// Reads the table directly, past the server. An empty client means the rows of all clients. RTRIM
// takes trailing blanks off the presentation, so a padded value compares equal to the one in a
// delta.
std::vector<StoredRow> ReadStored(kvl::db::Session& session, const QString& client)
{
    QString sql = QStringLiteral("SELECT CDCLIENTE, CDPADESCKVLV, CDGRUPPROD, CDSUBGRPROD, CDPRODUTO,"
                                 " RTRIM(IDPADESCAPRE) AS IDPADESCAPRE, VRPEPADESKVL FROM PADESCKVL");
    kvl::db::TParams params;
    if (!client.isEmpty()) {
        sql += QStringLiteral(" WHERE CDCLIENTE = :P_CDCLIENTE");
        params.Add(QStringLiteral("P_CDCLIENTE")).SetAsString(client);
    }
    // These columns follow the order of the SELECT and are read below by index 0 to 6, so a change
    // to one place must be made in all three.
    const kvl::Packet p = session.Query(sql, params,
                                        {{QStringLiteral("CDCLIENTE"), kvl::TFieldType::ftString, 21},
                                         {QStringLiteral("CDPADESCKVLV"), kvl::TFieldType::ftString, 4},
                                         {QStringLiteral("CDGRUPPROD"), kvl::TFieldType::ftString, 10},
                                         {QStringLiteral("CDSUBGRPROD"), kvl::TFieldType::ftString, 10},
                                         {QStringLiteral("CDPRODUTO"), kvl::TFieldType::ftString, 10},
                                         {QStringLiteral("IDPADESCAPRE"), kvl::TFieldType::ftString, 1},
                                         {QStringLiteral("VRPEPADESKVL"), kvl::TFieldType::ftFloat, 0}});
    std::vector<StoredRow> out;
    for (const kvl::Record& r : p.Rows) {
        StoredRow row;
        row.Client = r.Text(0);
        row.Code = r.Text(1);
        row.Group = r.Text(2);
        row.Subgroup = r.Text(3);
        row.Product = r.Text(4);
        row.Presentation = r.Text(5);
        row.Stamp = r.IsNull(6) ? -1 : StampOf(r.Number(6));
        out.push_back(std::move(row));
    }
    return out;
}

// One client's rows as text. It is a multiset so that two identical rows remain two entries and a
// doubled row shows up in a comparison.
std::multiset<std::string> ClientState(kvl::db::Session& session, const QString& client)
{
    std::multiset<std::string> out;
    for (const StoredRow& r : ReadStored(session, client)) {
        out.insert(r.Subgroup + '|' + r.Product + '|' + r.Presentation + '|' + std::to_string(r.Stamp));
    }
    return out;
}

// Computes the rows a delta should leave behind. An update removes the old text and adds the new
// one: "0000000001|*||5" edited with stamp 98000001 becomes "0000000001|*||98000001". The state is
// taken by value, so the caller keeps its own copy for comparison.
std::multiset<std::string> Applied(std::multiset<std::string> state, const kvl::Delta& delta)
{
    for (const kvl::Change& c : delta.Changes) {
        if (c.Op != kvl::ChangeOp::Insert) {
            const auto it = state.find(DeltaRow{delta, c.Old}.State());
            // Erasing through the iterator removes one entry; erasing by value would remove all
            // equal ones. An old row that is not in the state is passed over.
            if (it != state.end()) {
                state.erase(it);
            }
        }
        if (c.Op != kvl::ChangeOp::Delete) {
            state.insert(DeltaRow{delta, c.New}.State());
        }
    }
    return state;
}

QString IntegrityCheck(kvl::db::Session& session)
{
    if (session.Engine() != kvl::db::Engine::Sqlite3) {
        return QStringLiteral("n/a");
    }
    const kvl::Packet p =
        session.Query(QStringLiteral("PRAGMA integrity_check"), {},
                      {{QStringLiteral("integrity_check"), kvl::TFieldType::ftString, 4000}});
    QStringList lines;
    for (const kvl::Record& r : p.Rows) {
        lines << kvl::cp1252::ToUnicode(r.Text(0));
    }
    return lines.join(QStringLiteral("; "));
}

// ---- ledger --------------------------------------------------------------

void Ledger::Initial(const std::vector<StoredRow>& rows)
{
    // The rows present at the start count as acknowledged writes. Without them Check would report
    // each untouched row as stored but never acknowledged.
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const StoredRow& r : rows) {
        m_writes[r.Stamp] = Write{r.Key(), true};
    }
}

// Called by the desk threads after each save, hence the lock. An acknowledged insert adds a
// version, a delete consumes one, and an update does both. A refused or unanswered delta leaves
// these two maps alone and only has its new stamps remembered.
void Ledger::Record(const kvl::Delta& delta, Outcome outcome)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const kvl::Change& c : delta.Changes) {
        const bool writes = c.Op != kvl::ChangeOp::Delete;
        const long long stamp = writes ? DeltaRow{delta, c.New}.Stamp() : -1;
        if (outcome != Outcome::Acked) {
            if (writes) {
                m_unacknowledged.insert(stamp);
            }
            continue;
        }
        if (c.Op != kvl::ChangeOp::Insert) {
            // Counts how many acknowledged changes started from the same version. If two desks
            // both load version 5 and both have their edit accepted, the count reaches 2 and Check
            // reports one lost update.
            ++m_consumed[DeltaRow{delta, c.Old}.Stamp()];
        }
        if (writes) {
            m_writes[stamp] = Write{DeltaRow{delta, c.New}.Key(), false};
        }
    }
}

// The rule checked: a version that was acknowledged and not consumed since is stored exactly once
// under its own key, and nothing else is stored. The rows must be read after the last Record, or
// changes still under way would look like errors. The counters cover all findings, while the
// details stop at 20.
Ledger::Verdict Ledger::Check(const std::vector<StoredRow>& rows) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Verdict v;
    auto note = [&v](const QString& what) {
        if (v.Details.size() < 20) {
            v.Details << what;
        }
    };
    // One change may start from a version; each further one overwrote a result it had not seen.
    // Three acknowledged changes from one version therefore count as two lost.
    for (const auto& [stamp, times] : m_consumed) {
        if (times > 1) {
            v.Lost += times - 1;
            note(QStringLiteral("%1 acknowledged changes started from version %2").arg(times).arg(stamp));
        }
        // An acknowledged change can only start from a version that was itself acknowledged or
        // there at the start. Anything else means a desk was shown a row from a delta that was not
        // accepted.
        if (!m_writes.count(stamp)) {
            ++v.Partial;
            note(QStringLiteral("an acknowledged change started from version %1, never acknowledged")
                     .arg(stamp));
        }
    }
    // Keys and stamps are counted separately because they fail separately: two writes can share a
    // key, and one write can be stored twice. A row doubled in full counts once in each loop, so
    // it adds two.
    std::map<std::string, int> keys;
    std::map<long long, int> stamps;
    for (const StoredRow& r : rows) {
        ++keys[r.Key()];
        ++stamps[r.Stamp];
    }
    for (const auto& [key, n] : keys) {
        if (n > 1) {
            v.Duplicates += n - 1;
            note(QStringLiteral("%1 rows hold the key %2").arg(n).arg(QString::fromStdString(key)));
        }
    }
    for (const auto& [stamp, n] : stamps) {
        if (n > 1) {
            v.Duplicates += n - 1;
            note(QStringLiteral("version %1 stored %2 times").arg(stamp).arg(n));
        }
    }
    for (const StoredRow& r : rows) {
        const auto w = m_writes.find(r.Stamp);
        // Each stored version falls into one of three cases: live, already consumed, or never
        // acknowledged. A live one must also have the key it was written with, else the row mixes
        // parts of different writes.
        if (w != m_writes.end() && !m_consumed.count(r.Stamp)) {
            if (w->second.Key != r.Key()) {
                ++v.Partial;
                note(QStringLiteral("version %1 stored as %2, written as %3")
                         .arg(r.Stamp)
                         .arg(QString::fromStdString(r.Key()), QString::fromStdString(w->second.Key)));
            }
        } else if (w != m_writes.end()) {
            ++v.Lost;
            note(QStringLiteral("version %1 still stored after an acknowledged change of it").arg(r.Stamp));
        } else {
            // The set of unacknowledged stamps includes those of unanswered saves, so a save that
            // was committed but whose answer got lost is counted here too.
            ++v.Partial;
            note(QStringLiteral("version %1 (%2) stored but never acknowledged%3")
                     .arg(r.Stamp)
                     .arg(QString::fromStdString(r.Key()))
                     .arg(m_unacknowledged.count(r.Stamp) ? QStringLiteral(": its delta was refused")
                                                          : QString()));
        }
    }
    // The opposite direction: a live version that no stored row carries has disappeared, although
    // the server confirmed it.
    for (const auto& [stamp, w] : m_writes) {
        if (!m_consumed.count(stamp) && !stamps.count(stamp)) {
            ++v.Lost;
            note(QStringLiteral("acknowledged version %1 (%2) is not stored")
                     .arg(stamp)
                     .arg(QString::fromStdString(w.Key)));
        }
    }
    return v;
}

// ---- a desk --------------------------------------------------------------

namespace {

// Conflict, Duplicate and Other are results that came back without a true "ok"; Error is an
// EServerError. NoAnswer is a connection error, and only there does the desk not know whether the
// save was stored.
enum class Answer { Ok, Conflict, Duplicate, Other, Error, NoAnswer };

struct CallResult {
    Answer Kind = Answer::NoAnswer;
    QString Message;
    kvl::Variant Data;
};

// One simulated desk: its own connection and its own copy of a client's rows.
class Desk {
public:
    // Only fills in the settings. RunLoad opens the connection explicitly, while the baseline desk
    // and the crash desk go straight to their first call.
    Desk(int number, const QString& host, int port) : m_number(number)
    {
        m_conn.ServerName = QString::fromLatin1(kServerObject);
        m_conn.Host = host;
        m_conn.Port = port;
        m_conn.ReadTimeoutMs = 60000;
    }

    kvl::TSocketConnection& Connection() { return m_conn; }
    kvl::TClientDataSet& Rows() { return m_rows; }
    const QString& Client() const { return m_client; }

    // Turns server and connection errors into a CallResult, so callers branch on Kind instead of
    // catching. Other exceptions pass through.
    CallResult Call(const QString& method, const kvl::Variant::ArrayType& params)
    {
        CallResult r;
        try {
            const kvl::Variant result = m_conn.AppServer().Call(method, params);
            // The type is tested before the value is read, so an answer whose "ok" is absent or
            // not a boolean counts as a failure.
            if (result[QStringLiteral("ok")].GetType() == kvl::Variant::Type::Bool &&
                result[QStringLiteral("ok")].AsBool()) {
                r.Kind = Answer::Ok;
                r.Data = result[QStringLiteral("data")];
                return r;
            }
            r.Message = result[QStringLiteral("message")].GetType() == kvl::Variant::Type::String
                            ? result[QStringLiteral("message")].AsString()
                            : QStringLiteral("(a failure result without a message)");
            // The two expected refusals are recognised by their exact text, using the constants of
            // the server's own header. Any other wording ends up as Other and is counted as an
            // error.
            if (r.Message == QString::fromUtf8(pd::kStaleMessage)) {
                r.Kind = Answer::Conflict;
            } else if (r.Message == QString::fromUtf8(pd::kDuplicateMessage)) {
                r.Kind = Answer::Duplicate;
            } else {
                r.Kind = Answer::Other;
            }
        } catch (const kvl::EServerError& e) {
            r.Kind = Answer::Error;
            r.Message = QStringLiteral("JSON-RPC %1: %2").arg(e.Code()).arg(e.Message());
        } catch (const kvl::EConnectionError& e) {
            r.Kind = Answer::NoAnswer;
            r.Message = e.Message();
        }
        return r;
    }

    // The client's rows afresh, replacing the local copy and its pending changes.
    CallResult Load(const QString& client)
    {
        CallResult r = Call(QStringLiteral("GetParamDescCli"), {kvl::Variant(client)});
        // A failed load changes nothing here: the old rows, their pending changes and the client
        // stay, and a later Send would include those changes again.
        if (r.Kind == Answer::Ok) {
            m_rows.SetData(r.Data);
            m_client = client;
        }
        return r;
    }

    // Only an accepted delta is merged into the rows. After a refusal or a lost connection the
    // changes remain pending, which lets RunCrashes send the same delta twice. The copy in
    // m_lastDelta is for the ledger, which needs the delta after the change log has been merged.
    CallResult Send()
    {
        const kvl::Delta delta = m_rows.GetDelta();
        m_lastDelta = delta;
        CallResult r =
            Call(QStringLiteral("SetParamDesc"), {kvl::Variant(std::make_shared<const kvl::Delta>(delta))});
        if (r.Kind == Answer::Ok) {
            m_rows.MergeChangeLog();
        }
        return r;
    }
    const kvl::Delta& LastDelta() const { return m_lastDelta; }

    // The counter is raised first, so a desk's first stamp ends in 1. It never goes back, so a
    // stamp spent on a refused save is not used again.
    long long NextStamp() { return DeskStamp(m_number, ++m_counter); }

    // Rows are counted from 0 here and from 1 in the data set: row 0 is record 1.
    void SetRow(int row) { m_rows.SetRecNo(row + 1); }
    void Field(const char* name, const QString& value)
    {
        m_rows.FieldByName(QString::fromLatin1(name)).SetAsString(value);
    }

    void Insert(const QString& client, const CatalogueRow& c, const char* presentation, long long stamp)
    {
        m_rows.Append();
        Field("CDCLIENTE", client);
        Field("CDGRUPPROD", QString::fromLatin1(kBudgetGroup));
        Field("CDSUBGRPROD", QString::fromLatin1(c.Subgroup));
        Field("CDPRODUTO", QString::fromLatin1(c.Product));
        Field("CDARVPROD", QString::fromLatin1(c.ProductCode));
        Field("IDPADESCAPRE", QString::fromLatin1(presentation));
        Field("CDPADESCKVLV", QStringLiteral("*"));
        m_rows.FieldByName(QStringLiteral("VRPEPADESKVL")).SetAsFloat(PercentOf(stamp));
        m_rows.Post();
    }

    // A null presentation or product leaves that field as it was; the percentage always changes,
    // so each edit makes a new version. The product's two codes are set together to keep them from
    // the same catalogue row.
    void Edit(int row, long long stamp, const char* presentation, const CatalogueRow* product)
    {
        SetRow(row);
        m_rows.Edit();
        m_rows.FieldByName(QStringLiteral("VRPEPADESKVL")).SetAsFloat(PercentOf(stamp));
        if (presentation) {
            Field("IDPADESCAPRE", QString::fromLatin1(presentation));
        }
        if (product) {
            Field("CDPRODUTO", QString::fromLatin1(product->Product));
            Field("CDARVPROD", QString::fromLatin1(product->ProductCode));
        }
        m_rows.Post();
    }

    void Delete(int row)
    {
        SetRow(row);
        m_rows.Delete();
    }

private:
    int m_number;
    long long m_counter = 0;
    kvl::TSocketConnection m_conn;
    kvl::TClientDataSet m_rows;
    // Empty until a load succeeds, which is how deskSession knows that it has to load first.
    QString m_client;
    kvl::Delta m_lastDelta;
};

// Counts from 0 and pads to ten digits: 0 gives "0000000001". With three clients a desk draws
// among codes 1 to 3.
QString clientCode(int i)
{
    return QStringLiteral("%1").arg(i + 1, 10, 10, QLatin1Char('0'));
}

// The catalogue rows of the same subgroup as the desk's current row.
std::vector<const CatalogueRow*> sameSubgroup(const std::string& subgroup)
{
    // The pointers lead into the static catalogue and stay valid. Subgroup "0000000001" yields
    // five rows; one the catalogue lacks yields none, and the edit then keeps its product.
    std::vector<const CatalogueRow*> out;
    for (const CatalogueRow& c : Catalogue()) {
        if (subgroup == c.Subgroup) {
            out.push_back(&c);
        }
    }
    return out;
}

// Shared by all desk threads of a run. The counters are atomic, while the sample list needs the
// mutex.
struct Tally {
    std::atomic<long long> Calls{0}, Saves{0}, Acked{0}, Conflicts{0}, Duplicates{0}, Errors{0}, Unknown{0};
    std::mutex SampleMutex;
    QStringList Samples;
    void Count(const CallResult& r, bool save)
    {
        ++Calls;
        if (save) {
            ++Saves;
        }
        // Conflicts and duplicates are normal answers when desks compete, so they return without a
        // sample. Unanswered calls and errors, which include Other, go on to leave their message.
        // A successful load shows only in Calls.
        switch (r.Kind) {
        case Answer::Ok:
            if (save) {
                ++Acked;
            }
            return;
        case Answer::Conflict:
            ++Conflicts;
            return;
        case Answer::Duplicate:
            ++Duplicates;
            return;
        case Answer::NoAnswer:
            ++Unknown;
            break;
        default:
            ++Errors;
            break;
        }
        const std::lock_guard<std::mutex> lock(SampleMutex);
        if (Samples.size() < 10) {
            Samples << r.Message;
        }
    }
};

// One desk's session: loads, and saves of one to three changes, each save
// followed by a reload, as the screen does after a post.
void deskSession(Desk& desk, int clients, int calls, unsigned seed, Ledger& ledger, Tally& tally)
{
    // The seed fixes the sequence of draws for each desk. What a draw does still depends on the
    // rows loaded, and so on how the desks interleave.
    std::mt19937 rng(seed);
    // The argument must not be 0, which is why the empty row count is dealt with before a row is
    // drawn.
    auto pick = [&rng](std::size_t n) { return std::size_t(rng() % n); };
    int made = 0;
    // A load counts as one call and a save with its reload as two, so a session can end one over:
    // with a limit of 10, a save begun at 9 ends at 11.
    while (made < calls) {
        // A desk stays with a client for a while, as a user does, and now and
        // then reloads its list.
        if (desk.Client().isEmpty() || pick(6) == 0) {
            // The call is counted even if the load fails. Otherwise a desk that never gets its
            // first rows would loop forever.
            tally.Count(desk.Load(clientCode(int(pick(std::size_t(clients))))), false);
            ++made;
            continue;
        }
        const QString client = desk.Client();
        kvl::TClientDataSet& rows = desk.Rows();
        // Gives one change in 70% of the rounds, two in 20% and three in 10%.
        const int changes = pick(10) < 7 ? 1 : pick(3) < 2 ? 2 : 3;
        std::set<int> touched;
        for (int i = 0; i < changes; ++i) {
            const int count = rows.RecordCount();
            // Draws 0 to 3 insert, 4 to 7 edit, 8 and 9 delete. With no rows there is nothing to
            // edit or delete, so the draw becomes an insert.
            const std::size_t what = pick(10);
            if (count == 0 || what < 4) {
                // The key is not checked for being free, unlike in makeChanges, so inserts can
                // collide with stored rows and exercise the duplicate refusal.
                const CatalogueRow& c = Catalogue()[pick(Catalogue().size())];
                desk.Insert(client, c, Presentations()[pick(Presentations().size())], desk.NextStamp());
                continue;
            }
            const int row = int(pick(std::size_t(count)));
            if (touched.count(row)) {
                continue;
            }
            touched.insert(row);
            if (what < 8) {
                desk.SetRow(row);
                const std::string subgroup =
                    bytes(rows.FieldByName(QStringLiteral("CDSUBGRPROD")).AsString());
                const std::vector<const CatalogueRow*> products = sameSubgroup(subgroup);
                const char* presentation =
                    pick(10) < 3 ? Presentations()[pick(Presentations().size())] : nullptr;
                const CatalogueRow* product =
                    !products.empty() && pick(10) < 2 ? products[pick(products.size())] : nullptr;
                desk.Edit(row, desk.NextStamp(), presentation, product);
            } else {
                desk.Delete(row);
                touched.clear(); // row numbers moved
            }
        }
        if (rows.ChangeCount() == 0) {
            continue;
        }
        const CallResult r = desk.Send();
        tally.Count(r, true);
        ++made;
        ledger.Record(desk.LastDelta(), r.Kind == Answer::Ok         ? Ledger::Outcome::Acked
                                        : r.Kind == Answer::NoAnswer ? Ledger::Outcome::Unknown
                                                                     : Ledger::Outcome::Refused);
        // A successful reload throws away changes that were refused and brings in the versions now
        // stored. Without it the next save would start from the same stale rows and be refused
        // again.
        tally.Count(desk.Load(client), false);
        ++made;
    }
}

std::string jsonNumber(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

} // namespace

// ---- load ----------------------------------------------------------------

LoadReport RunLoad(const QString& engine, const LoadConfig& config)
{
    LoadReport report;
    report.Engine = engine;
    report.Config = config;
    kvl::test::TestDatabase db(engine);
    if (!db.Ok()) {
        report.Failure = QStringLiteral("database: ") + db.Error();
        return report;
    }
    std::vector<std::unique_ptr<kvl::test::AppServerProcess>> servers;
    // At least one server is started even if the configuration says 0, since desks are spread by a
    // modulo over this list. All servers get the same database.
    for (int i = 0; i < std::max(1, config.Servers); ++i) {
        auto p = std::make_unique<kvl::test::AppServerProcess>();
        if (!p->Start(db.ServerArgs() +
                      QStringList{QStringLiteral("--threads"), QString::number(config.ServerThreads)})) {
            report.Failure = QStringLiteral("kvl-appserver: ") + p->Error();
            return report;
        }
        servers.push_back(std::move(p));
    }
    Ledger ledger;
    {
        // Read before any desk writes, so the ledger starts from the true initial state. The block
        // closes this session before the calls begin.
        auto session = db.Open();
        ledger.Initial(ReadStored(*session));
    }

    // The baseline: one desk alone on the first server.
    if (config.BaselineCalls > 0) {
        // The baseline has its own tally, which keeps its calls out of the main rate. It shares
        // the ledger, because its writes stay in the database and the final check must know them.
        Tally alone;
        // Number 99 keeps the baseline's stamps apart from those of the load desks, which count
        // from 0; this holds for up to 99 desks.
        Desk desk(99, servers[0]->Host(), servers[0]->Port());
        const auto start = Clock::now();
        deskSession(desk, config.Clients, config.BaselineCalls, config.Seed * 7919u, ledger, alone);
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        report.BaselineCallsPerSecond = s > 0 ? double(alone.Calls) / s : 0;
        if (alone.Errors || alone.Unknown) {
            report.Errors += alone.Errors;
            report.Unknown += alone.Unknown;
            report.ErrorSamples << alone.Samples;
        }
    }

    Tally tally;
    std::mutex gate;
    std::condition_variable go;
    int ready = 0;
    bool started = false;
    std::vector<std::thread> threads;
    for (int d = 0; d < config.Desks; ++d) {
        // The desk number is captured by value because the loop goes on changing it; everything
        // else is shared by reference and outlives the joined threads. With two servers, desk 5
        // uses the second one.
        threads.emplace_back([&, d] {
            const auto& server = *servers[std::size_t(d) % servers.size()];
            Desk desk(d, server.Host(), server.Port());
            // A desk that cannot connect is counted as unanswered but still reports ready. If it
            // left here, the main thread would wait forever for the full number of desks.
            try {
                desk.Connection().Open();
            } catch (const kvl::Exception& e) {
                ++tally.Unknown;
                const std::lock_guard<std::mutex> lock(tally.SampleMutex);
                tally.Samples << e.Message();
            }
            {
                std::unique_lock<std::mutex> lock(gate);
                ++ready;
                go.notify_all();
                // One condition variable serves both directions, so a waiting desk is also woken
                // when another desk becomes ready; the predicate sends it back to waiting until
                // the start.
                go.wait(lock, [&] { return started; });
            }
            deskSession(desk, config.Clients, config.CallsPerDesk, config.Seed * 104729u + unsigned(d),
                        ledger, tally);
        });
    }
    {
        std::unique_lock<std::mutex> lock(gate);
        go.wait(lock, [&] { return ready == config.Desks; });
    }
    // Taken once all desks have reported ready, so connecting is not part of the measured time.
    const auto start = Clock::now();
    {
        // Set under the mutex, so that no desk can test the flag, find it false and then miss the
        // notification before it waits.
        const std::lock_guard<std::mutex> lock(gate);
        started = true;
    }
    go.notify_all();
    for (std::thread& t : threads) {
        t.join();
    }
    report.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    report.Calls = tally.Calls;
    report.Saves = tally.Saves;
    report.Acked = tally.Acked;
    report.Conflicts = tally.Conflicts;
    report.DuplicateRefusals = tally.Duplicates;
    // Errors, unanswered calls and samples are added to what the baseline left in the report; the
    // other counts come from the load alone.
    report.Errors += tally.Errors;
    report.Unknown += tally.Unknown;
    report.ErrorSamples << tally.Samples;
    report.CallsPerSecond = report.Seconds > 0 ? double(report.Calls) / report.Seconds : 0;
    for (auto& s : servers) {
        if (!s->Running()) {
            report.Failure = QStringLiteral("a kvl-appserver ended during the run: ") + s->Output();
        }
    }
    // The server objects are destroyed before the final read, and after the loop above has asked
    // whether each was still running.
    servers.clear();
    try {
        auto session = db.Open();
        report.Verdict = ledger.Check(ReadStored(*session));
        report.Integrity = IntegrityCheck(*session);
    } catch (const kvl::Exception& e) {
        report.Failure = QStringLiteral("reading the database: ") + e.Message();
    }
    return report;
}

// The ratio is the load's rate over the baseline's: 300 calls/s against 100 gives 3.00, and
// without a baseline it is 0. The name and the engine are inserted unescaped, so they must not
// contain quotes or backslashes. Failure is not part of the line and has to be looked at
// separately.
std::string LoadReport::JsonLine(const std::string& name) const
{
    const double ratio = BaselineCallsPerSecond > 0 ? CallsPerSecond / BaselineCallsPerSecond : 0;
    char ratioText[32];
    std::snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
    return "{\"name\":\"" + name + "\",\"value\":" + jsonNumber(CallsPerSecond) +
           ",\"unit\":\"calls/s\",\"baseline\":\"one_desk_one_server\",\"baseline_value\":" +
           jsonNumber(BaselineCallsPerSecond) + ",\"ratio\":" + ratioText + ",\"engine\":\"" +
           Engine.toStdString() + "\",\"desks\":" + std::to_string(Config.Desks) +
           ",\"calls_per_desk\":" + std::to_string(Config.CallsPerDesk) +
           ",\"servers\":" + std::to_string(Config.Servers) +
           ",\"clients\":" + std::to_string(Config.Clients) + ",\"calls\":" + std::to_string(Calls) +
           ",\"saves\":" + std::to_string(Saves) + ",\"acknowledged\":" + std::to_string(Acked) +
           ",\"conflicts\":" + std::to_string(Conflicts) +
           ",\"duplicate_refusals\":" + std::to_string(DuplicateRefusals) +
           ",\"errors\":" + std::to_string(Errors) + ",\"unanswered\":" + std::to_string(Unknown) +
           ",\"lost\":" + std::to_string(Verdict.Lost) +
           ",\"duplicates\":" + std::to_string(Verdict.Duplicates) +
           ",\"partial\":" + std::to_string(Verdict.Partial) + ",\"integrity\":" + jsonText(Integrity) +
           ",\"seconds\":" + jsonNumber(Seconds) + "}";
}

// ---- crashes -------------------------------------------------------------

namespace {

// Makes `changes` changes in the desk's rows of client 1: an insert of a free
// key, an edit and a delete while there are rows enough, else inserts.
bool makeChanges(Desk& desk, int changes, std::mt19937& rng)
{
    // Collects the keys in the desk's fresh copy, lists the catalogue and presentation pairs not
    // among them, and shuffles these so that inserts never meet a taken key. The result is false
    // if the pending count differs from the request, for instance when the free keys run out.
    kvl::TClientDataSet& rows = desk.Rows();
    std::set<std::string> used;
    const kvl::Packet now = rows.Data();
    for (const kvl::Record& r : now.Rows) {
        used.insert(text(now, r, "CDSUBGRPROD") + '|' + text(now, r, "CDPRODUTO") + '|' +
                    text(now, r, "IDPADESCAPRE"));
    }
    std::vector<std::pair<const CatalogueRow*, const char*>> free;
    for (const CatalogueRow& c : Catalogue()) {
        for (const char* p : Presentations()) {
            if (!used.count(std::string(c.Subgroup) + '|' + c.Product + '|' + p)) {
                free.emplace_back(&c, p);
            }
        }
    }
    std::shuffle(free.begin(), free.end(), rng);
    int made = 0;
    const int existing = rows.RecordCount();
    // With three changes or more, one edit and one delete come first and inserts fill the rest, so
    // three changes leave the row count as it was. With one or two, deltas only insert and use up
    // the 44 keys as the cycles go on.
    if (changes >= 3 && existing >= 2) {
        const int edit = int(rng() % std::size_t(existing));
        // Draws a row other than the edited one without retrying. With five rows and row 2 edited,
        // the draw is 0 to 3, and 2 and 3 move up to 3 and 4.
        int drop = int(rng() % std::size_t(existing - 1));
        if (drop >= edit) {
            ++drop;
        }
        // The edit must come before the delete, because deleting an earlier row would shift the
        // index of the one to edit.
        desk.Edit(edit, desk.NextStamp(), nullptr, nullptr);
        desk.Delete(drop);
        made = 2;
    }
    for (std::size_t i = 0; made < changes && i < free.size(); ++i, ++made) {
        desk.Insert(desk.Client(), *free[i].first, free[i].second, desk.NextStamp());
    }
    return rows.ChangeCount() == changes;
}

QString showState(const std::multiset<std::string>& s)
{
    QStringList out;
    for (const std::string& e : s) {
        out << QString::fromStdString(e);
    }
    return out.join(QStringLiteral(", "));
}

} // namespace

CrashReport RunCrashes(const QString& engine, const CrashConfig& config)
{
    CrashReport report;
    report.Engine = engine;
    report.Config = config;
    kvl::test::TestDatabase db(engine);
    if (!db.Ok()) {
        report.Failure = QStringLiteral("database: ") + db.Error();
        return report;
    }
    QStringList points;
    // Three changes give stmt:1 to stmt:3, and with the two commit points that makes five points
    // per run.
    for (int i = 1; i <= config.Changes; ++i) {
        points << QStringLiteral("stmt:%1").arg(i);
    }
    points << QStringLiteral("before_commit") << QStringLiteral("after_commit");
    report.Points = int(points.size());

    const QString client = clientCode(0);
    std::mt19937 rng(config.Seed);
    kvl::test::AppServerProcess server;
    // Stays 0 until the first start has reported its port. Later starts ask for that same port,
    // because the desk keeps the address it was built with.
    int port = 0;
    auto start = [&](const QString& crashAt) {
        QStringList args = db.ServerArgs();
        if (port) {
            args << QStringLiteral("--port") << QString::number(port);
        }
        kvl::test::EnvChanges env{{"KVL_CRASH_AT", crashAt.isEmpty()
                                                       ? std::nullopt
                                                       : std::optional<std::string>(crashAt.toStdString())}};
        if (!server.Start(args, env)) {
            report.Failure = QStringLiteral("kvl-appserver: ") + server.Error();
            return false;
        }
        port = server.Port();
        return true;
    };
    if (!start({})) {
        return report;
    }
    // One desk for the whole run: its connection finds each restarted server by itself.
    Desk desk(98, server.Host(), server.Port());
    auto note = [&report](const QString& what) {
        if (report.Details.size() < 20) {
            report.Details << what;
        }
    };
    for (int run = 0; run < config.Runs; ++run) {
        for (const QString& point : points) {
            const QString where = QStringLiteral("%1, run %2").arg(point).arg(run + 1);
            if (!start(point)) {
                return report;
            }
            // The load also clears what an earlier cycle may have left pending, so the delta holds
            // exactly the changes made here.
            if (desk.Load(client).Kind != Answer::Ok || !makeChanges(desk, config.Changes, rng)) {
                report.Failure = where + QStringLiteral(": the delta could not be prepared");
                return report;
            }
            ++report.Cycles;
            std::multiset<std::string> before, after;
            {
                auto session = db.Open();
                // Read from the database itself, so the comparison does not depend on what the
                // server told the desk.
                before = ClientState(*session, client);
            }
            // Taken before sending. The expected state comes from the delta alone, not from any
            // answer of the server.
            const kvl::Delta delta = desk.Rows().GetDelta();
            after = Applied(before, delta);

            const CallResult r = desk.Send();
            // A server that dies at its point cannot answer, so any answer means the point was not
            // reached in time.
            if (r.Kind != Answer::NoAnswer) {
                ++report.NotCrashed;
                note(where + QStringLiteral(": answered: ") + r.Message);
            }
            // Any other result means the server did not end as planned; it is then killed so that
            // the restart below does not meet it.
            if (server.Wait(10000) == 137) {
                ++report.Crashed;
            } else {
                server.Kill();
                note(where + QStringLiteral(": the server did not end at the point"));
            }
            // The desk must still hold its whole delta, since the resend depends on it.
            if (desk.Rows().ChangeCount() == config.Changes) {
                ++report.PendingKept;
            }
            const bool committed = point == QLatin1String("after_commit");
            {
                auto session = db.Open();
                const std::multiset<std::string> now = ClientState(*session, client);
                // The delta must be stored whole or not at all, so the rows have to equal one of
                // the two states. Which one depends on the point: only after_commit may show the
                // new state, and it must.
                if (now != before && now != after) {
                    ++report.Partial;
                    note(where + QStringLiteral(": half a delta stored: ") + showState(now));
                } else if (committed && now == before) {
                    ++report.Lost;
                    note(where + QStringLiteral(": a committed delta is gone"));
                } else if (!committed && now == after && before != after) {
                    // If a delta changed nothing, both states would be equal and finding the new
                    // one would prove nothing; the last condition leaves that case out.
                    ++report.Partial;
                    note(where + QStringLiteral(": stored although the crash came before the commit"));
                }
                const QString integrity = IntegrityCheck(*session);
                if (integrity != QLatin1String("ok") && integrity != QLatin1String("n/a")) {
                    ++report.IntegrityFailures;
                    note(where + QStringLiteral(": integrity check: ") + integrity);
                }
            }
            // The desk sends its pending change again to the restarted server.
            if (!start({})) {
                return report;
            }
            // The second sending must have the opposite fate of the first. A delta that was not
            // committed must now be accepted, while a committed one must be refused, since the
            // versions it starts from are gone.
            const CallResult again = desk.Send();
            if (again.Kind == Answer::Ok) {
                ++report.ResentApplied;
                if (committed) {
                    ++report.Duplicates;
                    note(where + QStringLiteral(": a delta stored before the crash was stored again"));
                }
            } else if (again.Kind == Answer::Conflict || again.Kind == Answer::Duplicate) {
                ++report.ResentRefused;
                if (!committed) {
                    ++report.Lost;
                    note(where + QStringLiteral(": the resent delta was refused: ") + again.Message);
                }
            } else {
                note(where + QStringLiteral(": the resent delta: ") + again.Message);
                ++report.Lost;
            }
            auto session = db.Open();
            const std::multiset<std::string> final = ClientState(*session, client);
            // Whichever way the resend went, the delta must now be in the rows exactly once. A
            // cycle can raise Lost more than once, for example by a wrong refusal and then by this
            // comparison, so it counts findings and not deltas.
            if (final != after) {
                ++report.Lost;
                note(where + QStringLiteral(": after the resend: ") + showState(final) +
                     QStringLiteral("; expected ") + showState(after));
            }
        }
    }
    server.Stop();
    return report;
}

// The value is the number of cycles, one per point and run: five points in two runs give 10.
// Failure and Details are left out, so the caller has to report them itself.
std::string CrashReport::JsonLine(const std::string& name) const
{
    return "{\"name\":\"" + name + "\",\"value\":" + std::to_string(Cycles) +
           ",\"unit\":\"crashes\",\"engine\":\"" + Engine.toStdString() +
           "\",\"points\":" + std::to_string(Points) + ",\"runs\":" + std::to_string(Config.Runs) +
           ",\"changes_per_delta\":" + std::to_string(Config.Changes) +
           ",\"crashed\":" + std::to_string(Crashed) + ",\"not_crashed\":" + std::to_string(NotCrashed) +
           ",\"pending_kept\":" + std::to_string(PendingKept) +
           ",\"resent_applied\":" + std::to_string(ResentApplied) +
           ",\"resent_refused\":" + std::to_string(ResentRefused) +
           ",\"integrity_failures\":" + std::to_string(IntegrityFailures) +
           ",\"lost\":" + std::to_string(Lost) + ",\"duplicates\":" + std::to_string(Duplicates) +
           ",\"partial\":" + std::to_string(Partial) + "}";
}

} // namespace kvl::rel
