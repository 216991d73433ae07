#include "daemon/daemon_entry.h"
#include "daemon/db_proxy.h"
#include "daemon/rendezvous.h"

namespace velk {

std::shared_ptr<StoreHandle> connect_daemon(const std::string& data_dir) {
  auto [url, token] = ensure_daemon(data_dir);
  return std::make_shared<DbProxy>(url, token, data_dir);
}

}  // namespace velk
