#pragma once

#include "platform/ui/platform_ui_export.h"

#include <cstddef>
#include <exception>
#include <tuple>
#include <type_traits>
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

namespace detail {

template <class Fn, class Tuple, std::size_t... I> constexpr bool invocableWith(std::index_sequence<I...>)
{
    return std::is_invocable_v<Fn&, std::tuple_element_t<I, Tuple>&...>;
}

// Calls fn with as many of the leading arguments as it takes (a slot may
// ignore the trailing arguments of its signal, as Qt allows).
template <std::size_t K, class Fn, class Tuple> void callLeading(Fn& fn, Tuple& args)
{
    if constexpr (invocableWith<Fn, Tuple>(std::make_index_sequence<K>{})) {
        [&]<std::size_t... I>(std::index_sequence<I...>)
        {
            fn(std::get<I>(args)...);
        }
        (std::make_index_sequence<K>{});
    } else {
        static_assert(K > 0, "the function takes none of the arguments it is given");
        if constexpr (K > 0)
            callLeading<K - 1>(fn, args);
    }
}

} // namespace detail

// A callable that runs fn through Guard with the arguments it is given (the
// leading ones fn takes).
template <class Fn> auto Guarded(Fn fn)
{
    return [fn = std::move(fn)](auto&&... args) mutable {
        Guard([&] {
            auto all = std::forward_as_tuple(std::forward<decltype(args)>(args)...);
            detail::callLeading<sizeof...(args)>(fn, all);
        });
    };
}

// The failure handling behind Guard: EAbort shows nothing; anything else is
// shown through the interaction seam's error box. Never throws.
KVL_PLATFORM_UI_EXPORT void HandleException(const std::exception& e) noexcept;
KVL_PLATFORM_UI_EXPORT void HandleUnknownException() noexcept;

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
