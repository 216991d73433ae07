// The engine operations that only read the store.
#pragma once

#include <span>
#include <string_view>

namespace velk {

// True for an operation that never changes a row of the store. The daemon
// runs such calls side by side with each other and with a change, and
// outside the engine's exactly-once calls: they change nothing, so there is
// no reply to keep, and a resend simply reads again. An operation missing
// here is run as a change, which is always safe, only slower to get its turn.
bool reads_only(std::string_view op);
// Their names.
std::span<const std::string_view> read_operations();

}  // namespace velk
