#pragma once

#include "host/crv/crv_export.h"
#include "platform/ui/button.h"

#include <QPointer>
#include <functional>

namespace kvl {
class TDataSource;
}

namespace crv {

// The search button beside an edit: lists DataSource's rows (Pesquisar) under
// Title, or shows EmptyError when there are none.
//
// A click, or F4 in the associated edit:
//   1. the focus goes to Associate when it is elsewhere (its enter steps run,
//      as if the user had gone to the field);
//   2. OnBeforePesq(Sender, Continue), Continue coming in true: the handler
//      fills the data set; setting Continue to false ends the search there;
//   3. the list; after a pick, OnAfterPesq with the picked row current.
// Failures pass on from Execute; a click goes through the UI guard.
//
// The button never takes the focus: the focus stays in the associated field,
// so its check runs when the user leaves it.
class KVL_CRV_EXPORT TBtnPesquisa : public kvl::TSpeedButton {
    Q_OBJECT
public:
    explicit TBtnPesquisa(QWidget* parent = nullptr);
    ~TBtnPesquisa() override;

    kvl::TDataSource* DataSource = nullptr;
    QString Title;
    QString EmptyError;

    kvl::TControl* Associate() const;
    void SetAssociate(kvl::TControl* control);

    std::function<void(QObject* Sender, bool& Continue)> OnBeforePesq;
    TNotifyEvent OnAfterPesq;

    // The search as a click runs it; true after a pick.
    bool Execute();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    kvl::TControl* m_associate = nullptr;
    QPointer<QWidget> m_associateWidget;
};

} // namespace crv
