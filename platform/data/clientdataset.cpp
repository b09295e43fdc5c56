/*
 * Holds rows in memory, loaded from packets, and logs what has changed since the load. Load checks
 * a packet through PacketRows and CheckRows, stages the new rows and reopens the set, where
 * InternalOpen takes them. Row ids tie rows to the log: base rows have 1 to m_baseCount in order,
 * inserted rows have higher ones, and m_rowIds has to change in step with the rows. The Record
 * handlers reduce the edits of a row to one log entry, which GetDelta reports and CancelUpdates
 * undoes; MergeChangeLog makes the current rows the new base.
 */
#include "platform/data/clientdataset.h"

#include "platform/data/exceptions.h"

#include <algorithm>
#include <numeric>

namespace kvl {

namespace {

QString typeName(TFieldType type)
{
    return type == TFieldType::ftString ? QStringLiteral("texto") : QStringLiteral("número");
}

int findPacketField(const Packet& packet, const QString& name)
{
    // The exact name wins; only then is case ignored, so a packet's "nrlinha" can fill NRLINHA.
    const int exact = packet.IndexOf(name);
    if (exact >= 0) {
        return exact;
    }
    for (std::size_t j = 0; j < packet.Fields.size(); ++j) {
        if (packet.Fields[j].Name.compare(name, Qt::CaseInsensitive) == 0) {
            return int(j);
        }
    }
    return -1;
}

void checkPacketFields(const std::vector<FieldDef>& fields)
{
    if (fields.empty()) {
        throw EDatabaseError(QStringLiteral("O pacote não tem campos."));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldDef& f = fields[i];
        if (f.Name.isEmpty()) {
            throw EDatabaseError(QStringLiteral("O pacote tem um campo sem nome."));
        }
        // The size is the limit CheckRows holds each text to, so a text field without one could
        // take no text.
        if (f.Type == TFieldType::ftString && f.Size < 1) {
            throw EDatabaseError(QStringLiteral("O campo '%1' do pacote não tem tamanho.").arg(f.Name));
        }
        // Case is ignored here because findPacketField ignores it too and would reach only the
        // first of two such names.
        for (std::size_t k = 0; k < i; ++k) {
            if (fields[k].Name.compare(f.Name, Qt::CaseInsensitive) == 0) {
                throw EDatabaseError(QStringLiteral("O pacote tem o campo '%1' duas vezes.").arg(f.Name));
            }
        }
    }
}

} // namespace

TClientDataSet::TClientDataSet(QObject* owner) : TDataSet(owner) {}

void TClientDataSet::SetData(const Packet& packet)
{
    // The cast lets copying and moving share Load; false is what keeps the caller's rows in place.
    Load(const_cast<Packet&>(packet), false);
}

void TClientDataSet::SetData(Packet&& packet)
{
    Load(packet, true);
}

void TClientDataSet::SetData(const Variant& packet)
{
    switch (packet.GetType()) {
    case Variant::Type::Packet:
        Load(const_cast<Packet&>(packet.AsPacket()), false);
        return;
    case Variant::Type::Null:
        // Null is refused, not read as an empty set, and the current rows stay.
        throw EDatabaseError(QStringLiteral("Não há pacote de dados para carregar."));
    default:
        throw EDatabaseError(
            QStringLiteral("O valor recebido (%1) não é um pacote de dados.").arg(packet.TypeName()));
    }
}

// Everything is checked and the new rows built before anything of the data set
// changes, so a refused packet leaves it as it was. `packet` is modified only
// when movable.
void TClientDataSet::Load(Packet& packet, bool movable)
{
    // Fields defined by hand are kept and the packet has to fit them. A set without fields, or
    // with fields taken from an earlier packet, takes those of the new one.
    const bool takeFields = FieldCount() == 0 || m_autoFields;
    if (takeFields) {
        checkPacketFields(packet.Fields);
    }
    const std::vector<FieldDef> defs = takeFields ? packet.Fields : FieldDefs();
    std::vector<Record> rows = PacketRows(packet, movable, defs, takeFields);

    Close();
    // With equal definitions the field objects are kept, not rebuilt.
    if (takeFields && defs != FieldDefs()) {
        ClearFields();
        for (const FieldDef& f : defs) {
            f.Type == TFieldType::ftString ? void(AddStringField(f.Name, f.Size))
                                           : void(AddFloatField(f.Name));
        }
    }
    m_autoFields = takeFields;
    // Staged only after Close, because InternalClose empties m_staged; Open then hands the rows to
    // InternalOpen.
    m_staged = std::move(rows);
    Open();
}

// The packet's rows as rows of `defs`, checked whole first. `packet` is
// modified only when movable.
std::vector<Record> TClientDataSet::PacketRows(Packet& packet, bool movable,
                                               const std::vector<FieldDef>& defs, bool takeFields)
{
    // map[i] is the packet position that fills field i. For fields A, B and a packet B, X, A it is
    // {2, 0}; X is ignored.
    std::vector<int> map;
    if (takeFields) {
        map.resize(defs.size());
        std::iota(map.begin(), map.end(), 0);
    } else {
        map.reserve(defs.size());
        for (const FieldDef& f : defs) {
            const int j = findPacketField(packet, f.Name);
            if (j < 0) {
                throw EDatabaseError(QStringLiteral("O pacote não tem o campo '%1'.").arg(f.Name));
            }
            const TFieldType got = packet.Fields[std::size_t(j)].Type;
            if (got != f.Type) {
                throw EDatabaseError(QStringLiteral("O campo '%1' do pacote é do tipo %2 e não %3.")
                                         .arg(f.Name, typeName(got), typeName(f.Type)));
            }
            map.push_back(j);
        }
    }
    const int packetCount = int(packet.Fields.size());
    // Rows can be taken whole only if the packet has the same fields in the same order. One extra
    // field, even at the end, means building each row anew.
    bool identity = std::size_t(packetCount) == defs.size();
    for (std::size_t i = 0; identity && i < map.size(); ++i) {
        identity = map[i] == int(i);
    }

    // Comes before the rows are taken, so a refused packet keeps its rows even when they could be
    // moved.
    CheckRows(packet, defs, map);

    std::vector<Record> rows;
    if (identity) {
        rows = movable ? std::move(packet.Rows) : packet.Rows;
    } else {
        rows.reserve(packet.Rows.size());
        RecordBuilder builder(int(defs.size()));
        for (const Record& row : packet.Rows) {
            for (int j : map) {
                if (row.IsNull(j)) {
                    builder.AddNull();
                } else {
                    builder.AddText(row.Text(j));
                }
            }
            rows.push_back(builder.Finish());
        }
    }

    return rows;
}

// Every row of the packet against the fields it fills (map: the packet's
// field of each of defs).
void TClientDataSet::CheckRows(const Packet& packet, const std::vector<FieldDef>& defs,
                               const std::vector<int>& map)
{
    const int packetCount = int(packet.Fields.size());
    std::vector<std::string_view> values;
    for (std::size_t r = 0; r < packet.Rows.size(); ++r) {
        const Record& row = packet.Rows[r];
        row.Views(values);
        if (int(values.size()) != packetCount) {
            throw EDatabaseError(QStringLiteral("A linha %1 do pacote tem %2 valores e não %3.")
                                     .arg(r + 1)
                                     .arg(row.Count())
                                     .arg(packetCount));
        }
        for (std::size_t i = 0; i < defs.size(); ++i) {
            const std::string_view value = values[std::size_t(map[i])];
            // Null is told by the missing pointer, not by length zero, and fits any field; an
            // empty text goes through the checks below.
            if (!value.data()) {
                continue; // null
            }
            const std::size_t bytes = value.size();
            if (defs[i].Type == TFieldType::ftString) {
                if (bytes > std::size_t(defs[i].Size)) {
                    throw EDatabaseError(QStringLiteral("O campo '%1' da linha %2 do pacote tem %3 "
                                                        "caracteres; o campo aceita no máximo %4.")
                                             .arg(defs[i].Name)
                                             .arg(r + 1)
                                             .arg(bytes)
                                             .arg(defs[i].Size));
                }
            } else if (bytes != sizeof(double)) {
                // A number is held as the bytes of a double, so another length cannot be one.
                throw EDatabaseError(QStringLiteral("O campo '%1' da linha %2 do pacote não é um número.")
                                         .arg(defs[i].Name)
                                         .arg(r + 1));
            }
        }
    }
}

void TClientDataSet::AppendData(Packet&& packet)
{
    if (!Active()) {
        throw EDatabaseError(QStringLiteral("O conjunto de dados está fechado."));
    }
    // New base rows need the ids right after m_baseCount. With 3 base rows a pending insert
    // already holds 4, the id the first appended row would get.
    if (State() != TDataSetState::dsBrowse || !m_log.empty()) {
        throw EDatabaseError(
            QStringLiteral("Linhas só são acrescentadas a um conjunto de dados sem alterações pendentes."));
    }
    // Checked and converted before the set's own rows are touched, so a bad packet adds nothing.
    std::vector<Record> added = PacketRows(packet, true, FieldDefs(), false);
    if (added.empty()) {
        return;
    }
    std::vector<Record>& rows = MutableRows();
    rows.insert(rows.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    // Base rows keep ids 1..m_baseCount ascending, in their order.
    while (m_rowIds.size() < rows.size()) {
        m_rowIds.push_back(++m_baseCount);
    }
    // 50 rows added to 100 get ids 101 to 150, and the next insert gets 151.
    m_nextId = m_baseCount + 1;
    // The rows went in at the end, so the current index still means the same row.
    ResetCursorAfterRowsChanged(CurrentRow());
}

Packet TClientDataSet::Data() const
{
    Packet p;
    p.Fields = FieldDefs();
    const auto& rows = Rows();
    p.Rows.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A row still being inserted is not part of the contents yet.
        if (State() == TDataSetState::dsInsert && int(i) == CurrentRow()) {
            continue;
        }
        p.Rows.push_back(rows[i]);
    }
    return p;
}

void TClientDataSet::CreateDataSet()
{
    // Needs fields defined beforehand; rows the set held are dropped and it opens empty.
    CheckFieldsDefined();
    Close();
    m_staged.clear();
    Open();
}

void TClientDataSet::InternalOpen()
{
    std::vector<Record> rows = std::move(m_staged);
    m_staged.clear();
    const std::size_t count = rows.size();
    SetRows(std::move(rows));
    ResetLog(count);
}

void TClientDataSet::InternalClose()
{
    m_staged.clear();
    m_rowIds.clear();
    m_rowIds.shrink_to_fit();
    ResetLog(0);
}

// Change log

void TClientDataSet::ResetLog(std::size_t rowCount)
{
    // Three rows get ids 1, 2 and 3, and the next insert gets 4. Id 0 is not given here, which
    // lets CancelUpdates use it for no current row.
    m_rowIds.resize(rowCount);
    std::iota(m_rowIds.begin(), m_rowIds.end(), std::uint32_t(1));
    m_baseCount = std::uint32_t(rowCount);
    m_nextId = m_baseCount + 1;
    m_log.clear();
    m_logIndex.clear();
    m_liveChanges = 0;
}

TClientDataSet::LogEntry* TClientDataSet::Entry(std::uint32_t rowId)
{
    // The pointer leads into m_log, so it holds only until AddEntry makes the vector grow.
    const auto it = m_logIndex.find(rowId);
    return it == m_logIndex.end() ? nullptr : &m_log[it->second];
}

void TClientDataSet::AddEntry(LogEntry&& entry)
{
    // The size before the push is the position the entry is about to take.
    m_logIndex[entry.RowId] = m_log.size();
    m_log.push_back(std::move(entry));
    ++m_liveChanges;
}

void TClientDataSet::Drop(LogEntry& entry)
{
    // The entry stays in m_log as a dead one: erasing it would shift the positions m_logIndex
    // holds for later entries.
    entry.Live = false;
    entry.Old = Record();
    entry.New = Record();
    m_logIndex.erase(entry.RowId);
    --m_liveChanges;
}

void TClientDataSet::RecordInserted(int row)
{
    const std::uint32_t id = m_nextId++;
    // Inserted at the row's own position, so that m_rowIds stays parallel to the rows.
    m_rowIds.insert(m_rowIds.begin() + row, id);
    AddEntry({ChangeOp::Insert, id, Record(), Rows()[std::size_t(row)]});
}

void TClientDataSet::RecordUpdated(int row, const Record& before)
{
    const std::uint32_t id = m_rowIds[std::size_t(row)];
    const Record& now = Rows()[std::size_t(row)];
    if (LogEntry* e = Entry(id)) {
        // Old is left alone, so several edits count as one change from the base values: 5 to 7 and
        // back to 5 leaves none. An inserted row stays an insert with its latest values.
        e->New = now;
        if (e->Op == ChangeOp::Update && e->New == e->Old) {
            Drop(*e); // back to its base values
        }
        return;
    }
    // A post that changed nothing is not logged.
    if (now == before) {
        return;
    }
    AddEntry({ChangeOp::Update, id, before, now});
}

void TClientDataSet::RecordDeleted(int row, Record&& removed)
{
    const std::uint32_t id = m_rowIds[std::size_t(row)];
    m_rowIds.erase(m_rowIds.begin() + row);
    if (LogEntry* e = Entry(id)) {
        // A row inserted and deleted since the base was set leaves no change at all.
        if (e->Op == ChangeOp::Insert) {
            Drop(*e);
        } else {
            e->Op = ChangeOp::Delete; // Old keeps the base values
            e->New = Record();
        }
        return;
    }
    // No entry means the row was unchanged, so the removed values are the base values.
    AddEntry({ChangeOp::Delete, id, std::move(removed), Record()});
}

int TClientDataSet::ChangeCount() const noexcept
{
    return m_liveChanges;
}

Delta TClientDataSet::GetDelta() const
{
    Delta d;
    d.Fields = FieldDefs();
    d.Changes.reserve(std::size_t(m_liveChanges));
    // Changes come in the order in which each row was first touched. An insert carries only New, a
    // delete only Old, an update both.
    for (const LogEntry& e : m_log) {
        if (!e.Live) {
            continue;
        }
        Change c;
        c.Op = e.Op;
        if (e.Op != ChangeOp::Insert) {
            c.Old = e.Old;
        }
        if (e.Op != ChangeOp::Delete) {
            c.New = e.New;
        }
        d.Changes.push_back(std::move(c));
    }
    return d;
}

void TClientDataSet::MergeChangeLog()
{
    // The rows as they stand become the base, numbered afresh in their order.
    ResetLog(m_rowIds.size());
}

void TClientDataSet::CancelUpdates()
{
    if (!Active()) {
        return;
    }
    // An open edit is dropped first, so the rows below hold only posted values.
    Cancel();
    if (m_liveChanges == 0) {
        return;
    }
    std::vector<LogEntry*> deleted;
    for (LogEntry& e : m_log) {
        if (e.Live && e.Op == ChangeOp::Delete) {
            deleted.push_back(&e);
        }
    }
    // The log is in order of change, but the merge below needs the deleted rows by ascending id,
    // as the base rows are.
    std::sort(deleted.begin(), deleted.end(),
              [](const LogEntry* a, const LogEntry* b) { return a->RowId < b->RowId; });

    auto& rows = MutableRows();
    const std::uint32_t currentId = CurrentRow() >= 0 ? m_rowIds[std::size_t(CurrentRow())] : 0;
    int newCurrent = -1;
    std::vector<Record> out;
    out.reserve(m_baseCount);
    std::size_t d = 0;
    // Merges remaining and deleted rows by id. With base 1 to 4, row 2 deleted and row 5 inserted
    // after 1, the rows are 1, 5, 3, 4: 5 is skipped, 2 returns before 3, and the result is 1, 2,
    // 3, 4.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::uint32_t id = m_rowIds[r];
        if (id > m_baseCount) {
            continue; // inserted since the last load or merge
        }
        while (d < deleted.size() && deleted[d]->RowId < id) {
            out.push_back(std::move(deleted[d++]->Old));
        }
        if (id == currentId) {
            newCurrent = int(out.size());
        }
        LogEntry* e = Entry(id);
        out.push_back(e && e->Op == ChangeOp::Update ? std::move(e->Old) : std::move(rows[r]));
    }
    // Deleted rows that stood after the last remaining one.
    while (d < deleted.size()) {
        out.push_back(std::move(deleted[d++]->Old));
    }
    // The current row was an insert and is gone: the cursor keeps its position, limited to the
    // last row, or -1 when none is left.
    if (newCurrent < 0) {
        newCurrent = std::min(CurrentRow(), int(out.size()) - 1);
    }
    rows = std::move(out);
    ResetLog(rows.size());
    ResetCursorAfterRowsChanged(newCurrent);
}

} // namespace kvl
