// The skill tools on a real embedded store: a skill saved, recalled by a
// paraphrase, listed; saved again; refused under a used name.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

class SkillSemantics : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    real_store = true;
  }
};

TEST_F(SkillSemantics, SaveRecallListAndSaveAgain) {
  std::string saved = text("save_skill", {{"name", "release-notes"},
                                          {"description", "Draft release notes from the merged pull requests"},
                                          {"pattern", "git log --merges v1..v2"},
                                          {"language", "sh"},
                                          {"tags", List{"docs"}}});
  ASSERT_EQ(saved.rfind("Saved skill 'release-notes': ", 0), 0u) << saved;
  const std::string id = saved.substr(saved.find(": ") + 2);
  text("save_skill", {{"name", "flaky-tests"}, {"description", "Rerun a flaky test in isolation with a fixed seed"}});

  std::string recalled = text("recall_skill", {{"query", "prepare the notes for our next release"}});
  EXPECT_EQ(recalled.rfind("1. [", 0), 0u);
  EXPECT_NE(recalled.find("] release-notes\n   Draft release notes from the merged pull requests\n"
                          "   Pattern (sh): git log --merges v1..v2\n   id=" + id),
            std::string::npos)
      << recalled;

  std::string listed = text("list_skills", {});
  EXPECT_EQ(listed.rfind("Skills (2 found):\n", 0), 0u) << listed;
  EXPECT_NE(listed.find("release-notes \u2014 Draft release notes"), std::string::npos);
  EXPECT_NE(listed.find("flaky-tests \u2014 Rerun a flaky test"), std::string::npos);

  // The same content again: the same id.
  EXPECT_EQ(text("save_skill", {{"name", "release-notes"},
                                {"description", "Draft release notes from the merged pull requests"},
                                {"pattern", "git log --merges v1..v2"},
                                {"language", "sh"},
                                {"tags", List{"docs"}}}),
            saved);
  // Other content under the name: refused with what to do, nothing stored.
  try {
    call("save_skill", {{"name", "release-notes"}, {"description", "something else"}});
    ADD_FAILURE() << "saved over an existing skill";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "IdempotencyConflictError");
    EXPECT_NE(e.message().find("Choose a new name"), std::string::npos);
  }
  EXPECT_EQ(text("list_skills", {}).rfind("Skills (2 found):", 0), 0u);
  // Another tenant has names of its own.
  EXPECT_EQ(text("save_skill", {{"name", "release-notes"}, {"description", "other"}, {"tenant_id", "t2"}})
                .rfind("Saved skill 'release-notes': ", 0),
            0u);
}

}  // namespace
}  // namespace velk::testing
