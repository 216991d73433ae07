#include "daemon/read_operations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/ondrel_db.h"

namespace velk {
namespace {

// Every read the daemon runs side by side is an engine operation of that
// name; what changes the store is never among them.
TEST(ReadOperations, AreEngineOperationsThatChangeNothing) {
  const std::vector<std::string> names = OndrelDB::operation_names();
  const std::set<std::string> engine_ops(names.begin(), names.end());
  for (std::string_view read : read_operations()) {
    EXPECT_TRUE(engine_ops.count(std::string(read))) << read << " is no engine operation";
    EXPECT_TRUE(reads_only(read)) << read;
  }
  for (const char* change : {"write", "soft_delete", "supersede", "revoke", "recall_feedback", "run_replay_cycle",
                             "summarize", "import_memory", "gc_sweep", "reembed", "create_snapshot",
                             "rollback_to_snapshot", "drain", "close", ""}) {
    EXPECT_FALSE(reads_only(change)) << change;
  }
}

}  // namespace
}  // namespace velk
