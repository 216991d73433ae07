// The default tenant of a server process and where it came from.
#pragma once

#include <string>

#include "toolcore/runtime.h"

namespace velk {

struct TenantBinding {
  std::string tenant;
  std::string source;  // the label the capabilities brief shows
};

// First of: VELK_TENANT_ID, <cwd>/.velk-tenant, tenant_id of
// ~/.velk/config.json, else "default". Unreadable or malformed binding
// files are skipped silently.
TenantBinding resolve_tenant(const Environment& env);

}  // namespace velk
