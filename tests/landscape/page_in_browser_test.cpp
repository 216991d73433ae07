// The landscape page in a real browser (Debian's headless Chromium, which
// scripts/install-deps.sh installs): the store's figures reach the rendered
// page, hostile texts stay text, and a screenshot is kept beside the test
// program for a person to look at.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/json.h"
#include "landscape/browser.h"
#include "landscape/landscape.h"
#include "landscape_fixture.h"

extern char** environ;

namespace velk::landscape_test {
namespace {

namespace fs = std::filesystem;

const char kBrowser[] = "/usr/bin/chromium-headless-shell";
const char kHostileTag[] = "</script><img src=x onerror=\"document.body.setAttribute('data-pwned','1')\">";

// Runs argv with a time limit; returns its standard output.
std::string run(std::vector<std::string> argv, const fs::path& errors) {
  argv.insert(argv.begin(), {"timeout", "120"});
  int out[2];
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "timeout", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; err == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (err == 0) waitpid(pid, &status, 0);
  return text;
}

class PageInBrowser : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ASSERT_TRUE(fs::exists(kBrowser)) << kBrowser << " is missing: run scripts/install-deps.sh";
  }

  std::vector<std::string> browser(const std::string& action, const std::string& page) {
    return {kBrowser, "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
            "--user-data-dir=" + (root() / "profile").string(), action, file_url(page)};
  }
  std::string dom(const std::string& page) {
    return run(browser("--dump-dom", page), root() / "browser.log");
  }

  // A store whose texts try to become markup: the tag, a tool name and the
  // data directory itself.
  std::string hostile_page() {
    engine.answers["stats"] = Object{{"record_count", 1200}, {"sstable_count", 3},  {"partition_count", 2},
                                     {"total_records", 24690}, {"embedder_model_id", "velk:local-embed"},
                                     {"vector_index_strategy", "exact"}};
    List rows{Object{{"tag", kHostileTag}, {"count", 41}}};
    for (const char* tag : {"decision", "build", "bugfix", "api", "release", "plan"})
      rows.push_back(Object{{"tag", tag}, {"count", 7 + static_cast<int>(std::string(tag).size()) * 3}});
    engine.answers["introspect"] = Object{{"total_records", 12345},
                                          {"type_distribution", Object{{"long_term", 1}, {"artifact", 1}}},
                                          {"tag_frequency", rows},
                                          {"causal_stats", Object{{"root_count", 321}}}};
    data_dir_ = (root() / "data<img src=y onerror=alert(1)>").string();
    fs::create_directories(data_dir_);
    std::string log;
    for (int i = 0; i < 40; ++i) log += "{\"tool\": \"recall\"}\n";
    for (int i = 0; i < 25; ++i) log += "{\"tool\": \"remember\"}\n";
    for (int i = 0; i < 6; ++i) log += "{\"tool\": \"<b id=\\\"boldtool\\\">resume</b>\"}\n";
    write_text(fs::path(data_dir_) / "mcp_analytics.jsonl", log);
    return generate(engine, data_dir_, "acme");
  }

  ScriptedEngine engine;
  std::string data_dir_;
};

TEST_F(PageInBrowser, ShowsTheStoreAndKeepsHostileTextsAsText) {
  const std::string page = hostile_page();
  const std::string html = dom(page);
  ASSERT_NE(html.find("</html>"), std::string::npos) << read_text(root() / "browser.log");

  // The figures of the store, drawn by the page's own script.
  for (const char* figure : {">12,345<", ">321<", ">1,200<", ">24,690<", "local-embed", ">41 events<",
                             ">recall<", ">remember<", ">40<", "live store \u2014 acme"})
    EXPECT_NE(html.find(figure), std::string::npos) << figure;
  // Every lobe drawn and listed, so the script ran to its end.
  size_t buttons = 0;
  for (size_t at = html.find("<button"); at != std::string::npos; at = html.find("<button", at + 1)) ++buttons;
  EXPECT_EQ(buttons, 7u);
  EXPECT_NE(html.find("id=\"banner\" hidden"), std::string::npos) << "a live page shows no sample banner";

  // Hostile texts are shown as text and run nothing.
  EXPECT_NE(html.find("&lt;/script&gt;&lt;img src=x onerror=\"document.body.setAttribute"), std::string::npos);
  EXPECT_NE(html.find("&lt;b id=\"boldtool\"&gt;resume&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(html.find("data-pwned=\"1\""), std::string::npos);
  EXPECT_EQ(html.find("<img src=\""), std::string::npos);
  EXPECT_EQ(html.find("<b id=\"boldtool\""), std::string::npos);

  // For a person to look at: build/landscape.png.
  const fs::path shot = fs::read_symlink("/proc/self/exe").parent_path() / "landscape.png";
  fs::remove(shot);
  run({kBrowser, "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
       "--user-data-dir=" + (root() / "profile").string(), "--window-size=1440,1640",
       "--screenshot=" + shot.string(), file_url(page)},
      root() / "browser.log");
  EXPECT_TRUE(fs::exists(shot)) << read_text(root() / "browser.log");
}

TEST_F(PageInBrowser, TemplateAloneShowsItsSample) {
  const std::string html = dom(template_path());
  ASSERT_NE(html.find("</html>"), std::string::npos) << read_text(root() / "browser.log");
  EXPECT_NE(html.find(">12,480<"), std::string::npos);
  EXPECT_EQ(html.find("id=\"banner\" hidden"), std::string::npos);
}

}  // namespace
}  // namespace velk::landscape_test
