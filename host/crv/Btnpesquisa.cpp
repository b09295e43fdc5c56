/*
 * Ties a speed button to an edit so that a click on the one and F4 in the other both end in
 * Execute, which stops at the first step that declines. The edit is known by two members set
 * together: a plain control pointer and a guarded pointer to its widget, which tells whether the
 * first may still be used.
 */
#include "host/crv/Btnpesquisa.h"

#include "host/crv/Pesquisa.h"
#include "platform/ui/guard.h"
#include "platform/ui/icons.h"

#include <QKeyEvent>

namespace crv {

TBtnPesquisa::TBtnPesquisa(QWidget* parent) : kvl::TSpeedButton(parent)
{
    SetFlat(true);
    SetIcon(kvl::ui::AppIcon(QStringLiteral("search")));
    SetHint(QStringLiteral("Pesquisar"));
    SetAccessibleName(QStringLiteral("Pesquisar"));
    OnClick = [this](QObject*) { Execute(); };
}

TBtnPesquisa::~TBtnPesquisa()
{
    if (m_associateWidget)
        m_associateWidget->removeEventFilter(this);
}

kvl::TControl* TBtnPesquisa::Associate() const
{
    // The guarded pointer turns null when the widget is destroyed; the plain one would dangle, so
    // it is handed out only while the widget lives.
    return m_associateWidget ? m_associate : nullptr;
}

void TBtnPesquisa::SetAssociate(kvl::TControl* control)
{
    if (m_associateWidget)
        m_associateWidget->removeEventFilter(this);
    m_associate = control;
    m_associateWidget = control ? control->Widget() : nullptr;
    if (m_associateWidget)
        m_associateWidget->installEventFilter(this);
}

bool TBtnPesquisa::Execute()
{
    if (kvl::TControl* associate = Associate(); associate && !associate->Focused() && associate->CanFocus())
        associate->SetFocus();

    bool goOn = true;
    if (OnBeforePesq)
        OnBeforePesq(this, goOn);
    if (!goOn)
        return false;

    // Title and empty text travel as one string, such as "Cliente|Não há cliente cadastrado."
    const QString caption = EmptyError.isEmpty() ? Title : Title + u'|' + EmptyError;
    if (!Pesquisar(DataSource, caption, false, true))
        return false;
    if (OnAfterPesq)
        OnAfterPesq(this);
    return true;
}

bool TBtnPesquisa::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_associateWidget && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Alt+F4 and other combinations pass on untouched.
        if (key->key() == Qt::Key_F4 && key->modifiers() == Qt::NoModifier && isEnabled()) {
            kvl::ui::Guard([this] { Execute(); });
            return true;
        }
    }
    return kvl::TSpeedButton::eventFilter(watched, event);
}

} // namespace crv
