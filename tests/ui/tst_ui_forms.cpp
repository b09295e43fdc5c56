// Forms on the MDI frame: the focus model's steps and their order, failing
// exits, dialogs opened from steps, activation, window state, close, the
// failure boundary and the real dialogs of the interaction seam.
#include "platform/data/clientdataset.h"
#include "platform/data/codec.h"
#include "platform/data/exceptions.h"
#include "platform/ui/application.h"
#include "platform/ui/button.h"
#include "platform/ui/guard.h"
#include "platform/ui/interaction.h"
#include "platform/ui/menuitem.h"
#include "stepform.h"
#include "tests/support/uiframe.h"

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <stdexcept>

using namespace kvl;
using kvl::test::ModalAnswerer;
using kvl::test::StepForm;
using kvl::test::UiFrame;
using Kind = ui::ScriptedInteraction::Kind;

// QTest columns and QFETCH carry values by meta-type, so each enum used as a column type needs
// this declaration at global scope, ahead of the test functions that use it.
Q_DECLARE_METATYPE(TCloseAction)
Q_DECLARE_METATYPE(TWindowState)

namespace {

// Steps for a move from edtGrid to medCdCliente. Exits run from the innermost control outwards,
// then enters run from the outermost container inwards, so the panel is entered before the field
// inside it.
const QStringList kIntoField = {"exit:edtGrid", "exit:panGrid",     "exit:tsh",
                                "exit:pgc",     "enter:panCliente", "enter:medCdCliente"};
// The way back, under the same rule: the field is left before its panel, and pgc, tsh and panGrid
// are entered before edtGrid.
const QStringList kFieldToGrid = {"exit:medCdCliente", "exit:panCliente", "enter:pgc",
                                  "enter:tsh",         "enter:panGrid",   "enter:edtGrid"};

// The same move can start from a call, the mouse or the keyboard; the tests expect the same steps
// however it starts.
enum class How { Code, Click, Tab };

// Moves the focus as the program or a user would. For Tab the target is not used: the key goes to
// whatever has the focus now, so a Tab row must name as its target the control that follows the
// source in the tab order.
void moveFocus(TControl* to, How how)
{
    switch (how) {
    case How::Code:
        to->SetFocus();
        break;
    case How::Click:
        QTest::mouseClick(to->Widget(), Qt::LeftButton, {}, QPoint(4, 4));
        break;
    case How::Tab:
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        break;
    }
}

// Where the frame's keyboard focus is (also while a dialog is the active window).
QWidget* frameFocus()
{
    // QWidget::focusWidget() gives the child that holds the focus within this window, or would get
    // it on activation. QApplication::focusWidget() would name a control of the dialog, or
    // nothing, while the frame is inactive.
    return Application().MainForm()->focusWidget();
}

} // namespace
// Stands outside the unnamed namespace because the macro specialises a template of the global
// namespace; the enum stays visible here since it is the same source file.
Q_DECLARE_METATYPE(How)

class TstUiForms : public QObject {
    Q_OBJECT

    UiFrame m_frame;
    // While this object lives, messages and questions are recorded and answered by script. A test
    // that wants real dialogs resets it, after which ui::Interaction::Current() is the Qt
    // implementation.
    std::unique_ptr<ui::ScriptedInteraction> m_answers;
    // Steps of form A. The form gets this list by reference and goes on writing to it, so the
    // tests clear the list in place just before the action they measure.
    QStringList m_log;
    QStringList m_logB; // of the other forms
    // Form A, opened anew by init() for each test row. Closing can delete it, which is why the
    // close tests watch it through a QPointer and cleanup() walks the application's form list
    // instead.
    StepForm* m_form = nullptr;

    StepForm* openForm(QStringList& log, const QString& caption)
    {
        auto* form = Application().CreateForm<StepForm>(log, caption);
        form->Show();
        return form;
    }

private slots:
    // One frame serves the whole run; only the forms on it are opened and closed for each row.
    void initTestCase() { QVERIFY(m_frame.Open({1000, 700})); }

    void cleanupTestCase() { m_frame.Close(); }

    void init()
    {
        // Installed before the form opens, so that a message raised while opening is recorded
        // instead of blocking the run in a modal box.
        m_answers = std::make_unique<ui::ScriptedInteraction>();
        m_log.clear();
        // A dialog of the test before may have left the frame inactive.
        QVERIFY(m_frame.Activate());
        m_form = openForm(m_log, "A");
        QVERIFY(m_form->Active());
        // Each test starts with the focus in edtGrid, outside panCliente. The expected step lists
        // rely on this starting point.
        m_form->edtGrid->SetFocus();
        QCOMPARE(QApplication::focusWidget(), m_form->edtGrid);
        // Drops the steps that opening the form and placing the first focus have logged, so a test
        // sees its own moves alone.
        m_log.clear();
    }

    void cleanup()
    {
        // No activation handler runs while the forms close one by one.
        for (TForm* form : m_frame.App().Forms()) {
            if (auto* steps = dynamic_cast<StepForm*>(form))
                steps->onActivate = nullptr;
        }
        m_frame.CloseForms();
        // Released after the forms are closed, so that a message raised during closing still goes
        // to the script. For tests that have already reset it this does nothing.
        m_answers.reset();
        m_logB.clear();
    }

    void stepsRunInOrder_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<How>("how");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("into the field from outside, by code") << "edtGrid"
                                                              << "medCdCliente" << How::Code << kIntoField;
        QTest::newRow("into the field from outside, by click") << "edtGrid"
                                                               << "medCdCliente" << How::Click << kIntoField;
        QTest::newRow("out of the field, by code") << "medCdCliente"
                                                   << "edtGrid" << How::Code << kFieldToGrid;
        QTest::newRow("out of the field, by click") << "medCdCliente"
                                                    << "edtGrid" << How::Click << kFieldToGrid;
        // Source and target share panCliente, so neither the panel nor anything around it is left
        // or entered; just the two edits have steps.
        QTest::newRow("within the panel, by Tab")
            << "medCdCliente"
            << "edtDentro" << How::Tab << QStringList{"exit:medCdCliente", "enter:edtDentro"};
        QTest::newRow("within the panel, by click")
            << "edtDentro"
            << "medCdCliente" << How::Click << QStringList{"exit:edtDentro", "enter:medCdCliente"};
        // Focusing the control that already has the focus is no move, hence the empty list: no
        // exit and no new enter.
        QTest::newRow("to where the focus is") << "medCdCliente"
                                               << "medCdCliente" << How::Code << QStringList{};
    }

    void stepsRunInOrder()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(How, how);
        QFETCH(QStringList, steps);
        auto* source = m_form->findChild<TEdit*>(from);
        auto* target = m_form->findChild<TEdit*>(to);
        // Placing the focus on the source may run steps of its own, for example the whole of
        // kIntoField when the source is medCdCliente. The log is cleared after it for that reason.
        source->SetFocus();
        m_log.clear();

        moveFocus(target, how);

        QCOMPARE(m_log, steps);
        QCOMPARE(QApplication::focusWidget(), target);
        // The cast gives both sides the same type, which QCOMPARE needs to pick its comparison.
        QCOMPARE(m_form->ActiveControl(), static_cast<TControl*>(target));
        QCOMPARE(m_answers->Messages().size(), std::size_t(0));
    }

    void failingExitStopsTheMove_data()
    {
        QTest::addColumn<QString>("failing"); // whose exit fails
        QTest::addColumn<bool>("refocus");    // the failing step puts the focus back on the field
        QTest::addColumn<bool>("silent");     // shows its own message, then aborts silently
        QTest::addColumn<How>("how");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focusAfter");

        // When the field's own exit fails, the panel has not been left yet. Putting the focus back
        // therefore enters the field again but not panCliente.
        const QStringList fieldFails = {"exit:medCdCliente", "enter:medCdCliente"};
        QTest::newRow("field check: message, focus back, abort; by click")
            << "medCdCliente" << true << true << How::Click << fieldFails << "Cliente deve ser informado."
            << "medCdCliente";
        QTest::newRow("field check: message, focus back, abort; by code")
            << "medCdCliente" << true << true << How::Code << fieldFails << "Cliente deve ser informado."
            << "medCdCliente";
        QTest::newRow("field check: database failure passes on")
            << "medCdCliente" << true << false << How::Click << fieldFails << "Falha na consulta."
            << "medCdCliente";
        // Without the refocus the clicked control keeps the focus, yet the move has ended: neither
        // the exit of panCliente nor any enter step is logged.
        QTest::newRow("field check fails and leaves the focus where it went")
            << "medCdCliente" << false << true << How::Click << QStringList{"exit:medCdCliente"}
            << "Cliente deve ser informado."
            << "edtGrid";
        // Here the field's exit has passed and the panel's fails. Both count as left, so returning
        // to the field enters panCliente first and then medCdCliente.
        QTest::newRow("panel check fails and puts the focus back on the field")
            << "panCliente" << true << true << How::Click
            << QStringList{"exit:medCdCliente", "exit:panCliente", "enter:panCliente", "enter:medCdCliente"}
            << "Cliente deve ser informado."
            << "medCdCliente";
    }

    void failingExitStopsTheMove()
    {
        QFETCH(QString, failing);
        QFETCH(bool, refocus);
        QFETCH(bool, silent);
        QFETCH(How, how);
        QFETCH(QStringList, steps);
        QFETCH(QString, message);
        QFETCH(QString, focusAfter);

        StepForm* form = m_form;
        // Captured by reference, so the same handler fails on the first move and lets the second
        // one through.
        bool fail = true;
        form->onExit[failing] = [&] {
            if (!fail)
                return;
            if (silent) {
                // As the screen's checks do: the error box, then the focus back, then the abort.
                ui::Interaction::Current().ErrorBox(message);
                if (refocus)
                    form->medCdCliente->SetFocus();
                Abort();
            }
            if (refocus)
                form->medCdCliente->SetFocus();
            // This message is shown by whoever catches the exception, whereas the silent branch
            // shows its own and then aborts without another. Either way the script must hold
            // exactly one error text.
            throw EDatabaseError(message);
        };
        form->medCdCliente->SetFocus();
        m_log.clear();

        // There is no try around the move: a failing step has to be dealt with inside the focus
        // handling, and in the rows by code it must not throw out of SetFocus either.
        moveFocus(form->edtGrid, how);

        QCOMPARE(m_log, steps);
        QCOMPARE(m_answers->Texts(Kind::Error), QStringList{message});
        QCOMPARE(QApplication::focusWidget()->objectName(), focusAfter);

        // In the row without refocus the focus is already on edtGrid, so a second move there would
        // have no chain to run.
        if (!refocus)
            return;
        // The model is where the focus is: once the check passes, leaving
        // runs the whole chain once.
        fail = false;
        m_log.clear();
        moveFocus(form->edtGrid, how);
        QCOMPARE(m_log, kFieldToGrid);
    }

    // A step that sends the focus elsewhere without failing ends the move too;
    // the new move starts from where the model stands.
    void stepThatMovesTheFocusEndsTheMove()
    {
        m_form->onExit["medCdCliente"] = [this] { m_form->edtDentro->SetFocus(); };
        m_form->medCdCliente->SetFocus();
        m_log.clear();
        QTest::mouseClick(m_form->edtGrid, Qt::LeftButton, {}, QPoint(4, 4));
        // The click aimed at edtGrid, but the exit step chose edtDentro. As that edit lies in the
        // same panel, the old move ends before exit:panCliente and the new one adds a single
        // enter.
        QCOMPARE(m_log, (QStringList{"exit:medCdCliente", "enter:edtDentro"}));
        QCOMPARE(QApplication::focusWidget(), m_form->edtDentro);
    }

    void failingEnterStopsTheMove()
    {
        m_form->onEnter["panCliente"] = [] { throw Exception("Painel indisponível."); };
        m_form->medCdCliente->SetFocus();
        // The step is logged before its handler throws, so enter:panCliente is the last entry. The
        // field inside the panel is never entered, although SetFocus asked for it.
        QCOMPARE(m_log,
                 (QStringList{"exit:edtGrid", "exit:panGrid", "exit:tsh", "exit:pgc", "enter:panCliente"}));
        QCOMPARE(m_answers->Texts(Kind::Error), QStringList{"Painel indisponível."});
    }

    // A step that opens a modal dialog: the focus goes to the dialog and comes
    // back; the step is not run again and the move goes on (or, when the step
    // put the focus back, the field is entered again).
    void modalDialogFromExitStep_data()
    {
        QTest::addColumn<bool>("errorBoxThenRefocus");
        QTest::addColumn<How>("how");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("focusAfter");
        QTest::newRow("plain dialog, by click") << false << How::Click << kFieldToGrid << "edtGrid";
        QTest::newRow("plain dialog, by code") << false << How::Code << kFieldToGrid << "edtGrid";
        QTest::newRow("real error box, then the focus back")
            << true << How::Click << QStringList{"exit:medCdCliente", "enter:medCdCliente"} << "medCdCliente";
    }

    void modalDialogFromExitStep()
    {
        QFETCH(bool, errorBoxThenRefocus);
        QFETCH(How, how);
        QFETCH(QStringList, steps);
        QFETCH(QString, focusAfter);
        m_answers.reset(); // real dialogs

        StepForm* form = m_form;
        QStringList shown;
        // Has to exist before the move starts: exec() does not return until the dialog is closed,
        // so the answer must come from within its event loop.
        ModalAnswerer answerer([&](QWidget* modal) {
            // A QMessageBox is a QDialog too, so it is tested first; in the other order its text
            // would never be recorded.
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                shown << box->text();
                box->buttons().first()->click();
            } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                shown << dialog->windowTitle();
                dialog->accept();
            }
        });
        form->onExit["medCdCliente"] = [&] {
            if (errorBoxThenRefocus) {
                ui::Interaction::Current().ErrorBox("Cliente não cadastrado.");
                form->medCdCliente->SetFocus();
                Abort();
            }
            // exec() runs a nested event loop while the exit step is still on the call stack, and
            // the focus leaves the frame meanwhile. Were that taken for a move, exit:medCdCliente
            // would appear twice in the log.
            QDialog dialog(form);
            dialog.setWindowTitle("Escolha");
            dialog.exec();
        };
        form->medCdCliente->SetFocus();
        m_log.clear();

        moveFocus(form->edtGrid, how);

        QCOMPARE(m_log, steps);
        QCOMPARE(shown.size(), 1);
        if (errorBoxThenRefocus) // the seam's dialogs give the activation back
            QTRY_COMPARE(QApplication::focusWidget(), form->medCdCliente);
        // Activation comes back through the event loop, so this polls. It asks the frame and not
        // the application, since the frame need not be the active window after the plain dialog.
        QTRY_VERIFY(frameFocus() != nullptr);
        QCOMPARE(frameFocus()->objectName(), focusAfter);
        QCOMPARE(form->ActiveControl()->Name(), focusAfter);
    }

    // Coming back to the form from another child window: leaving exits
    // nothing; coming back works the move out from the form's last control.
    void comingBackFromAnotherChild_data()
    {
        QTest::addColumn<bool>("byClick");
        QTest::newRow("the activation focuses the field") << false;
        QTest::newRow("the user clicks into the field") << true;
    }

    void comingBackFromAnotherChild()
    {
        QFETCH(bool, byClick);
        StepForm* a = m_form;
        // Set after A has been opened, so it first runs when A is activated again and not during
        // init().
        a->onActivate = [a] { a->medCdCliente->SetFocus(); };
        StepForm* b = openForm(m_logB, "B");
        QVERIFY(b->Active());
        b->edtDentro->SetFocus();
        QCOMPARE(m_log, QStringList{}); // leaving A ran no exit
        m_logB.clear();

        if (byClick)
            QTest::mouseClick(a->medCdCliente, Qt::LeftButton, {}, QPoint(4, 4));
        else
            a->Show();

        QVERIFY(a->Active());
        QCOMPARE(QApplication::focusWidget(), a->medCdCliente);
        // Show() activates first, and the handler's SetFocus then runs the chain from edtGrid, A's
        // last control. With a click the chain comes first, and the handler later finds the field
        // already focused and adds no steps.
        QStringList expected = QStringList{"FormActivate"} + kIntoField;
        if (byClick) // the click gave the focus before the child window became the active one
            expected = kIntoField + QStringList{"FormActivate"};
        QCOMPARE(m_log, expected);
        QCOMPARE(m_logB, QStringList{}); // leaving B ran no exit either
    }

    void activationRunsAtEveryActivation()
    {
        StepForm* a = m_form;
        QCOMPARE(a->activations, 1); // the first, at Show
        StepForm* b = openForm(m_logB, "B");
        QCOMPARE(b->activations, 1);
        a->Show();
        QCOMPARE(a->activations, 2);
        a->Show(); // already the active child: no new activation
        QCOMPARE(a->activations, 2);
        {
            // A dialog coming and going is no activation of the child.
            m_answers.reset();
            ModalAnswerer answerer([](QWidget* modal) { static_cast<QDialog*>(modal)->accept(); });
            ui::Interaction::Current().InfoBox("Aviso.");
            QCOMPARE(answerer.seen, 1);
        }
        QCOMPARE(a->activations, 2);
        // The frame losing and regaining the activation with the same child.
        m_frame.Main()->MdiArea()->setActiveSubWindow(nullptr);
        m_frame.Main()->MdiArea()->setActiveSubWindow(a->SubWindow());
        QVERIFY(a->Active());
        QCOMPARE(a->activations, 2);
        b->Show();
        a->Show();
        QCOMPARE(a->activations, 3);
        QCOMPARE(b->activations, 2);
    }

    void activationFailureIsShownAndRetried()
    {
        StepForm* a = m_form;
        int tries = 0;
        // Fails on the first activation after this point and succeeds on later ones. A's first
        // activation in init() came before the handler was set and is not in the count.
        a->onActivate = [&] {
            if (++tries == 1)
                throw EConnectionError("Servidor de aplicação indisponível.");
        };
        openForm(m_logB, "B");
        a->Show();
        QCOMPARE(m_answers->Texts(Kind::Error), QStringList{"Servidor de aplicação indisponível."});
        QVERIFY(a->Active());
        // A must lose the activation to another form before Show() can activate it again. That
        // gives the second try, which succeeds, so the number of messages stays at one.
        openForm(m_logB, "C");
        a->Show();
        QCOMPARE(tries, 2);
        QCOMPARE(m_answers->Messages().size(), std::size_t(1));
    }

    void windowState_data()
    {
        QTest::addColumn<TWindowState>("state");
        QTest::newRow("minimised") << TWindowState::wsMinimized;
        QTest::newRow("maximised") << TWindowState::wsMaximized;
        QTest::newRow("normal") << TWindowState::wsNormal;
    }

    void windowState()
    {
        QFETCH(TWindowState, state);
        // B takes the activation from A. Without it A would be active all along, and the checks at
        // the end would not show that opening the screen again brings it to the front.
        StepForm* b = openForm(m_logB, "B");
        m_form->SetWindowState(state);
        QCOMPARE(m_form->WindowState(), state);
        // Opening the screen again: normal state, in front, active.
        m_form->SetWindowState(TWindowState::wsNormal);
        m_form->Show();
        QCOMPARE(m_form->WindowState(), TWindowState::wsNormal);
        QVERIFY(m_form->Active());
        QVERIFY(!b->Active());
        QCOMPARE(m_frame.Main()->MdiArea()->activeSubWindow(), m_form->SubWindow());
    }

    void close_data()
    {
        QTest::addColumn<TCloseAction>("action");
        QTest::addColumn<bool>("allow");
        QTest::addColumn<bool>("byUser"); // the window's own close, else Close()
        QTest::addColumn<bool>("released");
        QTest::addColumn<bool>("visible");
        QTest::newRow("free releases") << caFree << true << false << true << false;
        QTest::newRow("free releases, closed by the user") << caFree << true << true << true << false;
        QTest::newRow("none keeps it open") << caNone << true << false << false << true;
        QTest::newRow("hide keeps it hidden") << caHide << true << false << false << false;
        QTest::newRow("minimise") << caMinimize << true << false << false << true;
        // The query is asked before the close action is looked at: with allowClose false, caFree
        // releases nothing and closes stays at 0.
        QTest::newRow("close refused by the query") << caFree << false << true << false << true;
    }

    void close()
    {
        QFETCH(TCloseAction, action);
        QFETCH(bool, allow);
        QFETCH(bool, byUser);
        QFETCH(bool, released);
        QFETCH(bool, visible);
        // Turns null when the form is deleted, which makes the release visible; m_form itself
        // would be left dangling.
        QPointer<StepForm> form = m_form;
        form->closeAction = action;
        form->allowClose = allow;

        if (byUser)
            form->SubWindow()->close();
        else
            form->Close();
        // The release is a deferred delete that would otherwise wait for the event loop. Sending
        // those events here carries it out before the checks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        QCOMPARE(form.isNull(), released);
        QCOMPARE(m_frame.App().Forms().size(), std::size_t(released ? 0 : 1));
        if (released)
            return;
        // Counts closes that passed the query, whatever action followed: caNone leaves the window
        // open and still gives 1, a refused close gives 0.
        QCOMPARE(form->closes, allow ? 1 : 0);
        QCOMPARE(form->SubWindow()->isVisible(), visible);
        QCOMPARE(form->WindowState() == TWindowState::wsMinimized, action == caMinimize && allow);
    }

    void closingTheFrameClosesTheChildren()
    {
        QPointer<StepForm> a = m_form;
        QPointer<StepForm> b = openForm(m_logB, "B");
        b->allowClose = false;
        QVERIFY(!m_frame.Main()->close()); // B refuses: the frame stays
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A accepted and is released although the frame stays open: a refusal by one child does
        // not bring back those already closed.
        QVERIFY(a.isNull());
        QVERIFY(!b.isNull());
        QVERIFY(m_frame.Main()->isVisible());
    }

    // Every place Qt calls our code goes through the guard: a failure reaches
    // the error box once, an abort shows nothing, and the program goes on.
    void failureInSlotReachesErrorBox_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("what");
        QTest::addColumn<QStringList>("messages");
        // The test function switches on these values as plain numbers, 0 to 3, since this enum is
        // local to the data function. The order here and the cases there must change together.
        enum { Ours, Silent, Standard, Unknown };
        QTest::newRow("button, our failure") << "button" << int(Ours) << QStringList{"Falhou."};
        QTest::newRow("button, abort") << "button" << int(Silent) << QStringList{};
        QTest::newRow("button, standard exception") << "button" << int(Standard) << QStringList{"boom"};
        QTest::newRow("button, anything else")
            << "button" << int(Unknown) << QStringList{"Ocorreu um erro inesperado."};
        QTest::newRow("menu entry") << "menu" << int(Ours) << QStringList{"Falhou."};
        QTest::newRow("typed change") << "typing" << int(Ours) << QStringList{"Falhou."};
        QTest::newRow("enter step") << "enter" << int(Ours) << QStringList{"Falhou."};
        QTest::newRow("lambda through Guarded") << "guarded" << int(Ours) << QStringList{"Falhou."};
    }

    void failureInSlotReachesErrorBox()
    {
        QFETCH(QString, where);
        QFETCH(int, what);
        QFETCH(QStringList, messages);
        // Counts the handler's runs apart from the messages. In the abort row no message is
        // expected, and this alone proves that the handler ran.
        int calls = 0;
        auto fail = [&](QObject*) {
            ++calls;
            switch (what) {
            case 0:
                throw Exception("Falhou.");
            case 1:
                Abort();
            case 2:
                throw std::runtime_error("boom");
            default:
                throw 42;
            }
        };
        auto* button = new TSpeedButton(m_form->panCliente);
        button->SetBounds(480, 6, 21, 21);
        // A widget added to a parent that is already visible stays hidden until shown, and the
        // mouse could not click it.
        button->show();
        button->OnClick = fail;
        TMenuItem item("Listagem", m_form);
        item.OnClick = fail;
        m_form->edtDentro->OnChange = fail;
        // Set in this row alone, because the typing row focuses edtDentro as well and would
        // otherwise count a second failure in each round.
        if (where == "enter")
            m_form->onEnter["edtDentro"] = [&] { fail(nullptr); };
        QTimer timer;
        // A plain Qt connection does not pass through the platform's own events, so the lambda is
        // wrapped in Guarded to have its exceptions caught before they reach Qt.
        connect(&timer, &QTimer::timeout, this, ui::Guarded([&] { fail(nullptr); }));

        for (int round = 1; round <= 2; ++round) { // and the program goes on
            if (where == "button")
                QTest::mouseClick(button, Qt::LeftButton);
            else if (where == "menu")
                item.trigger();
            else if (where == "typing") {
                m_form->edtDentro->SetFocus();
                QTest::keyClick(m_form->edtDentro, Qt::Key_A);
            } else if (where == "enter") {
                // The focus has to be elsewhere first: focusing a control that already has it runs
                // no enter step, and the second round would count nothing.
                m_form->edtGrid->SetFocus();
                m_form->edtDentro->SetFocus();
            } else if (where == "guarded") {
                timer.setSingleShot(true);
                timer.start(0);
            }
            // The timer fires from the event loop, so the count is polled; the other triggers have
            // called the handler by the time they return.
            QTRY_COMPARE(calls, round);
        }
        // One message for each round: Falhou. is expected twice, and the empty list of the abort
        // row stays empty.
        QStringList twice = messages + messages;
        QCOMPARE(m_answers->Texts(Kind::Error), twice);
    }

    // The real dialogs of the seam, answered by clicking their buttons.
    void realDialogs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("click");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<bool>("result");
        QTest::newRow("error box") << "error"
                                   << "OK" << QStringList{"OK"} << true;
        QTest::newRow("information") << "info"
                                     << "OK" << QStringList{"OK"} << true;
        QTest::newRow("confirmation, yes") << "confirm"
                                           << "Sim" << QStringList{"Sim", "Não"} << true;
        QTest::newRow("confirmation, no") << "confirm"
                                          << "Não" << QStringList{"Sim", "Não"} << false;
        // Esc is a key and not a button of the box, and it has to count as a refusal.
        QTest::newRow("confirmation, Esc") << "confirm"
                                           << "Esc" << QStringList{"Sim", "Não"} << false;
    }

    void realDialogs()
    {
        QFETCH(QString, kind);
        QFETCH(QString, click);
        QFETCH(QStringList, buttons);
        QFETCH(bool, result);
        m_answers.reset();
        QString text;
        QStringList seenButtons;
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // Inside the lambda a failed QVERIFY records the failure and leaves just the lambda;
            // the test function itself carries on.
            QVERIFY(box);
            text = box->text();
            for (QAbstractButton* b : box->buttons())
                seenButtons << b->text();
            if (click == "Esc") {
                QTest::keyClick(box, Qt::Key_Escape);
                return;
            }
            for (QAbstractButton* b : box->buttons())
                if (b->text() == click)
                    b->click();
        });
        // The error and information boxes give no answer, so their rows expect this starting
        // value; only Confirm overwrites it.
        bool answer = true;
        ui::Interaction& seam = ui::Interaction::Current();
        QVERIFY(dynamic_cast<ui::QtInteraction*>(&seam));
        if (kind == "error")
            seam.ErrorBox("Cliente não cadastrado.");
        else if (kind == "info")
            seam.InfoBox("Cliente não cadastrado.");
        else
            answer = seam.Confirm("Cliente não cadastrado.");
        QCOMPARE(answerer.seen, 1);
        QCOMPARE(text, QString("Cliente não cadastrado."));
        // Both lists are sorted because the test checks which buttons exist, not the order in
        // which the box lists them.
        seenButtons.sort();
        buttons.sort();
        QCOMPARE(seenButtons, buttons);
        QCOMPARE(answer, result);
    }

    void realPickList_data()
    {
        QTest::addColumn<int>("row"); // the row the user moves to; -1 cancels
        QTest::addColumn<int>("picked");
        QTest::newRow("third row") << 2 << 2;
        QTest::newRow("cancelled") << -1 << -1;
    }

    void realPickList()
    {
        QFETCH(int, row);
        QFETCH(int, picked);
        m_answers.reset();
        TClientDataSet clients;
        clients.SetData(codec::DecodePacket(R"({"fields":[{"name":"CDCLIENTE","type":"string","size":21},
            {"name":"NMFANTCLIE","type":"string","size":50}],
            "rows":[["1","Alfa"],["2","Beta"],["3","Gama"]]})"));
        QStringList shownNames;
        ModalAnswerer answerer([&](QWidget* modal) {
            auto* view = modal->findChild<QTableView*>();
            QVERIFY(view);
            // Column 1 is NMFANTCLIE, the second field of the packet. The names are read before
            // answering, as the view goes away with the dialog.
            for (int r = 0; r < view->model()->rowCount(); ++r)
                shownNames << view->model()->index(r, 1).data().toString();
            if (row < 0) {
                QTest::keyClick(view, Qt::Key_Escape);
                return;
            }
            view->setCurrentIndex(view->model()->index(row, 0));
            QTest::keyClick(view, Qt::Key_Return);
        });
        ui::PickRequest request;
        request.Title = "Cliente";
        request.DataSet = &clients;
        const std::optional<int> result = ui::Interaction::Current().PickFromList(request);
        // An empty result means cancelled and is mapped to -1 to match the data row; a real pick
        // is a row index counted from 0.
        QCOMPARE(result.value_or(-1), picked);
        QCOMPARE(shownNames, (QStringList{"Alfa", "Beta", "Gama"}));
        // RecNo counts from 1, so the data set is still on its first record even when the third
        // row, index 2, was picked.
        QCOMPARE(clients.RecNo(), 1); // the seam only answers; the caller moves
    }

    void scriptedAnswersOnCue()
    {
        m_answers->AnswerConfirm(true);
        m_answers->AnswerPick(1);
        ui::Interaction& seam = ui::Interaction::Current();
        QVERIFY(seam.Confirm("Confirma exclusão?"));
        // The single confirm cue was used up by the question before. The pick cue is kept apart
        // from it and still answers the next call.
        QVERIFY(!seam.Confirm("De novo?")); // no cue left: the default answer, counted
        // The script answers without reading a data set, so null will do here; the title is what
        // gets recorded as the text of the pick.
        QCOMPARE(seam.PickFromList({"Cliente", {}, nullptr, {}, -1, {}}), std::optional<int>(1));
        QCOMPARE(m_answers->Unanswered(), 1);
        QCOMPARE(m_answers->Texts(Kind::Confirm), (QStringList{"Confirma exclusão?", "De novo?"}));
        QCOMPARE(m_answers->Texts(Kind::Pick), QStringList{"Cliente"});
    }
};

// Supplies a main() that creates the QApplication and runs the private slots as tests, with init()
// and cleanup() around each data row. The moc file is included below because the Q_OBJECT class is
// defined in this source file.
QTEST_MAIN(TstUiForms)
#include "tst_ui_forms.moc"
