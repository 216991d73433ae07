/*
 * Turns fixed word lists into lookup tables for reading questions: synonyms and
 * general-to-specific words become weighted related terms, frame and light words get lowered query
 * weights, question phrases give answer cues, set phrases are swapped for one plain word, and
 * failure and fix words are marked. tables() builds all of it once, on first use, from the term
 * hashes of the listed words. The public functions only read the tables, so the references they
 * return stay valid for the life of the program.
 */
#include "engine/lexicon.h"

#include <unordered_map>
#include <unordered_set>

#include "engine/text_analyzer.h"

namespace velk {
namespace {

// A synonym relates to every other word of its line, in both directions, at this weight.
constexpr float kSynonymWeight = 0.5f;
// A specific word is related only from the general words of its line, one way, at this lower
// weight.
constexpr float kSpecificWeight = 0.4f;

// Words that can stand for each other in everyday talk.
const char* const kSynonyms[] = {
    "job work career profession occupation employment",
    "finance financing fund funding loan mortgage money cash budget afford",
    "salary paycheck wage income earnings raise",
    "cost price expensive cheap fee",
    "ruin destroy damage break wreck smash shred",
    "injury hurt injure wound sprain strain",
    "pain ache sore",
    "sick ill illness disease unwell",
    "surgery operation",
    "travel trip journey vacation holiday getaway tour abroad",
    "move relocate relocation",
    "home house apartment flat residence",
    "buy purchase",
    "like love enjoy adore favourite favorite fond",
    "happy glad thrilled excited delighted joyful cheerful",
    "sad upset unhappy depressed miserable heartbroken",
    "cry cried tears weep wept",
    "scare scared afraid frightened terrified fear nervous anxious worried",
    "angry mad furious annoyed",
    "tired exhausted knackered drained weary sleepy worn",
    "stress stressed overwhelmed pressure",
    "proud pride",
    "lonely alone isolated",
    "grief grieve mourn mourning",
    "die died dead death pass passed",
    "breakup split separate separated divorce divorced",
    "hometown origin originally native born",
    "interest interested fascinated obsessed passion passionate keen",
    "friend buddy pal mate",
    "child kid kids children",
    "wife husband spouse partner",
    "boyfriend girlfriend partner",
    "mother mum mom mama",
    "father dad papa",
    "grandmother grandma granny nan",
    "grandfather grandpa granddad",
    "twin twins",
    "dog puppy pup",
    "cat kitten kitty",
    "rabbit bunny",
    "car vehicle automobile",
    "bike bicycle cycle",
    "begin start launch",
    "finish complete end",
    "study research studying",
    "teacher professor instructor tutor lecturer",
    "exam test quiz",
    "qualification degree diploma certificate certification",
    "prize award trophy medal",
    "win won victory",
    "cook cooking",
    "bake baking",
    "meal dinner lunch breakfast supper",
    "restaurant cafe diner bistro",
    "song tune track",
    "band group",
    "gig concert show",
    "film movie",
    "book novel",
    "doctor physician gp",
    "vet veterinarian veterinary",
    "nurse nursing",
    "shop store",
    "gift present souvenir",
    "delay delayed postpone postponed slip slipped late",
    "cause reason",
    "help assist support",
    "look care watch mind babysit",
    "renovate renovation remodel refurbish",
    "spirit morale mood",
    "hire employ recruit",
    "quit resign",
    "name call named called",
    "boss manager supervisor",
    "colleague coworker",
    "wedding marriage marry married",
    "baby infant newborn",
    "pregnant pregnancy expecting",
    "phone mobile cellphone",
    "laptop computer",
    "photo photograph picture",
    "bug defect",
    "meeting meet",
    "plan intend",
    "volunteer volunteering",
    "charity fundraiser fundraising donate donation sponsor",
    "neighbour neighbor",
    "garden gardening allotment",
    "hike hiking trek",
    "walk walking stroll",
    "party celebration celebrate",
    "vegetarian vegan",
    "relax relaxing unwind destress calm",
    "camp camping campsite tent",
    "counselling counseling therapy counsellor counselor therapist",
};

// General words (before the bar) and the specific words each stands for.
const char* const kSpecifics[] = {
    "job work career profession occupation employment employ | nurse teacher doctor paramedic chef cook "
    "lawyer solicitor attorney barrister engineer developer programmer designer architect accountant "
    "postman plumber electrician carpenter builder firefighter police officer pilot driver farmer "
    "scientist researcher professor lecturer writer journalist editor artist musician photographer "
    "midwife pharmacist dentist vet therapist counsellor cashier waiter waitress barista manager "
    "receptionist librarian mechanic soldier retired freelance freelancer intern internship",
    "instrument | guitar piano violin viola cello bass drum drums flute clarinet oboe saxophone "
    "trumpet trombone tuba harp ukulele banjo mandolin harmonica accordion keyboard organ sitar",
    "music genre | jazz rock pop funk soul classical rap country folk blues metal reggae punk "
    "opera hip disco techno",
    "music musical | band singer concert gig festival album song choir orchestra",
    "outdoor outdoors nature | hiking camping climbing swimming cycling running kayaking fishing "
    "beach park mountain lake forest garden",
    "relax relaxing unwind destress | reading yoga walk bath music painting meditation",
    "health medical | doctor hospital clinic therapy medicine medication illness sick surgery",
    "pet animal | dog cat puppy kitten hamster rabbit bunny guinea parrot budgie fish goldfish turtle "
    "tortoise snake lizard gecko ferret horse pony chicken hen",
    "animal wildlife | bird cow sheep goat pig deer fox owl squirrel badger hedgehog duck swan "
    "whale dolphin seal bear wolf",
    "bird | parrot budgie canary chicken hen duck goose swan owl eagle robin pigeon crow parakeet "
    "cockatoo",
    "breed | collie retriever labrador poodle dachshund terrier spaniel shepherd beagle bulldog "
    "greyhound whippet corgi husky pug chihuahua schnauzer boxer dalmatian coon siamese persian "
    "tabby",
    "sport exercise workout fitness | football soccer rugby cricket basketball baseball volleyball "
    "netball hockey tennis badminton squash golf swimming running jogging marathon cycling hiking "
    "climbing bouldering skating skateboarding surfing skiing snowboarding rowing kayaking "
    "canoeing sailing boxing karate judo yoga pilates gym dance dancing triathlon",
    "hobby hobbies pastime leisure activity | painting drawing sketching knitting sewing crochet pottery "
    "gardening baking cooking reading writing photography fishing hiking camping climbing "
    "bouldering skating dancing singing gaming chess puzzle crossword birdwatching stargazing "
    "astronomy woodwork woodworking collecting volunteering swimming running cycling yoga "
    "music guitar piano band choir",
    "art craft | painting drawing sketch sculpture pottery ceramics photography watercolour "
    "watercolor knitting sewing crochet embroidery calligraphy",
    "food dish cuisine meal eat | pizza pasta lasagne lasagna curry sushi ramen noodles burger "
    "sandwich salad soup stew tacos burrito rice bread cheese chocolate steak chicken fish "
    "dumplings pancakes omelette risotto kebab pie",
    "cuisine restaurant food | italian mexican indian chinese japanese thai lebanese french greek "
    "spanish turkish korean vietnamese ethiopian moroccan caribbean",
    "drink beverage | coffee tea beer wine juice cocktail whisky gin soda milk smoothie lemonade",
    "dessert sweet treat | cake pie pastry cookie biscuit ice cream pudding brownie cupcake "
    "chocolate",
    "vehicle | car bike bus train van truck motorbike scooter boat",
    "boat | canoe kayak yacht sailboat ferry ship dinghy",
    "relative family | mother father mum dad parent sister brother sibling son daughter child "
    "cousin uncle aunt auntie niece nephew grandmother grandfather grandma grandpa grandchild "
    "granddaughter grandson husband wife twin",
    "child kid children | son daughter twin baby toddler",
    "sibling | sister brother twin",
    "parent | mother father mum dad",
    "date | january february march april may june july august september october november "
    "december monday tuesday wednesday thursday friday saturday sunday",
    "season | spring summer autumn fall winter",
    "weather | rain sun snow wind storm cloud fog heat",
    "city | london paris berlin madrid rome lisbon amsterdam vienna prague dublin edinburgh "
    "manchester tokyo osaka kyoto beijing shanghai seoul delhi mumbai sydney melbourne toronto "
    "vancouver chicago boston seattle copenhagen stockholm oslo barcelona",
    "country | portugal germany france spain italy japan china india denmark sweden norway "
    "netherlands ireland scotland wales england mexico canada brazil australia greece turkey "
    "egypt ghana nigeria kenya iceland",
    "voice | soprano alto tenor baritone bass",
    "language | english spanish french german italian portuguese dutch japanese chinese mandarin "
    "cantonese korean arabic russian hindi urdu turkish greek polish swedish python java javascript "
    "rust",
    "colour color | red orange yellow green blue purple pink black white grey gray brown gold silver",
    "illness disease condition | flu cold covid cancer chickenpox measles diabetes asthma allergy "
    "infection fever migraine",
    "injury | fracture broken sprain torn ligament concussion bruise",
    "education school study | university college course class degree diploma certificate "
    "exam lecture",
    "event celebration | birthday wedding anniversary party festival concert graduation",
    "relationship dating | boyfriend girlfriend date dating single engaged married divorce",
    "diet | vegetarian vegan gluten dairy keto halal kosher",
    "feeling emotion | happy sad angry scared proud lonely excited nervous tired stressed",
    "reading read | book novel magazine poem poetry",
    "film movie | comedy drama thriller horror documentary cartoon",
    "place location | city town village country park beach lake mountain forest river island",
};

// Words that only frame a question ("what kind of ..."): they say nothing
// about the answer.
const char* const kFrameWords = "kind type sort thing something anything stuff way lot happen";

// Verbs and adjectives that say little on their own: in "what new sport did
// she take up" the answer is about the sport, not about taking. So do the
// kinds of software a question asks for (in "which logging library do we
// use" the answer names a product, rarely the word "library") and the
// words that only say something went wrong ("what was the issue with").
const char* const kLightWords =
    "take get make go come put give keep want need use try say tell ask think know feel new old "
    "good great big small little much many recent recently usually often first last time really "
    "library tool framework package issue problem";

// Against 1 for an ordinary question word and 0 for a frame word.
constexpr float kLightWordWeight = 0.3f;

// What the answer to a kind of question tends to hold. A cue fires on the
// question words before the colon (every one of them, in order).
struct Cue {
  // Phrase words, matched as consecutive words of the question.
  const char* question;
  // Words an answer tends to hold; kIdioms reuses the struct with one replacement word here.
  const char* answer;
};
// A cue fires when its phrase appears anywhere among the words, and several can fire at once.
// Answer lists are split into single words, so "new york" adds "new" and "york" as two terms.
const Cue kCues[] = {
    {"when",
     "yesterday today tonight tomorrow ago last next week weekend month year morning afternoon "
     "evening night recently soon earlier later monday tuesday wednesday thursday friday saturday "
     "sunday january february march april june july august september october november december "
     "spring summer autumn winter christmas"},
    {"what time", "morning afternoon evening night midnight noon clock"},
    {"how many",
     "one two three four five six seven eight nine ten eleven twelve twenty thirty forty "
     "fifty hundred thousand half dozen couple few several"},
    {"how much",
     "one two three four five six seven eight nine ten twenty thirty forty fifty hundred "
     "thousand million half pound pounds dollars euros quid"},
    {"how old",
     "one two three four five six seven eight nine ten eleven twelve twenty thirty forty "
     "fifty sixty seventy eighty ninety year month week old age"},
    {"how long",
     "minute hour day week month year one two three four five six seven eight nine ten "
     "twenty thirty forty fifty hundred half"},
    {"where",
     "city town village country park beach lake mountain forest river island street road "
     "london paris berlin madrid rome lisbon amsterdam dublin edinburgh tokyo osaka new york "
     "portugal germany france spain italy japan china india mexico canada australia"},
};

// Each answer term of a firing cue gets this weight, once, however many firing cues list it.
constexpr float kCueWeight = 0.25f;

// Words that say something went wrong. A question holding one describes a
// failure, and what answers it is a note of the failure's cause and fix,
// which tends to say so in these words ("Cause: ... Fix: ...").
const char* const kFailureWords =
    "fail fails failed failing failure error errors exception crash crashes crashed broken breaks broke bug "
    "wrong missing disappear disappears stuck hang hangs slow leak timeout dropped lost empty blank refused "
    "denied garbled corrupt duplicate duplicated stale throws thrown complain complains";
// fix_cues hands these out at kFixCueWeight; report_cues also holds them.
const char* const kFixWords = "fix fixed cause caused workaround resolved solved";
constexpr float kFixCueWeight = 0.4f;
// What notes of a failure are tagged and called: a statement of what went
// wrong asks for one of them more than for the words of a fix.
const char* const kFailureNoteWords = "bug";
// Above kFixCueWeight, so among report cues "bug" outweighs any fix word.
constexpr float kFailureNoteWeight = 0.6f;

// Set phrases of questions and the plain word they mean.
const Cue kIdioms[] = {
    {"for a living", "job"},       {"do for work", "job"},      {"pass away", "die"},
    {"passed away", "die"},        {"break up", "breakup"},     {"broke up", "breakup"},
    {"split up", "breakup"},       {"work out", "exercise"},    {"working out", "exercise"},
    {"free time", "hobby"},        {"spare time", "hobby"},     {"for fun", "hobby"},
    {"look after", "care"},        {"looks after", "care"},     {"looked after", "care"},
    {"looking after", "care"},     {"grew up", "hometown"},     {"grow up", "hometown"},
    {"take up", "start"},          {"took up", "start"},        {"taken up", "start"},
    {"taking up", "start"},        {"look like", "appearance"}, {"looks like", "appearance"},
    {"looked like", "appearance"},
};

// Every table is keyed by term_hash of term_of of each listed word, so a caller's hashes find an
// entry only when made the same way.
struct Tables {
  // Term to related terms and weights, one entry per pair at the highest weight given: "vehicle"
  // gets "car" at 0.5 from its synonym line, and the later 0.4 from "vehicle | car ..." leaves it
  // at 0.5.
  std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, float>>> related;
  std::unordered_map<uint64_t, std::vector<uint32_t>> groups;
  // Only frame words (0) and light words (0.3) are listed; every other term weighs 1 in
  // query_word_weight.
  std::unordered_map<uint64_t, float> query_weights;
  // Question phrase as plain words, with the hashes of its answer words.
  std::vector<std::pair<std::vector<std::string>, std::vector<uint64_t>>> cues;
  // Set phrase as plain words, with its replacement kept as text, not hashed.
  std::vector<std::pair<std::vector<std::string>, std::string>> idioms;
  std::unordered_set<uint64_t> failure_words;
  std::vector<std::pair<uint64_t, float>> fix_cues;
  // The fix-word pairs at 0.4 followed by the failure-note words at 0.6.
  std::vector<std::pair<uint64_t, float>> report_cues;
};

// Hashes each word's term in line order, keeping only the first of equal hashes, so words of one
// line that fold to the same term relate and group once.
std::vector<uint64_t> terms_of(std::string_view line) {
  std::vector<uint64_t> out;
  for (const std::string& word : split_words(line)) {
    uint64_t h = term_hash(term_of(word));
    bool seen = false;
    for (uint64_t o : out) seen = seen || o == h;
    if (!seen) out.push_back(h);
  }
  return out;
}

// Adds one directed edge. A self edge is skipped, which matters because the synonym loop pairs
// each word with every word of its line, itself included; a repeated edge keeps the larger weight
// instead of a second entry.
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

// A function-local static, which C++ initializes exactly once even when threads first call
// together; the order of the two relate loops leaves no mark, since relate keeps the maximum.
const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    // Counts lines, so a group id is the index of its kSynonyms line.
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
      std::string_view text(line);
      // Before the bar are general words, after it specific ones; each general word relates to
      // each specific one, never back and never to the other general words: "pet animal | dog"
      // gives pet→dog and animal→dog only.
      size_t bar = text.find('|');
      for (uint64_t general : terms_of(text.substr(0, bar)))
        for (uint64_t specific : terms_of(text.substr(bar + 1)))
          relate(t, general, specific, kSpecificWeight);
    }
    for (uint64_t h : terms_of(kFrameWords)) t.query_weights[h] = 0.0f;
    // Written after the frame words, so a word on both lists would end with the light weight.
    for (uint64_t h : terms_of(kLightWords)) t.query_weights[h] = kLightWordWeight;
    // Cue and idiom phrases stay as words, not hashes: starts_at compares them with the question's
    // words by string equality.
    for (const Cue& cue : kCues) t.cues.emplace_back(split_words(cue.question), terms_of(cue.answer));
    for (const Cue& idiom : kIdioms) t.idioms.emplace_back(split_words(idiom.question), idiom.answer);
    for (uint64_t h : terms_of(kFailureWords)) t.failure_words.insert(h);
    for (uint64_t h : terms_of(kFixWords)) t.fix_cues.emplace_back(h, kFixCueWeight);
    // Copied before the failure-note words are appended, so the fix words come first at 0.4.
    t.report_cues = t.fix_cues;
    for (uint64_t h : terms_of(kFailureNoteWords)) t.report_cues.emplace_back(h, kFailureNoteWeight);
    return t;
  }();
  return t;
}

// Whether phrase occurs word for word at position i; the size check comes first so no word past
// the end is read.
bool starts_at(const std::vector<std::string>& words, size_t i, const std::vector<std::string>& phrase) {
  if (i + phrase.size() > words.size()) return false;
  for (size_t k = 0; k < phrase.size(); ++k)
    if (words[i + k] != phrase[k]) return false;
  return true;
}

}  // namespace

// Listed words get their table weight; a word absent from both lists weighs 1.0.
float query_word_weight(uint64_t term_hash) {
  auto it = tables().query_weights.find(term_hash);
  return it == tables().query_weights.end() ? 1.0f : it->second;
}

// True only for hashes of words in kFailureWords.
bool says_failure(uint64_t term_hash) { return tables().failure_words.count(term_hash) > 0; }

const std::vector<std::pair<uint64_t, float>>& fix_cues() { return tables().fix_cues; }

const std::vector<std::pair<uint64_t, float>>& report_cues() { return tables().report_cues; }

// For each cue in table order, tries every start position until its phrase matches, then appends
// its answer terms not already in out, each at kCueWeight. Words "when and how long" fire both
// "when" and "how long"; "week", listed by both, appears once, placed where the "when" list put
// it.
std::vector<std::pair<uint64_t, float>> answer_cues(const std::vector<std::string>& words) {
  std::vector<std::pair<uint64_t, float>> out;
  for (const auto& [question, answer] : tables().cues) {
    bool fires = false;
    for (size_t i = 0; i < words.size() && !fires; ++i) fires = starts_at(words, i, question);
    if (!fires) continue;
    for (uint64_t h : answer) {
      bool seen = false;
      for (const auto& o : out) seen = seen || o.first == h;
      if (!seen) out.emplace_back(h, kCueWeight);
    }
  }
  return out;
}

// Scans left to right: at each position the first table phrase starting there becomes its single
// word and the scan jumps past it, otherwise the word is copied. "what do you do for a living"
// becomes "what do you do job"; matched words are consumed, so replacements never overlap and the
// output can be shorter.
std::vector<std::string> replace_idioms(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size();) {
    bool replaced = false;
    for (const auto& [phrase, word] : tables().idioms)
      if (starts_at(words, i, phrase)) {
        out.push_back(word);
        i += phrase.size();
        replaced = true;
        break;
      }
    if (!replaced) out.push_back(words[i++]);
  }
  return out;
}

// An unknown term gets a shared static empty list, so the returned reference is valid either way;
// no list holds the term itself.
const std::vector<std::pair<uint64_t, float>>& related_terms(uint64_t term_hash) {
  static const std::vector<std::pair<uint64_t, float>> none;
  auto it = tables().related.find(term_hash);
  return it == tables().related.end() ? none : it->second;
}

// Indexes of the kSynonyms lines holding the term, so words of one line share an index; empty for
// a term on no line.
const std::vector<uint32_t>& synonym_groups(uint64_t term_hash) {
  static const std::vector<uint32_t> none;
  auto it = tables().groups.find(term_hash);
  return it == tables().groups.end() ? none : it->second;
}

}  // namespace velk
