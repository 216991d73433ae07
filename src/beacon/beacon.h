// The anonymous usage beacon: an activation event once per install and at
// most one heartbeat a day for all server processes of the install, each
// sent by POST on a short-lived thread of its own so that no caller waits
// for the network. It sends counts and metadata only, never memory content,
// names or paths.
//
// A beacon is active only when telemetry is on and an http(s) endpoint is
// named (VELK_TELEMETRY_URL, else the build's endpoint, which is empty by
// default). An inactive beacon starts no thread, touches no file and opens
// no connection.
//
// Markers in the state directory (default ~/.velk) record what was sent:
// .beacon_activated and .beacon_heartbeat are stamped only after the
// endpoint answered 2xx, and a send is made only by the process holding
// the marker's lock, so two processes never send the same activation. A
// failed send is tried again by a later attempt, but only once the back-off
// recorded beside the markers (send_backoff.h) has run out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "beacon/beacon_event.h"
#include "core/value.h"

namespace velk {

class MarkerLock;

class Beacon {
 public:
  using CountsSource = std::function<Value()>;

  // Reads the environment once; touches no file and no network. An empty
  // `state_dir` means ~/.velk.
  explicit Beacon(std::string install_id, const std::string& state_dir = "");

  bool enabled() const { return enabled_; }
  const std::string& endpoint() const { return endpoint_; }
  // Telemetry on and an http(s) endpoint that can be spoken to.
  bool active() const { return enabled_ && endpoint_usable_; }
  const BeaconIdentity& identity() const { return who_; }

  // Sends the activation event unless this install has sent one.
  void activation();
  // Records the install's first recall that returned results; sends nothing.
  void mark_first_recall();
  // Sends a heartbeat when 86400 s have passed since the last one that was
  // answered. `counts` (a flat mapping of numbers) is asked for only then.
  void heartbeat(const CountsSource& counts);
  // {engaged, days_to_first_recall when known}, from the markers alone.
  Object north_star_counts() const;

  // Waits at most `limit` for this beacon's sends still in flight; true
  // when none is left.
  bool wait_for_sends(std::chrono::milliseconds limit) const;

 private:
  struct Flights;
  bool may_send() const;
  bool heartbeat_due() const;
  void post(const std::string& event, const Object& props, const std::string& marker, MarkerLock lock);

  BeaconIdentity who_;
  bool enabled_;
  std::string endpoint_;
  bool endpoint_usable_;
  std::string activated_;
  std::string heartbeat_;
  std::string first_recall_;
  std::string backoff_;
  std::shared_ptr<Flights> flights_;
};

}  // namespace velk
