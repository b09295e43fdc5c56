/*
 * Sets up and tears down the application object and main form for widget tests; Open closes an
 * earlier frame first, so it may be called repeatedly.
 */
#include "tests/support/uiframe.h"

#include <QTest>

namespace kvl::test {

bool UiFrame::Open(QSize size)
{
    Close();
    m_app = std::make_unique<TApplication>();
    m_main = new TMainForm;
    m_app->SetMainForm(m_main);
    m_main->resize(size);
    m_main->show();
    return Activate();
}

bool UiFrame::Activate()
{
    if (!m_main)
        return false;
    m_main->activateWindow();
    return QTest::qWaitForWindowActive(m_main);
}

void UiFrame::CloseForms()
{
    if (!m_app)
        return;
    for (TForm* form : m_app->Forms())
        delete form->Window();
}

void UiFrame::Close()
{
    m_app.reset();
    delete m_main;
    // Close() runs again from the destructor; the null makes that second delete harmless.
    m_main = nullptr;
}

} // namespace kvl::test
