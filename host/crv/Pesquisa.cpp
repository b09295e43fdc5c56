/*
 * Lets the user pick one record of a dataset from a list that can be filtered and sorted, then
 * moves the dataset to it. Pesquisar settles the empty and single-record cases itself and
 * otherwise hands a request to the interaction seam, whose Dialog callback runs TSearchDialog. The
 * dialog turns keys and clicks into calls on TSearchModel, which holds row numbers rather than
 * copies of the records. Selection and result are carried as dataset rows, because view rows shift
 * with each filter or sort. The model counts the records once, at creation, so the dataset must
 * keep its rows while the dialog is open.
 */
#include "host/crv/Pesquisa.h"

#include "host/crv/Consiste.h"
#include "platform/data/cp1252.h"
#include "platform/data/datasource.h"
#include "platform/data/exceptions.h"
#include "platform/ui/interaction.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <numeric>
#include <string_view>

namespace crv {

namespace {

// Latin-1 letters U+00C0..U+00FF without their accents, lower case.
constexpr char16_t kLatin1Fold[64] = {
    u'a', u'a', u'a', u'a', u'a', u'a', u'æ', u'c', u'e', u'e', u'e', u'e', u'i', u'i', u'i', u'i',
    u'd', u'n', u'o', u'o', u'o', u'o', u'o', u'×', u'o', u'u', u'u', u'u', u'u', u'y', u'þ', u'ß',
    u'a', u'a', u'a', u'a', u'a', u'a', u'æ', u'c', u'e', u'e', u'e', u'e', u'i', u'i', u'i', u'i',
    u'd', u'n', u'o', u'o', u'o', u'o', u'o', u'÷', u'o', u'u', u'u', u'u', u'u', u'y', u'þ', u'y',
};

// Reduces a character to the form used for comparing: lower case and, for the Latin letters
// handled here, without accent. É is U+00C9, so index 9 of the table gives e, the same as a plain
// E.
char32_t foldChar(char32_t c)
{
    if (c < 0x80)
        return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    if (c >= 0xC0 && c <= 0xFF)
        return kLatin1Fold[c - 0xC0];
    // These letters belong to Windows-1252 but lie outside the Latin-1 table, and case folding
    // alone would keep their accents.
    switch (c) {
    case 0x160: // Š š
    case 0x161:
        return U's';
    case 0x17D: // Ž ž
    case 0x17E:
        return U'z';
    case 0x178: // Ÿ
        return U'y';
    default:
        return QChar::toCaseFolded(c);
    }
}

// Four bytes hold the longest UTF-8 sequence, and WriteUtf8 returns how many of them it used.
void appendUtf8(std::string& out, char32_t c)
{
    char bytes[4];
    out.append(bytes, kvl::cp1252::WriteUtf8(c, bytes));
}

void appendFolded(std::string& out, QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        // A surrogate pair is joined and folded as one character; a surrogate without its partner
        // goes through as it stands.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        appendUtf8(out, foldChar(c));
    }
}

// The twin of appendFolded for stored bytes. Both must fold through foldChar and write UTF-8, or
// typed text would not match stored text.
void appendFoldedCp1252(std::string& out, std::string_view bytes)
{
    for (unsigned char b : bytes)
        appendUtf8(out, foldChar(kvl::cp1252::CodePointOf(b)));
}

// A field shown as stored: its display text is its raw text, read cheaply.
bool showsRaw(const kvl::TField& field)
{
    return field.DataType() == kvl::TFieldType::ftString && !field.OnGetText && field.EditMask.isEmpty();
}

// Ends each piece of a row's search text, so a word cannot match across two fields: with "ab" and
// "cd" side by side, "bc" must not be found.
constexpr char kPieceSeparator = '\x1f';

// A field's shown text for a row; a failing get-text handler shows nothing
// rather than a failure out of a paint, a key or a timer.
QString shownText(const kvl::TField& field, int row)
{
    try {
        return field.DisplayTextAt(row);
    } catch (...) {
        return QString();
    }
}

} // namespace

// Filter text and row text must both be folded this way before they are compared byte by byte.
std::string FoldForSearch(QStringView text)
{
    std::string out;
    out.reserve(std::size_t(text.size()));
    appendFolded(out, text);
    return out;
}

std::vector<kvl::TField*> SearchFields(const kvl::TDataSet& dataSet)
{
    std::vector<kvl::TField*> fields;
    for (kvl::TField* field : dataSet.Fields())
        if (field->Visible)
            fields.push_back(field);
    // With no visible field the list would have no columns, so all fields are taken instead.
    if (fields.empty())
        fields = dataSet.Fields();
    return fields;
}

// ---- TSearchModel ----------------------------------------------------------

TSearchModel::TSearchModel(kvl::TDataSet& dataSet, std::vector<kvl::TField*> fields, QObject* parent)
    : QAbstractTableModel(parent), m_dataSet(dataSet), m_fields(std::move(fields))
{
    // m_order lists every dataset row in sort order, and m_rows is the part of it that passes the
    // filter. Both start in dataset order, with nothing filtered out.
    m_order.resize(std::size_t(std::max(0, m_dataSet.RecordCount())));
    std::iota(m_order.begin(), m_order.end(), 0);
    m_rows = m_order;
}

int TSearchModel::rowCount(const QModelIndex& parent) const
{
    // A table has no child rows, so a valid parent gets a count of 0.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int TSearchModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_fields.size());
}

QVariant TSearchModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()) || index.column() >= int(m_fields.size()))
        return {};
    const kvl::TField* field = m_fields[std::size_t(index.column())];
    // The tooltip repeats the cell's text, so a value cut off by a narrow column can still be
    // read.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return shownText(*field, m_rows[std::size_t(index.row())]);
    if (role == Qt::TextAlignmentRole)
        return int(field->Alignment | Qt::AlignVCenter);
    return {};
}

QVariant TSearchModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= int(m_fields.size()))
        return {};
    if (role == Qt::DisplayRole)
        return m_fields[std::size_t(section)]->DisplayName();
    return {};
}

// Builds the folded text by which a row is sorted. Fields shown as stored are read straight from
// the record, which avoids making a QString per row; the others sort by what the user sees.
std::string TSearchModel::sortKeyText(int row, int column) const
{
    const kvl::TField& field = *m_fields[std::size_t(column)];
    std::string key;
    if (showsRaw(field))
        appendFoldedCp1252(key, m_dataSet.RowAt(row).Text(field.Index()));
    else
        appendFolded(key, shownText(field, row));
    return key;
}

// Starts again from dataset order at each call, so the result does not depend on earlier sorts. A
// column out of range, such as -1, brings dataset order back.
void TSearchModel::sort(int column, Qt::SortOrder order)
{
    beginResetModel();
    std::iota(m_order.begin(), m_order.end(), 0);
    if (column >= 0 && column < int(m_fields.size())) {
        const kvl::TField& field = *m_fields[std::size_t(column)];
        const bool descending = order == Qt::DescendingOrder;
        if (field.DataType() == kvl::TFieldType::ftFloat) {
            std::vector<double> keys(m_order.size());
            for (std::size_t row = 0; row < keys.size(); ++row) {
                const kvl::Record& record = m_dataSet.RowAt(int(row));
                // Nulls sort as minus infinity: first when ascending, last when descending.
                keys[row] = record.IsNull(field.Index()) ? -std::numeric_limits<double>::infinity()
                                                         : record.Number(field.Index());
            }
            // The keys are indexed by dataset row, which is what m_order holds. Descending swaps
            // the operands rather than reversing the result, so rows with equal keys stay in
            // dataset order both ways.
            std::stable_sort(m_order.begin(), m_order.end(), [&](int a, int b) {
                return descending ? keys[std::size_t(b)] < keys[std::size_t(a)]
                                  : keys[std::size_t(a)] < keys[std::size_t(b)];
            });
        } else {
            // Each key is built once per row, since folding inside the comparison would repeat the
            // work many times.
            std::vector<std::string> keys(m_order.size());
            for (std::size_t row = 0; row < keys.size(); ++row)
                keys[row] = sortKeyText(int(row), column);
            std::stable_sort(m_order.begin(), m_order.end(), [&](int a, int b) {
                return descending ? keys[std::size_t(b)] < keys[std::size_t(a)]
                                  : keys[std::size_t(a)] < keys[std::size_t(b)];
            });
        }
    }
    // The match flags are indexed by dataset row, so they stay valid after sorting and the filter
    // need not run again.
    applyMatches();
    endResetModel();
}

// Prepares the search text of up to rows further records, going on from where the last call
// stopped, and returns true once all are done. With 5000 records and steps of 2000, m_built goes
// to 2000, 4000 and 5000, and the third call returns true.
bool TSearchModel::BuildSearchText(int rows)
{
    const std::size_t total = m_order.size();
    if (m_searchText.size() != total)
        m_searchText.assign(total, std::string());
    const std::size_t stop = std::min(total, m_built + std::size_t(std::max(0, rows)));
    for (; m_built < stop; ++m_built) {
        const int row = int(m_built);
        std::string& text = m_searchText[m_built];
        const kvl::Record& record = m_dataSet.RowAt(row);
        for (const kvl::TField* field : m_fields) {
            // The stored text of a string field is searchable even when the field shows something
            // else.
            if (field->DataType() == kvl::TFieldType::ftString && !record.IsNull(field->Index())) {
                appendFoldedCp1252(text, record.Text(field->Index()));
                text += kPieceSeparator;
            }
            // A field with a mask, a get-text handler or a type other than string adds its shown
            // text as well. A masked code is thus found both as stored and as displayed.
            if (!showsRaw(*field)) {
                appendFolded(text, shownText(*field, row));
                text += kPieceSeparator;
            }
        }
    }
    return m_built == total;
}

// Shows the rows that contain every word of text, in any order and in any of the fields. Words are
// parts separated by blanks or tabs, and each may match in the middle of a value.
void TSearchModel::SetFilter(const QString& text)
{
    std::vector<std::string> words;
    const std::string folded = FoldForSearch(text);
    std::size_t start = 0;
    while (start < folded.size()) {
        const std::size_t end = folded.find_first_of(" \t", start);
        const std::size_t stop = end == std::string::npos ? folded.size() : end;
        // Drops the empty pieces that repeated blanks leave: with two blanks in "ana  lima", the
        // first ends "ana" at 3, the second gives start and stop 4, and "lima" begins at 5.
        if (stop > start)
            words.emplace_back(folded, start, stop - start);
        start = stop + 1;
    }

    // Typing on at the end only narrows what is shown: test those rows alone.
    const std::string previous = FoldForSearch(m_filter);
    // Going from "jo" to "jos" can only lose rows, so those already rejected stay rejected. There
    // must have been words before, because only then do the flags hold the result of a search.
    const bool narrowing = !m_words.empty() && folded.size() >= previous.size() &&
                           folded.compare(0, previous.size(), previous) == 0;
    m_filter = text;
    m_words = std::move(words);

    beginResetModel();
    if (m_words.empty()) {
        // A blank filter lets every row through without needing the search text.
        m_match.assign(m_order.size(), 1);
    } else {
        // Finishes at once whatever the background timer has not reached, because the loop below
        // reads the text of every candidate row.
        BuildSearchText(std::numeric_limits<int>::max());
        if (!narrowing)
            m_match.assign(m_order.size(), 1);
        for (std::size_t row = 0; row < m_order.size(); ++row) {
            if (!m_match[row])
                continue;
            const std::string_view haystack = m_searchText[row];
            for (const std::string& word : m_words) {
                if (haystack.find(word) == std::string_view::npos) {
                    m_match[row] = 0;
                    break;
                }
            }
        }
    }
    applyMatches();
    endResetModel();
}

void TSearchModel::applyMatches()
{
    // Until the first SetFilter there are no flags, and every row is shown.
    if (m_match.size() != m_order.size()) {
        m_rows = m_order;
        return;
    }
    m_rows.clear();
    for (int row : m_order)
        if (m_match[std::size_t(row)])
            m_rows.push_back(row);
}

// Translates a view row to its dataset row. An invalid index has row -1 and so gives -1, which
// callers take as no selection.
int TSearchModel::DataSetRow(int viewRow) const
{
    return viewRow >= 0 && viewRow < int(m_rows.size()) ? m_rows[std::size_t(viewRow)] : -1;
}

// Gives -1 for a row that the filter hides. The scan is linear, as the position depends on both
// sort and filter.
int TSearchModel::ViewRow(int dataSetRow) const
{
    const auto found = std::find(m_rows.begin(), m_rows.end(), dataSetRow);
    return found == m_rows.end() ? -1 : int(found - m_rows.begin());
}

// ---- TSearchDialog ---------------------------------------------------------

TSearchDialog::TSearchDialog(kvl::TDataSet& dataSet, std::vector<kvl::TField*> fields, const QString& title,
                             int initialRow, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    setAccessibleName(title);
    m_model = new TSearchModel(dataSet, fields, this);
    // What the filter searches is built while the user reads the list.
    m_builder = new QTimer(this);
    m_builder->setInterval(0);
    connect(m_builder, &QTimer::timeout, this, [this] {
        // An interval of 0 fires whenever the event loop has nothing else waiting. The limit of
        // 2000 rows a turn lets keys and paints in between.
        if (m_model->BuildSearchText(2000))
            m_builder->stop();
    });
    m_builder->start();

    auto* layout = new QVBoxLayout(this);
    auto* filterRow = new QHBoxLayout;
    auto* filterLabel = new QLabel(QStringLiteral("&Filtrar:"), this);
    m_filterEdit = new QLineEdit(this);
    m_filterEdit->setAccessibleName(QStringLiteral("Filtro"));
    m_filterEdit->setPlaceholderText(QStringLiteral("Digite para filtrar"));
    m_filterEdit->setClearButtonEnabled(true);
    filterLabel->setBuddy(m_filterEdit);
    filterRow->addWidget(filterLabel);
    filterRow->addWidget(m_filterEdit, 1);
    layout->addLayout(filterRow);

    m_view = new QTableView(this);
    m_view->setModel(m_model);
    m_view->setAccessibleName(title);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setWordWrap(false);
    m_view->verticalHeader()->hide();
    // Fixed row heights: the view never measures the rows it does not show.
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 6);
    QHeaderView* header = m_view->horizontalHeader();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    // No column carries the sort arrow until a header is clicked, as the list opens in dataset
    // order.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setHighlightSections(false);
    header->setStretchLastSection(true);
    const int charWidth = m_view->fontMetrics().averageCharWidth();
    int width = 0;
    for (int c = 0; c < int(fields.size()); ++c) {
        // Two characters of padding, then limits: with characters 7 pixels wide, a width of 10
        // gives 84, a width of 3 gives 35 and is raised to 60, and a width of 80 gives 574 and is
        // cut to 400.
        const int columnWidth =
            std::clamp(charWidth * (fields[std::size_t(c)]->EffectiveDisplayWidth() + 2), 60, 400);
        m_view->setColumnWidth(c, columnWidth);
        width += columnWidth;
    }
    layout->addWidget(m_view, 1);

    auto* bottom = new QHBoxLayout;
    m_count = new QLabel(this);
    bottom->addWidget(m_count, 1);
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancelar"), this);
    // Enter is handled by the event filter; buttons must not steal it.
    m_ok->setAutoDefault(false);
    cancel->setAutoDefault(false);
    bottom->addWidget(m_ok);
    bottom->addWidget(cancel);
    layout->addLayout(bottom);

    connect(m_filterEdit, &QLineEdit::textChanged, this,
            [this](const QString& text) { filterChanged(text); });
    connect(header, &QHeaderView::sectionClicked, this, [this](int section) { headerClicked(section); });
    connect(m_view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid())
            pick();
    });
    connect(m_ok, &QPushButton::clicked, this, [this] { pick(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_filterEdit->installEventFilter(this);
    m_view->installEventFilter(this);

    resize(std::clamp(width + 40, 480, 960), 440);
    // A negative initialRow means the dataset's current record.
    selectDataSetRow(initialRow >= 0 ? initialRow : dataSet.CurrentRow());
    updateCount();
    m_filterEdit->setFocus();
}

bool TSearchDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (enter && key->modifiers() == Qt::NoModifier) {
        pick();
        return true;
    }
    if (watched == m_filterEdit) {
        switch (key->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            // Moves the selection in the list while the focus stays in the filter, so the user can
            // go on typing.
            QApplication::sendEvent(m_view, event);
            return true;
        default:
            break;
        }
    } else if (watched == m_view) {
        const QString text = key->text();
        const bool plain = !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        // Printable text typed on the list goes to the filter instead. Keys held with Ctrl, Alt or
        // Meta are left to the view as shortcuts.
        if (plain && !text.isEmpty() && text.at(0).isPrint()) {
            m_filterEdit->setFocus();
            m_filterEdit->insert(text);
            return true;
        }
        if (key->key() == Qt::Key_Backspace) {
            m_filterEdit->setFocus();
            m_filterEdit->backspace();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Selects the record at dataSetRow and brings it to the middle of the list. When the filter hides
// it, the first shown row is taken, so that a pick still has a target.
void TSearchDialog::selectDataSetRow(int dataSetRow)
{
    int viewRow = m_model->ViewRow(dataSetRow);
    if (viewRow < 0)
        viewRow = 0;
    // True only for an empty list; clearing the current index makes pick do nothing.
    if (viewRow >= m_model->rowCount()) {
        m_view->setCurrentIndex(QModelIndex());
        return;
    }
    const QModelIndex index = m_model->index(viewRow, 0);
    m_view->setCurrentIndex(index);
    m_view->selectRow(viewRow);
    m_view->scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void TSearchDialog::filterChanged(const QString& text)
{
    // Read before the filter changes: the model reset drops the view's current index, and the row
    // number would then mean another record.
    const int current = m_model->DataSetRow(m_view->currentIndex().row());
    m_model->SetFilter(text);
    selectDataSetRow(current);
    updateCount();
}

void TSearchDialog::headerClicked(int section)
{
    // A second click on the same column turns the order round; another column starts ascending.
    if (section == m_sortColumn) {
        m_sortOrder = m_sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    } else {
        m_sortColumn = section;
        m_sortOrder = Qt::AscendingOrder;
    }
    const int current = m_model->DataSetRow(m_view->currentIndex().row());
    m_model->sort(m_sortColumn, m_sortOrder);
    m_view->horizontalHeader()->setSortIndicator(m_sortColumn, m_sortOrder);
    selectDataSetRow(current);
}

// Stores the choice before closing, so PickedRow is set when exec returns. Without a current row
// the dialog stays open.
void TSearchDialog::pick()
{
    const int row = m_model->DataSetRow(m_view->currentIndex().row());
    if (row < 0)
        return;
    m_picked = row;
    accept();
}

void TSearchDialog::updateCount()
{
    const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
    const int shown = m_model->rowCount();
    const int total = m_model->TotalRows();
    // Numbers are grouped the Brazilian way, for example "120 de 12.345 registros" under a filter.
    m_count->setText(
        shown == total
            ? QStringLiteral("%1 registros").arg(brazil.toString(total))
            : QStringLiteral("%1 de %2 registros").arg(brazil.toString(shown), brazil.toString(total)));
    m_ok->setEnabled(shown > 0);
}

// ---- Pesquisar -------------------------------------------------------------

bool Pesquisar(kvl::TDataSource* dataSource, const QString& caption, bool pickSingle, bool showEmpty)
{
    if (!dataSource || !dataSource->DataSet())
        throw kvl::EDatabaseError(QStringLiteral("A pesquisa não tem fonte de dados."));
    kvl::TDataSet& dataSet = *dataSource->DataSet();
    // A closed dataset is opened here and stays open afterwards, whatever the outcome.
    if (!dataSet.Active())
        dataSet.Open();

    // "Clientes|Nenhum cliente" gives the title "Clientes" and the text shown when there are no
    // records. With no bar, or only blanks after it, the default text is used.
    const qsizetype bar = caption.indexOf(u'|');
    const QString title = bar < 0 ? caption : caption.left(bar);
    QString emptyText = bar < 0 ? QString() : caption.mid(bar + 1);
    if (EmptyString(emptyText))
        emptyText = QStringLiteral("Não há registros para pesquisar.");

    if (dataSet.IsEmpty()) {
        // showEmpty decides only whether the box appears; the result is false either way.
        if (showEmpty)
            MensErro(emptyText, false);
        return false;
    }
    // With a single record there is nothing to choose, so the dataset moves to it and no dialog
    // opens.
    if (pickSingle && dataSet.RecordCount() == 1) {
        dataSet.First();
        return true;
    }

    const std::vector<kvl::TField*> fields = SearchFields(dataSet);
    kvl::ui::PickRequest request;
    request.Title = title;
    request.EmptyText = emptyText;
    request.DataSet = &dataSet;
    for (const kvl::TField* field : fields)
        request.Fields << field->FieldName();
    request.InitialRow = dataSet.CurrentRow();
    // The field list is captured by value, so the callback does not depend on the local variable.
    // Closing without a choice gives nullopt, which leaves the dataset where it was.
    request.Dialog = [fields](QWidget* parent, const kvl::ui::PickRequest& r) -> std::optional<int> {
        TSearchDialog dialog(*r.DataSet, fields, r.Title, r.InitialRow, parent);
        if (dialog.exec() != QDialog::Accepted || dialog.PickedRow() < 0)
            return std::nullopt;
        return dialog.PickedRow();
    };

    const std::optional<int> picked = kvl::ui::Interaction::Current().PickFromList(request);
    if (!picked)
        return false;
    // The row comes back through the seam and not necessarily from the dialog, so its range is
    // checked before the dataset moves.
    if (*picked < 0 || *picked >= dataSet.RecordCount())
        throw kvl::EDatabaseError(QStringLiteral("A linha escolhida na pesquisa não existe."));
    // Record numbers start at 1 and rows at 0, so row 0 becomes record 1.
    dataSet.SetRecNo(*picked + 1);
    return true;
}

} // namespace crv
