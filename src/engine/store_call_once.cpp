// Exactly-once calls: a call's changes and the reply kept under its request
// id commit in one transaction (how and what operations must do: store.h).
#include <exception>

#include "engine/chain_hash.h"
#include "engine/engine_errors.h"
#include "engine/ids_and_clock.h"
#include "engine/store.h"

namespace velk {
namespace {

// A resend follows its first send within the client's RPC time-out and one
// rendezvous, well under this; older replies go as new ones are kept.
constexpr int64_t kKeptReplyMs = 10 * 60 * 1000;

std::string arguments_digest(const CallKey& key) { return to_hex(sha256(key.arguments)); }

}  // namespace

// A reply kept before calls were named (operation null) answers its id as
// it always did: its client made the id for that one call, and it expires
// with the other kept replies.
std::optional<std::string> Store::kept_reply(const CallKey& key) {
  Statement& get = db_->prepare(
      "SELECT reply, operation, arguments_digest FROM call_replies WHERE request_id = ?");
  StatementScope scope(get);
  get.bind(1, std::string_view(key.request_id));
  if (!get.step()) return std::nullopt;
  if (!get.is_null(1)) {
    std::string first(get.text(1));
    if (first != key.operation) {
      throw engine_error::idempotency_conflict("request id '" + key.request_id + "' was used for a call of '" +
                                               first + "'; a resend must repeat the same call");
    }
    if (get.is_null(2) || get.text(2) != arguments_digest(key)) {
      throw engine_error::idempotency_conflict("request id '" + key.request_id + "' was used for a call of '" +
                                               first + "' with other arguments; a resend must repeat the same call");
    }
  }
  return std::string(get.text(0));
}

void Store::keep_reply(const CallKey& key, const std::string& reply) {
  const int64_t now = wall_clock_ms();
  db_->open_call_transaction();
  db_->prepare("DELETE FROM call_replies WHERE at_ms < ?").bind(1, now - kKeptReplyMs).run();
  db_->prepare(
         "INSERT INTO call_replies(request_id, reply, at_ms, operation, arguments_digest) "
         "VALUES(?, ?, ?, ?, ?)")
      .bind(1, std::string_view(key.request_id))
      .bind(2, std::string_view(reply))
      .bind(3, now)
      .bind(4, std::string_view(key.operation))
      .bind(5, std::string_view(arguments_digest(key)))
      .run();
}

std::string Store::run_once(const CallKey& key, const std::function<std::string()>& call) {
  {
    std::unique_lock lock(mu_);
    check_open();
    if (std::optional<std::string> kept = kept_reply(key)) return *kept;
    db_->begin_call();
    features_->hold();
  }
  std::exception_ptr failure;
  std::string reply;
  try {
    reply = call();
  } catch (...) {
    failure = std::current_exception();
  }
  std::unique_lock lock(mu_);
  try {
    if (!failure && db_->call_changed()) keep_reply(key, reply);
    db_->end_call();
  } catch (...) {
    // The catalog may hold changes the file lost: only a reopen is sound.
    features_->release(false);
    closed_ = true;
    throw;
  }
  features_->release(true);
  if (failure) std::rethrow_exception(failure);
  return reply;
}

}  // namespace velk
