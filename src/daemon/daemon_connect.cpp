/*
 * Builds a daemon proxy from the endpoint record. url and token are read as text, while a missing
 * or non-text version becomes "unknown".
 */
#include "daemon/daemon_entry.h"
#include "daemon/db_proxy.h"
#include "daemon/rendezvous.h"

namespace velk {

std::shared_ptr<StoreHandle> connect_daemon(const std::string& data_dir) {
  Object info = ensure_daemon_record(data_dir);
  const Value* version = info.find("version");
  return std::make_shared<DbProxy>(info.find("url")->as_str(), info.find("token")->as_str(), data_dir,
                                   version && version->is_str() ? version->as_str() : "unknown");
}

}  // namespace velk
