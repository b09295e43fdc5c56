#pragma once

#include <exception>
#include <utility>

namespace kvl::ui {

// The one boundary between Qt and our code. Every slot, lambda connected to a
// signal and event override that runs our code goes through it, so no
// exception crosses a Qt frame: a silent abort (EAbort) ends here, any other
// failure goes to the application's failure handling (an error box).
//
//     connect(button, &QToolButton::clicked, this, kvl::ui::Guarded([this] { Save(); }));
//     void TMyForm::keyPressEvent(QKeyEvent* e) { kvl::ui::Guard([&] { ... }); }
//
// Returns true when fn ended normally.
template <class Fn> bool Guard(Fn&& fn) noexcept;

// A callable that runs fn through Guard with whatever arguments it is given.
template <class Fn> auto Guarded(Fn fn)
{
    return [fn = std::move(fn)](auto&&... args) mutable {
        Guard([&] { fn(std::forward<decltype(args)>(args)...); });
    };
}

// The failure handling behind Guard: EAbort shows nothing; anything else is
// shown through the interaction seam's error box. Never throws.
void HandleException(const std::exception& e) noexcept;
void HandleUnknownException() noexcept;

template <class Fn> bool Guard(Fn&& fn) noexcept
{
    try {
        std::forward<Fn>(fn)();
        return true;
    } catch (const std::exception& e) {
        HandleException(e);
    } catch (...) {
        HandleUnknownException();
    }
    return false;
}

} // namespace kvl::ui
