// Revocation: a memory and its direct causal derivations are tombstoned
// together, and the engine answers with a certificate that names the
// closure, what this revocation tombstoned, how many live records still
// refer to the closure, and a SHA-256 digest over all of it. The certificate
// is kept in the revocations table.
#include <algorithm>

#include "core/errors.h"
#include "core/json.h"
#include "engine/engine_errors.h"
#include "engine/store.h"

namespace velk {
namespace {

List id_list(const Catalog& catalog, const std::vector<uint32_t>& seqs) {
  List out;
  for (uint32_t seq : seqs) out.emplace_back(catalog.record(seq).event_id);
  return out;
}

// The text the digest covers: every field of the certificate in a fixed
// order, one per line.
std::string digest_input(const Object& cert) {
  std::string out = "ondrel-revocation-v1\n";
  for (const auto& [key, value] : cert) out += key + "=" + to_json(value) + "\n";
  return out;
}

}  // namespace

Value Store::revoke(const std::string& event_id) {
  check_open();
  std::unique_lock lock(mu_);
  check_open();
  uint32_t root = catalog_.find(event_id);
  if (root == 0) throw engine_error::not_found(event_id);
  const RecordMeta& r = catalog_.record(root);
  std::vector<uint32_t> closure{root};
  std::vector<uint32_t> children = r.children;
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  for (uint32_t child : children)
    if (child != root) closure.push_back(child);
  std::vector<uint32_t> tombstoned, already;
  for (uint32_t seq : closure) (catalog_.record(seq).revoked ? already : tombstoned).push_back(seq);
  // Live records outside the closure that still name one of its members.
  std::vector<uint32_t> residual;
  for (uint32_t seq : closure)
    for (uint32_t child : catalog_.record(seq).children)
      if (!catalog_.record(child).deleted &&
          std::find(closure.begin(), closure.end(), child) == closure.end())
        residual.push_back(child);
  std::sort(residual.begin(), residual.end());
  residual.erase(std::unique(residual.begin(), residual.end()), residual.end());

  int64_t hlc = clock_.tick();
  int64_t at = hlc_wall_ms(hlc);
  std::string certificate_id = "rev-" + new_uuid_v4();
  Object cert;
  cert.set("certificate_id", certificate_id);
  cert.set("revoked_event_id", event_id);
  cert.set("tenant_id", catalog_.tenant_at(r.tenant).name);
  cert.set("revoked_at_ms", at);
  cert.set("revoked_at_packed", hlc);
  cert.set("closure", id_list(catalog_, closure));
  cert.set("tombstoned", id_list(catalog_, tombstoned));
  cert.set("already_tombstoned", id_list(catalog_, already));
  cert.set("residual_references", static_cast<int64_t>(residual.size()));
  cert.set("digest_algorithm", "sha256");
  cert.set("integrity_digest", to_hex(sha256(digest_input(cert))));

  Transaction tx(*db_);
  for (uint32_t seq : tombstoned) {
    db_->prepare(
           "UPDATE records SET deleted_at_ms = coalesce(deleted_at_ms, ?), delete_reason = 'revoke' "
           "WHERE seq = ?")
        .bind(1, at)
        .bind(2, int64_t{seq})
        .run();
    log_event(seq, "revoke", at, hlc, certificate_id);
  }
  db_->prepare(
         "INSERT INTO revocations(certificate_id, event_id, tenant_idx, revoked_at_ms, hlc, certificate) "
         "VALUES(?, ?, ?, ?, ?, ?)")
      .bind(1, std::string_view(certificate_id))
      .bind(2, std::string_view(event_id))
      .bind(3, int64_t{r.tenant})
      .bind(4, at)
      .bind(5, hlc)
      .bind(6, std::string_view(to_json(cert)))
      .run();
  tx.commit();
  for (uint32_t seq : tombstoned) catalog_.mark_deleted(seq, at, true);
  return cert;
}

}  // namespace velk
