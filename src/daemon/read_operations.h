// The engine operations that only read the store.
#pragma once

#include <span>
#include <string_view>

namespace velk {

// True for an operation that never changes a row of the store. The daemon
// runs such calls outside the engine's exactly-once calls: they change
// nothing, so there is no reply to keep, and a resend simply reads again. An
// operation missing here keeps its reply, which is always safe, only slower.
bool reads_only(std::string_view op);
// Their names.
std::span<const std::string_view> read_operations();

}  // namespace velk
