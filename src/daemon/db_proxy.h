// The store handle of a server process in daemon mode: every engine
// operation becomes one POST /rpc to the daemon that owns the store.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/value.h"
#include "daemon/loopback_http.h"
#include "engine/store_handle.h"

namespace velk {

class DbProxy : public StoreHandle {
 public:
  // data_dir: where to find (or start) a daemon again when this one cannot
  // be reached; none turns that off. version: the daemon's version text,
  // which tells whether it keeps replies under request ids.
  DbProxy(const std::string& url, std::string token,
          std::optional<std::string> data_dir = std::nullopt, std::string version = "unknown");

  // Sends the call and returns the daemon's result, or throws: the rebuilt
  // engine error, an HttpStatusError, an RpcTransportError, or the reply's
  // decoding error. A name starting with "_" is an AttributeError and is
  // never sent. Every call carries a new request id. When the request never
  // reached the daemon, or the daemon turned it away because it is shutting
  // down (503), the call finds a daemon again and sends once more. When the
  // reply was lost (a reset, a dropped connection, the time-out), it does
  // so only while both daemons keep replies under request ids: the new one
  // then answers a call that already ran with its kept reply, so no call
  // runs twice.
  Value call(const std::string& op, const List& args = {}, const Object& kwargs = {}) override;

  std::string url() const;
  std::string token() const;

 private:
  struct Daemon {
    std::string url, token, version;
    std::shared_ptr<HttpChannel> channel;  // to url, its connections kept between calls
  };
  Daemon daemon() const;
  Value post(const Daemon& to, const std::string& body, const std::string& request_id);
  // One new rendezvous, kept for later calls. None when the daemon found
  // cannot take a resend that needs request ids.
  std::optional<Daemon> find_again(bool needs_request_ids);

  mutable std::mutex mutex_;  // guards daemon_, which a new rendezvous replaces
  Daemon daemon_;
  const std::optional<std::string> data_dir_;
};

// A url with every trailing "/" removed.
std::string strip_trailing_slashes(std::string url);

}  // namespace velk
