/*
 * Keeps one send back-off, shared by all processes, in a small JSON file holding failed_at and
 * wait_s. A failure starts the wait or doubles it, up to the heartbeat interval, and a success
 * deletes the file. A back-off holds only while now lies in [failed_at, failed_at + wait_s).
 */
#include "beacon/send_backoff.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "beacon/beacon_config.h"
#include "beacon/marker_file.h"
#include "core/errors.h"
#include "core/json.h"

namespace velk {
namespace {

std::optional<double> finite_member(const Value& v, const char* key) {
  const Value* m = v.get(key);
  if (!m || !m->is_number() || !std::isfinite(m->as_double())) return std::nullopt;
  return m->as_double();
}

// A failed_at later than now does not hold.
bool holds_at(const SendBackoff& b, double now) { return now >= b.failed_at && now < b.failed_at + b.wait_s; }

}  // namespace

std::optional<SendBackoff> read_backoff(const std::string& path) {
  const std::optional<std::string> text = read_private_file(path);
  if (!text) return std::nullopt;
  try {
    const Value v = parse_json(*text);
    if (!v.is_object()) return std::nullopt;
    const std::optional<double> failed_at = finite_member(v, "failed_at");
    const std::optional<double> wait_s = finite_member(v, "wait_s");
    // A file that is missing, malformed, non-finite or has a wait that is not positive counts as
    // no back-off at all.
    if (!failed_at || !wait_s || *wait_s <= 0) return std::nullopt;
    return SendBackoff{*failed_at, std::min(*wait_s, kHeartbeatIntervalS)};
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool backoff_holds(const std::string& path, double now) {
  const std::optional<SendBackoff> b = read_backoff(path);
  return b && holds_at(*b, now);
}

void record_send_failure(const std::string& path, double now) {
  const std::optional<SendBackoff> last = read_backoff(path);
  // A failure while a wait still runs does not lengthen it. After a wait of 3600 s has run out,
  // the next failure waits 7200 s, and a doubled 60000 s is capped at 86400 s.
  if (last && holds_at(*last, now)) return;
  const double wait = last ? std::min(last->wait_s * 2, kHeartbeatIntervalS) : kFirstBackoffS;
  replace_private_file(path, to_json(Value(Object{{"failed_at", now}, {"wait_s", wait}})));
}

// An unlink error, such as a missing file, is ignored.
void clear_backoff(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace velk
