/*
 * Formats engine answers as text: status_line gives one record's status line, and pending_list
 * gives a header plus one line per pending row, built from short_id, confidence_text and the
 * caller's tail. Answers of the wrong shape raise TypeError instead of being printed.
 */
#include "toolcore/pending_lists.h"

#include "core/errors.h"
#include "core/text_form.h"
#include "core/unicode.h"

namespace velk {
namespace {

const Object& as_mapping(const Value& v, const char* what) {
  if (!v.is_object()) throw TypeError(std::string(what) + " must be a mapping, got " + v.type_name());
  return v.as_object();
}

std::string short_id(const Object& row) {
  const Value* id = row.find("event_id");
  // Takes the first eight code points of the event id, not bytes, so a multi-byte id is never cut
  // mid-character. A row without event_id gives an empty string.
  return id ? cp_slice(str(*id), 0, 8) : std::string();
}

// "--" for a missing or null confidence, else two decimals.
std::string confidence_text(const Object& row) {
  const Value* c = row.find("confidence");
  if (!c || c->is_null()) return "--";
  // A string or other non-numeric confidence raises TypeError; a bool is converted with as_double.
  if (!c->is_number() && !c->is_bool())
    throw TypeError(std::string("confidence must be a number, got ") + c->type_name());
  return fixed(c->as_double(), 2);
}

}  // namespace

std::string status_line(const char* label, const std::string& id, const Value& answer) {
  const Object result = as_mapping(answer, "status answer");
  const Value* found = result.find("found");
  if (!found || !found->truthy()) return std::string(label) + " Status: NOT_FOUND (" + id + ")";
  const Value* status = result.find("status");
  return std::string(label) + " Status: " + to_upper(status ? str(*status) : "unknown") + " (" + id + ")";
}

std::string pending_list(const char* title, const std::string& tenant, const Value& rows,
                         const std::function<std::string(const Object& row)>& tail) {
  if (!rows.is_list()) throw TypeError(std::string("pending rows must be a list, got ") + rows.type_name());
  const List list = rows.as_list();
  const std::string head = std::string(title) + " (" + tenant + "): ";
  if (list.empty()) return head + "(none)";
  // The header states the row count before any row is checked. A non-mapping row part way through
  // raises, so no partial list is returned.
  std::string out = head + std::to_string(list.size());
  for (const Value& v : list) {
    const Object row = as_mapping(v, "pending row");
    out += "\n  " + short_id(row) + "  conf=" + confidence_text(row) + tail(row);
  }
  return out;
}

}  // namespace velk
