/*
 * Tests resolve_install_id against the file named by VELK_INSTALL_ID_FILE, which the fixture
 * points into a per-test scratch directory. A minted id is 32 lowercase hex characters, written
 * with no line break and returned again on the next call. Existing content is trimmed and kept
 * unless it is blank or not UTF-8, in which case a fresh id replaces it. An empty variable falls
 * back to ~/.velk/.install_id. An unwritable location still yields an id, but a different one on
 * every call.
 */
#include "analytics/install_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "analytics_fixture.h"

namespace velk {
namespace {

using namespace analytics_test;

class InstallIdTest : public AnalyticsTest {};

// Matches the form of a minted id: exactly 32 characters, all from 0-9a-f.
bool is_minted(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(InstallIdTest, MintsStoresAndReusesAnId) {
  setenv("VELK_INSTALL_ID_FILE", path("a/b/.install_id").c_str(), 1);
  const std::string id = resolve_install_id();
  EXPECT_TRUE(is_minted(id)) << id;
  EXPECT_EQ(read_text(path("a/b/.install_id")), id);  // no line break
  EXPECT_EQ(resolve_install_id(), id);
}

TEST_F(InstallIdTest, FileContentDecidesBetweenReadingAndMinting) {
  struct Case {
    const char* content;
    const char* id;  // nullptr: a new id is minted and written over the file
  } cases[] = {
      {"3f2a\n", "3f2a"},
      {"  any form or length, kept whole \t\r\n", "any form or length, kept whole"},
      {"", nullptr},
      {" \n\t ", nullptr},
      {"\xff\xfe-not-utf8", nullptr},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const std::string file = path("install_id");
    write_text(file, c.content);
    const std::string id = resolve_install_id();
    if (c.id) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(read_text(file), c.content) << "the file must not be rewritten";
    } else {
      EXPECT_TRUE(is_minted(id)) << "content " << ::testing::PrintToString(c.content) << " gave " << id;
      EXPECT_EQ(read_text(file), id);
    }
  }
}

TEST_F(InstallIdTest, EmptyVariableSelectsTheHomeFile) {
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", dir_.c_str(), 1);
  setenv("VELK_INSTALL_ID_FILE", "", 1);
  const std::string id = resolve_install_id();
  EXPECT_EQ(install_id_path(), path(".velk/.install_id"));
  EXPECT_EQ(read_text(path(".velk/.install_id")), id);
  // HOME is restored, or unset again, so later tests see the original environment.
  if (home) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST_F(InstallIdTest, UnwritableLocationGivesAnUnstoredIdEachTime) {
  write_text(path("blocker"), "");
  std::filesystem::create_directory(path("a-directory"));
  // A regular file standing in for a parent directory, and a directory at the path itself, both
  // make the write fail.
  for (const char* where : {"blocker/install_id", "a-directory"}) {
    setenv("VELK_INSTALL_ID_FILE", path(where).c_str(), 1);
    const std::string first = resolve_install_id();
    const std::string second = resolve_install_id();
    EXPECT_TRUE(is_minted(first)) << where;
    EXPECT_TRUE(is_minted(second)) << where;
    EXPECT_NE(first, second) << where;
  }
}

}  // namespace
}  // namespace velk
