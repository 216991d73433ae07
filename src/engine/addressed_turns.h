// Whether a spoken turn talks to its listener ("the shed you started",
// "your dad knew"): in a chat of two, what one says to the other in the
// second person is about the other, as much as what they say themselves.
#pragma once

#include <string_view>

namespace velk {

// True when the text (what was said, without the speaker's name) holds a
// word of the second person.
bool addresses_listener(std::string_view said);

}  // namespace velk
