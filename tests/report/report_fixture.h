// A scratch directory per report test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velk::report_test {

class ReportDirTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the buffer in place, so pattern then holds a fresh directory of
  // its own for each test.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-report-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Each line gets a trailing newline, any earlier file is truncated, and the full path is
  // returned.
  std::string write_log(const std::vector<std::string>& lines, const std::string& name = "mcp_analytics.jsonl") {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
    return path(name);
  }

  std::filesystem::path dir_;
};

}  // namespace velk::report_test
