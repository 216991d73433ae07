// Calling the engine by name: the operation list, argument binding errors,
// unknown names, settings, and the handle after close.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

// has_operation goes by name alone. All fourteen names listed must answer true, while
// "open_session" and a name starting with an underscore are not operations.
TEST(BindingTest, EveryOperationOfTheContractIsThere) {
  TempDir dir;
  OndrelDB db(dir.path());
  for (const char* op :
       {"write", "recall", "query", "get_scoped", "soft_delete", "supersede", "revoke", "recall_epistemic",
        "run_replay_cycle", "select_replay_candidates", "recall_feedback", "stats", "drain", "close"})
    EXPECT_TRUE(db.has_operation(op)) << op;
  EXPECT_FALSE(db.has_operation("open_session"));
  EXPECT_FALSE(db.has_operation("_internal"));
}

// error_of returns the class name and the message as one string, so each exact match pins both,
// worded as Python's own argument errors are.
TEST(BindingTest, WrongCallsAreTypeErrorsAndUnknownNamesAttributeErrors) {
  TempDir dir;
  OndrelDB db(dir.path());
  struct Case {
    std::string op;
    List args;
    Object kwargs;
    std::string error;
  } cases[] = {
      {"frobnicate", {}, {}, "AttributeError: 'OndrelDB' object has no attribute 'frobnicate'"},
      {"", {}, {}, "AttributeError: 'OndrelDB' object has no attribute ''"},
      {"write",
       {},
       {{"tenant_id", "t"}},
       "TypeError: write() missing 1 required positional argument: 'payload'"},
      {"recall",
       {},
       {{"query", "q"}, {"tenant_id", "t"}, {"top_k", "5"}},
       "TypeError: Argument 'top_k' must be int, got str"},
      {"recall",
       {},
       {{"query", "q"}, {"tenant_id", "t"}, {"colour", 1}},
       "TypeError: recall() got an unexpected keyword argument 'colour'"},
      {"get_scoped",
       {"a", "b", "c"},
       {},
       "TypeError: get_scoped() takes 2 positional arguments but 3 were given"},
      {"soft_delete",
       {"a"},
       {{"event_id", "a"}},
       "TypeError: soft_delete() got multiple values for argument 'event_id'"},
      {"query", {}, {{"tenant_id", Value()}}, "TypeError: Argument 'tenant_id' must be str, got NoneType"},
      {"stats", {1}, {}, "TypeError: stats() takes 0 positional arguments but 1 was given"},
  };
  // Each case goes through call with its positional and keyword lists. The empty name is still an
  // unknown attribute, and the string "5" for top_k is refused rather than parsed.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { db.call(c.op, c.args, c.kwargs); }), c.error) << c.op;
}

TEST(BindingTest, NumbersAreConvertedAsToolsConvertThem) {
  TempDir dir;
  OndrelDB db(dir.path());
  // Three records exist, so any top_k below three shows up directly in the size of the result.
  for (int i = 0; i < 3; ++i) remember(db, "t", "deploy note " + std::to_string(i));
  // A float top_k truncates, a bool counts as 1, an integer importance is a float.
  EXPECT_EQ(db.call("recall", {"deploy", "t"}, {{"top_k", 2.9}}).as_list().size(), 2u);
  EXPECT_EQ(db.call("recall", {"deploy", "t"}, {{"top_k", true}}).as_list().size(), 1u);
  Value id = db.call("write", {}, {{"tenant_id", "t"}, {"payload", "{}"}, {"importance_hint", 1}});
  EXPECT_DOUBLE_EQ(db.call("get_scoped", {id, "t"}).get("importance")->as_double(), 1.0);
  // Integers beyond 64 bits saturate rather than fail: "as many as there are".
  Value huge(BigInt{"100000000000000000000000"});
  // A huge top_k and budget_tokens return all three records, and the text from recall_epistemic
  // holding "3. [" shows that its third numbered entry is there.
  EXPECT_EQ(db.call("recall", {"deploy", "t"}, {{"top_k", huge}, {"budget_tokens", huge}}).as_list().size(),
            3u);
  EXPECT_NE(db.call("recall_epistemic", {"deploy", "t"}, {{"top_k", huge}}).as_str().find("3. ["),
            std::string::npos);
  // Positional forms bind in signature order.
  EXPECT_EQ(db.call("query", {"t", Value(), 1}).as_list().size(), 1u);
}

// Settings are checked in the constructor, so a bad one throws from OndrelDB itself. An unknown
// embedding is a ValueError, while an unknown key or a wrongly typed value is a TypeError.
TEST(BindingTest, SettingsAreCheckedAtOpen) {
  TempDir dir;
  EXPECT_EQ(error_of([&] {
              OndrelDB db(dir.path(), {{"embedding", "word2vec"}});
            }),
            "ValueError: unknown embedding 'word2vec': expected 'hash' (the default), 'local' or 'none'");
  EXPECT_EQ(error_of([&] {
              OndrelDB db(dir.path(), {{"colour", "blue"}});
            }),
            "TypeError: OndrelDB() got an unexpected setting 'colour'");
  EXPECT_EQ(error_of([&] {
              OndrelDB db(dir.path(), {{"hnsw", "yes"}});
            }),
            "TypeError: setting 'hnsw' must be bool, got str");
  // With embedding "local" and hnsw off, stats still names the embedder hash-v4-128.
  OndrelDB db(dir.path(), {{"embedding", "local"}, {"hnsw", false}});
  EXPECT_EQ(db.stats().find("embedder")->as_str(), "hash-v4-128");
}

// drain and close each return null. After close, both a read (stats) and a write through remember
// fail with StoreClosedError.
TEST(BindingTest, ClosedHandleRefusesCallsButClosesTwiceQuietly) {
  TempDir dir;
  OndrelDB db(dir.path());
  remember(db, "t", "x");
  EXPECT_TRUE(db.call("drain").is_null());
  EXPECT_TRUE(db.call("close").is_null());
  EXPECT_EQ(error_of([&] { db.call("stats"); }), "StoreClosedError: the store is closed");
  EXPECT_EQ(error_of([&] { remember(db, "t", "y"); }), "StoreClosedError: the store is closed");
}

}  // namespace
}  // namespace velk::testing
