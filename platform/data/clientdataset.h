#pragma once

#include "dataset.h"
#include "platform/data/platform_data_export.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kvl {

// A data set filled whole from packets, with a log of the changes made since
// the last load or merge.
class KVL_PLATFORM_DATA_EXPORT TClientDataSet : public TDataSet {
    Q_OBJECT
public:
    explicit TClientDataSet(QObject* owner = nullptr);

    // Loading replaces everything (rows and change log), opens the data set and
    // leaves the first row current. A packet that lacks a defined field, or
    // holds it with another type, is refused with EDatabaseError naming it and
    // the data set keeps what it held. Extra packet fields are ignored. Without
    // persistent fields, the packet's fields are taken as they come. Packet
    // fields are found by name, exactly, else ignoring case. The data set's own
    // sizes apply: a longer text in the packet refuses the load. Loading closes
    // and opens the data set (a pending edit is dropped; the open and close
    // events run).
    void SetData(const Packet& packet);
    void SetData(Packet&& packet);       // takes the rows over when the fields line up
    void SetData(const Variant& packet); // a Variant holding a Packet
    Packet Data() const;                 // posted rows (pending changes included)

    // Adds the packet's rows after the last one as rows of the last load (no
    // change logged) and keeps the current row: the next page of a list the
    // server sends piece by piece, without copying the pages before it. The
    // packet's fields are found as SetData finds them; only while browsing
    // with no change logged. A refused packet (EDatabaseError)
    // changes nothing.
    void AppendData(Packet&& packet);

    // Change log: each row once with its net change since the last load or
    // merge (an insert edited stays one insert; an insert deleted is nothing;
    // an edit that brings a row back to its base values is nothing).
    int ChangeCount() const noexcept;
    Delta GetDelta() const;
    void MergeChangeLog();
    // Drops a pending edit or insert, then undoes every logged change: inserted
    // rows vanish, edited rows take their base values, deleted rows come back
    // where they stood.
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
        Record New;          // latest posted values (Insert, Update)
        bool Live = true;    // false once the change netted out to nothing
    };
    void Load(Packet& packet, bool movable);
    std::vector<Record> PacketRows(Packet& packet, bool movable, const std::vector<FieldDef>& defs,
                                   bool takeFields);
    static void CheckRows(const Packet& packet, const std::vector<FieldDef>& defs,
                          const std::vector<int>& map);
    void ResetLog(std::size_t rowCount);
    LogEntry* Entry(std::uint32_t rowId);
    void AddEntry(LogEntry&& entry);
    void Drop(LogEntry& entry);

    // Row ids, parallel to the posted rows (a row being inserted has none yet).
    // Ids 1..m_baseCount are the rows of the last load or merge, ascending in
    // their order, which rows keep: that is how deleted rows find their place.
    std::vector<std::uint32_t> m_rowIds;
    std::uint32_t m_baseCount = 0;
    std::uint32_t m_nextId = 1;
    std::vector<LogEntry> m_log;                               // in order of first change
    std::unordered_map<std::uint32_t, std::size_t> m_logIndex; // row id -> live entry
    int m_liveChanges = 0;
    std::vector<Record> m_staged; // rows for the next InternalOpen
    bool m_autoFields = false;    // fields were taken from a packet
};

} // namespace kvl
