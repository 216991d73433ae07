// Helpers shared by the engine tests: a scratch directory per test and short
// forms for the calls the tests make most.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/value.h"
#include "engine/lock_slice.h"
#include "engine/ondrel_db.h"

namespace velk::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ondrel-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every lock slice of a long operation one step, while it is in scope.
class OneStepSlices {
 public:
  OneStepSlices() : saved_(lock_slice_us.exchange(0)) {}
  ~OneStepSlices() { lock_slice_us = saved_; }

 private:
  int64_t saved_;
};

// Stores a plain-text memory the way the remember tool does.
inline std::string remember(OndrelDB& db, const std::string& tenant, const std::string& text, List tags = {},
                            List caused_by = {}, Value importance = Value()) {
  Value id = db.call("write", {},
                     {{"tenant_id", tenant},
                      {"scope", "workspace"},
                      {"mem_type", "long_term"},
                      {"payload", to_json(Object{{"content", text}})},
                      {"tags", tags},
                      {"caused_by", caused_by},
                      {"importance_hint", importance},
                      {"actor", "tester"},
                      {"idempotency_key", Value()}});
  return id.as_str();
}

// The first column of the first row of a query on a closed store's database.
inline int64_t count_rows(const std::string& data_dir, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((data_dir + "/memory.db").c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

inline List recall(OndrelDB& db, const std::string& tenant, const std::string& query, Object extra = {}) {
  Object kwargs{{"query", query}, {"tenant_id", tenant}};
  for (const auto& [k, v] : extra) kwargs.set(k, v);
  return db.call("recall", {}, kwargs).as_list();
}

// The class name and message of the velk::Error that `fn` throws, or
// "none" when it throws nothing.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.name() + ": " + e.message();
  }
  return "none";
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Runs SQL on a closed store's database file, as someone with access to the
// file could.
inline void tamper(const std::string& data_dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir + "/memory.db").c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Reads newline-separated lines from a descriptor (a child's pipe) until EOF.
// Appends what `fd` gives until its end; false once the end is reached.
inline bool read_some(int fd, std::string& all) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) all.append(buf, static_cast<size_t>(n));
  return n > 0;
}

// The whole lines of `all`.
inline std::vector<std::string> lines_of(const std::string& all) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(all.substr(start, nl - start));
  return lines;
}

inline std::vector<std::string> read_lines(int fd) {
  std::string all;
  while (read_some(fd, all)) {
  }
  return lines_of(all);
}

inline std::string content_of(const Value& record) {
  return parse_json(record.get("payload")->as_str()).get("content")->as_str();
}

}  // namespace velk::testing
