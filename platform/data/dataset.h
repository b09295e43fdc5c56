#pragma once

#include "field.h"
#include "packet.h"
#include "platform/data/platform_data_export.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace kvl {

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

class TDataSource;

// A data set: fields, rows, a current row, a state and the events that
// screens hang their rules on. It keeps its rows in memory; subclasses fill
// them (a client data set from packets, a query from the database).
//
// A failure in a Before event (or anywhere before the change is made) leaves
// the data set in the state it was in, with its values.
//
// Event order: Insert/Append: (pending row posted) BeforeInsert, BeforeScroll,
// new row in dsInsert, OnNewRecord, AfterInsert, AfterScroll. Post: BeforePost,
// store, dsBrowse, AfterPost. Cancel: BeforeCancel, discard, dsBrowse,
// AfterCancel (and AfterScroll when an inserted row vanished). Delete:
// BeforeDelete, BeforeScroll, remove, AfterDelete, AfterScroll. Moving: pending
// row posted, BeforeScroll, move, AfterScroll (only when the row changed).
class KVL_PLATFORM_DATA_EXPORT TDataSet : public QObject {
    Q_OBJECT
public:
    using TDataSetNotifyEvent = std::function<void(TDataSet& DataSet)>;

    explicit TDataSet(QObject* owner = nullptr);
    ~TDataSet() override;

    // Fields, in definition order. The data set owns them.
    TStringField& AddStringField(const QString& name, int size);
    TFloatField& AddFloatField(const QString& name);
    const std::vector<TField*>& Fields() const noexcept { return m_fieldList; }
    int FieldCount() const noexcept { return int(m_fieldList.size()); }
    TField* FindField(const QString& name) const;   // exact, then ignoring case
    TField& FieldByName(const QString& name) const; // throws EDatabaseError
    std::vector<FieldDef> FieldDefs() const;

    // State
    TDataSetState State() const noexcept { return m_state; }
    bool Active() const noexcept { return m_state != TDataSetState::dsInactive; }
    bool Modified() const noexcept { return m_modified; }
    void Open();
    void Close();
    void SetActive(bool value);

    // Moving. RecNo is 1-based; 0 when there is no row. Moving first settles a
    // pending edit or insert (CheckBrowseMode); when that fails nothing moves.
    // RecordCount includes a row being inserted.
    void First();
    void Next();
    void Prior();
    void Last();
    void MoveBy(int distance);
    int RecNo() const noexcept;
    void SetRecNo(int recNo);
    int RecordCount() const noexcept;
    bool IsEmpty() const noexcept;
    bool Eof() const noexcept { return m_eof; }
    bool Bof() const noexcept { return m_bof; }

    // Changing. Edit on an empty data set inserts; Delete while inserting
    // cancels; Post and Cancel in browse state do nothing; on a closed data
    // set each throws EDatabaseError.
    void Edit();
    void Insert(); // a new row before the current one
    void Append(); // a new row after the last one
    void Post();
    void Cancel();
    void Delete();
    // Settles a pending edit or insert: posts it when a field was written,
    // else cancels it (an untouched new row vanishes).
    void CheckBrowseMode();
    void CheckActive() const;

    // Events
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent OnNewRecord;

    // Batch display updates: while disabled, data sources hear nothing; the
    // last EnableControls tells them the whole data set changed.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const noexcept { return m_disableCount > 0; }

    // Read access to any row for grids (0-based row index, field index).
    // While a row is being edited, that row reads from the edit buffer.
    const Record& RowAt(int row) const;
    int CurrentRow() const noexcept { return m_current; } // 0-based, -1 when none

    // While alive, fields read the given row instead of the current one (see
    // TField::DisplayTextAt). Nothing moves and nobody is notified.
    class ActiveRowScope {
    public:
        ActiveRowScope(const TDataSet& dataSet, int row);
        ~ActiveRowScope();
        ActiveRowScope(const ActiveRowScope&) = delete;
        ActiveRowScope& operator=(const ActiveRowScope&) = delete;

    private:
        const TDataSet& m_dataSet;
        int m_saved;
    };

    // Value access used by TField.
    const Record* ActiveRecord() const;
    void SetFieldValue(TField& field, const Variant& value);

protected:
    // Subclass hooks. InternalOpen fills the rows (SetRows) from its source.
    virtual void InternalOpen();
    virtual void InternalClose();
    // Change log hooks for TClientDataSet: a posted insert/update, a delete.
    virtual void RecordInserted(int row);
    virtual void RecordUpdated(int row, const Record& before);
    virtual void RecordDeleted(int row, Record&& removed);

    // Replaces every row; leaves the first row current. Only while active or opening.
    void SetRows(std::vector<Record>&& rows);
    std::vector<Record>& MutableRows() noexcept { return m_rows; }
    const std::vector<Record>& Rows() const noexcept { return m_rows; }
    void ResetCursorAfterRowsChanged(int current); // after a subclass rewrote rows
    void CheckFieldsDefined() const;
    void ClearFields(); // only while inactive

private:
    friend class TDataSource;
    friend class TField;
    void SetState(TDataSetState state);
    void SetCurrent(int row, bool notifyScroll);
    bool Editing() const noexcept
    {
        return m_state == TDataSetState::dsEdit || m_state == TDataSetState::dsInsert;
    }
    void InsertRow(bool append);
    void PostRow();
    void DiscardInsert();
    void CheckRequiredFields() const;
    void StoreText(TField& field, const QString& text);
    template <typename F> void ForEachSource(F&& notify);
    void NotifyState(bool activeChanged);
    void NotifyUpdateData();
    void NotifyDataSetChanged();
    void NotifyRecordChanged(TField* field);
    void NotifyRowInserted(int row);
    void NotifyRowRemoved(int row);
    void NotifyScrolled();
    void Attach(TDataSource* source);
    void Detach(TDataSource* source);
    void Fire(const TDataSetNotifyEvent& event);
    void StartNewRow(int position);
    Record BlankRecord() const;

    std::vector<std::unique_ptr<TField>> m_fields;
    std::vector<TField*> m_fieldList;
    std::vector<Record> m_rows;
    Record m_editBuffer;
    int m_current = -1;
    bool m_bof = true;
    bool m_eof = true;
    bool m_modified = false;
    TDataSetState m_state = TDataSetState::dsInactive;
    int m_disableCount = 0;
    bool m_changedWhileDisabled = false;
    TDataSetState m_stateWhenDisabled = TDataSetState::dsInactive;
    bool m_opening = false;
    mutable int m_readRow = -1; // ActiveRowScope; -1 when unset
    std::vector<TDataSource*> m_sources;
};

} // namespace kvl
