#include "platform/ui/dbnavigator.h"

#include "platform/data/dataset.h"
#include "platform/data/datasource.h"
#include "platform/ui/graphics.h"
#include "platform/ui/guard.h"
#include "platform/ui/icons.h"

#include <QHBoxLayout>
#include <QToolButton>

namespace kvl {

namespace ui {

class NavigatorLink : public TDataLink {
public:
    explicit NavigatorLink(TDBNavigator& navigator) : m_navigator(navigator) {}
    void ActiveChanged() override { m_navigator.UpdateButtons(); }
    void StateChanged() override { m_navigator.UpdateButtons(); }
    void DataSetChanged() override { m_navigator.UpdateButtons(); }
    void DataSetScrolled() override { m_navigator.UpdateButtons(); }
    void RowInserted(int) override { m_navigator.UpdateButtons(); }
    void RowRemoved(int) override { m_navigator.UpdateButtons(); }

private:
    TDBNavigator& m_navigator;
};

} // namespace ui

namespace {

struct ButtonLook {
    const char* icon; // AppIcon's name
    const char* name; // what the user reads: tooltip and accessible name
};

// In the order of TNavigateBtn.
constexpr ButtonLook kLooks[] = {
    {"first", "Primeiro"},  {"prior", "Anterior"},    {"next", "Próximo"}, {"last", "Último"},
    {"add", "Incluir"},     {"remove", "Excluir"},    {"edit", "Alterar"}, {"post", "Gravar"},
    {"cancel", "Cancelar"}, {"refresh", "Atualizar"},
};

int Slot(TNavigateBtn button)
{
    return int(button);
}

} // namespace

TDBNavigator::TDBNavigator(QWidget* parent)
    : QWidget(parent), TControl(this), m_link(std::make_unique<ui::NavigatorLink>(*this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < kButtons; ++i) {
        auto* button = new QToolButton(this);
        button->setFocusPolicy(Qt::NoFocus);
        button->setIcon(ui::AppIcon(QString::fromLatin1(kLooks[i].icon)));
        button->setIconSize(QSize(Scaled(16), Scaled(16)));
        const QString name = QString::fromUtf8(kLooks[i].name);
        button->setToolTip(name);
        button->setAccessibleName(name);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        button->setMinimumWidth(Scaled(20));
        const auto which = TNavigateBtn(i);
        connect(button, &QToolButton::clicked, this, [this, which] { ui::Guard([&] { BtnClick(which); }); });
        layout->addWidget(button);
        m_buttons[std::size_t(i)] = button;
    }
    setFocusPolicy(Qt::NoFocus);
    UpdateButtons();
}

TDBNavigator::~TDBNavigator() = default;

TDataSource* TDBNavigator::DataSource() const
{
    return m_link->DataSource();
}

void TDBNavigator::SetDataSource(TDataSource* source)
{
    if (TDataSource* old = DataSource()) {
        old->RemoveLink(m_link.get());
    }
    if (source) {
        source->AddLink(m_link.get());
    }
    UpdateButtons();
}

QToolButton* TDBNavigator::Button(TNavigateBtn button) const
{
    return m_buttons[std::size_t(Slot(button))];
}

void TDBNavigator::SetButtonVisible(TNavigateBtn button, bool visible)
{
    Button(button)->setVisible(visible);
}

bool TDBNavigator::ButtonVisible(TNavigateBtn button) const
{
    return !Button(button)->isHidden();
}

bool TDBNavigator::ButtonEnabled(TNavigateBtn button) const
{
    const TDataSource* source = DataSource();
    const TDataSet* dataSet = source ? source->DataSet() : nullptr;
    if (!dataSet || !dataSet->Active()) {
        return false;
    }
    const TDataSetState state = dataSet->State();
    const bool editing = state == TDataSetState::dsEdit || state == TDataSetState::dsInsert;
    const int row = dataSet->CurrentRow();
    const int rows = dataSet->RecordCount();
    switch (button) {
    case TNavigateBtn::nbFirst:
    case TNavigateBtn::nbPrior:
        return row > 0;
    case TNavigateBtn::nbNext:
    case TNavigateBtn::nbLast:
        return row >= 0 && row < rows - 1;
    case TNavigateBtn::nbInsert:
        return true;
    case TNavigateBtn::nbDelete:
        return rows > 0;
    case TNavigateBtn::nbEdit:
        return !editing && rows > 0;
    case TNavigateBtn::nbPost:
    case TNavigateBtn::nbCancel:
        return editing;
    case TNavigateBtn::nbRefresh:
        return bool(OnRefresh);
    }
    return false;
}

void TDBNavigator::UpdateButtons()
{
    for (int i = 0; i < kButtons; ++i) {
        m_buttons[std::size_t(i)]->setEnabled(ButtonEnabled(TNavigateBtn(i)));
    }
}

void TDBNavigator::BtnClick(TNavigateBtn button)
{
    TDataSource* source = DataSource();
    TDataSet* dataSet = source ? source->DataSet() : nullptr;
    if (!dataSet || !ButtonEnabled(button)) {
        return;
    }
    switch (button) {
    case TNavigateBtn::nbFirst:
        dataSet->First();
        break;
    case TNavigateBtn::nbPrior:
        dataSet->Prior();
        break;
    case TNavigateBtn::nbNext:
        dataSet->Next();
        break;
    case TNavigateBtn::nbLast:
        dataSet->Last();
        break;
    case TNavigateBtn::nbInsert:
        dataSet->Insert();
        break;
    case TNavigateBtn::nbDelete:
        if (OnDeleteRequest) {
            OnDeleteRequest();
        } else {
            dataSet->Delete();
        }
        break;
    case TNavigateBtn::nbEdit:
        dataSet->Edit();
        break;
    case TNavigateBtn::nbPost:
        dataSet->Post();
        break;
    case TNavigateBtn::nbCancel:
        dataSet->Cancel();
        break;
    case TNavigateBtn::nbRefresh:
        OnRefresh();
        break;
    }
    UpdateButtons();
    if (OnClick) {
        OnClick(this, button);
    }
}

} // namespace kvl
