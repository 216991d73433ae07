/*
 * Opens the store engine in this process, on the given directory and settings.
 */
#include "toolcore/embedded_store.h"

#include "engine/ondrel_db.h"

namespace velk {

std::shared_ptr<StoreHandle> open_embedded_store(const std::string& data_dir, const Object& settings) {
  return std::make_shared<OndrelDB>(data_dir, settings);
}

}  // namespace velk
