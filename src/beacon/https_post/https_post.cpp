// The module behind BeaconPost (see beacon/post_module.h).
#include <httplib.h>

#include <exception>
#include <string>
#include <type_traits>

#include "beacon/post_module.h"

// Exported with C linkage and default visibility so dlsym finds it by its plain name. Each call
// builds its own client, so calls share no connection.
extern "C" __attribute__((visibility("default"))) int velk_beacon_post(const char* origin, const char* path,
                                                                       const char* body, size_t body_size,
                                                                       const char* user_agent, int timeout_s) {
  try {
    httplib::Client client(origin);
    // An origin the client cannot use returns -1, the same as no answer.
    if (!client.is_valid()) return -1;
    client.set_follow_location(false);
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(timeout_s, 0);
    client.set_read_timeout(timeout_s, 0);
    client.set_write_timeout(timeout_s, 0);
    const httplib::Headers headers{{"User-Agent", user_agent}};
    httplib::Result res = client.Post(path, headers, std::string(body, body_size), "application/json");
    // A request that fails gives no response and so -1. Any status is returned for the caller to
    // judge, including a 3xx, since redirects are not followed.
    return res ? res->status : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

// The loader calls it through this type.
static_assert(std::is_same_v<decltype(&velk_beacon_post), velk::BeaconPost>);
