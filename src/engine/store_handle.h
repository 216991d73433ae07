// What tools call the engine through: an engine opened in this process or a
// proxy to the daemon that owns the store. Both answer the same operation
// names with the same arguments, so callers never test which one they hold.
#pragma once

#include <string>

#include "core/value.h"

namespace velk {

class StoreHandle {
 public:
  virtual ~StoreHandle() = default;
  // Runs the named operation. Errors are velk::Error with the engine's class
  // name; an operation the engine lacks is an AttributeError.
  virtual Value call(const std::string& op, const List& args = {}, const Object& kwargs = {}) = 0;
};

}  // namespace velk
