// The store handle of a server process in daemon mode: every engine
// operation becomes one POST /rpc to the daemon that owns the store.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/value.h"
#include "engine/store_handle.h"

namespace velk {

class DbProxy : public StoreHandle {
 public:
  // data_dir: where to find (or start) a daemon again when this one cannot
  // be reached; none turns that off.
  DbProxy(const std::string& url, std::string token,
          std::optional<std::string> data_dir = std::nullopt);

  // Sends the call and returns the daemon's result, or throws: the rebuilt
  // engine error, an HttpStatusError, an RpcTransportError, or the reply's
  // decoding error. A name starting with "_" is an AttributeError and is
  // never sent. When the request never reached the daemon, or the daemon
  // turned it away because it is shutting down (503), the call finds a
  // daemon again and sends once more; a request that may have run is never
  // sent twice.
  Value call(const std::string& op, const List& args = {}, const Object& kwargs = {}) override;

  std::string url() const;
  std::string token() const;

 private:
  std::pair<std::string, std::string> endpoint() const;
  Value post(const std::string& url, const std::string& token, const std::string& body);
  Value resend(const std::string& body);

  mutable std::mutex mutex_;  // guards url_ and token_, which a new rendezvous replaces
  std::string url_;
  std::string token_;
  const std::optional<std::string> data_dir_;
};

// A url with every trailing "/" removed.
std::string strip_trailing_slashes(std::string url);

}  // namespace velk
