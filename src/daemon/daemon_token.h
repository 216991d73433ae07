// The per-daemon secret: made from the system's secure random source and
// compared without leaking, through timing, where a guess first differs.
#pragma once

#include <string>
#include <string_view>

namespace velk {

// `bytes` random bytes as lower-case hexadecimal. Throws when the secure
// source fails: a daemon must never run with a guessable token.
std::string make_token(size_t bytes = 16);

// Equal texts, in time that depends only on their lengths.
bool token_equals(std::string_view a, std::string_view b);

}  // namespace velk
