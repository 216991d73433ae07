// How text becomes terms: the Porter stemmer, folding and word splitting,
// stop words and irregular forms, and the hashing embedder.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/embedder.h"
#include "engine/porter_stemmer.h"
#include "engine/quantized_vector.h"
#include "engine/text_analyzer.h"
#include "engine/text_index.h"

namespace velk {
namespace {

TEST(PorterStemmerTest, MatchesTheReferenceVocabulary) {
  // Pairs from the algorithm's published sample vocabulary and output.
  std::pair<const char*, const char*> cases[] = {
      {"caresses", "caress"},
      {"ponies", "poni"},
      {"ties", "ti"},
      {"caress", "caress"},
      {"cats", "cat"},
      {"feed", "feed"},
      {"agreed", "agre"},
      {"plastered", "plaster"},
      {"bled", "bled"},
      {"motoring", "motor"},
      {"sing", "sing"},
      {"conflated", "conflat"},
      {"troubled", "troubl"},
      {"sized", "size"},
      {"hopping", "hop"},
      {"tanned", "tan"},
      {"falling", "fall"},
      {"hissing", "hiss"},
      {"fizzed", "fizz"},
      {"failing", "fail"},
      {"filing", "file"},
      {"happy", "happi"},
      {"sky", "sky"},
      {"relational", "relat"},
      {"conditional", "condit"},
      {"rational", "ration"},
      {"valenci", "valenc"},
      {"digitizer", "digit"},
      {"conformabli", "conform"},
      {"radicalli", "radic"},
      {"differentli", "differ"},
      {"vileli", "vile"},
      {"analogousli", "analog"},
      {"vietnamization", "vietnam"},
      {"predication", "predic"},
      {"operator", "oper"},
      {"feudalism", "feudal"},
      {"decisiveness", "decis"},
      {"hopefulness", "hope"},
      {"callousness", "callous"},
      {"formaliti", "formal"},
      {"sensitiviti", "sensit"},
      {"sensibiliti", "sensibl"},
      {"triplicate", "triplic"},
      {"formative", "form"},
      {"formalize", "formal"},
      {"electriciti", "electr"},
      {"electrical", "electr"},
      {"hopeful", "hope"},
      {"goodness", "good"},
      {"revival", "reviv"},
      {"allowance", "allow"},
      {"inference", "infer"},
      {"airliner", "airlin"},
      {"gyroscopic", "gyroscop"},
      {"adjustable", "adjust"},
      {"defensible", "defens"},
      {"irritant", "irrit"},
      {"replacement", "replac"},
      {"adjustment", "adjust"},
      {"dependent", "depend"},
      {"adoption", "adopt"},
      {"homologou", "homolog"},
      {"communism", "commun"},
      {"activate", "activ"},
      {"angulariti", "angular"},
      {"homologous", "homolog"},
      {"effective", "effect"},
      {"bowdlerize", "bowdler"},
      {"probate", "probat"},
      {"rate", "rate"},
      {"cease", "ceas"},
      {"controll", "control"},
      {"roll", "roll"},
      {"generalizations", "gener"},
      {"oscillators", "oscil"},
      {"deployment", "deploy"},
      {"deploying", "deploi"},
      {"as", "as"},
  };
  // Each word must give exactly its reference stem; the word is printed on failure.
  for (const auto& [word, stem] : cases) EXPECT_EQ(porter_stem(word), stem) << word;
  EXPECT_EQ(porter_stem("Running"), "Running");  // only lower-case ASCII is stemmed
  // A word holding non-ASCII bytes is returned unchanged.
  EXPECT_EQ(porter_stem("café"), "café");
}

TEST(TextAnalyzerTest, SplitsFoldsAndJoinsApostrophes) {
  // Words are lower-cased and stripped of accents ("ÉCOLE" becomes "ecole"), and split at hyphens,
  // colons, dots, underscores and spaces. An apostrophe joins its parts ("DON'T" becomes "dont"),
  // but a possessive 's is dropped ("Owner's" becomes "owner").
  EXPECT_EQ(split_words("Café-Owner's DON'T  stop: v1.2_beta naïve ÉCOLE"),
            (std::vector<std::string>{"cafe", "owner", "dont", "stop", "v1", "2", "beta", "naive", "ecole"}));
  // The typographic apostrophe behaves the same way: the trailing s is dropped from both words.
  EXPECT_EQ(split_words("it’s Anna’s"), (std::vector<std::string>{"it", "anna"}));
  // Runs of non-Latin script stay whole words.
  EXPECT_EQ(split_words("東京 タワー"), (std::vector<std::string>{"東京", "タワー"}));
  // Text of punctuation and spaces alone gives no words.
  EXPECT_TRUE(split_words(" ,.;!? ").empty());
}

TEST(TextAnalyzerTest, DropsStopWordsAndMapsIrregularForms) {
  // terms keeps only the term of each analyzed word, in text order.
  auto terms = [](const char* text) {
    std::vector<std::string> out;
    for (const AnalyzedWord& w : analyze(text)) out.push_back(w.term);
    return out;
  };
  // Stop words such as "when", "did" and "the" are dropped, and "meetings" stems to "meet".
  EXPECT_EQ(terms("When did she go to the meetings?"), (std::vector<std::string>{"go", "meet"}));
  // The irregular "went" maps to "go", so both sentences give the same terms.
  EXPECT_EQ(terms("She went to a meeting"), (std::vector<std::string>{"go", "meet"}));
  // "children" maps to "child" and "bought" to the stem of "buy", which Porter turns into "bui".
  EXPECT_EQ(terms("the children bought books"), (std::vector<std::string>{"child", "bui", "book"}));
  // Nothing but stop words: they are kept rather than losing the query.
  EXPECT_EQ(terms("what is it"), (std::vector<std::string>{"what", "is", "it"}));
}

TEST(TextAnalyzerTest, ALeadingNameAndColonIsTheSpeaker) {
  // The length is in bytes and includes the colon. "Anna:" gives 5, and "José:" gives 6 because é
  // takes two UTF-8 bytes. A colon needs a following space or the end of the text, and a name of
  // at most three words before it.
  std::pair<const char*, size_t> cases[] = {
      {"Anna: I went to the lake", 5},
      {"Dr Lee: take two a day", 7},
      {"Anne-Marie O'Neil: hello", 18},
      {"José: hola", 6},
      {"Anna:", 5},
      {"no colon in this text", 0},
      {"see https://example.com", 0},  // a colon not followed by a space
      {"12:30 stand-up", 0},
      {"one two three four: too many words", 0},
      {": empty name", 0},
      {"a very long opening sentence that only later has a colon: here", 0},
  };
  for (const auto& [text, length] : cases) EXPECT_EQ(speaker_prefix_length(text), length) << text;

  std::vector<AnalyzedWord> words = analyze("Dr Lee: Lee said the dose is fine");
  // Six words remain because the stop words "the" and "is" are dropped.
  ASSERT_EQ(words.size(), 6u);  // dr, lee, lee, said, dose, fine
  EXPECT_TRUE(words[0].speaker && words[1].speaker);
  EXPECT_FALSE(words[2].speaker);  // the same name inside the turn is a mention

  // The speaker also counts as a "said by" term, which adds nothing to the
  // length.
  DocTerms terms = count_terms(words);
  // The length counts the six analyzed words; the extra "said by" term for the speaker is not
  // counted.
  EXPECT_EQ(terms.length, 6);
  auto count_of = [&](uint64_t h) {
    for (const TermCount& t : terms.terms)
      if (t.hash == h) return static_cast<int>(t.count);
    return 0;
  };
  // "lee" is counted twice, once as speaker and once as mention, but its speaker term only once.
  EXPECT_EQ(count_of(term_hash("lee")), 2);
  EXPECT_EQ(count_of(speaker_term(term_hash("lee"))), 1);
  EXPECT_EQ(count_of(speaker_term(term_hash("dose"))), 0);
}

TEST(TextAnalyzerTest, IdentifiersAddTheirPartsAndTheirWhole) {
  // stems runs each word through term_of, so the expectations carry the same stemming as the
  // terms.
  auto stems = [](std::initializer_list<const char*> words) {
    std::vector<std::string> out;
    for (const char* w : words) out.push_back(term_of(w));
    return out;
  };
  // A camelCase name adds its parts only, while a name joined by underscores, hyphens, dots or
  // slashes adds the joined whole. A "::" path adds the camel parts of its last piece and the
  // whole.
  std::pair<const char*, std::vector<std::string>> cases[] = {
      {"call assignDriver now", stems({"assign", "driver"})},
      {"assign_driver", stems({"assigndriver"})},
      {"run with --dry-run", stems({"dryrun"})},
      {"HTTPServer", stems({"http", "server"})},
      {"isValidToken", stems({"valid", "token"})},  // "is" is a stop word
      {"time.After", stems({"timeafter"})},
      {"src/engine/text_index.cpp", stems({"textindex", "srcenginetextindexcpp"})},
      {"tallybook::reports::AgingReport", stems({"aging", "report", "tallybookreportsagingreport"})},
      {"ERR_CONN_RESET", stems({"errconnreset"})},
      {"plain words, nothing joined", {}},
      {"2024-03-01 and v1.2 and 3.14", {}},  // a whole needs two parts with letters
      {"Anna: hi", {}},
      {"don't", {}},
      {"end. Next", {}},
      {"token aGVsbG8gV29ybGQhIEhvdyBhcmUgeW91IFRvZGF5", {}},  // data, not a name
  };
  // Each text must give exactly the expected extra terms, in order; the text is printed on
  // failure.
  for (const auto& [text, expected] : cases) EXPECT_EQ(identifier_terms(text), expected) << text;

  // The parts are words of the text too, so "assign driver" meets
  // assign_driver and assignDriver alike; the extra terms add nothing to
  // the length.
  auto has = [](const DocTerms& d, const std::string& term) {
    return std::any_of(d.terms.begin(), d.terms.end(), [&](const TermCount& t) { return t.hash == term_hash(term); });
  };
  // All three spellings hold the parts "assign" and "driver". Their length equals the analyzed
  // word count, since identifier terms add nothing to it.
  for (const char* text : {"fixed assignDriver", "fixed assign_driver", "fixed assign-driver"}) {
    DocTerms d = count_terms(analyze(text), identifier_terms(text));
    EXPECT_TRUE(has(d, term_of("assign")) && has(d, term_of("driver"))) << text;
    EXPECT_EQ(d.length, static_cast<uint16_t>(analyze(text).size())) << text;
  }
  // The joined whole of an underscored name is indexed as a term of its own.
  EXPECT_TRUE(has(count_terms(analyze("assign_driver"), identifier_terms("assign_driver")), term_of("assigndriver")));
}

TEST(EmbedderTest, HashingEmbedderIsDeterministicUnitLengthAndSimilarityAware) {
  HashingEmbedder e;
  // Each text is analyzed, embedded and then quantized to 8-bit values with a scale.
  auto embed = [&](const char* text) { return quantize(e.embed(analyze(text))); };
  auto cosine = [&](const QuantizedVector& a, const QuantizedVector& b) {
    // The cosine is the integer dot product times both scales, which recovers the real product of
    // the unit vectors.
    return dot_i8(a.values.data(), b.values.data(), e.dim()) * a.scale * b.scale;
  };
  QuantizedVector a = embed("deploying the payment service");
  EXPECT_EQ(a.values, embed("deploying the payment service").values);
  // A vector with itself gives about 1, within a 0.02 slack for quantization.
  EXPECT_NEAR(cosine(a, a), 1.0, 0.02);
  double near = cosine(a, embed("payment service deployment"));
  double far = cosine(a, embed("the office plants need watering"));
  EXPECT_GT(near, 0.5);
  // An unrelated sentence must fall at least 0.3 below the paraphrase.
  EXPECT_LT(far, near - 0.3);
  // Empty text gives an empty vector.
  EXPECT_TRUE(embed("").empty());
  // "none" turns embedding off, and an empty name selects the default hashing embedder of 128
  // dimensions.
  EXPECT_EQ(make_embedder("none"), nullptr);
  EXPECT_EQ(make_embedder("")->id(), "hash-v4-128");
}

}  // namespace
}  // namespace velk
