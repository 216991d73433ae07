// The per-tenant tamper-evident chain: each record's hash is SHA-256 over the
// previous record's hash (32 zero bytes for a tenant's first record) and a
// canonical encoding of the record's immutable fields. Verification later
// recomputes the chain from the stored records with the same encoding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

using Digest = std::array<unsigned char, 32>;

struct ChainFields {
  std::string_view event_id;
  std::string_view tenant;
  std::string_view scope;
  std::string_view mem_type;
  std::string_view payload;
  const std::vector<std::string>* tags;
  const std::vector<std::string>* caused_by;
  double importance;
  std::string_view actor;
  int64_t ts_ms;
  int64_t hlc;
  std::optional<std::string_view> idempotency_key;
};

// "ondrel-chain-v1", then every field as <name>:<byte length>:<bytes>, lists
// as their item count followed by the items, numbers in decimal (importance
// with 17 significant digits, so the text reads back to the same double).
std::string canonical_encoding(const ChainFields& f);
// The encoding in two parts: through caused_by, and from importance on. A
// record that names many parents has the first encoded before its clock is
// stamped.
std::string canonical_lists_part(const ChainFields& f);
std::string canonical_clock_part(const ChainFields& f);

Digest chain_hash(const Digest& previous, const ChainFields& f);
// The same, given the first part of the encoding already made.
Digest chain_hash(const Digest& previous, std::string_view lists_part, const ChainFields& f);

// SHA-256 of arbitrary bytes (certificates and receipts use it too).
Digest sha256(std::string_view data);

std::string to_hex(const unsigned char* data, size_t n);
inline std::string to_hex(const Digest& d) { return to_hex(d.data(), d.size()); }

}  // namespace velk
