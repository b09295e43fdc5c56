/*
 * Shows modal messages, questions and pick lists, and lets a test answer them in the user's place.
 * Callers reach the seam through Current(), which gives the installed implementation, or the Qt
 * dialogs when none is installed. The Qt side runs each dialog modally and then returns the
 * activation to the earlier window. The scripted side opens no window: it records the text, runs
 * an optional hook, then answers from a queue. Installs nest, so they must be undone in reverse
 * order.
 */
#include "platform/ui/interaction.h"

#include "platform/data/dataset.h"
#include "platform/ui/application.h"
#include "platform/ui/form.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace kvl::ui {

namespace {

Interaction* g_installed = nullptr;

QString dialogTitle()
{
    const QString name = QGuiApplication::applicationDisplayName();
    return name.isEmpty() ? QStringLiteral("Aviso") : name;
}

// Gives the activation back to the window that had it before a dialog, once
// the dialog is gone. A window manager does this by itself; without one (a
// bare X server, the offscreen platform) the frame would stay inactive and
// the keyboard would reach nothing.
class ActivationKeeper {
public:
    // The window is noted before the dialog opens, so the keeper is declared ahead of the dialog;
    // destroyed after it, the keeper acts once the dialog is gone.
    ActivationKeeper() : m_window(QApplication::activeWindow()) {}
    ~ActivationKeeper()
    {
        // The QPointer turns null if the window was deleted while the dialog ran. Nothing is
        // activated while another modal dialog is still open.
        if (m_window && m_window->isVisible() && !QApplication::activeModalWidget())
            m_window->activateWindow();
    }
    ActivationKeeper(const ActivationKeeper&) = delete;
    ActivationKeeper& operator=(const ActivationKeeper&) = delete;

private:
    QPointer<QWidget> m_window;
};

void showBox(QMessageBox::Icon icon, const QString& text)
{
    ActivationKeeper keeper;
    QMessageBox box(icon, dialogTitle(), text, QMessageBox::NoButton, QtInteraction::DialogParent());
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

// The rows of a data set as the pick list shows them, read in place: the
// current row does not move while the list paints.
class PickModel : public QAbstractTableModel {
public:
    PickModel(TDataSet& dataSet, std::vector<TField*> fields, QObject* parent)
        : QAbstractTableModel(parent), m_dataSet(dataSet), m_fields(std::move(fields))
    {
    }
    int rowCount(const QModelIndex& parent) const override
    {
        // A table has no child rows, so a valid parent gives 0. The count is read live and no
        // change signal is sent, so rows must not come or go while the list is open.
        return parent.isValid() ? 0 : m_dataSet.RecordCount();
    }
    int columnCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : int(m_fields.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid())
            return {};
        TField* field = m_fields[std::size_t(index.column())];
        if (role == Qt::DisplayRole) {
            // Qt calls this while painting and no exception may cross its frames, so a field that
            // fails shows as an empty cell.
            try {
                return field->DisplayTextAt(index.row());
            } catch (...) {
                return QString();
            }
        }
        if (role == Qt::TextAlignmentRole)
            return int(field->Alignment | Qt::AlignVCenter);
        return {};
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        TField* field = m_fields[std::size_t(section)];
        return field->DisplayLabel.isEmpty() ? field->FieldName() : field->DisplayLabel;
    }

private:
    TDataSet& m_dataSet;
    std::vector<TField*> m_fields;
};

// Returns the chosen row and leaves the data set's current row alone. The data set must be active
// and hold a row, which PickFromList checks first.
std::optional<int> plainPickDialog(QWidget* parent, const PickRequest& request)
{
    TDataSet& dataSet = *request.DataSet;
    std::vector<TField*> fields;
    if (request.Fields.isEmpty()) {
        for (TField* field : dataSet.Fields())
            if (field->Visible)
                fields.push_back(field);
    } else {
        // Named fields come in the order given and are shown even when not Visible.
        for (const QString& name : request.Fields)
            fields.push_back(&dataSet.FieldByName(name));
    }

    QDialog dialog(parent);
    dialog.setWindowTitle(request.Title);
    dialog.setAccessibleName(request.Title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* view = new QTableView(&dialog);
    // The model gets a copy of the field list, because the width loop below still reads it.
    auto* model = new PickModel(dataSet, fields, &dialog);
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->verticalHeader()->hide();
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->horizontalHeader()->setStretchLastSection(true);
    view->setAccessibleName(request.Title);
    // Room for the display width plus two characters, at least 60 pixels. With an average
    // character of 7 pixels, width 10 gives 84, while width 4 gives 42 and is raised to 60.
    for (int c = 0; c < int(fields.size()); ++c)
        view->setColumnWidth(c, std::max(60, view->fontMetrics().averageCharWidth() *
                                                 (fields[std::size_t(c)]->EffectiveDisplayWidth() + 2)));
    layout->addWidget(view);
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancelar"), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(view, &QAbstractItemView::activated, &dialog, &QDialog::accept);
    dialog.resize(640, 400);

    int start = request.InitialRow >= 0 ? request.InitialRow : dataSet.CurrentRow();
    // An InitialRow past the end falls on the last row: 50 in a set of 20 becomes 19. Without rows
    // the upper bound would be -1, below the lower one, which std::clamp does not allow.
    start = std::clamp(start, 0, dataSet.RecordCount() - 1);
    view->selectRow(start);
    view->setCurrentIndex(model->index(start, 0));
    view->setFocus();

    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QModelIndex current = view->currentIndex();
    if (!current.isValid())
        return std::nullopt;
    return current.row();
}

} // namespace

Interaction& Interaction::Current()
{
    static QtInteraction real;
    return g_installed ? *g_installed : real;
}

Interaction* Interaction::Install(Interaction* interaction)
{
    Interaction* previous = g_installed;
    g_installed = interaction;
    return previous;
}

QWidget* QtInteraction::DialogParent()
{
    // A modal dialog comes first: a box raised from inside it belongs on top of it, not on a
    // window it blocks.
    if (QWidget* active = QApplication::activeModalWidget())
        return active;
    if (QWidget* active = QApplication::activeWindow())
        return active;
    if (TApplication* app = TApplication::Instance())
        return app->MainForm();
    return nullptr;
}

void QtInteraction::ErrorBox(const QString& text)
{
    showBox(QMessageBox::Critical, text);
}

void QtInteraction::InfoBox(const QString& text)
{
    showBox(QMessageBox::Information, text);
}

bool QtInteraction::Confirm(const QString& text)
{
    ActivationKeeper keeper;
    QMessageBox box(QMessageBox::Question, dialogTitle(), text, QMessageBox::NoButton, DialogParent());
    QPushButton* yes = box.addButton(QStringLiteral("Sim"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("Não"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    // Esc or closing the box counts as a click on this button, so the comparison below gives
    // false.
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

std::optional<int> QtInteraction::PickFromList(const PickRequest& request)
{
    ActivationKeeper keeper;
    // The request's own dialog runs before the checks below, so it must cope itself with a
    // missing, closed or empty data set.
    if (request.Dialog)
        return request.Dialog(DialogParent(), request);
    if (!request.DataSet || !request.DataSet->Active() || request.DataSet->IsEmpty()) {
        InfoBox(request.EmptyText.isEmpty() ? QStringLiteral("Não há registros para escolher.")
                                            : request.EmptyText);
        return std::nullopt;
    }
    return plainPickDialog(DialogParent(), request);
}

ScriptedInteraction::ScriptedInteraction() : m_previous(Interaction::Install(this)) {}

ScriptedInteraction::~ScriptedInteraction()
{
    Interaction::Install(m_previous);
}

void ScriptedInteraction::record(Kind kind, const QString& text)
{
    m_messages.push_back({kind, text});
    // The hook gets the stored element itself, so the reference holds only until the next message
    // is recorded.
    if (WhileShown)
        WhileShown(m_messages.back());
}

void ScriptedInteraction::ErrorBox(const QString& text)
{
    record(Kind::Error, text);
}

void ScriptedInteraction::InfoBox(const QString& text)
{
    record(Kind::Info, text);
}

bool ScriptedInteraction::Confirm(const QString& text)
{
    // Recording comes first, so WhileShown can still queue the answer to this very question.
    // Answers leave from the front: with true and false queued, three calls give true, false, then
    // false again with m_unanswered at 1.
    record(Kind::Confirm, text);
    if (m_confirms.empty()) {
        ++m_unanswered;
        return false;
    }
    const bool answer = m_confirms.front();
    m_confirms.erase(m_confirms.begin());
    return answer;
}

std::optional<int> ScriptedInteraction::PickFromList(const PickRequest& request)
{
    record(Kind::Pick, request.Title);
    // Neither the data set nor the request's own dialog is looked at. A queued empty answer plays
    // a cancel and does not count as unanswered.
    if (m_picks.empty()) {
        ++m_unanswered;
        return std::nullopt;
    }
    const std::optional<int> answer = m_picks.front();
    m_picks.erase(m_picks.begin());
    return answer;
}

int ScriptedInteraction::Count(Kind kind) const
{
    return int(std::count_if(m_messages.begin(), m_messages.end(),
                             [kind](const Message& m) { return m.kind == kind; }));
}

QStringList ScriptedInteraction::Texts(Kind kind) const
{
    QStringList texts;
    for (const Message& m : m_messages)
        if (m.kind == kind)
            texts << m.text;
    return texts;
}

void ScriptedInteraction::Clear()
{
    // The seam stays installed and WhileShown stays set; only records and queues are emptied.
    m_messages.clear();
    m_confirms.clear();
    m_picks.clear();
    m_unanswered = 0;
}

} // namespace kvl::ui
