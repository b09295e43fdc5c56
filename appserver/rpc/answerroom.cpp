/*
 * Holds one byte allowance per thread; each scope saves the previous value, so nested scopes must
 * end in reverse order.
 */
#include "appserver/rpc/answerroom.h"

namespace kvl::appserver {

namespace {
thread_local std::size_t t_room = std::numeric_limits<std::size_t>::max();
}

std::size_t AnswerRoom()
{
    return t_room;
}

AnswerRoomScope::AnswerRoomScope(std::size_t room) : m_previous(t_room)
{
    t_room = room;
}

AnswerRoomScope::~AnswerRoomScope()
{
    t_room = m_previous;
}

} // namespace kvl::appserver
