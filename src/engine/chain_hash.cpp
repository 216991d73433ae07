/*
 * Builds a record's canonical chain encoding and hashes it with SHA-256 from OpenSSL. Every field
 * is written as name, byte length and bytes, so no field's content can be mistaken for a boundary.
 * The encoding comes in two halves: canonical_lists_part, through caused_by, and
 * canonical_clock_part, from importance on. The two-argument chain_hash builds the lists half and
 * calls the three-argument one. That one feeds the previous digest and both halves into a single
 * incremental digest, so the result equals hashing their concatenation, and a lists half made once
 * can be reused.
 */
#include "engine/chain_hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "core/errors.h"

namespace velk {
namespace {

// For example, put(out, "ts", "42") appends "ts:2:42".
void put(std::string& out, std::string_view name, std::string_view bytes) {
  out += name;
  out += ':';
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
}

// Each item goes through put with an empty name, so ["ab"] under "tags" becomes "tags:1:2:ab".
void put_list(std::string& out, std::string_view name, const std::vector<std::string>& items) {
  out += name;
  out += ':';
  out += std::to_string(items.size());
  for (const std::string& item : items) put(out, "", item);
}

}  // namespace

std::string canonical_lists_part(const ChainFields& f) {
  std::string out = "ondrel-chain-v1";
  put(out, "event_id", f.event_id);
  put(out, "tenant", f.tenant);
  put(out, "scope", f.scope);
  put(out, "mem_type", f.mem_type);
  put(out, "payload", f.payload);
  put_list(out, "tags", *f.tags);
  put_list(out, "caused_by", *f.caused_by);
  return out;
}

std::string canonical_clock_part(const ChainFields& f) {
  std::string out;
  char importance[32];
  std::snprintf(importance, sizeof importance, "%.17g", f.importance);
  put(out, "importance", importance);
  put(out, "actor", f.actor);
  put(out, "ts", std::to_string(f.ts_ms));
  put(out, "hlc", std::to_string(f.hlc));
  // An absent key adds nothing at all, which keeps it apart from an empty key, encoded as
  // "idempotency_key:0:".
  if (f.idempotency_key) put(out, "idempotency_key", *f.idempotency_key);
  return out;
}

std::string canonical_encoding(const ChainFields& f) { return canonical_lists_part(f) + canonical_clock_part(f); }

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  // EVP_Digest returns 1 on success; any other result throws instead of returning a partly filled
  // digest.
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 failed");
  return d;
}

Digest chain_hash(const Digest& previous, const ChainFields& f) {
  return chain_hash(previous, canonical_lists_part(f), f);
}

Digest chain_hash(const Digest& previous, std::string_view lists_part, const ChainFields& f) {
  const std::string clock_part = canonical_clock_part(f);
  Digest d{};
  unsigned int n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The three updates run in order: previous digest, lists half, clock half. Any failed step,
  // including a null context, throws.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), previous.data(), previous.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), lists_part.data(), lists_part.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), clock_part.data(), clock_part.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), d.data(), &n) != 1)
    throw RuntimeError("SHA-256 failed");
  return d;
}

std::string to_hex(const unsigned char* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so the byte 0x3a becomes "3a".
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

}  // namespace velk
