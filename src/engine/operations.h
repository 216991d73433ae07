// The engine's operations by name: each a signature (bound by core's bind)
// and the code that runs it on a store.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "core/signature.h"
#include "core/value.h"

namespace velk {

class Store;

struct Operation {
  Signature signature;
  std::function<Value(Store&, const BoundArgs&)> run;
};

const std::vector<Operation>& operations();
// The operation of that name, or null.
const Operation* find_operation(std::string_view name);

}  // namespace velk
