#pragma once

#include <string_view>

namespace kvl::appserver {

// Fault injection for the crash tests: with KVL_CRASH_AT set, the server ends
// itself with _exit(137) (as a kill -9 would leave it) at the named point:
//   stmt:N         after the N-th write statement of a delta (1-based)
//   before_commit  just before the delta's transaction commits
//   after_commit   after the commit, before the answer is sent
// Unset (the normal case) it does nothing.
void CrashPoint(std::string_view point);
void CrashAfterStatement(int statement);

} // namespace kvl::appserver
