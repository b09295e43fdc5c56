#pragma once

namespace kvl::ui {

// What screen readers read of two controls, where Qt's own interfaces fall
// short: a data-aware text (TDBText) gives its shown text, not only its name,
// and the tabs of a page control report the focus only while the tab bar has
// it (Qt's say the current tab is focused, even with the bar hidden and the
// focus in another control). Installed once, by the first such control.
void InstallAccessibleInterfaces();

} // namespace kvl::ui
