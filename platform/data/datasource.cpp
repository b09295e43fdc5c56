/*
 * Passes what happens in a data set on to the bound links and then, for some changes, to the
 * handlers assigned on the source. The data set calls the notification methods, and each goes
 * through ForEachLink before any handler runs. Source and link point at each other without owning,
 * so whichever is destroyed first clears the other's pointer.
 */
#include "platform/data/datasource.h"

#include <algorithm>

namespace kvl {

TDataLink::~TDataLink()
{
    if (m_source) {
        m_source->RemoveLink(this);
    }
}

TDataSource::TDataSource(QObject* owner) : QObject(owner) {}

TDataSource::~TDataSource()
{
    if (m_dataSet) {
        m_dataSet->Detach(this);
    }
    // Clears the pointers directly: RemoveLink would erase from m_links during this loop.
    for (TDataLink* link : m_links) {
        link->m_source = nullptr;
    }
}

void TDataSource::SetDataSet(TDataSet* dataSet)
{
    if (dataSet == m_dataSet) {
        return;
    }
    // Taken before the switch, so replacing a closed data set with none, dsInactive both times,
    // raises no OnStateChange; the links are still told.
    const TDataSetState before = State();
    if (m_dataSet) {
        m_dataSet->Detach(this);
    }
    m_dataSet = dataSet;
    if (m_dataSet) {
        m_dataSet->Attach(this);
    }
    ForEachLink([](TDataLink& l) {
        l.ActiveChanged();
        l.DataSetChanged();
    });
    if (State() != before && OnStateChange) {
        OnStateChange(this);
    }
}

TDataSetState TDataSource::State() const noexcept
{
    return m_dataSet ? m_dataSet->State() : TDataSetState::dsInactive;
}

void TDataSource::AddLink(TDataLink* link)
{
    if (!link || link->m_source == this) {
        return;
    }
    // A link belongs to one source at a time, so it leaves the old list before joining this one.
    if (link->m_source) {
        link->m_source->RemoveLink(link);
    }
    link->m_source = this;
    m_links.push_back(link);
    // A control bound late starts from what the data set holds now.
    link->ActiveChanged();
    link->DataSetChanged();
}

void TDataSource::RemoveLink(TDataLink* link)
{
    if (!link || link->m_source != this) {
        return;
    }
    link->m_source = nullptr;
    m_links.erase(std::remove(m_links.begin(), m_links.end(), link), m_links.end());
}

template <typename F> void TDataSource::ForEachLink(F&& notify)
{
    // A control may drop its link (or another's) while it is told.
    const auto links = m_links;
    for (TDataLink* l : links) {
        // Looks the pointer up in the live list before using it. With links A, B and C, if A
        // destroys B, B is skipped and C is still told.
        if (std::find(m_links.begin(), m_links.end(), l) != m_links.end()) {
            notify(*l);
        }
    }
}

void TDataSource::StateChanged()
{
    ForEachLink([](TDataLink& l) { l.StateChanged(); });
    if (OnStateChange) {
        OnStateChange(this);
    }
}

void TDataSource::ActiveChanged()
{
    ForEachLink([](TDataLink& l) { l.ActiveChanged(); });
}

void TDataSource::DataSetChanged()
{
    ForEachLink([](TDataLink& l) { l.DataSetChanged(); });
    if (OnDataChange) {
        OnDataChange(this, nullptr);
    }
}

void TDataSource::DataSetScrolled()
{
    ForEachLink([](TDataLink& l) { l.DataSetScrolled(); });
    if (OnDataChange) {
        OnDataChange(this, nullptr);
    }
}

void TDataSource::RecordChanged(TField* field)
{
    ForEachLink([field](TDataLink& l) { l.RecordChanged(field); });
    if (OnDataChange) {
        OnDataChange(this, field);
    }
}

void TDataSource::RowInserted(int row)
{
    // No OnDataChange here: the DataSetScrolled that ends an insert raises it, keeping it to once
    // per change.
    ForEachLink([row](TDataLink& l) { l.RowInserted(row); });
}

void TDataSource::RowRemoved(int row)
{
    ForEachLink([row](TDataLink& l) { l.RowRemoved(row); });
}

void TDataSource::UpdateData()
{
    // Links go first, so OnUpdateData runs after the controls have had their turn to write pending
    // text.
    ForEachLink([](TDataLink& l) { l.UpdateData(); });
    if (OnUpdateData) {
        OnUpdateData(this, nullptr);
    }
}

void TDataSource::DataSetDestroyed()
{
    ForEachLink([](TDataLink& l) {
        l.ActiveChanged();
        l.DataSetChanged();
    });
}

} // namespace kvl
