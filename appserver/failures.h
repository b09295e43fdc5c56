#pragma once

#include "platform/data/exceptions.h"

namespace kvl::appserver {

// A refusal the desk's user must read (a row check, a conflict, the database
// down): the call itself was sound, so it travels as {"ok":false,"message":...}.
class EOperationFailure : public kvl::Exception {
public:
    using Exception::Exception;
};

// The call does not fit the method (count, types, sizes of its parameters):
// JSON-RPC -32602.
class EInvalidParams : public kvl::Exception {
public:
    using Exception::Exception;
};

} // namespace kvl::appserver
