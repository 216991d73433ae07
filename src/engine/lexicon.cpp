#include "engine/lexicon.h"

#include <unordered_map>

#include "engine/text_analyzer.h"

namespace velk {
namespace {

constexpr float kSynonymWeight = 0.5f;
constexpr float kSpecificWeight = 0.4f;

// Words that can stand for each other in everyday talk.
const char* const kSynonyms[] = {
    "job work career profession occupation employment living",
    "finance financing fund funding loan mortgage money cash budget afford",
    "salary paycheck wage income earnings",
    "cost price expensive cheap fee",
    "ruin destroy damage break wreck smash shred",
    "injury hurt injure wound sprain strain",
    "pain ache sore",
    "sick ill illness disease",
    "travel trip journey vacation holiday getaway tour",
    "move relocate relocation",
    "home house apartment flat residence",
    "buy purchase",
    "happy glad thrilled excited delighted joyful",
    "sad upset unhappy depressed",
    "scare scared afraid frightened terrified fear nervous anxious worried",
    "angry mad furious annoyed",
    "friend buddy pal",
    "child kid kids children",
    "wife husband spouse partner",
    "dog puppy pup",
    "cat kitten kitty",
    "car vehicle automobile",
    "bike bicycle",
    "begin start launch",
    "finish complete end",
    "study research studying",
    "teacher professor instructor tutor",
    "exam test quiz",
    "prize award trophy",
    "win won victory",
    "cook cooking",
    "bake baking",
    "meal dinner lunch breakfast",
    "restaurant cafe diner bistro",
    "song tune track",
    "film movie",
    "book novel",
    "doctor physician",
    "vet veterinarian",
    "shop store",
    "gift present souvenir",
    "delay delayed postpone postponed slip slipped late",
    "cause reason",
    "help assist support",
    "look care watch mind babysit",
    "renovate renovation remodel",
    "spirit morale mood",
    "hire employ recruit",
    "name call named called",
    "boss manager supervisor",
    "colleague coworker",
    "wedding marriage",
    "baby infant",
    "phone mobile cellphone",
    "laptop computer",
    "bug defect",
    "meeting meet",
    "plan intend",
    "grandmother grandma granny",
    "grandfather grandpa",
};

// General words and the specific words they stand for.
const char* const kSpecifics[] = {
    "instrument guitar piano violin drum drums flute cello saxophone trumpet ukulele",
    "pet dog cat puppy kitten hamster rabbit parrot",
    "breed collie retriever labrador poodle dachshund terrier spaniel shepherd beagle bulldog coon siamese",
    "sport football soccer basketball tennis running swimming cycling hiking yoga golf marathon",
    "language python java javascript rust english spanish french german japanese",
    "drink coffee tea beer wine juice",
    "dessert cake pie pastry cookie biscuit",
    "vehicle car bike bus train",
    "relative sister brother cousin uncle aunt mother father grandmother",
    "date january february march april may june july august september october november december monday "
    "tuesday wednesday thursday friday saturday sunday",
    "season spring summer autumn fall winter",
    "city lisbon berlin paris london tokyo osaka kyoto copenhagen utrecht",
    "country portugal germany france japan denmark netherlands",
    "voice soprano alto tenor baritone bass",
};

struct Tables {
  std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, float>>> related;
  std::unordered_map<uint64_t, std::vector<uint32_t>> groups;
};

std::vector<uint64_t> terms_of(const char* line) {
  std::vector<uint64_t> out;
  for (const std::string& word : split_words(line)) {
    uint64_t h = term_hash(term_of(word));
    bool seen = false;
    for (uint64_t o : out) seen = seen || o == h;
    if (!seen) out.push_back(h);
  }
  return out;
}

void relate(Tables& t, uint64_t from, uint64_t to, float weight) {
  if (from == to) return;
  auto& list = t.related[from];
  for (auto& [term, w] : list)
    if (term == to) {
      w = std::max(w, weight);
      return;
    }
  list.emplace_back(to, weight);
}

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    uint32_t group = 0;
    for (const char* line : kSynonyms) {
      std::vector<uint64_t> terms = terms_of(line);
      for (uint64_t a : terms) {
        t.groups[a].push_back(group);
        for (uint64_t b : terms) relate(t, a, b, kSynonymWeight);
      }
      ++group;
    }
    for (const char* line : kSpecifics) {
      std::vector<uint64_t> terms = terms_of(line);
      for (size_t i = 1; i < terms.size(); ++i) relate(t, terms[0], terms[i], kSpecificWeight);
    }
    return t;
  }();
  return t;
}

}  // namespace

const std::vector<std::pair<uint64_t, float>>& related_terms(uint64_t term_hash) {
  static const std::vector<std::pair<uint64_t, float>> none;
  auto it = tables().related.find(term_hash);
  return it == tables().related.end() ? none : it->second;
}

const std::vector<uint32_t>& synonym_groups(uint64_t term_hash) {
  static const std::vector<uint32_t> none;
  auto it = tables().groups.find(term_hash);
  return it == tables().groups.end() ? none : it->second;
}

}  // namespace velk
