// What the daemon reads from a request's head: the body's length and the
// request id of a proxied call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "daemon/loopback_http.h"

namespace velk {

// A decimal integer with blanks around and an optional sign.
std::optional<long long> parse_integer(const std::string& text);

// The body length a request announces; absent means 0. A negative or
// oversized length is refused (ValueError) rather than read.
size_t content_length(const HttpRequest& req);

// The request id a call carries, when it has one: 1 to 128 letters, digits,
// ".", "_" or "-"; anything else is a ValueError.
std::optional<std::string> request_id_of(const HttpRequest& req);

}  // namespace velk
