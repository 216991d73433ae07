#include "beacon/beacon.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/wall_clock.h"
#include "beacon/beacon_config.h"
#include "beacon/beacon_send.h"
#include "beacon/marker_file.h"
#include "beacon/send_backoff.h"
#include "core/home_dir.h"
#include "core/text_form.h"

namespace velk {

// Sends still running, shared with their threads, which may outlive the beacon.
struct Beacon::Flights {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void add(int n) {
    std::lock_guard<std::mutex> lock(mu);
    running += n;
    cv.notify_all();
  }
};

Beacon::Beacon(std::string install_id, const std::string& state_dir)
    : who_{std::move(install_id), VELK_VERSION, detect_runtime(), host_os(), host_runtime_version()},
      enabled_(telemetry_enabled()),
      endpoint_(telemetry_endpoint()),
      endpoint_usable_(parse_endpoint(endpoint_).has_value()),
      flights_(std::make_shared<Flights>()) {
  const std::string dir = state_dir.empty() ? home_dir() + "/.velk" : state_dir;
  activated_ = dir + "/.beacon_activated";
  heartbeat_ = dir + "/.beacon_heartbeat";
  first_recall_ = dir + "/.beacon_first_recall";
  backoff_ = dir + "/.beacon_backoff";
}

bool Beacon::may_send() const { return active() && !backoff_holds(backoff_, epoch_seconds()); }

void Beacon::activation() {
  if (!may_send() || marker_exists(activated_)) return;
  std::optional<MarkerLock> lock = MarkerLock::try_take(activated_ + ".lock");
  // Re-read under the lock: another process may just have sent, or failed.
  if (!lock || marker_exists(activated_) || !may_send()) return;
  post("activation", Object{}, activated_, std::move(*lock));
}

void Beacon::mark_first_recall() {
  if (active() && !marker_exists(first_recall_)) claim_marker(first_recall_);
}

bool Beacon::heartbeat_due() const {
  return epoch_seconds() - read_marker(heartbeat_).value_or(0.0) >= kHeartbeatIntervalS;
}

void Beacon::heartbeat(const CountsSource& counts) {
  if (!may_send() || !heartbeat_due()) return;
  std::optional<MarkerLock> lock = MarkerLock::try_take(heartbeat_ + ".lock");
  if (!lock || !heartbeat_due() || !may_send()) return;  // re-read: another process may just have sent one
  Value given = counts ? counts() : Value();
  Object props = given.is_object() ? std::move(given.as_object()) : Object{};
  for (auto& [key, value] : north_star_counts()) props.set(key, value);
  post("heartbeat", props, heartbeat_, std::move(*lock));
}

Object Beacon::north_star_counts() const {
  const std::optional<double> first = read_marker(first_recall_);
  const std::optional<double> activated = read_marker(activated_);
  Object out{{"engaged", first ? 1 : 0}};
  if (first && activated && *first >= *activated) {
    out.set("days_to_first_recall", round_to((*first - *activated) / 86400, 3));
  }
  return out;
}

// The lock travels with the send and is released when it ends; the marker
// is stamped only when the endpoint accepted the event, and a refusal holds
// every process's sends back for a while.
void Beacon::post(const std::string& event, const Object& props, const std::string& marker, MarkerLock lock) {
  std::string body = beacon_event_body(who_, event, epoch_seconds(), props);
  std::string user_agent = "velk-mcp-server/" + who_.version;
  flights_->add(1);
  try {
    std::thread([flights = flights_, endpoint = endpoint_, body = std::move(body),
                 user_agent = std::move(user_agent), marker, backoff = backoff_,
                 held = std::optional(std::move(lock))]() mutable {
      pthread_setname_np(pthread_self(), "velk-beacon");
      if (post_event(endpoint, body, user_agent)) {
        stamp_marker(marker);
        clear_backoff(backoff);
      } else {
        record_send_failure(backoff, epoch_seconds());
      }
      held.reset();  // before the count drops, so a waiter finds the lock free
      flights->add(-1);
    }).detach();
  } catch (...) {
    flights_->add(-1);
    throw;
  }
}

bool Beacon::wait_for_sends(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(flights_->mu);
  return flights_->cv.wait_for(lock, limit, [this] { return flights_->running == 0; });
}

}  // namespace velk
