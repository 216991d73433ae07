// After a send that failed, no process of the install tries again for a
// while, so an endpoint that is down is not hit once a minute by every
// server process. The back-off file beside the markers
// (.beacon_backoff, private like them) records when the last send failed
// and how long sends wait: an hour at first, twice as long after each
// failure that follows, never more than the heartbeat interval. A send that
// is answered 2xx removes the file. Times are passed in, so the rules can be
// tested with a clock the caller controls.
#pragma once

#include <optional>
#include <string>

namespace velk {

constexpr double kFirstBackoffS = 3600;

struct SendBackoff {
  double failed_at;  // epoch seconds
  double wait_s;
};

// The recorded back-off; none when the file is missing or not one of ours.
std::optional<SendBackoff> read_backoff(const std::string& path);

// True while a recorded failure holds every send back at `now`. A failure
// recorded in the future (the clock was set back) holds nothing.
bool backoff_holds(const std::string& path, double now);

// Records a failed send at `now`. A failure while the back-off already
// holds came from a send started before it was recorded, and changes
// nothing; otherwise the wait doubles from the last one, or starts at an hour.
void record_send_failure(const std::string& path, double now);

// A send got through: sends are no longer held back.
void clear_backoff(const std::string& path);

}  // namespace velk
