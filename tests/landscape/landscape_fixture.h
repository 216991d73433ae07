// A scripted engine for the landscape and a scratch directory per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "engine/store_handle.h"

namespace velk::landscape_test {

// Answers stats() and introspect(tenant) from canned values, or throws
// when the answer is an error; an operation without an answer is an
// AttributeError, as on an engine that lacks it. Records every call.
class ScriptedEngine : public StoreHandle {
 public:
  Value call(const std::string& op, const List& args, const Object& kwargs) override {
    calls.push_back({op, args});
    auto failure = failures.find(op);
    if (failure != failures.end()) throw failure->second;
    auto it = answers.find(op);
    if (it == answers.end()) throw AttributeError("'OndrelDB' object has no attribute '" + op + "'");
    return it->second;
  }

  struct Call {
    std::string op;
    List args;
  };
  std::map<std::string, Value> answers;
  std::map<std::string, Error> failures;
  std::vector<Call> calls;
};

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = std::filesystem::temp_directory_path() / ("landscape-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  const std::filesystem::path& root() const { return root_; }
  std::string data_dir() const { return (root_ / "data").string(); }

  // Writes the usage log of data_dir() from whole lines of text.
  void write_log(const std::string& text) {
    std::filesystem::create_directories(data_dir());
    write_text(std::filesystem::path(data_dir()) / "mcp_analytics.jsonl", text);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace velk::landscape_test
