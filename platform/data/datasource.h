#pragma once

#include "dataset.h"
#include "platform/data/platform_data_export.h"

#include <QObject>
#include <functional>
#include <vector>

namespace kvl {

// What a control bound to a data source hears. Row indexes are 0-based.
// Per change, a link hears: open/close: ActiveChanged, StateChanged,
// DataSetChanged; insert: RowInserted, StateChanged, DataSetScrolled; post:
// StateChanged, RecordChanged(nullptr); cancel of an edit: StateChanged,
// RecordChanged(nullptr); cancel of an insert: RowRemoved, StateChanged,
// DataSetScrolled; delete: RowRemoved, (StateChanged,) DataSetScrolled; a field
// write: RecordChanged(field); a load, CancelUpdates, EnableControls after a
// batch: DataSetChanged. A link removes itself from its source when destroyed.
class KVL_PLATFORM_DATA_EXPORT TDataLink {
public:
    virtual ~TDataLink();
    virtual void ActiveChanged() {}          // opened or closed
    virtual void StateChanged() {}           // browse, edit, insert...
    virtual void DataSetChanged() {}         // rows replaced: reset everything
    virtual void DataSetScrolled() {}        // current row moved
    virtual void RecordChanged(TField*) {}   // a value of the current row (nullptr: many)
    virtual void RowInserted(int /*row*/) {} // a row appeared at row
    virtual void RowRemoved(int /*row*/) {}  // the row at row vanished
    virtual void UpdateData() {}             // before a post: write pending control text into fields
    TDataSource* DataSource() const noexcept { return m_source; }

private:
    friend class TDataSource;
    TDataSource* m_source = nullptr;
};

// Binds a data set to controls and to the form's state and data handlers.
class KVL_PLATFORM_DATA_EXPORT TDataSource : public QObject {
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(QObject* Sender)>;
    using TDataChangeEvent = std::function<void(QObject* Sender, TField* Field)>;

    explicit TDataSource(QObject* owner = nullptr);
    ~TDataSource() override;

    TDataSet* DataSet() const noexcept { return m_dataSet; }
    void SetDataSet(TDataSet* dataSet);
    TDataSetState State() const noexcept;

    TNotifyEvent OnStateChange;
    // Each runs once per change of the data set: OnDataChange when rows were
    // replaced, the current row moved, or a value changed (Field nullptr:
    // many); OnUpdateData before a post, for controls to write pending text.
    TDataChangeEvent OnDataChange;
    TDataChangeEvent OnUpdateData;

    void AddLink(TDataLink* link);
    void RemoveLink(TDataLink* link);

private:
    friend class TDataSet;
    void StateChanged();
    void ActiveChanged();
    void DataSetChanged();
    void DataSetScrolled();
    void RecordChanged(TField* field);
    void RowInserted(int row);
    void RowRemoved(int row);
    void UpdateData();
    void DataSetDestroyed();
    template <typename F> void ForEachLink(F&& notify);

    TDataSet* m_dataSet = nullptr;
    std::vector<TDataLink*> m_links;
};

} // namespace kvl
