// The Porter (1980) suffix-stripping stemmer, as Snowball's libstemmer
// implements it: "connections" and "connected" both become "connect". Only
// lower-case ASCII words are stemmed; anything else comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace velk {

std::string porter_stem(std::string_view word);

}  // namespace velk
