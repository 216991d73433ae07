/*
 * Checks the JSON-RPC layer one line at a time. read_message sorts each line into a request, a
 * notification, a client response or an invalid message, and an invalid message carries the error
 * code and the id to answer with. result_reply and error_reply render replies whose ids and text
 * must match exactly. Expectations are serialized strings, so the key order and spacing of to_json
 * are checked as well.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace velk::mcp {
namespace {

// One line that read_message must reject, with the expected error code and the expected reply id
// written as JSON text.
struct InvalidCase {
  const char* line;
  int code;
  const char* id_json;  // the id the error reply must carry
};

// A line that does not parse is a parse error. JSON that parses but is not one object (a batch
// array, an empty array, a number or a string) is an invalid request. In these cases the id is
// echoed only when it is an integer or a string: a fractional, null, boolean or object id falls
// back to null. A missing or wrong jsonrpc field, a missing method or a non-string method keeps
// the id, e.g. 4 or "a".
TEST(ReadMessage, SortsBadInputIntoTheRightError) {
  const InvalidCase cases[] = {
      {"{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": ", kParseError, "null"},
      {"not json at all", kParseError, "null"},
      {"[{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"ping\"}]", kInvalidRequest, "null"},
      {"[]", kInvalidRequest, "null"},
      {"42", kInvalidRequest, "null"},
      {"\"ping\"", kInvalidRequest, "null"},
      {"{\"jsonrpc\": \"2.0\", \"id\": 1.5, \"method\": \"ping\"}", kInvalidRequest, "null"},
      {"{\"jsonrpc\": \"2.0\", \"id\": null, \"method\": \"ping\"}", kInvalidRequest, "null"},
      {"{\"jsonrpc\": \"2.0\", \"id\": true, \"method\": \"ping\"}", kInvalidRequest, "null"},
      {"{\"jsonrpc\": \"2.0\", \"id\": {}, \"method\": \"ping\"}", kInvalidRequest, "null"},
      {"{\"id\": 4, \"method\": \"ping\"}", kInvalidRequest, "4"},
      {"{\"jsonrpc\": \"1.0\", \"id\": \"a\", \"method\": \"ping\"}", kInvalidRequest, "\"a\""},
      {"{\"jsonrpc\": \"2.0\", \"id\": 4}", kInvalidRequest, "4"},
      {"{\"jsonrpc\": \"2.0\", \"id\": 4, \"method\": 7}", kInvalidRequest, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Message m = read_message(c.line);
    EXPECT_EQ(m.kind, Message::Kind::Invalid);
    EXPECT_EQ(m.error.code, c.code);
    // Comparing the serialized id checks its type as well as its value, so 4 and "4" do not match.
    EXPECT_EQ(to_json(m.id), c.id_json);
  }
}

// Ids must round-trip unchanged through result_reply. This includes zero, a negative number, an
// empty string and a thirty-digit integer too large for 64 bits, so the reply must reproduce the
// digits as sent.
TEST(ReadMessage, KeepsIdsExactly) {
  const char* ids[] = {"0", "-3", "\"abc\"", "\"\"", "123456789012345678901234567890"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    Message m = read_message(std::string("{\"jsonrpc\": \"2.0\", \"id\": ") + id + ", \"method\": \"ping\"}");
    ASSERT_EQ(m.kind, Message::Kind::Request);
    EXPECT_EQ(result_reply(m.id, Object{}), std::string("{\"jsonrpc\": \"2.0\", \"id\": ") + id + ", \"result\": {}}");
  }
}

// The kind follows from the fields present: a method without an id is a notification, an id with a
// result and no method is a client response, and an id with a method is a request. Absent params
// read as a null Value; present params are kept as given.
TEST(ReadMessage, TellsNotificationsAndClientResponsesApart) {
  Message n = read_message(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
  EXPECT_EQ(n.kind, Message::Kind::Notification);
  EXPECT_EQ(n.method, "notifications/initialized");
  EXPECT_TRUE(n.params.is_null());

  Message r = read_message(R"({"jsonrpc": "2.0", "id": 9, "result": {}})");
  EXPECT_EQ(r.kind, Message::Kind::Response);

  Message q = read_message(R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "x"}})");
  EXPECT_EQ(q.kind, Message::Kind::Request);
  EXPECT_EQ(to_json(q.params), R"({"name": "x"})");
}

// The data key is written only when the optional data holds a value, and a null id serializes as
// null.
TEST(ErrorReply, CarriesDataOnlyWhenGiven) {
  EXPECT_EQ(error_reply(nullptr, {kParseError, "Parse error", std::nullopt}),
            R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}})");
  EXPECT_EQ(error_reply("r1", {kResourceNotFound, "Resource not found", Value(Object{{"uri", "memory://x"}})}),
            R"({"jsonrpc": "2.0", "id": "r1", "error": {"code": -32002, "message": "Resource not found", )"
            R"("data": {"uri": "memory://x"}}})");
}

}  // namespace
}  // namespace velk::mcp
