// The most telling words of a group of records, for the names and texts of
// summaries and skill candidates.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/text_index.h"

namespace velk {

// Up to `count` words of the payloads, best first: each term weighs the share
// of the group's records that hold it times its rarity in the tenant's index
// (log(1 + documents / documents holding it)); ties go to the earlier word.
// A term is shown as the first folded word seen for it. Numbers and words
// shorter than three letters are left out.
std::vector<std::string> key_terms(const std::vector<std::string>& payloads, const TextIndex& index,
                                   size_t count);

// key_terms in two steps, for a group read a slice at a time: the words are
// counted without the index, which only the ranking needs.
class KeyTermCounter {
 public:
  void add(const std::string& payload);
  std::vector<std::string> best(const TextIndex& index, size_t count) const;

 private:
  struct Tally {
    std::string word;
    size_t first_seen = 0;
    uint32_t records = 0;
  };
  std::unordered_map<uint64_t, Tally> tally_;
};

}  // namespace velk
