#pragma once

#include "dataset.h"

#include <cstdint>
#include <vector>

namespace kvl {

// A data set filled whole from packets, with a log of the changes made since
// the last load or merge.
class TClientDataSet : public TDataSet {
    Q_OBJECT
public:
    explicit TClientDataSet(QObject* owner = nullptr);

    // Loading replaces everything (rows and change log), opens the data set and
    // leaves the first row current. A packet that lacks a defined field, or
    // holds it with another type, is refused with EDatabaseError naming it and
    // the data set keeps what it held. Extra packet fields are ignored. Without
    // persistent fields, the packet's fields are taken as they come.
    void SetData(const Packet& packet);
    void SetData(const Variant& packet); // a Variant holding a Packet
    Packet Data() const;                 // current rows (pending changes included)

    // Change log
    int ChangeCount() const noexcept;
    Delta GetDelta() const;
    void MergeChangeLog();
    void CancelUpdates();

    // A data set opened with no packet holds no rows.
    void CreateDataSet();

protected:
    void InternalOpen() override;
    void InternalClose() override;
    void RecordInserted(int row) override;
    void RecordUpdated(int row, const Record& before) override;
    void RecordDeleted(int row, Record&& removed) override;

private:
    struct LogEntry {
        ChangeOp Op;         // net change of the row
        std::uint32_t RowId; // identity of the row across moves
        Record Old;          // base values (Update, Delete)
        int BasePosition;    // where a deleted row stood, for CancelUpdates
    };
    std::vector<std::uint32_t> m_rowIds; // parallel to the rows
    std::vector<Record> m_base;          // rows as last loaded or merged
    std::vector<std::uint32_t> m_baseIds;
    std::vector<LogEntry> m_log;         // in order of first change
    std::uint32_t m_nextId = 1;
};

} // namespace kvl
