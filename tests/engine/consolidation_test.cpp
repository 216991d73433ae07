// Episodic recall, replay consolidation and recall feedback.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

// Each test starts from four memories of tenant "t": important (0.9, tagged security), linked
// (0.6, security, caused by important), minor (0.1, social), and one written through the raw write
// call with mem_type "ephemeral" and importance hint 1.0.
class ConsolidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    important =
        remember(db, "t", "Production database credentials live in the vault", List{"security"}, {}, 0.9);
    linked = remember(db, "t", "Rotated the vault token after the incident", List{"security"},
                      List{important}, 0.6);
    minor = remember(db, "t", "Someone brought donuts", List{"social"}, {}, 0.1);
    Value eph = db.call("write", {},
                        {{"tenant_id", "t"},
                         {"mem_type", "ephemeral"},
                         {"payload", "{\"content\": \"scratch note\"}"},
                         {"importance_hint", 1.0}});
    ephemeral = eph.as_str();
  }
  // Runs an operation with keyword arguments only and returns its text answer.
  std::string text(const std::string& op, Object kwargs) { return db.call(op, {}, kwargs).as_str(); }

  TempDir dir;
  OndrelDB db{dir.path()};
  std::string important, linked, minor, ephemeral;
};

TEST_F(ConsolidationTest, EpisodicRecallExplainsItsAnswersAndHonoursSubjectAndKind) {
  std::string out = text("recall_epistemic", {{"cue", "vault credentials"}, {"tenant_id", "t"}});
  // rfind(prefix, 0) == 0 checks that the answer begins with this header.
  EXPECT_EQ(out.rfind("Episodic recall for \"vault credentials\" (tenant t)", 0), 0u);
  // The episode counts all four fixture memories, the ephemeral one included.
  EXPECT_NE(out.find("Current episode: 4 memories"), std::string::npos);
  EXPECT_NE(out.find("1. ["), std::string::npos);
  EXPECT_NE(out.find("id=" + important), std::string::npos);
  EXPECT_NE(out.find("why: matches vault, credentials"), std::string::npos);

  // With subject "social", only the social memory answers, even though "vault" is in the cue.
  std::string social =
      text("recall_epistemic", {{"cue", "vault donuts"}, {"tenant_id", "t"}, {"subject", "social"}});
  EXPECT_NE(social.find("id=" + minor), std::string::npos);
  EXPECT_EQ(social.find("id=" + important), std::string::npos);
  EXPECT_NE(social.find("about social"), std::string::npos);

  std::string kind =
      text("recall_epistemic", {{"cue", "scratch note"}, {"tenant_id", "t"}, {"kind", "ephemeral"}});
  EXPECT_NE(kind.find("id=" + ephemeral), std::string::npos);

  // With top_k 0 the answer is the one-line header alone, while a cue that matches nothing keeps
  // the full layout and says so in the body.
  EXPECT_EQ(text("recall_epistemic", {{"cue", "vault"}, {"tenant_id", "t"}, {"top_k", 0}}),
            "Episodic recall for \"vault\" (tenant t): no matching memories.");
  EXPECT_NE(text("recall_epistemic", {{"cue", "zebra"}, {"tenant_id", "t"}}).find("No matching memories."),
            std::string::npos);
}

TEST_F(ConsolidationTest, ReplayPlanPicksImportantConnectedMemoriesAndChangesNothing) {
  std::string plan = text("select_replay_candidates", {{"tenant_id", "t"}});
  // Of the four memories scanned, only important and linked qualify, and they are listed in that
  // order.
  EXPECT_EQ(plan.rfind("Replay plan for tenant 't': 2 candidates from 4 memories scanned", 0), 0u);
  size_t first = plan.find(important), second = plan.find(linked);
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(plan.find(minor), std::string::npos);      // below the minimum score
  EXPECT_EQ(plan.find(ephemeral), std::string::npos);  // ephemeral memories are not rehearsed
  EXPECT_EQ(db.stats().find("total_events")->as_int(), 4);
  // One per subject.
  std::string narrow = text("select_replay_candidates", {{"tenant_id", "t"}, {"max_per_subject", 1}});
  // With at most one per subject, only one of the two security memories remains.
  EXPECT_NE(narrow.find(": 1 candidate from"), std::string::npos);
  // An unknown tenant scans nothing, and the message states the default minimum score of 0.10.
  EXPECT_EQ(
      text("select_replay_candidates", {{"tenant_id", "nobody"}}),
      "Replay plan for tenant 'nobody': no candidates at or above min score 0.10 (0 memories scanned).");
}

TEST_F(ConsolidationTest, ReplayCycleRehearsesAndWritesOneReceipt) {
  std::string out = text("run_replay_cycle", {{"tenant_id", "t"}, {"idempotency_key", "cycle-1"}});
  ASSERT_EQ(out.rfind("Replay cycle for tenant 't': consolidated 2 memories from 4 scanned; receipt ", 0),
            0u);
  // The receipt id is read as the 36 characters that follow "receipt ", whose length is 8.
  std::string receipt = out.substr(out.find("receipt ") + 8, 36);
  Value r = db.call("get_scoped", {receipt, "t"});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.get("mem_type")->as_str(), "artifact");
  EXPECT_EQ(r.get("tags")->as_list(), (List{"replay-receipt", "consolidation"}));
  // The receipt is an artifact record caused by the two consolidated memories, in plan order.
  EXPECT_EQ(r.get("caused_by")->as_list(), (List{important, linked}));
  Value payload = parse_json(r.get("payload")->as_str());
  EXPECT_EQ(payload.get("kind")->as_str(), "replay_receipt");
  EXPECT_EQ(payload.get("candidates")->as_list().size(), 2u);
  // Rehearsal is expected to take linked from 0.6 to 0.65, while important stays at 0.9.
  EXPECT_DOUBLE_EQ(db.call("get_scoped", {linked, "t"}).get("importance")->as_double(), 0.65);
  EXPECT_DOUBLE_EQ(db.call("get_scoped", {important, "t"}).get("importance")->as_double(), 0.9);

  // The same key repeats nothing; rehearsed memories rest for a day.
  EXPECT_NE(text("run_replay_cycle", {{"tenant_id", "t"}, {"idempotency_key", "cycle-1"}})
                .find("nothing was repeated"),
            std::string::npos);
  EXPECT_NE(text("run_replay_cycle", {{"tenant_id", "t"}}).find("nothing to consolidate"), std::string::npos);
  // Four fixture memories plus the single receipt: neither the repeated key nor the second cycle
  // added a record.
  EXPECT_EQ(db.stats().find("total_events")->as_int(), 5);
}

TEST_F(ConsolidationTest, ReplayKeyThatStoredAnOrdinaryMemoryIsAConflict) {
  // Key "k" is first spent on an ordinary write; the replay cycle must refuse it rather than treat
  // the note as an earlier receipt.
  Value note = db.call("write", {},
                       {{"tenant_id", "t"}, {"payload", "{\"content\": \"plain note\"}"}, {"idempotency_key", "k"}});
  EXPECT_EQ(error_of([&] { db.call("run_replay_cycle", {}, {{"tenant_id", "t"}, {"idempotency_key", "k"}}); }),
            "IdempotencyConflictError: idempotency key 'k' was already used for event " + note.as_str() +
                ", which is not a replay receipt");
  // Still five records, the four from the fixture plus the note, so the refused cycle wrote
  // nothing.
  EXPECT_EQ(db.stats().find("total_events")->as_int(), 5);
}

TEST_F(ConsolidationTest, ReplayCyclesAreRateLimitedPerTenant) {
  std::string last = "none";
  int calls = 0;
  // Calls until one fails, at most 20 times. calls ends as the number of the failing call, so 13
  // means twelve cycles ran and the thirteenth was refused; error_of yields "none" while nothing
  // is thrown.
  for (; calls < 20 && last == "none"; ++calls)
    last = error_of([&] { db.call("run_replay_cycle", {}, {{"tenant_id", "t"}, {"min_score", 0.0}}); });
  EXPECT_EQ(last.substr(0, last.find(':')), "RateLimitedError");
  EXPECT_EQ(calls, 13);
  // Another tenant has its own allowance.
  remember(db, "u", "x");
  EXPECT_EQ(error_of([&] { db.call("run_replay_cycle", {}, {{"tenant_id", "u"}}); }), "none");
}

TEST_F(ConsolidationTest, FeedbackMovesWeightsTowardWhatWasUsedAndAdjustsImportance) {
  // linked is the used memory and minor the unused one; the unknown id is reported and otherwise
  // ignored.
  std::string out = text("recall_feedback", {{"tenant_id", "t"},
                                             {"query", "vault credentials"},
                                             {"used_event_ids", List{linked}},
                                             {"unused_event_ids", List{minor, "no-such-id"}},
                                             {"quality_signal", 0.8}});
  EXPECT_EQ(
      out.rfind("Recorded recall feedback for tenant 't': 1 used, 1 unused, quality 0.80. Importance raised "
                "for 1, lowered for 1. Recall weights now: similarity ",
                0),
      0u);
  EXPECT_NE(out.find("Ignored 1 id not found in this tenant: no-such-id."), std::string::npos);
  // The feedback moved linked from 0.6 to 0.64 and minor from 0.1 to 0.07.
  EXPECT_DOUBLE_EQ(db.call("get_scoped", {linked, "t"}).get("importance")->as_double(), 0.64);
  EXPECT_DOUBLE_EQ(db.call("get_scoped", {minor, "t"}).get("importance")->as_double(), 0.07);
  // The used memory matched the query better, so similarity gained weight.
  double similarity = std::stod(out.substr(out.find("similarity ") + 11, 4));
  EXPECT_GT(similarity, 0.6);
  // Without both kinds of ids the weights stay.
  std::string only_used =
      text("recall_feedback", {{"tenant_id", "t"}, {"query", "vault"}, {"used_event_ids", List{linked}}});
  EXPECT_NE(only_used.find("Recall weights unchanged"), std::string::npos);
}

}  // namespace
}  // namespace velk::testing
