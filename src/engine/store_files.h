// Where a store keeps its files under the data directory. Names are fixed;
// nothing a caller supplies (tenant, tag, text) ever becomes part of a path.
#pragma once

#include <cstdint>
#include <string>

namespace velk {

// Creates the file with mode 0600 when it does not exist yet.
void touch_private_file(const std::string& path);

struct StoreFiles {
  explicit StoreFiles(std::string data_dir);

  std::string dir;
  std::string database() const { return dir + "/memory.db"; }
  std::string lock() const { return dir + "/memory.lock"; }
  std::string features() const { return dir + "/index-features.bin"; }
  std::string catalog_snapshot() const { return dir + "/catalog.snapshot"; }
  std::string hnsw(uint32_t tenant_index) const {
    return dir + "/index-hnsw-" + std::to_string(tenant_index) + ".bin";
  }
};

}  // namespace velk
