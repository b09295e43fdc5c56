#pragma once

#include "platform/ui/control.h"
#include "platform/ui/platform_ui_export.h"

#include <QWidget>
#include <array>
#include <functional>
#include <memory>

class QToolButton;

namespace kvl {

class TDataSet;
class TDataSource;

namespace ui {
class NavigatorLink;
}

enum class TNavigateBtn {
    nbFirst,
    nbPrior,
    nbNext,
    nbLast,
    nbInsert,
    nbDelete,
    nbEdit,
    nbPost,
    nbCancel,
    nbRefresh
};

// A row of buttons that move and change the rows of a data source's data set.
// Each button is enabled only when its action can run: moving away from the
// first / last row, insert on an open data set, delete and edit with a row
// (edit only while browsing), post and cancel while a row is being edited or
// inserted, refresh when OnRefresh is set. The buttons never take the focus,
// so the focus (and its exit steps) stays where it is.
class KVL_PLATFORM_UI_EXPORT TDBNavigator : public QWidget, public TControl {
    Q_OBJECT
public:
    explicit TDBNavigator(QWidget* parent = nullptr);
    ~TDBNavigator() override;

    TDataSource* DataSource() const;
    void SetDataSource(TDataSource* source);

    void SetButtonVisible(TNavigateBtn button, bool visible);
    bool ButtonVisible(TNavigateBtn button) const;
    bool ButtonEnabled(TNavigateBtn button) const;
    QToolButton* Button(TNavigateBtn button) const;

    // The button's action, as a click runs it; failures pass on to the caller.
    // A click by the user runs it through the UI guard.
    void BtnClick(TNavigateBtn button);

    // Refresh runs this (the form reloads its rows); delete asks here when set
    // (the form confirms), else it deletes straight away.
    std::function<void()> OnRefresh;
    std::function<void()> OnDeleteRequest;
    // After each action: the sender and the button.
    std::function<void(QObject* Sender, TNavigateBtn Button)> OnClick;

    void UpdateButtons();

private:
    static constexpr int kButtons = 10;
    std::unique_ptr<ui::NavigatorLink> m_link;
    std::array<QToolButton*, kButtons> m_buttons{};
};

} // namespace kvl
