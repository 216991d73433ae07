// Opening the engine inside this process, on the data directory as given.
#pragma once

#include <memory>
#include <string>

#include "core/value.h"
#include "engine/store_handle.h"

namespace velk {

// settings: optional "hnsw" (true) then "embedding" (text). Engine errors,
// such as another process holding the store, pass to the caller.
std::shared_ptr<StoreHandle> open_embedded_store(const std::string& data_dir, const Object& settings);

}  // namespace velk
