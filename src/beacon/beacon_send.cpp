/*
 * Turns a telemetry URL into an origin and a path, and sends one event through the HTTP module.
 * The module is loaded with dlopen at most once per process, on the first send whose URL parses.
 * Every failure returns false: a bad URL, a module that cannot be loaded, or an answer outside
 * 2xx.
 */
#include "beacon/beacon_send.h"

#include <dlfcn.h>

#include <filesystem>

#include "beacon/beacon_config.h"
#include "beacon/post_module.h"
#include "core/unicode.h"

namespace velk {
namespace {

// The sending module, beside the running program (where the build puts it)
// or where the build made it; none when neither loads.
BeaconPost load_post_module() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // When /proc/self/exe cannot be read, ec is set and the parent path is empty, so `beside` is the
  // bare module name and dlopen searches the usual library paths.
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / kBeaconPostModule;
  for (const fs::path& path : {beside, fs::path(VELK_BEACON_POST_MODULE)}) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) continue;
    if (void* post = dlsym(module, kBeaconPostSymbol)) return reinterpret_cast<BeaconPost>(post);
    // A module that lacks the symbol is closed, and the next path is tried.
    dlclose(module);
  }
  return nullptr;
}

}  // namespace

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
    // A control character, a space or DEL in the authority or the path rejects the whole URL.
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
  // As a function-local static it is initialized once, even with concurrent senders, and a failed
  // load stays null for the rest of the process.
  static const BeaconPost post = load_post_module();  // loaded once, on the first send
  if (!post) return false;
  const int status = post(url->origin.c_str(), url->path.c_str(), body.data(), body.size(), user_agent.c_str(),
                          kSendTimeoutS);
  return status >= 200 && status < 300;
}

}  // namespace velk
