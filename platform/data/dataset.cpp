/*
 * Keeps a table of records in memory with a cursor, and lets one row at a time be edited or
 * inserted. Changes go to an edit buffer standing in for the current row; posting moves it into
 * the rows, cancelling drops it. Moving, inserting and posting first let attached sources flush
 * pending input, and leaving a row posts it if modified and cancels it otherwise. Every change
 * updates rows, cursor and state before telling the sources, so that they read a consistent data
 * set. Handlers fire around these steps, and one that throws in a Before event stops the
 * operation.
 */
#include "platform/data/dataset.h"

#include "platform/data/cp1252.h"
#include "platform/data/datasource.h"
#include "platform/data/exceptions.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace kvl {

namespace {

// Means that no ActiveRowScope is in force and reads follow the cursor.
constexpr int kNoReadRow = -1;

[[noreturn]] void notEditing()
{
    throw EDatabaseError(QStringLiteral("O conjunto de dados não está em edição ou inclusão."));
}

} // namespace

TDataSet::TDataSet(QObject* owner) : QObject(owner) {}

TDataSet::~TDataSet()
{
    // Controls hear only that the data set is gone; no screen handler runs
    // while the data set is half destroyed.
    const auto sources = std::move(m_sources);
    // A moved-from vector has no promised contents, so it is emptied explicitly before any source
    // is called.
    m_sources.clear();
    for (TDataSource* s : sources) {
        // Cut first, so that the source no longer points here when it reacts.
        s->m_dataSet = nullptr;
        s->DataSetDestroyed();
    }
}

// Fields

TStringField& TDataSet::AddStringField(const QString& name, int size)
{
    // Each record holds one value per field, so the set of fields may change only while there are
    // no open rows.
    if (Active()) {
        throw EDatabaseError(
            QStringLiteral("Não é possível criar o campo '%1' com o conjunto de dados aberto.").arg(name));
    }
    if (size < 1) {
        throw EDatabaseError(QStringLiteral("O campo '%1' precisa de um tamanho maior que zero.").arg(name));
    }
    // FindField falls back to ignoring case, so names differing only in case count as duplicates.
    if (name.isEmpty() || FindField(name)) {
        throw EDatabaseError(QStringLiteral("O campo '%1' já existe ou não tem nome.").arg(name));
    }
    auto field = std::make_unique<TStringField>(*this, name, size);
    TStringField& ref = *field;
    // The index is both the field's place in the list and its slot in each record. m_fields owns
    // the field; m_fieldList holds plain pointers in the same order.
    ref.m_index = int(m_fields.size());
    m_fieldList.push_back(&ref);
    m_fields.push_back(std::move(field));
    return ref;
}

TFloatField& TDataSet::AddFloatField(const QString& name)
{
    if (Active()) {
        throw EDatabaseError(
            QStringLiteral("Não é possível criar o campo '%1' com o conjunto de dados aberto.").arg(name));
    }
    if (name.isEmpty() || FindField(name)) {
        throw EDatabaseError(QStringLiteral("O campo '%1' já existe ou não tem nome.").arg(name));
    }
    auto field = std::make_unique<TFloatField>(*this, name);
    TFloatField& ref = *field;
    ref.m_index = int(m_fields.size());
    m_fieldList.push_back(&ref);
    m_fields.push_back(std::move(field));
    return ref;
}

TField* TDataSet::FindField(const QString& name) const
{
    // An exact match anywhere wins over one that differs in case, hence two passes.
    for (TField* f : m_fieldList) {
        if (f->FieldName() == name) {
            return f;
        }
    }
    for (TField* f : m_fieldList) {
        if (f->FieldName().compare(name, Qt::CaseInsensitive) == 0) {
            return f;
        }
    }
    return nullptr;
}

TField& TDataSet::FieldByName(const QString& name) const
{
    if (TField* f = FindField(name)) {
        return *f;
    }
    throw EDatabaseError(QStringLiteral("Campo '%1' não encontrado.").arg(name));
}

std::vector<FieldDef> TDataSet::FieldDefs() const
{
    std::vector<FieldDef> defs;
    defs.reserve(m_fieldList.size());
    for (const TField* f : m_fieldList) {
        // Only string fields carry a size; the others report 0.
        defs.push_back(
            {f->FieldName(), f->DataType(), f->DataType() == TFieldType::ftString ? f->Size() : 0});
    }
    return defs;
}

void TDataSet::CheckFieldsDefined() const
{
    if (m_fieldList.empty()) {
        throw EDatabaseError(QStringLiteral("O conjunto de dados não tem campos definidos."));
    }
}

void TDataSet::ClearFields()
{
    if (Active()) {
        throw EDatabaseError(QStringLiteral("Não é possível remover campos com o conjunto de dados aberto."));
    }
    // The plain pointers go before the objects they point to.
    m_fieldList.clear();
    m_fields.clear();
}

// Opening and closing

void TDataSet::Open()
{
    if (Active()) {
        return;
    }
    Fire(BeforeOpen);
    CheckFieldsDefined();
    // Lets SetRows accept rows from InternalOpen while the state is still inactive, and keeps it
    // from notifying, since that is done below once.
    m_opening = true;
    try {
        InternalOpen();
    } catch (...) {
        m_opening = false;
        // A failed opening leaves the data set closed and empty, and the caller gets the original
        // exception.
        m_rows.clear();
        throw;
    }
    m_opening = false;
    m_current = m_rows.empty() ? -1 : 0;
    // A freshly opened set stands at its beginning; with no rows it is at both ends at once.
    m_bof = true;
    m_eof = m_rows.empty();
    m_modified = false;
    m_state = TDataSetState::dsBrowse;
    NotifyState(true);
    NotifyDataSetChanged();
    Fire(AfterOpen);
    Fire(AfterScroll);
}

void TDataSet::Close()
{
    if (!Active()) {
        return;
    }
    Fire(BeforeClose);
    // A pending edit or insert is dropped with everything else.
    InternalClose();
    // InternalClose has already run, with the rows still in place for it to use.
    m_rows.clear();
    m_editBuffer = Record();
    m_current = -1;
    m_bof = m_eof = true;
    m_modified = false;
    m_state = TDataSetState::dsInactive;
    NotifyState(true);
    NotifyDataSetChanged();
    Fire(AfterClose);
}

void TDataSet::SetActive(bool value)
{
    value ? Open() : Close();
}

void TDataSet::CheckActive() const
{
    if (!Active()) {
        throw EDatabaseError(QStringLiteral("O conjunto de dados está fechado."));
    }
}

// These hooks do nothing here. The three row hooks are called once the rows and state have settled
// back to browse, and before the sources are notified.
void TDataSet::InternalOpen() {}
void TDataSet::InternalClose() {}
void TDataSet::RecordInserted(int) {}
void TDataSet::RecordUpdated(int, const Record&) {}
void TDataSet::RecordDeleted(int, Record&&) {}

// Moving

int TDataSet::RecNo() const noexcept
{
    // Rows count from 0 inside and from 1 outside; with no current row, -1 gives 0.
    return m_current + 1;
}

int TDataSet::RecordCount() const noexcept
{
    return int(m_rows.size());
}

bool TDataSet::IsEmpty() const noexcept
{
    return m_rows.empty();
}

void TDataSet::SetCurrent(int row, bool notifyScroll)
{
    // Staying on the same row is silent, as when MoveBy runs into an end.
    const bool moved = row != m_current;
    m_current = row;
    if (moved && notifyScroll) {
        NotifyScrolled();
        Fire(AfterScroll);
    }
}

void TDataSet::First()
{
    CheckActive();
    // Settles a pending row before BeforeScroll fires, so an error in posting leaves the cursor
    // where it was.
    CheckBrowseMode();
    Fire(BeforeScroll);
    m_bof = true;
    m_eof = m_rows.empty();
    m_current = m_rows.empty() ? -1 : 0;
    // Sent even if the cursor was already on the first row, unlike in MoveBy.
    NotifyScrolled();
    Fire(AfterScroll);
}

void TDataSet::Last()
{
    CheckActive();
    CheckBrowseMode();
    Fire(BeforeScroll);
    m_eof = true;
    m_bof = m_rows.empty();
    // Gives -1 when there are no rows, the value for no current row.
    m_current = int(m_rows.size()) - 1;
    NotifyScrolled();
    Fire(AfterScroll);
}

void TDataSet::Next()
{
    MoveBy(1);
}

void TDataSet::Prior()
{
    MoveBy(-1);
}

void TDataSet::MoveBy(int distance)
{
    CheckActive();
    // A distance of zero does not even settle a pending edit.
    if (distance == 0) {
        return;
    }
    // The target is worked out from the row as the user sees it: when settling
    // makes an untouched new row vanish, the rows below it move up by one.
    const bool mayVanish = m_state == TDataSetState::dsInsert;
    const int insertPos = m_current;
    const std::size_t countBefore = m_rows.size();
    CheckBrowseMode();
    // Computed in long long, so a very large distance cannot overflow.
    long long target = (long long)m_current + distance;
    // With a new row at 2, the old row 2 sits at 3 until the new one vanishes. Next then aims at 2
    // + 1 - 1 = 2, the old row below, and Prior at 2 - 1 = 1, the row above.
    if (mayVanish && m_rows.size() + 1 == countBefore) {
        target = (long long)insertPos + distance - (distance > 0 ? 1 : 0);
    }
    Fire(BeforeScroll);
    const long long last = (long long)m_rows.size() - 1;
    if (last < 0) {
        m_bof = m_eof = true;
        return;
    }
    // The flags are set only by trying to pass an end, not by reaching it. On row 2 of rows 0 to
    // 2, Next aims at 3, so m_eof turns true and the cursor stays on 2.
    m_bof = target < 0;
    m_eof = target > last;
    SetCurrent(int(std::clamp(target, 0LL, last)), true);
}

void TDataSet::SetRecNo(int recNo)
{
    CheckActive();
    if (m_rows.empty()) {
        return;
    }
    // Out-of-range numbers go to the nearest end, so this never sets m_bof or m_eof by
    // overshooting.
    recNo = std::clamp(recNo, 1, int(m_rows.size()));
    MoveBy(recNo - RecNo());
}

// Changing

void TDataSet::Edit()
{
    CheckActive();
    if (Editing()) {
        return;
    }
    // With no row to edit, editing starts a new one.
    if (m_rows.empty()) {
        Insert();
        return;
    }
    Fire(BeforeEdit);
    // A copy: the stored row stays untouched until the post, which is what makes Cancel cheap.
    m_editBuffer = m_rows[std::size_t(m_current)];
    m_modified = false;
    SetState(TDataSetState::dsEdit);
    Fire(AfterEdit);
}

void TDataSet::Insert()
{
    InsertRow(false);
}

void TDataSet::Append()
{
    InsertRow(true);
}

void TDataSet::StartNewRow(int position)
{
    m_editBuffer = BlankRecord();
    // A blank placeholder goes into the rows so that counts and positions include the new row; its
    // values are read from the edit buffer until it is posted.
    m_rows.insert(m_rows.begin() + position, BlankRecord());
    m_current = position;
    m_bof = m_eof = false;
    m_modified = false;
}

void TDataSet::InsertRow(bool append)
{
    CheckActive();
    CheckBrowseMode();
    Fire(BeforeInsert);
    Fire(BeforeScroll);
    // Worked out after the settling and the Before events, which may have moved the cursor or
    // changed the rows. Insert goes before the current row, Append or an empty set at the end.
    const int position = append || m_current < 0 ? int(m_rows.size()) : m_current;
    StartNewRow(position);
    // Set directly rather than through SetState, so the sources hear of the new row before they
    // hear of the state.
    m_state = TDataSetState::dsInsert;
    NotifyRowInserted(position);
    NotifyState(false);
    NotifyScrolled();
    try {
        // Fires in the insert state, so the handler can write default values to the fields.
        Fire(OnNewRecord);
    } catch (...) {
        // If the defaults fail, the half-made row is taken out again and the data set returns to
        // browsing.
        DiscardInsert();
        throw;
    }
    // Defaults written by OnNewRecord do not make the row modified: an
    // untouched new row still vanishes when the user moves away.
    m_modified = false;
    Fire(AfterInsert);
    Fire(AfterScroll);
}

void TDataSet::DiscardInsert()
{
    const int position = m_current;
    m_rows.erase(m_rows.begin() + position);
    m_editBuffer = Record();
    m_modified = false;
    // The cursor takes the row that moved up into the place, or the last one: discarding row 3 of
    // rows 0 to 3 leaves it on 2.
    m_current = m_rows.empty() ? -1 : std::min(position, int(m_rows.size()) - 1);
    m_bof = m_eof = m_rows.empty();
    m_state = TDataSetState::dsBrowse;
    NotifyRowRemoved(position);
    NotifyState(false);
    NotifyScrolled();
}

void TDataSet::CheckRequiredFields() const
{
    for (const TField* f : m_fieldList) {
        // Looks at the buffer, not the stored row. A refusal throws before PostRow changes
        // anything, so the edit stays open to be corrected.
        if (f->Required && m_editBuffer.IsNull(f->Index())) {
            throw EDatabaseError(QStringLiteral("O campo '%1' deve ser informado.").arg(f->DisplayName()));
        }
    }
}

void TDataSet::Post()
{
    CheckActive();
    if (!Editing()) {
        return;
    }
    // Controls may hold typed text not yet written to their fields; it must arrive before the
    // checks and the store.
    NotifyUpdateData();
    if (!Editing()) {
        return; // a control's flush settled the row itself
    }
    PostRow();
}

void TDataSet::PostRow()
{
    // Comes before the required-field check, so a handler can still fill in what is missing.
    Fire(BeforePost);
    CheckRequiredFields();
    const int row = m_current;
    const bool inserted = m_state == TDataSetState::dsInsert;
    if (inserted) {
        m_rows[std::size_t(row)] = std::move(m_editBuffer);
        m_editBuffer = Record();
        // Must precede the hook: while editing, RowAt would return the buffer, which has just been
        // emptied. A new row is reported even if nothing was written to it.
        m_state = TDataSetState::dsBrowse;
        RecordInserted(row);
    } else {
        const bool modified = m_modified;
        // The previous values are kept aside for RecordUpdated, which receives the old row while
        // the new one is already stored.
        Record before = std::move(m_rows[std::size_t(row)]);
        m_rows[std::size_t(row)] = std::move(m_editBuffer);
        m_editBuffer = Record();
        m_state = TDataSetState::dsBrowse;
        // An edit in which nothing was written is no change.
        if (modified) {
            RecordUpdated(row, before);
        }
    }
    m_modified = false;
    NotifyState(false);
    NotifyRecordChanged(nullptr);
    Fire(AfterPost);
}

void TDataSet::Cancel()
{
    CheckActive();
    if (!Editing()) {
        return;
    }
    Fire(BeforeCancel);
    // Read now, because DiscardInsert puts the state back to browse.
    const bool inserted = m_state == TDataSetState::dsInsert;
    if (inserted) {
        DiscardInsert();
    } else {
        // The stored row was never written to, so dropping the buffer restores it.
        m_editBuffer = Record();
        m_modified = false;
        m_state = TDataSetState::dsBrowse;
        NotifyState(false);
        NotifyRecordChanged(nullptr);
    }
    Fire(AfterCancel);
    if (inserted) {
        Fire(AfterScroll);
    }
}

void TDataSet::Delete()
{
    CheckActive();
    // An unposted row was never reported as inserted, so it is cancelled rather than deleted, and
    // no delete event or hook runs.
    if (m_state == TDataSetState::dsInsert) {
        Cancel();
        return;
    }
    if (m_rows.empty()) {
        throw EDatabaseError(QStringLiteral("Não há registro para excluir."));
    }
    Fire(BeforeDelete);
    Fire(BeforeScroll);
    const int row = m_current;
    const bool wasEditing = m_state == TDataSetState::dsEdit;
    // Takes the stored values, not those of an edit in progress, so the hook receives the row as
    // last posted.
    Record removed = std::move(m_rows[std::size_t(row)]);
    m_rows.erase(m_rows.begin() + row);
    m_editBuffer = Record();
    m_modified = false;
    m_state = TDataSetState::dsBrowse;
    const int count = int(m_rows.size());
    // The next row moves up under the cursor, or the new last row is taken. Deleting row 2 of rows
    // 0 to 2 leaves count 2, puts the cursor on 1 and sets m_eof, since row equals count.
    m_current = count == 0 ? -1 : std::min(row, count - 1);
    m_bof = count == 0;
    m_eof = count == 0 || row == count; // the last row went
    RecordDeleted(row, std::move(removed));
    NotifyRowRemoved(row);
    if (wasEditing) {
        NotifyState(false);
    }
    NotifyScrolled();
    Fire(AfterDelete);
    Fire(AfterScroll);
}

void TDataSet::CheckBrowseMode()
{
    CheckActive();
    if (!Editing()) {
        return;
    }
    NotifyUpdateData();
    // Flushing the controls can run handlers that post or cancel by themselves, so the state is
    // tested again.
    if (!Editing()) {
        return;
    }
    // Only a row that was written to is posted; an untouched edit is closed, and an untouched new
    // row disappears.
    if (m_modified) {
        PostRow();
    } else {
        Cancel();
    }
}

// Values

const Record& TDataSet::RowAt(int row) const
{
    if (row < 0 || std::size_t(row) >= m_rows.size()) {
        throw EDatabaseError(
            QStringLiteral("Linha %1 fora do conjunto de dados de %2 linhas.").arg(row).arg(m_rows.size()));
    }
    // The row being edited reads from the buffer, so a display shows the values not yet posted.
    if (row == m_current && Editing()) {
        return m_editBuffer;
    }
    return m_rows[std::size_t(row)];
}

const Record* TDataSet::ActiveRecord() const
{
    if (!Active()) {
        return nullptr;
    }
    // An ActiveRowScope makes field reads look at another row without moving the cursor or firing
    // events.
    const int row = m_readRow != kNoReadRow ? m_readRow : m_current;
    if (row < 0 || std::size_t(row) >= m_rows.size()) {
        return nullptr;
    }
    return &RowAt(row);
}

TDataSet::ActiveRowScope::ActiveRowScope(const TDataSet& dataSet, int row)
    : m_dataSet(dataSet), m_saved(dataSet.m_readRow)
{
    // A negative row must read as no record. Kept as -1 it would equal kNoReadRow and fall back to
    // the cursor, so it becomes a row number beyond the data.
    m_dataSet.m_readRow = row < 0 ? INT_MAX : row;
}

TDataSet::ActiveRowScope::~ActiveRowScope()
{
    // Restores the previous row rather than clearing it, so scopes can be nested.
    m_dataSet.m_readRow = m_saved;
}

void TDataSet::StoreText(TField& field, const QString& text)
{
    const qsizetype bad = cp1252::FirstUnrepresentable(text);
    if (bad >= 0) {
        // Takes two UTF-16 units so that a character stored as a surrogate pair is shown whole;
        // only the first code point is used.
        const char32_t cp = text.mid(bad, 2).toUcs4().value(0);
        throw EDatabaseError(QStringLiteral("O caractere '%1' não pode ser gravado no campo '%2'.")
                                 .arg(QString::fromUcs4(&cp, 1), field.DisplayName()));
    }
    // After the test above each character is one UTF-16 unit and one byte, so this length is also
    // the stored size. Longer text is refused, not cut.
    if (text.size() > field.Size()) {
        throw EDatabaseError(
            QStringLiteral("O campo '%1' aceita no máximo %2 caracteres; o texto informado tem %3.")
                .arg(field.DisplayName())
                .arg(field.Size())
                .arg(text.size()));
    }
    m_editBuffer.SetText(field.Index(), cp1252::FromUnicode(text));
}

void TDataSet::SetFieldValue(TField& field, const Variant& value)
{
    // The index means a slot in this data set's buffer; another set's field would write to the
    // wrong one.
    if (&field.DataSet() != this) {
        throw EDatabaseError(
            QStringLiteral("O campo '%1' é de outro conjunto de dados.").arg(field.FieldName()));
    }
    if (!Editing()) {
        notEditing();
    }
    const int i = field.Index();
    const bool isText = field.DataType() == TFieldType::ftString;
    switch (value.GetType()) {
    case Variant::Type::Null:
        m_editBuffer.SetNull(i);
        break;
    case Variant::Type::String:
        if (isText) {
            StoreText(field, value.AsString());
        } else if (value.AsString().trimmed().isEmpty()) {
            // Blank text clears a numeric field instead of being parsed.
            m_editBuffer.SetNull(i);
        } else {
            m_editBuffer.SetNumber(i, ParseFloat(value.AsString()));
        }
        break;
    case Variant::Type::Number:
        // NaN and infinity are stopped here, since the encoder would refuse them when the record
        // is sent.
        if (!std::isfinite(value.AsNumber())) {
            throw EDatabaseError(
                QStringLiteral("O campo '%1' só aceita números finitos.").arg(field.DisplayName()));
        }
        if (isText) {
            // A number put in a text field goes through the same size check as typed text.
            StoreText(field, FormatFloat(value.AsNumber()));
        } else {
            m_editBuffer.SetNumber(i, value.AsNumber());
        }
        break;
    default:
        throw EDatabaseError(QStringLiteral("O campo '%1' não aceita um valor do tipo %2.")
                                 .arg(field.DisplayName(), value.TypeName()));
    }
    // Set even when the new value equals the old one; values are not compared.
    m_modified = true;
    // Sources are told before OnChange runs, and by then the value is in the buffer, so the
    // handler can read it or set other fields.
    NotifyRecordChanged(&field);
    if (field.OnChange) {
        field.OnChange(field);
    }
}

Record TDataSet::BlankRecord() const
{
    return Record(FieldCount());
}

// Rows from subclasses

void TDataSet::SetRows(std::vector<Record>&& rows)
{
    if (!Active() && !m_opening) {
        throw EDatabaseError(QStringLiteral("O conjunto de dados está fechado."));
    }
    const int count = FieldCount();
    // Every row is checked before any is taken, so a refusal leaves the current rows and cursor
    // untouched.
    for (const Record& r : rows) {
        if (r.Count() != count) {
            throw EDatabaseError(QStringLiteral("Linha com %1 valores num conjunto de dados de %2 campos.")
                                     .arg(r.Count())
                                     .arg(count));
        }
    }
    m_rows = std::move(rows);
    m_current = m_rows.empty() ? -1 : 0;
    m_bof = true;
    m_eof = m_rows.empty();
    if (m_opening) {
        return;
    }
    // Replacing the rows drops a pending edit without asking; sources hear of the state only if
    // there was one.
    const bool wasEditing = Editing();
    m_editBuffer = Record();
    m_modified = false;
    m_state = TDataSetState::dsBrowse;
    if (wasEditing) {
        NotifyState(false);
    }
    NotifyDataSetChanged();
}

void TDataSet::ResetCursorAfterRowsChanged(int current)
{
    const int count = int(m_rows.size());
    // For use after the rows have been changed directly: the wanted position is brought into
    // range, or becomes -1 when none are left.
    m_current = count == 0 ? -1 : std::clamp(current, 0, count - 1);
    m_bof = m_current <= 0;
    m_eof = count == 0;
    NotifyDataSetChanged();
}

// Controls

void TDataSet::DisableControls()
{
    // Calls nest; only the outermost records the state to compare with when controls come back.
    if (m_disableCount++ == 0) {
        m_changedWhileDisabled = false;
        m_stateWhenDisabled = m_state;
    }
}

void TDataSet::EnableControls()
{
    // A call without a matching DisableControls does nothing, and nothing is sent if no notice was
    // held back.
    if (m_disableCount == 0 || --m_disableCount > 0 || !m_changedWhileDisabled) {
        return;
    }
    m_changedWhileDisabled = false;
    // Compares open with closed only: browse to edit is a state change, while browse to inactive
    // is an active change too.
    const bool activeChanged = (m_stateWhenDisabled == TDataSetState::dsInactive) != !Active();
    if (m_stateWhenDisabled != m_state) {
        NotifyState(activeChanged);
    }
    // One full refresh replaces all the row, record and scroll notices held back meanwhile.
    NotifyDataSetChanged();
}

void TDataSet::Attach(TDataSource* source)
{
    // Attaching twice has no effect, so a source never gets the same notice twice.
    if (std::find(m_sources.begin(), m_sources.end(), source) == m_sources.end()) {
        m_sources.push_back(source);
    }
}

void TDataSet::Detach(TDataSource* source)
{
    m_sources.erase(std::remove(m_sources.begin(), m_sources.end(), source), m_sources.end());
}

template <typename F> void TDataSet::ForEachSource(F&& notify)
{
    if (m_disableCount > 0) {
        // The notice itself is lost; only the fact that something changed is remembered for
        // EnableControls.
        m_changedWhileDisabled = true;
        return;
    }
    // A handler may attach or detach sources while we go.
    const auto sources = m_sources;
    for (TDataSource* s : sources) {
        // Looks the pointer up in the live list before using it, as a source detached by an
        // earlier handler may no longer exist.
        if (std::find(m_sources.begin(), m_sources.end(), s) != m_sources.end()) {
            notify(*s);
        }
    }
}

void TDataSet::SetState(TDataSetState state)
{
    if (state == m_state) {
        return;
    }
    // True only when crossing between closed and open, in either direction.
    const bool activeChanged = (state == TDataSetState::dsInactive) != (m_state == TDataSetState::dsInactive);
    m_state = state;
    NotifyState(activeChanged);
}

void TDataSet::NotifyState(bool activeChanged)
{
    ForEachSource([activeChanged](TDataSource& s) {
        // Sources learn that the set opened or closed before they learn its new state.
        if (activeChanged) {
            s.ActiveChanged();
        }
        s.StateChanged();
    });
}

void TDataSet::NotifyUpdateData()
{
    // Not held back by DisableControls: a control's pending text must reach
    // its field before a post, or the edit would be lost.
    const auto sources = m_sources;
    for (TDataSource* s : sources) {
        if (std::find(m_sources.begin(), m_sources.end(), s) != m_sources.end()) {
            s->UpdateData();
        }
    }
}

void TDataSet::NotifyDataSetChanged()
{
    ForEachSource([](TDataSource& s) { s.DataSetChanged(); });
}

void TDataSet::NotifyRecordChanged(TField* field)
{
    // A null field means the whole record may have changed, as after a post or a cancel.
    ForEachSource([field](TDataSource& s) { s.RecordChanged(field); });
}

void TDataSet::NotifyRowInserted(int row)
{
    ForEachSource([row](TDataSource& s) { s.RowInserted(row); });
}

void TDataSet::NotifyRowRemoved(int row)
{
    ForEachSource([row](TDataSource& s) { s.RowRemoved(row); });
}

void TDataSet::NotifyScrolled()
{
    ForEachSource([](TDataSource& s) { s.DataSetScrolled(); });
}

void TDataSet::Fire(const TDataSetNotifyEvent& event)
{
    // Events without a handler are skipped. DisableControls does not hold events back, only the
    // notices to sources.
    if (event) {
        event(*this);
    }
}

} // namespace kvl
