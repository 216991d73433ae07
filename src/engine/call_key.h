// What a kept reply answers for (engine/store.h tells how replies are kept).
#pragma once

#include <string>

namespace velk {

// The request id a client gave a call, with the operation and arguments the
// call was made with. A resend repeats all three; an id that comes back
// with another operation or other arguments is refused (an
// IdempotencyConflictError), never answered with the first call's reply.
struct CallKey {
  std::string request_id;
  std::string operation;
  std::string arguments;  // any text form that is the same for the same arguments
};

}  // namespace velk
