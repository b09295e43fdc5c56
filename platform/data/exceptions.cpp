/*
 * Stores each message twice, the UTF-8 copy behind what() being made from the stored QString after
 * the move.
 */
#include "platform/data/exceptions.h"

#include <utility>

namespace kvl {

Exception::Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toStdString()) {}

EAbort::EAbort() : Exception(QStringLiteral("Operação cancelada.")) {}

EServerError::EServerError(int code, QString message) : Exception(std::move(message)), m_code(code) {}

void Abort()
{
    throw EAbort();
}

} // namespace kvl
