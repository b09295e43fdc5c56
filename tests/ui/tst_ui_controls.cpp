// The controls: the mask edit, buttons and their glyphs, design settings, the
// field's focus hook, the screen cursor and the busy indicator's wait.
#include "platform/data/dataset.h"
#include "platform/data/exceptions.h"
#include "platform/ui/application.h"
#include "platform/ui/busyindicator.h"
#include "platform/ui/button.h"
#include "platform/ui/containers.h"
#include "platform/ui/icons.h"
#include "platform/ui/interaction.h"
#include "stepform.h"
#include "tests/support/uiframe.h"

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QCloseEvent>
#include <QMdiSubWindow>
#include <QTabBar>
#include <QTest>
#include <QThread>
#include <atomic>
#include <thread>

using namespace kvl;
using kvl::test::StepForm;
using kvl::test::UiFrame;
using Kind = ui::ScriptedInteraction::Kind;

// The main frame is opened once for the run, while the form and the scripted answers are made anew
// for each test, so whatever a test does to the controls ends with it.
class TstUiControls : public QObject {
    Q_OBJECT

    UiFrame m_frame;
    std::unique_ptr<ui::ScriptedInteraction> m_answers;
    // The form writes here through a reference, so the list belongs to the test object and
    // outlives each form.
    QStringList m_log;
    StepForm* m_form = nullptr;

private slots:
    void initTestCase() { QVERIFY(m_frame.Open({1000, 700})); }

    void cleanupTestCase() { m_frame.Close(); }

    // Focusing the field writes its own steps to the log, so the log is cleared last. A test
    // therefore starts with the focus in medCdCliente and an empty log.
    void init()
    {
        m_answers = std::make_unique<ui::ScriptedInteraction>();
        m_form = Application().CreateForm<StepForm>(m_log, "A");
        m_form->Show();
        m_form->medCdCliente->SetFocus();
        m_log.clear();
    }

    // The form is torn down through its window while the scripted answers still exist. Clearing
    // the log last also drops any step the teardown wrote.
    void cleanup()
    {
        delete m_form->Window();
        m_answers.reset();
        m_log.clear();
    }

    // A page's tab says it is focused only while its tab bar has the focus:
    // never while the bar is hidden (one page) or another control has it.
    void pageTabFocusForScreenReaders_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<bool>("focusOnTabs");
        QTest::addColumn<bool>("focused");
        QTest::newRow("one page, the bar hidden") << 1 << false << false;
        QTest::newRow("two pages, focus in a field") << 2 << false << false;
        QTest::newRow("two pages, focus on the tabs") << 2 << true << true;
    }
    // Asks Qt's accessibility interface for what a screen reader would be told about the first
    // tab, which stays the selected one in all three rows.
    void pageTabFocusForScreenReaders()
    {
        QFETCH(int, pages);
        QFETCH(bool, focusOnTabs);
        QFETCH(bool, focused);
        auto* control = new TPageControl(m_form);
        // Auto-hide makes the tab bar disappear when there is only one page, which is the case the
        // first row needs.
        control->setTabBarAutoHide(true);
        for (int i = 0; i < pages; ++i)
            control->AddPage(QString("Página %1").arg(i + 1));
        control->show();
        // Lets the pending show and layout events run, so the tab bar's visibility is settled
        // before it is queried.
        QCoreApplication::processEvents();
        if (focusOnTabs) {
            control->tabBar()->setFocus();
            QTRY_VERIFY(control->tabBar()->hasFocus());
        }
        QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(control->tabBar());
        QVERIFY(bar);
        QCOMPARE(bar->childCount(), pages);
        QAccessibleInterface* current = bar->child(0);
        QVERIFY(current);
        QCOMPARE(current->role(), QAccessible::PageTab);
        QCOMPARE(current->text(QAccessible::Name), QString("Página 1"));
        QVERIFY(current->state().selected);
        QCOMPARE(bool(current->state().focused), focused);
        // A lone page's tab still exists for the screen reader, with its name and its selection,
        // but is reported invisible because the bar is hidden.
        QCOMPARE(bool(current->state().invisible), pages == 1);
        if (pages > 1)
            QVERIFY(!bar->child(1)->state().focused && !bar->child(1)->state().selected);
        delete control;
    }

    // A mask has three parts separated by semicolons: the pattern, whether literals belong to the
    // value (1) or not (0), and the character shown in an empty slot. So the same kind of typing
    // gives 12345678901 as the value under a 0 mask, and 1.01.001.0001 with its dots under a 1
    // mask.
    void maskEditTyping_data()
    {
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("typed"); // '<' is Backspace
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("value");
        QTest::newRow("CPF") << "000.000.000-00;0;_"
                             << "12345678901"
                             << "123.456.789-01"
                             << "12345678901";
        QTest::newRow("CNPJ") << "00.000.000/0000-00;0;_"
                              << "12345678000195"
                              << "12.345.678/0001-95"
                              << "12345678000195";
        QTest::newRow("product code, literals saved") << "0.00.000.0000;1;_"
                                                      << "1010010001"
                                                      << "1.01.001.0001"
                                                      << "1.01.001.0001";
        // A typed dot that meets the literal at the cursor uses up no slot, so typing the code
        // with or without its dots gives the same result.
        QTest::newRow("typed literals step over") << "0.00.000.0000;1;_"
                                                  << "1.01.001.0001"
                                                  << "1.01.001.0001"
                                                  << "1.01.001.0001";
        // The a and the b are dropped without moving the cursor, so 1, 2 and 3 land in
        // neighbouring slots.
        QTest::newRow("letters refused where digits go") << "000.000.000-00;0;_"
                                                         << "1a2b3"
                                                         << "123.___.___-__"
                                                         << "123";
        // Thirteen digits for eleven slots: the last two are refused and nothing already typed is
        // pushed out.
        QTest::newRow("too many characters") << "000.000.000-00;0;_"
                                             << "1234567890123"
                                             << "123.456.789-01"
                                             << "12345678901";
        // The 4 sits behind the first dot. Backspace empties that slot back to the blank character
        // and leaves the 123 in front of the dot alone.
        QTest::newRow("backspace clears the slot before") << "000.000.000-00;0;_"
                                                          << "1234<"
                                                          << "123.___.___-__"
                                                          << "123";
        // The > in the mask turns the letters that follow into capitals as they are typed.
        QTest::newRow("upper case") << ">LL;1;_"
                                    << "ab"
                                    << "AB"
                                    << "AB";
        // Twenty slots with three filled: the shown text keeps 17 trailing blanks, while the value
        // comes back without them, although this mask saves its literals.
        QTest::newRow("registration number, blank is a space") << "!99999999999999999999;1; "
                                                               << "123"
                                                               << "123                 "
                                                               << "123";
        // With an empty mask the control is a plain edit: letters are accepted, and Backspace
        // removes the a rather than leaving a blank.
        QTest::newRow("no mask") << ""
                                 << "12a<b"
                                 << "12b"
                                 << "12b";
    }

    void maskEditTyping()
    {
        QFETCH(QString, mask);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QString, value);
        TMaskEdit* edit = m_form->medCdCliente;
        edit->SetEditMask(mask);
        edit->SetText(QString());
        // Under a mask an empty field still shows its literals and blanks, so the cursor is put at
        // the first slot before typing starts.
        edit->setCursorPosition(0);
        // Keys are sent one at a time, so refused characters and literals are handled as for a
        // real user, not as one pasted text.
        for (QChar c : typed) {
            if (c == u'<')
                QTest::keyClick(edit, Qt::Key_Backspace);
            else
                QTest::keyClicks(edit, QString(c));
        }
        QCOMPARE(edit->EditText(), shown);
        QCOMPARE(edit->Text(), value);
    }

    // A new mask is applied to the value, not to the shown text: the punctuation of the first mask
    // must not end up in the second.
    void maskSetAtRunTimeKeepsTheValue()
    {
        TMaskEdit* edit = m_form->medCdCliente;
        edit->SetText("12345678901");
        edit->SetEditMask("000.000.000-00;0;_");
        QCOMPARE(edit->EditText(), QString("123.456.789-01"));
        QCOMPARE(edit->Text(), QString("12345678901"));
        edit->SetEditMask("!99999999999999999999;1; ");
        // The ! mask aligns text set by code to the right: 11 digits in 20 slots give 9 leading
        // blanks. Text() drops them again, as it does trailing ones after typing.
        QCOMPARE(edit->EditText(), QString("         12345678901"));
        QCOMPARE(edit->Text(), QString("12345678901"));
        // Removing the mask must show the bare value, without the blanks the previous mask had put
        // in front.
        edit->SetEditMask("");
        QCOMPARE(edit->EditText(), QString("12345678901"));
    }

    // OnChange runs at every change of the text, typed or set by code; a
    // failure of a change set by code passes on to the code, a typed one
    // reaches the error box.
    void changeRunsAtEveryChange()
    {
        TMaskEdit* edit = m_form->medCdCliente;
        edit->SetEditMask("000.000.000-00;0;_");
        int changes = 0;
        bool fail = false;
        edit->OnChange = [&](QObject* sender) {
            QCOMPARE(sender, static_cast<QObject*>(edit));
            ++changes;
            if (fail)
                throw Exception("Nome não encontrado.");
        };
        edit->SetText("12345678901");
        QCOMPARE(changes, 1);
        edit->SetText("12345678901"); // no change, no event
        QCOMPARE(changes, 1);
        edit->SetEditMask("00.000.000/0000-00;0;_");
        // The digits stay the same here but their punctuation changes, and a change of the shown
        // text is enough for one event.
        QCOMPARE(changes, 2);
        edit->SetText(QString());
        edit->setCursorPosition(0);
        // Emptying the field may itself count as a change, so the counter restarts only after it.
        changes = 0;
        QTest::keyClicks(edit, "123");
        // One event for each accepted key, not one for the whole input.
        QCOMPARE(changes, 3);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(changes, 4);
        QTest::keyClicks(edit, "x"); // refused: no change
        QCOMPARE(changes, 4);

        fail = true;
        // The exception has to come out of SetText to the caller, and the check after it makes
        // sure that no error box was shown as well.
        QVERIFY_THROWS_EXCEPTION(Exception, edit->SetText("1"));
        QCOMPARE(m_answers->Messages().size(), std::size_t(0));
        edit->setCursorPosition(0);
        // A typed key has no calling code that could catch the exception, so it must end as an
        // error message, and exactly one.
        QTest::keyClicks(edit, "9");
        QCOMPARE(m_answers->Texts(Kind::Error), QStringList{"Nome não encontrado."});
    }

    // The click must reach OnClick without a single enter or exit step in the log; otherwise a
    // search button would trigger the field's exit handling before its own work.
    void speedButtonLeavesTheFocusWhereItIs()
    {
        auto* button = new TSpeedButton(m_form->panCliente);
        button->SetBounds(217, 6, 21, 21);
        button->SetHint("Pesquisar");
        button->show();
        int clicks = 0;
        button->OnClick = [&](QObject*) { ++clicks; };
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(clicks, 1);
        QCOMPARE(QApplication::focusWidget(), m_form->medCdCliente);
        QCOMPARE(m_log, QStringList{});
        QCOMPARE(button->toolTip(), QString("Pesquisar"));
        // The count stays at 1 after the second click, so a disabled button does not run its
        // handler.
        button->SetEnabled(false);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(clicks, 1);
    }

    // A glyph image holds two pictures side by side, the normal one on the left and the disabled
    // one on the right. Here a 32x16 image is red in its left half and grey in its right half, and
    // GlyphIcon must cut it into two 16x16 pixmaps.
    void glyphHasItsDisabledVariant()
    {
        QImage image(32, 16, QImage::Format_ARGB32);
        image.fill(Qt::red);
        for (int y = 0; y < 16; ++y)
            for (int x = 16; x < 32; ++x)
                image.setPixelColor(x, y, Qt::gray);
        const QIcon icon = GlyphIcon(QPixmap::fromImage(image));
        const QImage normal = icon.pixmap(QSize(16, 16), QIcon::Normal).toImage();
        const QImage disabled = icon.pixmap(QSize(16, 16), QIcon::Disabled).toImage();
        QCOMPARE(normal.size(), QSize(16, 16));
        // The middle of each half is sampled, away from the cut.
        QCOMPARE(normal.pixelColor(8, 8), QColor(Qt::red));
        QCOMPARE(disabled.pixelColor(8, 8), QColor(Qt::gray));
    }

    // Every icon of the set is drawn from its vector image at the device's
    // pixels (1.5x and 2x stay sharp) and greyed by QIcon when disabled.
    void appIconsScaleAndGreyOut_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"first", "prior", "next", "last", "add", "remove", "edit", "post", "cancel",
                                 "refresh", "delete", "print", "exit", "search", "hand"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void appIconsScaleAndGreyOut()
    {
        QFETCH(QString, name);
        const QIcon icon = ui::AppIcon(name);
        QVERIFY2(!icon.isNull(), qPrintable(name));
        const QImage one = icon.pixmap(QSize(16, 16), 1.0).toImage();
        QCOMPARE(one.size(), QSize(16, 16));
        for (const qreal ratio : {1.5, 2.0}) {
            const QImage scaled = icon.pixmap(QSize(16, 16), ratio).toImage();
            // At 1.5 the icon must be 24 pixels wide, at 2.0 it must be 32.
            const int side = qRound(16 * ratio);
            QCOMPARE(scaled.size(), QSize(side, side));
            // Not the 16-pixel image enlarged (blurred edges): drawn anew at the device's pixels.
            const QImage enlarged = one.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                        .convertToFormat(scaled.format());
            // Images of different formats compare as unequal whatever they show, so the enlarged
            // copy was converted first and only the pixels can make the difference.
            QVERIFY2(scaled != enlarged, qPrintable(name));
        }
        const QImage normal = icon.pixmap(QSize(16, 16), 2.0, QIcon::Normal).toImage();
        const QImage disabled = icon.pixmap(QSize(16, 16), 2.0, QIcon::Disabled).toImage();
        // Counts the clearly coloured pixels of both variants. The alpha limit leaves out the
        // faint edge pixels, whose colour says little about the drawing.
        int saturatedNormal = 0, saturatedDisabled = 0;
        for (int y = 0; y < normal.height(); ++y)
            for (int x = 0; x < normal.width(); ++x) {
                saturatedNormal +=
                    QColor(normal.pixel(x, y)).hsvSaturation() > 60 && qAlpha(normal.pixel(x, y)) > 128;
                saturatedDisabled +=
                    QColor(disabled.pixel(x, y)).hsvSaturation() > 60 && qAlpha(disabled.pixel(x, y)) > 128;
            }
        QVERIFY2(normal != disabled, qPrintable(name));
        // An icon drawn only in greys has no saturated pixels to lose, so for it the check that
        // the two variants differ has to do.
        QVERIFY2(saturatedDisabled < saturatedNormal || saturatedNormal == 0, qPrintable(name));
    }

    void unknownIconIsNull() { QVERIFY(ui::AppIcon(QStringLiteral("no-such-icon")).isNull()); }

    void designSettings()
    {
        StepForm* form = m_form;
        // Positions and sizes at 96 dpi, scaled to the screen.
        QCOMPARE(form->medCdCliente->geometry(), QRect(Scaled(58), Scaled(6), Scaled(150), Scaled(21)));
        // Aligned: the client panel across the top, the pages below it.
        QCOMPARE(form->panCliente->geometry(), QRect(0, 0, form->width(), Scaled(33)));
        QCOMPARE(form->pgc->geometry(), QRect(0, Scaled(33), form->width(), form->height() - Scaled(33)));
        // The aligned controls must follow a resize of the surrounding subwindow by themselves:
        // the panel takes the new width and keeps its height, and the pages take up the rest.
        form->SubWindow()->resize(form->SubWindow()->width() + 40, form->SubWindow()->height() + 30);
        QCOMPARE(form->panCliente->width(), form->width());
        QCOMPARE(form->pgc->height(), form->height() - Scaled(33));

        // The label's own font: bold, 8 points, a sans font where the family is missing.
        TFont font;
        font.Bold = true;
        form->lblCodigo->SetFont(font);
        QCOMPARE(form->lblCodigo->font().pointSize(), 8);
        QVERIFY(form->lblCodigo->font().bold());
        QVERIFY(!QFontInfo(form->lblCodigo->font()).family().isEmpty());
        // The label's caption doubles as its accessible name; the form set none for it.
        QCOMPARE(form->lblCodigo->accessibleName(), QString("Cliente"));

        // The named colours are looked up in the application palette instead of being fixed
        // values, so the expected colours are read from there too.
        form->medCdCliente->SetColor(clInfoBk);
        QCOMPARE(form->medCdCliente->palette().color(QPalette::Base),
                 QApplication::palette().color(QPalette::ToolTipBase));
        form->edtNmCliente->SetColor(clBtnFace);
        // This edit is disabled, so its background is read from the palette's Disabled group.
        QCOMPARE(form->edtNmCliente->palette().color(QPalette::Disabled, QPalette::Base),
                 QApplication::palette().color(QPalette::Button));

        // Tab order within the panel: the field, then the second edit; the
        // disabled name display is skipped.
        form->edtDentro->SetTabOrder(0);
        // The orders are the reverse of the ones the form was built with, so Tab from edtDentro
        // reaches medCdCliente only if a later change of the tab order takes effect.
        form->medCdCliente->SetTabOrder(1);
        form->edtDentro->SetFocus();
        QTest::keyClick(form->edtDentro, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form->medCdCliente);
    }

    // A control on a scroll box's content counts the scroll box as its container.
    void scrollBoxIsAContainer()
    {
        auto* box = new TScrollBox(m_form->panGrid);
        box->SetBounds(8, 40, 200, 60);
        // The edit's Qt parent is the content widget, not the box. ParentControl() has to look
        // past that widget for the focus steps to include the box.
        auto* edit = new TEdit(box->Content());
        edit->SetBounds(4, 4, 100, 21);
        box->show();
        QStringList steps;
        box->OnEnter = [&](QObject*) { steps << "enter:box"; };
        edit->OnEnter = [&](QObject*) { steps << "enter:edit"; };
        QCOMPARE(edit->ParentControl(), static_cast<TControl*>(box));
        // The focus starts in a neighbour inside the same panel, so that only the steps between
        // the two are recorded.
        m_form->edtGrid->SetFocus();
        m_log.clear();
        box->SetFocus(); // a container passes the focus to its first control
        QCOMPARE(QApplication::focusWidget(), edit);
        QCOMPARE(steps, (QStringList{"enter:box", "enter:edit"}));
        // The panel holds both controls and keeps the focus within it, so no exit:panGrid may
        // appear. The box and its edit write to steps because the form's hooks don't cover them.
        QCOMPARE(m_log, QStringList{"exit:edtGrid"});
    }

    void fieldFocusesItsControl()
    {
        TDataSet dataSet;
        TField& field = dataSet.AddStringField("CDSUBGRPROD", 10);
        QStringList order;
        // The callback gets the chance to bring the control into view, so it has to run before the
        // focus moves: medCdCliente still has it at that point.
        ui::BindFocusControl(field, *m_form->edtGrid, [&](TField& f) {
            order << "select:" + f.FieldName();
            QVERIFY(m_form->medCdCliente->hasFocus());
        });
        field.FocusControl();
        QCOMPARE(order, QStringList{"select:CDSUBGRPROD"});
        QCOMPARE(QApplication::focusWidget(), m_form->edtGrid);
        // Leaving goes from the inside out and entering from the outside in, up to the point where
        // the two branches meet. The form contains both and logs nothing.
        QCOMPARE(m_log, (QStringList{"exit:medCdCliente", "exit:panCliente", "enter:pgc", "enter:tsh",
                                     "enter:panGrid", "enter:edtGrid"}));
        delete m_form->edtGrid;
        // The count stays at 1, so the callback is skipped too once the control has been deleted.
        field.FocusControl(); // the control is gone: nothing happens
        QCOMPARE(order.size(), 1);
    }

    void screenCursor()
    {
        Screen().SetCursor(crDefault);
        QVERIFY(!QGuiApplication::overrideCursor());
        {
            TCursorScope hourglass(crHourGlass);
            QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
            // Setting the cursor again adds no second override, which the end of the scope would
            // otherwise leave behind.
            Screen().SetCursor(crHourGlass); // set, not stacked
        }
        QVERIFY(!QGuiApplication::overrideCursor());
        // Ending with a given cursor on every path, a failure included.
        Screen().SetCursor(crHourGlass);
        try {
            // The second argument is the cursor to end with. It replaces the usual return to the
            // previous one, which was the hourglass here, so the result can only be the default
            // because of it.
            TCursorScope scope(crHourGlass, crDefault);
            throw Exception("falhou");
        } catch (const Exception&) {
        }
        QCOMPARE(Screen().Cursor(), crDefault);
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void busyIndicatorClosesOnEveryPath()
    {
        QVERIFY(!BusyScope::Active());
        try {
            BusyScope busy(0);
            QVERIFY(TBusyIndicator::Current());
            QVERIFY(TBusyIndicator::Current()->isVisible());
            QCOMPARE(TBusyIndicator::Current()->parentWidget(), m_frame.Main());
            {
                // An inner scope neither changes the kind shown nor closes the window at its end:
                // the kind is still 0 inside, and Active() still holds after it.
                BusyScope inner(1); // never nested: the outer one stays
                QCOMPARE(TBusyIndicator::Current()->Kind(), 0);
            }
            QVERIFY(BusyScope::Active());
            // Leaves the scope by an exception, as a failed server call would; the indicator must
            // be gone by the time the handler has run.
            throw EConnectionError("Sem conexão.");
        } catch (const EConnectionError&) {
        }
        QVERIFY(!BusyScope::Active());
        QCOMPARE(QApplication::focusWidget(), m_form->medCdCliente); // it never took the focus
    }

    // One indicator for the whole application: the scope holds the hourglass,
    // a Show while it shows replaces it in place, the scope's end closes
    // what shows then, and the next showing of that kind reuses the window.
    void busyScopeIsTheOneIndicator()
    {
        {
            BusyScope busy(kBusyServer);
            QCOMPARE(TBusyIndicator::Current()->Text(), BusyText(kBusyServer));
            QCOMPARE(Screen().Cursor(), crHourGlass);
            // Changes what the running scope shows without opening a second window, which the
            // search among the main window's children confirms.
            BusyScope::Show(kBusyProducts);
            QCOMPARE(BusyScope::Kind(), kBusyProducts);
            QCOMPARE(TBusyIndicator::Current()->Text(), QStringLiteral("Buscando produtos..."));
            QCOMPARE(m_frame.Main()->findChildren<TBusyIndicator*>().size(), 1);
        }
        // The scope was opened for kBusyServer but shows kBusyProducts at its end, so it has to
        // close whatever is current and not the kind it started with.
        QVERIFY(!BusyScope::Active());
        QVERIFY(!TBusyIndicator::Current());
        QCOMPARE(Screen().Cursor(), crDefault);
        QVERIFY(!QGuiApplication::overrideCursor());
        BusyScope::Hide(); // nothing shows: nothing happens
        QCOMPARE(Screen().Cursor(), crDefault);

        // The window is hidden, not destroyed, when its scope ends. The pointer taken here is
        // compared below to show that the next scope of the same kind brings back the same one.
        QPointer<TBusyIndicator> kept = m_frame.Main()->findChild<TBusyIndicator*>();
        QVERIFY(kept && !kept->isVisible());
        {
            BusyScope again(kBusyProducts);
            QCOMPARE(TBusyIndicator::Current(), kept.data());
            QVERIFY(kept->isVisible());
        }
        // A kind without a text of its own falls back to the general one.
        QCOMPARE(BusyText(3), QStringLiteral("Aguarde..."));
    }

    // While a call waits, the busy indicator animates, timers of the screen
    // hold their ticks and a window refuses to close; afterwards all goes on.
    void waitKeepsPaintingAndHoldsScreenLogic()
    {
        int ticks = 0;
        QTimer screenTimer;
        screenTimer.setInterval(10);
        connect(&screenTimer, &QTimer::timeout, this, [&] { ++ticks; });
        screenTimer.start();
        // Due at once, so it would fire during the wait if it were not held. It must neither run
        // early nor get lost: one shot is expected afterwards.
        QTimer singleShot;
        singleShot.setSingleShot(true);
        int singleShots = 0;
        connect(&singleShot, &QTimer::timeout, this, [&] { ++singleShots; });
        singleShot.start(0);

        std::atomic<bool> finished = false;
        // Fetched here because the worker needs the dispatcher of this thread, and currentThread()
        // inside the worker would be a different one.
        QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
        std::thread worker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            // The flag is set before the wake-up, so the wait finds it true when it evaluates its
            // condition again. It is atomic because the two threads share it.
            finished = true;
            dispatcher->wakeUp();
        });
        int framesSeen = 0;
        int lastFrame = -1;
        int ticksDuringWait = -1;
        bool refusedClose = false;
        bool waitingSeen = true;
        {
            BusyScope busy(0);
            // Only queued here; the close event is delivered while the wait below runs, which is
            // when the window must refuse it.
            QCoreApplication::postEvent(m_form->SubWindow(), new QCloseEvent);
            // The condition is called again and again while waiting, so it also serves to sample
            // the animation frame and the waiting state from within the wait.
            ui::WaitPumpingPaint([&] {
                const int frame = TBusyIndicator::Current()->Frame();
                if (frame != lastFrame) {
                    ++framesSeen;
                    lastFrame = frame;
                }
                waitingSeen = waitingSeen && ui::Waiting();
                return finished.load();
            });
            // Copied before any further events are processed, since the timer may tick again as
            // soon as the wait is over.
            ticksDuringWait = ticks;
            refusedClose = m_form->SubWindow()->isVisible();
        }
        // Joined before the checks: a failed QVERIFY returns from the test, and destroying a
        // thread that is still joinable ends the program.
        worker.join();
        QVERIFY(waitingSeen);
        QVERIFY(!ui::Waiting());
        QCOMPARE(ticksDuringWait, 0);
        QCOMPARE(singleShots, 0);
        // lastFrame starts at -1, so the first frame counts as well; three means the animation
        // moved on at least twice within the 400 ms.
        QVERIFY2(framesSeen >= 3, qPrintable(QString::number(framesSeen)));
        QVERIFY(refusedClose);
        // The held timers must come back to life without being started again.
        QTRY_VERIFY(ticks > 0);
        QTRY_COMPARE(singleShots, 1);
        // The close request was refused and not put off: FormClose has not run even after the
        // later events were processed.
        QCOMPARE(m_form->closes, 0);
    }
};

QTEST_MAIN(TstUiControls)
#include "tst_ui_controls.moc"
