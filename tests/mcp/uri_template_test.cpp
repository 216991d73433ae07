/*
 * Checks match_uri_template against a table of template and URI pairs. Each case gives the
 * expected variables as compact JSON, or nullptr when the URI must not match, and the loop
 * compares the serialized Object with that text.
 */
#include "mcp/uri_template.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace velk::mcp {
namespace {

struct Case {
  const char* tmpl;
  const char* uri;
  const char* vars;  // JSON of the variables, or nullptr for no match
};

TEST(MatchUriTemplate, MatchesOneSegmentPerVariable) {
  const Case cases[] = {
      {"memory://{event_id}", "memory://0f8e-11", R"({"event_id": "0f8e-11"})"},
      {"memory://{event_id}", "memory://a%2Fb", R"({"event_id": "a%2Fb"})"},
      {"memory://{event_id}", "memory://", nullptr},
      {"memory://{event_id}", "memory://a/b", nullptr},
      {"memory://{event_id}", "memory://a/", nullptr},
      {"memory://{event_id}", "memories://a", nullptr},
      {"memory://{event_id}", "MEMORY://a", nullptr},
      {"memory://{event_id}", "xmemory://a", nullptr},
      {"t://{tenant}/{id}", "t://acme/42", R"({"tenant": "acme", "id": "42"})"},
      {"t://{tenant}/{id}", "t://acme", nullptr},
      {"f://{name}.json", "f://a.b.json", R"({"name": "a.b"})"},
      {"f://{name}.json", "f://.json", nullptr},
      {"f://fixed", "f://fixed", "{}"},
      {"f://{broken", "f://x", nullptr},
  };
  for (const auto& c : cases) {
    // Labels any failure with its template and URI, since the table shares one test.
    SCOPED_TRACE(std::string(c.tmpl) + " ~ " + c.uri);
    std::optional<Object> vars = match_uri_template(c.tmpl, c.uri);
    if (!c.vars) {
      EXPECT_FALSE(vars.has_value());
    } else {
      ASSERT_TRUE(vars.has_value());
      // The expected text lists variables in template order, so the Object keeps the order in
      // which they were captured.
      EXPECT_EQ(to_json(*vars), c.vars);
    }
  }
}

}  // namespace
}  // namespace velk::mcp
