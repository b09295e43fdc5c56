#pragma once

#include <cstddef>
#include <limits>

namespace kvl::appserver {

// What is left of the answer budget for the data part of the call the
// current thread runs, so that a method whose answer would not fit (a bulk
// write's whole diff) can answer a summary instead. Without a call in
// progress: no bound.
std::size_t AnswerRoom();

// Sets the current thread's answer room while it lives.
class AnswerRoomScope {
public:
    explicit AnswerRoomScope(std::size_t room);
    ~AnswerRoomScope();
    AnswerRoomScope(const AnswerRoomScope&) = delete;
    AnswerRoomScope& operator=(const AnswerRoomScope&) = delete;

private:
    std::size_t m_previous;
};

} // namespace kvl::appserver
