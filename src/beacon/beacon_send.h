// One POST of a beacon event. Only http and https endpoints are spoken to;
// redirects are not followed and https certificates are verified.
#pragma once

#include <optional>
#include <string>

namespace velk {

struct EndpointUrl {
  std::string origin;  // scheme://host[:port], lower-case scheme
  std::string path;    // from the first "/" on, with any query; "/" when none
};

// None for anything but an http(s) URL with a host and without user info.
std::optional<EndpointUrl> parse_endpoint(const std::string& url);

// True only when the endpoint answered with a 2xx status within the
// connect and read time-outs. Never throws for network or URL reasons.
bool post_event(const std::string& endpoint, const std::string& body, const std::string& user_agent);

}  // namespace velk
