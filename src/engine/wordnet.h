// General English from WordNet, read in place from Debian's wordnet-base
// files (/usr/share/wordnet). Nothing is read until the first query asks;
// the files are mapped, not loaded, so processes share them through the page
// cache and a process keeps only the pages its queries touched. Used on the
// query side only: the indexed terms of a memory never depend on whether
// WordNet is installed.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

// Terms (stemmed, as term hashes) a query word may also match, each with a
// weight below 1: the other words of its commonest senses, and for its
// commonest sense the words of the senses just above (hypernyms) and, when
// there are few, just below (hyponyms), and the word's derived forms
// ("failure" of "fail") or the noun an adjective pertains to ("money" of
// "monetary"). Empty for a word WordNet does not
// know, and when WordNet is not installed.
std::vector<std::pair<uint64_t, float>> wordnet_related(std::string_view folded_word);

// Whether WordNet has the word or phrase (words joined by "_"), in any of
// its forms: an everyday English word. False when WordNet is not installed.
bool wordnet_knows(std::string_view folded_phrase);

// Whether the WordNet files could be opened (opens them on first call).
bool wordnet_available();

}  // namespace velk
