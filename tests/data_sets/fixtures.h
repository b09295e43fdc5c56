#pragma once

#include "platform/data/clientdataset.h"
#include "platform/data/codec.h"
#include "platform/data/cp1252.h"
#include "platform/data/datasource.h"

#include <QStringList>

namespace kvl::test {

// A small discount-like data set: CODE text(4), NAME text(10), VALUE float.
inline void defineFields(TClientDataSet& ds)
{
    ds.AddStringField("CODE", 4);
    ds.AddStringField("NAME", 10);
    ds.AddFloatField("VALUE");
}

// "A|alpha|1,5" per row; null shows as "~".
inline QString describe(const Record& r, const std::vector<FieldDef>& fields)
{
    QStringList parts;
    for (int i = 0; i < int(fields.size()); ++i) {
        if (r.IsNull(i)) {
            parts << "~";
        } else if (fields[std::size_t(i)].Type == TFieldType::ftFloat) {
            parts << FormatFloat(r.Number(i));
        } else {
            parts << cp1252::ToUnicode(r.Text(i));
        }
    }
    return parts.join('|');
}

inline QStringList rowsOf(const TDataSet& ds)
{
    QStringList out;
    const auto fields = ds.FieldDefs();
    for (int r = 0; r < ds.RecordCount(); ++r) {
        out << describe(ds.RowAt(r), fields);
    }
    return out;
}

// Five rows A..E: "A|name a|1", ...
inline Packet fiveRows()
{
    return codec::DecodePacket(R"({"fields":[{"name":"CODE","type":"string","size":4},
        {"name":"NAME","type":"string","size":10},{"name":"VALUE","type":"float"}],
        "rows":[["A","name a",1],["B","name b",2],["C","name c",3],["D","name d",4],["E","name e",5]]})");
}

// Goes to a 0-based row, opens it, writes one field, posts.
inline void editRow(TDataSet& ds, int row, const QString& field, const QString& text)
{
    ds.SetRecNo(row + 1);
    ds.Edit();
    ds.FieldByName(field).SetAsString(text);
    ds.Post();
}

// Records what a control bound to the data set hears, and checks at every
// notification that a model mirroring the rows stays in step with the data set.
class RecordingLink : public TDataLink {
public:
    explicit RecordingLink(QStringList& log) : m_log(log) {}
    int Rows = 0;       // the mirror's row count
    bool InStep = true; // false once the mirror and the data set disagreed

    void ActiveChanged() override { reset("ActiveChanged"); }
    void StateChanged() override { m_log << "link:StateChanged"; }
    void DataSetChanged() override { reset("DataSetChanged"); }
    void DataSetScrolled() override
    {
        m_log << "link:Scrolled";
        check();
    }
    void RecordChanged(TField* f) override
    {
        m_log << QStringLiteral("link:RecordChanged(%1)").arg(f ? f->FieldName() : QStringLiteral("*"));
        check();
    }
    void RowInserted(int row) override
    {
        m_log << QStringLiteral("link:RowInserted(%1)").arg(row);
        ++Rows;
        check();
    }
    void RowRemoved(int row) override
    {
        m_log << QStringLiteral("link:RowRemoved(%1)").arg(row);
        --Rows;
        check();
    }
    void UpdateData() override { m_log << "link:UpdateData"; }

private:
    void reset(const char* what)
    {
        m_log << QStringLiteral("link:%1").arg(what);
        const TDataSet* ds = DataSource() ? DataSource()->DataSet() : nullptr;
        Rows = ds ? ds->RecordCount() : 0;
    }
    void check()
    {
        const TDataSet* ds = DataSource() ? DataSource()->DataSet() : nullptr;
        if (!ds || Rows != ds->RecordCount() || ds->CurrentRow() >= ds->RecordCount()) {
            InStep = false;
        }
    }
    QStringList& m_log;
};

// The five rows loaded, a data source on them and a control's link writing
// into one log.
struct LinkedRows {
    TClientDataSet ds;
    TDataSource source;
    QStringList log;
    RecordingLink link{log};

    LinkedRows()
    {
        defineFields(ds);
        ds.SetData(fiveRows());
        source.SetDataSet(&ds);
        source.AddLink(&link);
    }
};

} // namespace kvl::test
