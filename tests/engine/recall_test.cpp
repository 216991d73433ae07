// recall: what it finds, how it scores, and how the answer is cut.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/ids_and_clock.h"
#include "engine/wordnet.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

std::vector<std::string> ids_of(const List& records) {
  std::vector<std::string> ids;
  for (const Value& r : records) ids.push_back(r.get("event_id")->as_str());
  return ids;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Each query's first result is the record named beside it.
void expect_first(OndrelDB& db, const std::vector<std::pair<const char*, const std::string*>>& cases) {
  for (const auto& [query, expected] : cases) {
    List r = recall(db, "t", query);
    ASSERT_FALSE(r.empty()) << query;
    EXPECT_EQ(r[0].get("event_id")->as_str(), *expected) << query;
  }
}

class RecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deploy = remember(db, "t", "We agreed to deploy the payment service only on Tuesdays",
                      List{"deploy", "decision"});
    database = remember(db, "t", "The analytics database moved to Postgres 16 last week", List{"database"});
    lunch = remember(db, "t", "Team lunch happens every Friday at noon", List{"social"});
    tests = remember(db, "t", "Integration tests must pass before merging to main", List{"testing"});
  }

  TempDir dir;
  OndrelDB db{dir.path()};
  std::string deploy, database, lunch, tests;
};

TEST_F(RecallTest, FindsTheRelevantRecordThroughStemsStopWordsAndTypos) {
  expect_first(db, {
      {"when are we deploying payments?", &deploy},  // deploying -> deploy, payments -> payment
      {"what did we do with the databases", &database},
      {"lunches on fridays", &lunch},
      {"integraton test merge", &tests},  // a typo still meets "integration" through trigrams
  });
}

TEST(RecallContextTest, RelatedWordsAndTheReplyToAMatchingQuestionAreFound) {
  TempDir dir;
  OndrelDB db(dir.path());
  std::string storm = remember(db, "t", "Ben: the storm destroyed our greenhouse last night");
  std::string question = remember(db, "t", "Ana: where did you put the spare key?");
  std::string reply = remember(db, "t", "Ben: under the blue flowerpot by the door");
  remember(db, "t", "Ana: the cat knocked over a mug");
  // "ruin" meets "destroyed" through the lexicon.
  List ruined = recall(db, "t", "what did the storm ruin?");
  ASSERT_FALSE(ruined.empty());
  EXPECT_EQ(ruined[0].get("event_id")->as_str(), storm);
  // The reply shares no word with the query but follows the turn that does,
  // which only asks: the reply answers, and comes first.
  std::vector<std::string> found = ids_of(recall(db, "t", "Where is the spare key?"));
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0], reply);
  EXPECT_EQ(found[1], question);
}

// A turn that asks about something is outranked by the turn that tells it,
// even when the asking turn, shorter, matches the query better.
TEST(RecallContextTest, ATurnThatTellsComesBeforeATurnThatOnlyAsks) {
  TempDir dir;
  OndrelDB db(dir.path());
  std::string tells = remember(db, "t", "Ana: we finally booked the trip to Lisbon in May, flights included");
  for (const char* filler : {"Ben: the cat knocked over a mug", "Ana: the garden needs rain"})
    remember(db, "t", filler);
  std::string asks = remember(db, "t", "Ben: so when is the Lisbon trip booked for?  ");
  std::vector<std::string> found = ids_of(recall(db, "t", "when is the Lisbon trip booked"));
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0], tells);
  EXPECT_TRUE(contains(found, asks));
}

// The reply to a question is about what was asked: it takes over more of
// the question's similarity than a turn after a statement does, and so
// comes before a turn that merely mentions the topic in passing.
TEST(RecallContextTest, TheReplyToAQuestionComesBeforeAPassingMention) {
  TempDir dir;
  OndrelDB db(dir.path());
  remember(db, "t", "Ana: what is the new exhibition about?");
  std::string reply = remember(db, "t", "Ben: textile mills of the valley, with looms");
  for (const char* filler : {"Ana: the cat knocked over a mug", "Ben: the garden needs rain"})
    remember(db, "t", filler);
  std::string passing = remember(db, "t", "Ben: I am so tired lately, work keeps me late every evening and the posters for "
                                  "the new exhibition are still not printed");
  std::vector<std::string> found = ids_of(recall(db, "t", "what is the new exhibition about"));
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0], reply);
  EXPECT_TRUE(contains(found, passing));
}

// In a conversation, a question about how things stand now is answered by
// the later of two turns that match it alike; asked of notes, or without
// asking about the present, the order is the similarity's.
TEST(RecallContextTest, AskedAboutThePresentALaterTurnComesBeforeTheOneItReplaced) {
  TempDir dir;
  OndrelDB db(dir.path());
  remember(db, "t", "Ben: the cat is sulking again");
  std::string before = remember(db, "t", "Ana: my sister works in the harbour office");
  for (const char* filler : {"Ben: did you see the match", "Ana: the garden needs rain", "Ben: I fixed the bike",
                             "Ana: we painted the kitchen", "Ben: the cat is sulking again"})
    remember(db, "t", filler);
  std::string after = remember(db, "t", "Ana: my sister moved across town, she works in the ferry office");
  auto first = [&](const char* tenant, const char* query) {
    List r = recall(db, tenant, query);
    return r.empty() ? std::string() : r[0].get("event_id")->as_str();
  };
  EXPECT_EQ(first("t", "which office does Ana's sister work in downtown now"), after);
  EXPECT_EQ(first("t", "which office does Ana's sister work in downtown"), before);

  std::string note_before = remember(db, "n", "my sister works in the harbour office");
  for (const char* filler : {"the garden needs rain", "I fixed the bike", "we painted the kitchen"})
    remember(db, "n", filler);
  remember(db, "n", "my sister moved across town, she works in the ferry office");
  EXPECT_EQ(first("n", "which office does my sister work in downtown now"), note_before);
}

// Asked about the present, of two turns of one speaker that hold the same
// words of the query, the later restates the subject, most likely with the
// value that replaced the earlier: it comes first even where the earlier
// matches somewhat better. The turn of another speaker is no restatement,
// nor is a question asked without the present in mind.
TEST(RecallContextTest, AskedAboutThePresentAnEarlierTurnYieldsToItsSpeakersRestatement) {
  TempDir dir;
  OndrelDB db(dir.path());
  auto conversation = [&](const char* tenant, const char* later) {
    std::string earlier =
        remember(db, tenant, "Ana: at the climbing wall my climbing grade is V3, the V4 grade there beats me");
    for (const char* filler : {"Ben: did you see the match", "Ana: the garden needs rain", "Ben: I fixed the bike",
                               "Ana: we painted the kitchen", "Ben: the cat is sulking again"})
      remember(db, tenant, filler);
    return std::make_pair(earlier, remember(db, tenant, later));
  };
  auto ranked = [&](const char* tenant, const char* query) {
    std::vector<std::string> ids = ids_of(recall(db, tenant, query));
    ids.resize(std::min<size_t>(ids.size(), 2));
    return ids;
  };
  const char* now = "what climbing grade does Ana manage at the wall now";
  const std::string news =
      ": guess what, after months of trying I got a new climbing grade at the wall on Saturday, V4 at last, and my "
      "fingers still hurt";
  auto [v3, v4] = conversation("t", ("Ana" + news).c_str());
  EXPECT_EQ(ranked("t", now), (std::vector<std::string>{v4, v3}));
  EXPECT_EQ(ranked("t", "what climbing grade does Ana manage at the wall"), (std::vector<std::string>{v3, v4}));
  auto [ana, ben] = conversation("o", ("Ben" + news).c_str());
  EXPECT_EQ(ranked("o", now), (std::vector<std::string>{ana, ben}));
}

// Asked about one of two people who talk, their own turns come first: the
// other's turns that match as well or a little better go below, but for
// what the other says to them ("you cooked").
TEST(RecallContextTest, AQuestionNamingOneSpeakerFavoursTheirTurnsAndWhatIsSaidToThem) {
  TempDir dir;
  OndrelDB db(dir.path());
  const char* fillers[] = {"Nadia: the weather has been awful", "Owen: it rained all of Tuesday",
                           "Nadia: at least the weekend is close", "Owen: any plans?",
                           "Nadia: nothing much, maybe a film", "Owen: sounds nice"};
  // Two turns that match nothing before each, so that none takes over the
  // similarity of a matching turn before it.
  size_t filler = 0;
  auto say = [&](const char* turn) {
    remember(db, "t", fillers[filler++ % 6]);
    remember(db, "t", fillers[filler++ % 6]);
    return remember(db, "t", turn);
  };
  const std::string hers = say("Nadia: I cooked dinner on Friday too");
  const std::string his = say("Owen: I cooked a big lamb curry, dinner for six");
  const std::string to_him = say("Nadia: you cooked dinner for the whole street on Friday, remember");
  for (const char* turn : {"Owen: Friday was quiet after that", "Nadia: dinner with Karim's parents is at eight",
                           "Owen: the dinner was a success"})
    say(turn);
  auto first_three = [&](const char* query) {
    std::vector<std::string> ids = ids_of(recall(db, "t", query));
    ids.resize(std::min<size_t>(ids.size(), 3));
    return ids;
  };
  std::vector<std::string> about_him = first_three("What did Owen cook for dinner on Friday?");
  ASSERT_EQ(about_him.size(), 3u);
  EXPECT_EQ(about_him.back(), hers);
  EXPECT_TRUE(contains(about_him, his) && contains(about_him, to_him));
  EXPECT_EQ(first_three("What did Nadia cook for dinner on Friday?").front(), hers);
}

// Notes with leading labels ("Analytics: ...") read as spoken turns; among
// fewer candidates than a reply shows, a label the query names changes no
// other note's similarity.
TEST(RecallContextTest, ALabelTheQueryNamesLeavesFewLabelledNotesAlone) {
  TempDir dir;
  OndrelDB db(dir.path());
  const char* deploy = "Deploy: the analytics dashboard ships on Fridays with the web app";
  remember(db, "labelled", deploy);
  remember(db, "labelled", "Analytics: Plausible, self-hosted on the small box");
  remember(db, "plain", deploy);
  remember(db, "plain", "Plausible analytics, self-hosted on the small box");
  auto similarity_of_deploy = [&](const char* tenant) {
    for (const Value& r : recall(db, tenant, "when does the analytics dashboard ship"))
      if (content_of(r) == deploy) return r.get("score_breakdown")->get("similarity")->as_double();
    return -1.0;
  };
  EXPECT_GT(similarity_of_deploy("plain"), 0.5);
  EXPECT_DOUBLE_EQ(similarity_of_deploy("labelled"), similarity_of_deploy("plain"));
}

TEST_F(RecallTest, ScoreIsTheWeightedSumOfFiveSignalsInOrder) {
  List r = recall(db, "t", "deploy payment service");
  ASSERT_FALSE(r.empty());
  const Value& top = r[0];
  const Object& breakdown = top.get("score_breakdown")->as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : breakdown) {
    keys.push_back(k);
    EXPECT_GE(v.as_double(), 0.0);
    EXPECT_LE(v.as_double(), 1.0);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"similarity", "recency", "causal_proximity", "importance",
                                            "tag_overlap"}));
  double expected =
      0.6 * breakdown.find("similarity")->as_double() + 0.1 * breakdown.find("recency")->as_double() +
      0.1 * breakdown.find("causal_proximity")->as_double() +
      0.1 * breakdown.find("importance")->as_double() + 0.1 * breakdown.find("tag_overlap")->as_double();
  EXPECT_NEAR(top.get("score")->as_double(), expected, 1e-3);
  EXPECT_DOUBLE_EQ(breakdown.find("importance")->as_double(), 0.5);
  EXPECT_GT(breakdown.find("recency")->as_double(), 0.99);
  EXPECT_GT(breakdown.find("tag_overlap")->as_double(), 0.0);  // the query names the tag "deploy"
  EXPECT_FALSE(top.get("pinned")->as_bool());
  for (size_t i = 1; i < r.size(); ++i)
    EXPECT_LE(r[i].get("score")->as_double(), r[i - 1].get("score")->as_double());
}

TEST(RecallRecencyTest, AnAnswerWrittenMonthsAgoStillComesBeforeAWeakerMatchOfToday) {
  TempDir dir;
  OndrelDB db(dir.path());
  const std::string answer =
      remember(db, "t", "release builds use clang 17 with thin lto; gcc was dropped for slower links");
  advance_wall_clock(60LL * 24 * 3600 * 1000);
  remember(db, "t", "the nightly build runs at two and posts to the release channel");
  List r = recall(db, "t", "which compiler do release builds use");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].get("event_id")->as_str(), answer);
  EXPECT_GT(r[0].get("score_breakdown")->get("recency")->as_double(), 0.95);  // two months: nearly all of it
}

TEST_F(RecallTest, TopKAndBudgetCutTheAnswerAndNonPositiveValuesGiveNothing) {
  for (int i = 0; i < 6; ++i) remember(db, "t", std::string(380, 'x') + " deploy note " + std::to_string(i));
  EXPECT_EQ(recall(db, "t", "deploy note", {{"top_k", 2}}).size(), 2u);
  // Each long note costs about 100 tokens; 250 tokens hold two of them.
  List cut = recall(db, "t", "deploy note", {{"budget_tokens", 250}});
  int64_t tokens = 0;
  for (const Value& r : cut) tokens += static_cast<int64_t>(r.get("payload")->as_str().size()) / 4;
  EXPECT_LE(tokens, 250);
  EXPECT_GE(cut.size(), 2u);
  for (Object bad : {Object{{"top_k", 0}}, Object{{"top_k", -3}}, Object{{"budget_tokens", 0}},
                     Object{{"budget_tokens", -1}}})
    EXPECT_TRUE(recall(db, "t", "deploy", bad).empty()) << to_json(bad);
  EXPECT_TRUE(recall(db, "t", "").empty());
}

TEST_F(RecallTest, TagFilterKeepsRecordsCarryingOneOfTheTags) {
  std::vector<std::string> ids =
      ids_of(recall(db, "t", "database lunch", {{"tag_filter", List{"database", "social"}}}));
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(contains(ids, database));
  EXPECT_TRUE(contains(ids, lunch));
  EXPECT_TRUE(recall(db, "t", "deploy", {{"tag_filter", List{"no-such-tag"}}}).empty());
  EXPECT_EQ(recall(db, "t", "deploy", {{"tag_filter", List{}}}).size(), recall(db, "t", "deploy").size());
}

TEST_F(RecallTest, PinnedRecordsAreMarkedAndSurviveTheTopKCut) {
  std::string by_importance = remember(db, "t", "deploy freeze during the audit", {}, {}, 0.97);
  std::string by_tag = remember(db, "t", "deploy checklist lives in the wiki", List{"pinned"});
  List all = recall(db, "t", "deploy");
  for (const Value& r : all) {
    std::string id = r.get("event_id")->as_str();
    EXPECT_EQ(r.get("pinned")->as_bool(), id == by_importance || id == by_tag) << id;
  }
  std::vector<std::string> one = ids_of(recall(db, "t", "payment service Tuesdays deploy", {{"top_k", 1}}));
  EXPECT_EQ(one.size(), 3u);
  EXPECT_TRUE(contains(one, deploy));
  EXPECT_TRUE(contains(one, by_importance));
  EXPECT_TRUE(contains(one, by_tag));
}

TEST_F(RecallTest, SimilarityIsTheShareOfTheQueryMatchedNotOfTheBestCandidate) {
  auto similarity_of = [&](const std::string& query, const std::string& id) {
    for (const Value& r : recall(db, "t", query))
      if (r.get("event_id")->as_str() == id) return r.get("score_breakdown")->get("similarity")->as_double();
    return -1.0;
  };
  // Every word of the query in the memory: near 1.
  EXPECT_GT(similarity_of("deploy the payment service on Tuesdays", deploy), 0.9);
  // Half the query: clearly below, even as the best and only match.
  double partial = similarity_of("payment service outage in the billing region", deploy);
  EXPECT_GT(partial, 0.2);
  EXPECT_LT(partial, 0.7);
  // A memory matching all of it is near 1 beside it.
  std::string outage = remember(db, "t", "The payment service outage hit the billing region");
  EXPECT_GT(similarity_of("payment service outage in the billing region", outage), 0.9);
}

TEST_F(RecallTest, AQuestionTheStoreCannotAnswerGetsNothing) {
  for (const char* query : {"how do we rotate the TLS certificates", "who owns the mobile app roadmap"})
    EXPECT_TRUE(recall(db, "t", query).empty()) << query;
}

TEST(RecallVocabularyTest, AQuestionAboutAToolTheTenantNeverNamesGetsOnlyItsClosestMemory) {
  if (!wordnet_available()) GTEST_SKIP() << "wordnet-base is not installed";
  TempDir dir;
  OndrelDB db(dir.path());
  std::string events =
      remember(db, "t", "Order events go through RabbitMQ; the order events schema has a version field");
  remember(db, "t", "The API serves order lookups over REST");
  // Its other words match well, but nothing stored names GraphQL or a load
  // balancer: one memory, the weak answer, not the list.
  for (const char* query : {"Which GraphQL library serves order lookups in the API?",
                            "What load balancer sits in front of the order events API?"})
    EXPECT_EQ(recall(db, "t", query).size(), 1u) << query;
  // A tool the tenant names, or an everyday word that also names a tool
  // ("version", "logged"), leaves the answer alone.
  for (const char* query : {"Which message broker carries the order events?",
                            "Which version field does the order events schema have?",
                            "Order events logged twice"}) {
    List r = recall(db, "t", query);
    ASSERT_FALSE(r.empty()) << query;
    EXPECT_EQ(r[0].get("event_id")->as_str(), events) << query;
  }
  // A memory matching the rest of the query answers it; the tool is a gap.
  std::string release = remember(db, "t", "release train leaves for production");
  List r = recall(db, "t", "production release kubernetes");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].get("event_id")->as_str(), release);
}

// A store of a few notes, asked in everyday words and in words that sit in
// two different notes: a note that plain word search finds is never lost to
// a reply of nothing, a weak match gets its closest note alone, and a query
// no note holds a word of still gets nothing.
TEST(RecallVocabularyTest, AQueryWhoseWordsSitInDifferentNotesOrInEverydayWordsIsAnswered) {
  if (!wordnet_available()) GTEST_SKIP() << "wordnet-base is not installed";
  TempDir dir;
  OndrelDB db(dir.path());
  const std::string mail = remember(db, "t",
                                    "Transactional emails go through Postmark; in development they are captured by "
                                    "Mailpit at http://localhost:8025 so no real inbox ever gets one.");
  const std::string build = remember(
      db, "t", "Build the whole monorepo with `pnpm -r build`; the web app alone builds with `pnpm --filter web build`.");
  remember(db, "t", "The API runs on Fastify behind Caddy, which renews the TLS certificates on its own.");
  remember(db, "t", "Database migrations are written with Drizzle and run by `pnpm db:migrate` before each deploy.");
  remember(db, "t", "We keep feature flags in LaunchDarkly rather than in env vars, so product can toggle them.");
  const std::string reports =
      remember(db, "t", "Usage reports are refreshed nightly from SQL views in a reporting schema.");
  const std::string none;
  constexpr size_t kAny = SIZE_MAX;
  struct Case {
    const char* query;
    const std::string& found;  // among the reply; none: the reply is empty
    size_t most = kAny;        // records in the reply at most
  } cases[] = {
      {"see the emails", mail},
      // "emails" in one note and "app" in the other ("emails the app" also
      // reads as a name of an email app, which the store never names).
      {"see the emails the app sends", mail},
      {"emails app", mail},
      {"emails app", build},
      // Everyday pairs: mail and email, dev and development, compile and build.
      {"where do mails go in dev", mail},
      {"how do I compile everything", build},
      // No word of it in any note.
      {"quarterly sales forecast spreadsheet", none},
      // A related word matches a note, but no word of the query is in one.
      {"Which florist sends flowers?", none},
      // A tool no note names, though the rest of the query sits in a note:
      // the closest note that holds a word of it, alone.
      {"Which GraphQL client does the web app use?", build, 1},
      // "analytics" read as a kind of tool no note names, where the note
      // holds the answer in its own words.
      {"Which SQL views feed the analytics?", reports, 1},
      // Under the answer floor, yet a note holds a word of it.
      {"Is there a native mobile app?", build, 1},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> ids = ids_of(recall(db, "t", c.query));
    if (c.found.empty())
      EXPECT_TRUE(ids.empty()) << c.query;
    else
      EXPECT_TRUE(contains(ids, c.found)) << c.query << " gave " << ids.size() << " records";
    EXPECT_LE(ids.size(), c.most) << c.query;
  }
}

TEST(RecallVocabularyTest, ACategoryFindsTheProductItNames) {
  TempDir dir;
  OndrelDB db(dir.path());
  std::string broker = remember(db, "t", "Order events go through RabbitMQ with one queue per consumer");
  std::string store = remember(db, "t", "User profiles live in MongoDB, one document per user");
  std::string build = remember(db, "t", "Gradle builds take six minutes on CI; the cache is cold");
  remember(db, "t", "The message of the day banner is set in the admin settings");
  remember(db, "t", "We store build artifacts for thirty days");
  expect_first(db, {
      {"which message broker carries the order events?", &broker},
      {"where are user profiles kept, which document store?", &store},
      {"why is the build tool so slow", &build},
  });
}

TEST(RecallVocabularyTest, AQuestionDescribingAFailureFindsItsCauseAndFix) {
  TempDir dir;
  OndrelDB db(dir.path());
  std::string setup =
      remember(db, "t", "The nightly export job runs at two and writes CSV files to the reports bucket");
  std::string fix = remember(db, "t",
                             "Nightly export stopped after the bucket was renamed. Cause: a hard-coded "
                             "name. Fix: read it from REPORTS_BUCKET");
  remember(db, "t", "Reports are kept for a year");
  expect_first(db, {
      {"the nightly export fails", &fix},
      {"what does the nightly export write", &setup},
  });
}

// A statement of what was seen, with no word of failure in it, is a report
// of one too: the note of the bug comes before a note that only shares its
// words. Asked as a question, or as a few keywords, it is not.
TEST(RecallVocabularyTest, AStatementOfWhatHappenedFindsTheBugNote) {
  TempDir dir;
  OndrelDB db(dir.path());
  std::string setup =
      remember(db, "t", "The monthly invoice export is written at night by the worker", List{"setup"});
  std::string bug =
      remember(db, "t", "Invoices came out unordered in the export. Fix: sort by number", List{"bug"});
  remember(db, "t", "Exports are kept for a year", List{"convention"});
  expect_first(db, {
      {"The monthly invoice export comes out unsorted.", &bug},
      {"when is the monthly invoice export written?", &setup},
  });
}

TEST_F(RecallTest, RecordsLinkedToTheBestMatchGainCausalProximity) {
  std::string cause =
      remember(db, "t", "the payment service crashed after the Tuesday deploy", {}, List{deploy});
  for (const Value& r : recall(db, "t", "payment service Tuesday deploy")) {
    std::string id = r.get("event_id")->as_str();
    double causal = r.get("score_breakdown")->get("causal_proximity")->as_double();
    if (id == cause || id == deploy)
      EXPECT_DOUBLE_EQ(causal, 1.0) << id;
    else
      EXPECT_DOUBLE_EQ(causal, 0.0) << id;
  }
}

TEST_F(RecallTest, TenantsNeverSeeEachOthersMemories) {
  std::string mine = remember(db, "other", "deploy the payment service on Mondays instead");
  for (const Value& r : recall(db, "t", "deploy payment service Mondays"))
    EXPECT_NE(r.get("event_id")->as_str(), mine);
  List theirs = recall(db, "other", "deploy payment service");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].get("event_id")->as_str(), mine);
  EXPECT_TRUE(recall(db, "nobody", "deploy").empty());
}

TEST(RecallSettingsTest, WorksWithoutVectorsAndWithTheApproximateIndex) {
  for (Object settings : {Object{{"embedding", "none"}}, Object{{"hnsw", true}}}) {
    TempDir dir;
    OndrelDB db(dir.path(), settings);
    std::string hit = remember(db, "t", "rotate the signing keys every quarter");
    remember(db, "t", "the office plants need water");
    List r = recall(db, "t", "signing key rotation");
    ASSERT_FALSE(r.empty()) << to_json(settings);
    EXPECT_EQ(r[0].get("event_id")->as_str(), hit);
    std::string index = db.stats().find("vector_index")->as_str();
    EXPECT_EQ(index, settings.contains("hnsw") ? "hnsw" : "none");
  }
}

}  // namespace
}  // namespace velk::testing
