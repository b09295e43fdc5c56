/*
 * Provides a sample form for focus and activation tests and a helper that answers modal windows.
 * The form's controls get handlers that write each enter and exit to a log owned by the test, then
 * run extra work the test has registered under the control's name. Activation is logged in the
 * same way, while closing follows two fields the test can set. The helper polls with a timer, so
 * it also works while a modal window runs its own event loop.
 */
#pragma once

#include "platform/ui/containers.h"
#include "platform/ui/edit.h"
#include "platform/ui/form.h"
#include "platform/ui/label.h"
#include "platform/ui/maskedit.h"
#include "platform/ui/panel.h"

#include <QApplication>
#include <QDialog>
#include <QStringList>
#include <QTabBar>
#include <QTimer>
#include <functional>
#include <map>

namespace kvl::test {

// A small form shaped like a screen: a client panel at the top (label, field,
// a second edit, a disabled name display) and below it a page control whose
// sheet holds a panel with an edit standing for the grid. Every focus step
// and activation is written to a log as "enter:name" / "exit:name".
class StepForm : public TForm {
public:
    // The log is kept by reference and must outlive the form.
    StepForm(QStringList& log, const QString& caption) : m_log(log)
    {
        SetCaption(caption);
        SetBounds(10, 10, 520, 300);

        panCliente = make<TPanel>(this, "panCliente");
        panCliente->SetHeight(33);
        panCliente->SetAlign(TAlign::alTop);
        panCliente->SetTabOrder(0);
        lblCodigo = new TLabel(panCliente);
        lblCodigo->SetName("lblCodigo");
        lblCodigo->SetCaption("Cliente");
        lblCodigo->SetBounds(6, 9, 40, 13);
        medCdCliente = make<TMaskEdit>(panCliente, "medCdCliente");
        medCdCliente->SetBounds(58, 6, 150, 21);
        medCdCliente->SetAccessibleName("Cliente");
        medCdCliente->SetTabOrder(0);
        edtDentro = make<TEdit>(panCliente, "edtDentro");
        edtDentro->SetBounds(217, 6, 60, 21);
        edtDentro->SetTabOrder(1);
        edtNmCliente = make<TEdit>(panCliente, "edtNmCliente");
        edtNmCliente->SetBounds(286, 6, 200, 21);
        edtNmCliente->SetEnabled(false);
        edtNmCliente->SetTabOrder(2);

        pgc = make<TPageControl>(this, "pgc");
        pgc->SetAlign(TAlign::alClient);
        pgc->SetTabOrder(1);
        // With neither the page control nor its tab bar taking the focus, tabbing goes on to the
        // edit inside the sheet.
        pgc->setFocusPolicy(Qt::NoFocus);
        pgc->tabBar()->setFocusPolicy(Qt::NoFocus);
        tsh = pgc->AddPage("Dados");
        // AddPage creates the sheet itself, so it is hooked here instead of through make().
        hook(tsh, "tsh");
        panGrid = make<TPanel>(tsh, "panGrid");
        panGrid->SetAlign(TAlign::alClient);
        edtGrid = make<TEdit>(panGrid, "edtGrid");
        edtGrid->SetBounds(8, 8, 200, 21);
    }

    void FormActivate(QObject*) override
    {
        ++activations;
        m_log << "FormActivate";
        if (onActivate)
            onActivate();
    }
    void FormCloseQuery(QObject*, bool& canClose) override { canClose = allowClose; }
    void FormClose(QObject*, TCloseAction& action) override
    {
        ++closes;
        action = closeAction;
    }

    // Extra work of a step, run after it was logged.
    std::map<QString, std::function<void()>> onEnter, onExit;
    std::function<void()> onActivate;
    int activations = 0;
    int closes = 0;
    // Set these before closing: false refuses the close in FormCloseQuery, and closeAction is what
    // FormClose answers.
    bool allowClose = true;
    TCloseAction closeAction = caFree;

    TPanel* panCliente;
    TLabel* lblCodigo;
    TMaskEdit* medCdCliente;
    TEdit* edtDentro;
    TEdit* edtNmCliente;
    TPageControl* pgc;
    TTabSheet* tsh;
    TPanel* panGrid;
    TEdit* edtGrid;

private:
    template <class C> C* make(QWidget* parent, const QString& name)
    {
        auto* c = new C(parent);
        hook(c, name);
        return c;
    }
    // The handlers look the name up when they run, so a test may register a step after the form is
    // built. find() adds no entry for an unknown name, and the second check skips an empty
    // function, whose call would throw.
    void hook(TControl* c, const QString& name)
    {
        c->SetName(name);
        c->OnEnter = [this, name](QObject*) {
            m_log << "enter:" + name;
            if (auto it = onEnter.find(name); it != onEnter.end() && it->second)
                it->second();
        };
        c->OnExit = [this, name](QObject*) {
            m_log << "exit:" + name;
            if (auto it = onExit.find(name); it != onExit.end() && it->second)
                it->second();
        };
    }
    QStringList& m_log;
};

// Acts on each modal window that opens, as a user would, until stopped.
class ModalAnswerer : public QObject {
public:
    // The timer ticks every 10 ms, but act runs once per window: m_last remembers the one already
    // handled and is cleared when no modal window is left. Both m_last and seen are updated before
    // the call, because act may close the window or run an event loop in which the timer ticks
    // again.
    explicit ModalAnswerer(std::function<void(QWidget*)> act) : m_act(std::move(act))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && modal != m_last) {
                m_last = modal;
                ++seen;
                m_act(modal);
            } else if (!modal) {
                m_last = nullptr;
            }
        });
        m_timer.start(10);
    }
    int seen = 0;

private:
    std::function<void(QWidget*)> m_act;
    // Becomes null when the window is deleted, so a later window at the same address still counts
    // as new.
    QPointer<QWidget> m_last;
    QTimer m_timer;
};

} // namespace kvl::test
