#include "beacon/beacon_send.h"

#include <httplib.h>

#include "beacon/beacon_config.h"
#include "core/unicode.h"

namespace velk {

std::optional<EndpointUrl> parse_endpoint(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string scheme = to_lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const size_t host_start = sep + 3;
  const size_t host_end = url.find_first_of("/?#", host_start);
  const std::string authority = url.substr(host_start, host_end - host_start);
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return std::nullopt;
  }
  std::string path = host_end == std::string::npos ? "/" : url.substr(host_end);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path[0] != '/') path = "/" + path;
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return std::nullopt;
  }
  return EndpointUrl{scheme + "://" + authority, path};
}

bool post_event(const std::string& endpoint, const std::string& body, const std::string& user_agent) {
  const std::optional<EndpointUrl> url = parse_endpoint(endpoint);
  if (!url) return false;
  try {
    httplib::Client client(url->origin);
    if (!client.is_valid()) return false;
    client.set_follow_location(false);
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(kSendTimeoutS, 0);
    client.set_read_timeout(kSendTimeoutS, 0);
    client.set_write_timeout(kSendTimeoutS, 0);
    const httplib::Headers headers{{"User-Agent", user_agent}};
    httplib::Result res = client.Post(url->path, headers, body, "application/json");
    return res && res->status >= 200 && res->status < 300;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velk
