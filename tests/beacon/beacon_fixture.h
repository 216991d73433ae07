// A scratch home directory per test, with the beacon's environment cleared,
// so no test touches the real ~/.velk or inherits a telemetry setting.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace velk::beacon_test {

// SetUp points HOME and VELK_INSTALL_ID_FILE into a fresh mkdtemp directory and clears kVars.
// TearDown clears them again, restores HOME or unsets it if it was unset, and removes the
// directory while ignoring errors.
class BeaconEnvTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {
      "VELK_TELEMETRY", "VELK_TELEMETRY_URL", "CLAUDECODE", "CLAUDE_CODE", "CODEX_HOME", "CODEX_SANDBOX",
      "CODEX_CLI_PATH", "CLAUDE_DESKTOP", "CLAUDE_DESKTOP_VERSION"};

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-beacon-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place inside pattern's buffer, so pattern becomes the created
    // path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    if (const char* h = getenv("HOME")) saved_home_ = h;
    else saved_home_.reset();
    setenv("HOME", home_.c_str(), 1);
    setenv("VELK_INSTALL_ID_FILE", (home_ / "install_id").c_str(), 1);
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    unsetenv("VELK_INSTALL_ID_FILE");
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    else unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // With an empty name this gives the .velk directory itself.
  std::string state(const std::string& name = "") const { return (home_ / ".velk" / name).string(); }
  bool exists(const std::string& path) const { return std::filesystem::exists(path); }
  static unsigned mode_of(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Only the permission bits are returned. If stat fails, the zeroed struct makes the result 0.
    return st.st_mode & 0777;
  }
  // Creates any missing parent directories, then overwrites the file.
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Names of everything under the home directory except the install id.
  std::vector<std::string> home_entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
      if (e.path().filename() != "install_id") out.push_back(e.path().string());
    }
    return out;
  }

  std::filesystem::path home_;
  std::optional<std::string> saved_home_;
};

}  // namespace velk::beacon_test
