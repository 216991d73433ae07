/*
 * Turns a record's payload into plain text for search and display. searchable_text walks the
 * parsed JSON depth-first, one line per string or number, and falls back to the raw payload when
 * parsing throws; tags follow, one per line. payload_headline, ends_in_question and payload_field
 * each parse the payload again and swallow parse errors, returning the raw text or an empty string
 * instead.
 */
#include "engine/payload_text.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/value.h"

namespace velk {
namespace {

// Object keys are skipped and only member values recurse; booleans and nulls fall to the default
// and add nothing. For example {"a":["x",3]} yields "x\n3\n".
void collect(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Str:
      out += v.as_str();
      out += '\n';
      break;
    case Value::Kind::Int:
    case Value::Kind::BigInt:
    case Value::Kind::Float:
      out += to_json(v);
      out += '\n';
      break;
    case Value::Kind::List:
      for (const Value& item : v.as_list()) collect(item, out);
      break;
    case Value::Kind::Object:
      for (const auto& member : v.as_object()) collect(member.second, out);
      break;
    default:
      break;
  }
}

}  // namespace

std::string searchable_text(std::string_view payload, const std::vector<std::string>& tags) {
  std::string out;
  // Only a capacity hint: the payload plus about 16 bytes per tag.
  out.reserve(payload.size() + 16 * tags.size());
  try {
    collect(parse_json(payload), out);
  } catch (const Error&) {
    // assign replaces whatever out holds, so the fallback is exactly the payload plus one newline.
    out.assign(payload);
    out += '\n';
  }
  for (const std::string& tag : tags) {
    out += tag;
    out += '\n';
  }
  return out;
}

std::string payload_headline(std::string_view payload) {
  try {
    Value v = parse_json(payload);
    if (v.is_str()) return v.as_str();
    // Keys are tried in this order, and an empty string member is passed over so the next key gets
    // its turn.
    for (const char* key : {"summary", "content", "text"}) {
      const Value* member = v.get(key);
      if (member && member->is_str() && !member->as_str().empty()) return member->as_str();
    }
  } catch (const Error&) {
  }
  // Also reached when parsing fails or none of the keys holds a non-empty string; a number payload
  // such as 42 comes back as its own text.
  return std::string(payload);
}

bool ends_in_question(std::string_view payload) {
  std::string headline = payload_headline(payload);
  // Trailing spaces, tabs and line ends are ignored, so "Why? \n" counts; an empty or
  // all-whitespace headline gives false.
  size_t last = headline.find_last_not_of(" \t\r\n");
  return last != std::string::npos && headline[last] == '?';
}

std::string payload_field(std::string_view payload, std::string_view key) {
  try {
    Value v = parse_json(payload);
    const Value* member = v.get(key);
    if (member && member->is_str()) return member->as_str();
  } catch (const Error&) {
  }
  // A missing key, a non-string value and an unparsable payload all give the same empty result.
  return "";
}

size_t count_code_points(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the two-byte "é" counts
  // once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace velk
