#pragma once

#include "platform/ui/application.h"
#include "platform/ui/form.h"

#include <QSize>
#include <memory>

namespace kvl::test {

// The MDI frame a widget suite opens its forms in: the application object and
// a shown main form. Made after the QApplication (in initTestCase), gone at
// Close() or with the frame: the forms first, then the main form.
class UiFrame {
public:
    UiFrame() = default;
    ~UiFrame() { Close(); }
    UiFrame(const UiFrame&) = delete;
    UiFrame& operator=(const UiFrame&) = delete;

    // Makes the application object and the main form at `size`, shows it and
    // waits until it is the active window; false when it does not become so.
    [[nodiscard]] bool Open(QSize size = {1000, 700});
    // Makes the frame the active window again (a dialog of the test before may
    // have taken the activation); false when it does not become so.
    [[nodiscard]] bool Activate();
    // Deletes the window of every form the application object still owns.
    void CloseForms();
    void Close();

    TApplication& App() const { return *m_app; }
    TMainForm* Main() const noexcept { return m_main; }

private:
    std::unique_ptr<TApplication> m_app;
    TMainForm* m_main = nullptr;
};

} // namespace kvl::test
