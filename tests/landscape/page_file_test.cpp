// The activity read from the usage log, the rendered page and the file.
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "core/json.h"
#include "landscape/landscape.h"
#include "landscape_fixture.h"

namespace velk::landscape_test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh scratch root, and write_log puts the usage log at
// data_dir()/mcp_analytics.jsonl, the file read_activity reads.
class Activity : public ScratchTest {};

TEST_F(Activity, CountsToolsMostCalledFirstTiesInOrderOfAppearance) {
  // Recall and remember are each called three times, and stats once. Recall's first line comes
  // before remember's, so recall leads the tie, and stats, with one call, comes last.
  write_log(
      "{\"tool\": \"recall\"}\n"
      "{\"tool\": \"stats\"}\n"
      "{\"tool\": \"remember\"}\n"
      "{\"tool\": \"recall\"}\n"
      "{\"tool\": \"remember\"}\n"
      "{\"tool\": \"recall\"}\n"
      "{\"tool\": \"remember\"}\n");
  EXPECT_EQ(to_json(read_activity(data_dir())),
            R"([{"tool": "recall", "count": 3}, {"tool": "remember", "count": 3}, {"tool": "stats", "count": 1}])");
}

// Blank lines, torn JSON, non-objects, a tool that is empty or not a string, a missing tool and
// bytes that are not UTF-8 are all skipped. The recall count of 2 needs the lone CR to end a line.
// Otherwise that line and the padded remember line would join into one unparseable line.
TEST_F(Activity, SkipsWhatIsNoCountableLine) {
  write_log(
      "\n   \n"
      "{\"tool\": \"recall\"}\r\n"
      "{\"tool\": \"recall\"}\r"
      "  {\"tool\": \"remember\"}  \n"
      "{\"tool\": \"rec\n"                 // torn
      "[\"tool\", \"recall\"]\n"           // not an object
      "{\"tool\": \"\"}\n{\"tool\": null}\n{\"tool\": 0}\n{\"tool\": false}\n{\"ok\": true}\n"
      "{\"tool\": \"caf\xC3\"}\n"           // not UTF-8
      "{\"tool\": \"caf\xC3\xA9\"}\n"
      "{\"tool\": \"remember\"}");          // the last line needs no line feed
  EXPECT_EQ(to_json(read_activity(data_dir())),
            R"([{"tool": "recall", "count": 2}, {"tool": "remember", "count": 2}, {"tool": "caf\u00e9", "count": 1}])");
}

TEST_F(Activity, NoReadableLogGivesNoRows) {
  // There is no data directory or log yet, so the result is an empty list rather than an error.
  EXPECT_EQ(to_json(read_activity(data_dir())), "[]");
  // A directory at the log's path cannot be read as a file, and it still yields no rows instead of
  // throwing.
  fs::create_directories(fs::path(data_dir()) / "mcp_analytics.jsonl");  // a directory in its place
  EXPECT_EQ(to_json(read_activity(data_dir())), "[]");
}

TEST_F(Activity, LinesLongerThanOneReadAreWhole) {
  // 200000 spaces make a single line far larger than any one read, so a reader that split it would
  // lose the first recall. The extra "x" key does not stop the line from counting.
  const std::string pad(200000, ' ');
  write_log("{\"tool\": \"recall\"," + pad + "\"x\": 1}\n{\"tool\": \"recall\"}\n");
  EXPECT_EQ(to_json(read_activity(data_dir())), R"([{"tool": "recall", "count": 2}])");
}

// This is the exact text render inserts for the data {"a": 1}, including its trailing newline.
const char kScript[] = "<script>window.__VELK_LANDSCAPE = {\"a\": 1};</script>\n";

TEST(Render, ScriptGoesRightAfterTheFirstBareBodyTag) {
  const Value data = Object{{"a", 1}};
  // The script goes after the first bare body tag, whatever its case, and only after that first
  // one. A body tag with attributes does not count, so the script is prepended. Empty HTML yields
  // the script alone.
  struct Case {
    std::string html;
    std::string rendered;
  } cases[] = {
      {"<html><body><p>x</p></body>", std::string("<html><body>\n") + kScript + "<p>x</p></body>"},
      {"<HTML><BODY>x<body>", std::string("<HTML><BODY>\n") + kScript + "x<body>"},
      {"<html><body class=\"x\">y", kScript + std::string("<html><body class=\"x\">y")},
      {"", kScript},
  };
  // Streaming c.html names the failing case in the report.
  for (const Case& c : cases) EXPECT_EQ(render(c.html, data), c.rendered) << c.html;
}

TEST(Render, TextsCannotLeaveTheScript) {
  const Value data = Object{{"tag", "</script><img src=x onerror=alert(1)>&\xE2\x80\xA8!"}};
  EXPECT_EQ(render("<body>", data),
            "<body>\n<script>window.__VELK_LANDSCAPE = {\"tag\": \"\\u003c/script\\u003e\\u003cimg src=x "
            "onerror=alert(1)\\u003e\\u0026\\u2028!\"};</script>\n");
}

// The engine starts with no answers, so every call throws AttributeError unless a test scripts it.
// page_path is where the page lands when no out path is given.
class Generate : public ScratchTest {
 protected:
  ScriptedEngine engine;
  std::string page_path() const { return (fs::path(data_dir()) / "landscape.html").string(); }
};

TEST_F(Generate, WritesThePageIntoTheDataDirectory) {
  // Stats stays unanswered, and the page is still written. The total of 3 is checked as the
  // headline's events below.
  engine.answers["introspect"] = Object{{"total_records", 3}};
  const std::string path = generate(engine, data_dir(), "acme");
  EXPECT_EQ(path, page_path());
  // The page must be readable and writable by its owner only, mode 0600.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string html = read_text(path);
  const std::string tpl = read_text(template_path());
  // The 6 is the length of "<body>". The prefix through that tag and the suffix after it must
  // match the template byte for byte, so the inserted script is the only difference.
  const size_t body = tpl.find("<body>") + 6;
  EXPECT_EQ(html.substr(0, body), tpl.substr(0, body));
  EXPECT_EQ(html.substr(html.size() - (tpl.size() - body)), tpl.substr(body));
  EXPECT_NE(html.find("\n<script>window.__VELK_LANDSCAPE = {\"sample\": false, "), std::string::npos);
  EXPECT_NE(html.find("\"headline\": {\"events\": 3, \"tenants\": 1}"), std::string::npos);

  // A second page replaces the first.
  engine.answers["introspect"] = Object{{"total_records", 4}};
  // Generating onto an existing page must overwrite it, so 4 replaces 3.
  generate(engine, data_dir(), "acme");
  EXPECT_NE(read_text(path).find("\"events\": 4,"), std::string::npos);
}

TEST_F(Generate, OutPathAndAnEmptyDataDirectory) {
  // None of these parent directories exist, so generate must create them. The default page in the
  // data directory must not appear.
  const std::string out = (root() / "nested" / "deeper" / "page.html").string();
  EXPECT_EQ(generate(engine, data_dir(), "acme", out), out);
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(page_path()));

  const fs::path before = fs::current_path();
  // The working directory is process-wide, so it is restored before checking. Later tests then do
  // not run inside a root that TearDown deletes.
  fs::current_path(root());
  const std::string path = generate(engine, "", "acme");
  fs::current_path(before);
  EXPECT_EQ(path, "landscape.html");
  EXPECT_TRUE(fs::exists(root() / "landscape.html"));
}

TEST_F(Generate, NeverWritesThroughASymbolicLink) {
  const fs::path victim = root() / "victim.txt";
  write_text(victim, "keep me");
  fs::create_directories(data_dir());
  // The page path is a symbolic link to an outside file. Generate must refuse it with an OSError
  // that names the page path, and leave the target untouched.
  fs::create_symlink(victim, page_path());
  try {
    generate(engine, data_dir(), "acme");
    ADD_FAILURE() << "the page was written through a symbolic link";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "OSError");
    EXPECT_NE(e.message().find(page_path()), std::string::npos) << e.message();
  }
  EXPECT_EQ(read_text(victim), "keep me");
}

TEST_F(Generate, UnwritableDataDirectoryFailsWithNothingWritten) {
  write_text(root() / "file", "x");
  // A directory cannot be created under a regular file, so generate must throw instead of writing
  // anywhere.
  const std::string under_file = (root() / "file" / "data").string();
  EXPECT_THROW(generate(engine, under_file, "acme"), Error);
}

TEST_F(Generate, MalformedEngineAnswerWritesNoFile) {
  // A tag row that is a string and not an object fails the page. No file exists afterwards, so the
  // page is built before anything is written.
  engine.answers["introspect"] = Object{{"tag_frequency", List{"not a row"}}};
  EXPECT_THROW(generate(engine, data_dir(), "acme"), Error);
  EXPECT_FALSE(fs::exists(page_path()));
}

// Run as a copy of this program in a directory without a template: the
// error comes before any engine call, and nothing is written.
TEST_F(Generate, MissingTemplateFailsBeforeTheEngine) {
  // The parent branch below sets this variable only for the child process.
  if (std::getenv("VELK_TEMPLATELESS_CHILD")) {
    try {
      generate(engine, data_dir(), "acme");
      ADD_FAILURE() << "a page was generated without a template";
    } catch (const Error& e) {
      EXPECT_EQ(e.name(), "FileNotFoundError");
      EXPECT_EQ(e.message(), "bundled landscape.html template not found");
    }
    // No engine call is made and the data directory is never created, so the template check comes
    // first.
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_FALSE(fs::exists(data_dir()));
    return;
  }
  const fs::path copy = root() / "bin" / "landscape_tests";
  fs::create_directories(copy.parent_path());
  // /proc/self/exe is the running program on Linux. The child runs only this test, and timeout
  // stops it after 60 seconds.
  fs::copy_file("/proc/self/exe", copy);
  const std::string command = "VELK_TEMPLATELESS_CHILD=1 timeout 60 " + copy.string() +
                              " --gtest_filter=Generate.MissingTemplateFailsBeforeTheEngine > " +
                              (root() / "child.log").string() + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << read_text(root() / "child.log");
  // A filter matching no test also exits 0, so this line proves exactly one test ran and passed.
  EXPECT_NE(read_text(root() / "child.log").find("[  PASSED  ] 1 test."), std::string::npos);
}

// The template is the one place where page values meet the DOM: it may set
// them only as text or through attribute setters, and it fetches nothing.
TEST(Template, SetsValuesAsTextOnlyAndFetchesNothing) {
  const std::string tpl = read_text(template_path());
  ASSERT_FALSE(tpl.empty());
  EXPECT_NE(tpl.find("<body>"), std::string::npos);
  // The banned texts cover HTML-parsing sinks, code built from strings and markup or CSS that
  // loads resources.
  for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                             "new Function", "setTimeout(\"", "srcdoc", "<img", "<link", "@import", "url(http"})
    EXPECT_EQ(tpl.find(banned), std::string::npos) << banned;
  // The only address is the SVG namespace, which names and loads nothing.
  const std::regex address("https?://[^\"' ]*");
  // The pattern stops at a quote or a space, so each match is one whole address.
  for (auto it = std::sregex_iterator(tpl.begin(), tpl.end(), address); it != std::sregex_iterator(); ++it)
    EXPECT_EQ(it->str(), "http://www.w3.org/2000/svg");
  // The page's content security policy must deny every resource type by default.
  EXPECT_NE(tpl.find("default-src 'none'"), std::string::npos);
}

}  // namespace
}  // namespace velk::landscape_test
