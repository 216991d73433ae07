// Tools on a tenant's store as a whole: export, import_memory,
// verify_rebuildable and reembed. The engine does the work; each tool makes
// one call and words the result in one line.
#include "core/errors.h"
#include "core/text_form.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/result_fields.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

// Printed in place of the chain verdict when the engine reports the chain feature off.
constexpr const char* kChainOff = "N/A (chain_hash feature off)";

// Reads a field the result must carry, through required_field, and renders it with str whatever
// its type.
std::string field_text(const Object& r, std::string_view key) { return str(required_field(r, key)); }

// The frame of the four tools: no CallMeta.
std::optional<std::string> framed(Runtime& rt, const char* tool, const BoundArgs& a,
                                  const std::function<std::string(StoreHandle&)>& body) {
  // The ToolFrame gets no metadata (nullopt), so these four tools record no CallMeta, and each
  // body sees only the store handle.
  return run_framed(rt, ToolFrame{tool, a["api_key"], std::nullopt},
                    [&](ToolCall& call) -> std::optional<std::string> { return body(call.db); });
}

std::optional<std::string> export_tool(Runtime& rt, const BoundArgs& a) {
  return framed(rt, "export", a, [&](StoreHandle& db) {
    // Passes positional arguments in this order: the output path after rt.store_path, the tenant
    // after tenant_for, and the format as bound.
    Value result = db.call("export", {rt.store_path(a["out_dir"]), rt.tenant_for(a["tenant_id"]), a["format"]});
    // export reads its result with mapping_of, while the other three tools use json_result. Every
    // field below is required and printed as text.
    Object r = mapping_of(result, "the export result");
    const std::string records = field_text(r, "record_count"), roots = field_text(r, "root_count"),
                      dir = field_text(r, "out_dir"), files = field_text(r, "files_written"),
                      chain = field_text(r, "chain_intact");
    return "Exported " + records + " live memories across " + roots + " causal lineage(s) to " + dir + " (" +
           files + " files; chain_intact=" + chain +
           "). Read lineage/*.md to walk each tree with caused_by inline; MANIFEST.json carries the "
           "tamper-evident chain head.";
  });
}

// Joins tenant names with ", ". An absent tenants field defaults to an empty list, and an empty
// join prints "(none)". A non-list value raises TypeError.
std::string tenants_text(const Object& r) {
  const Value tenants = field(r, "tenants", List{});
  if (!tenants.is_list()) throw TypeError("can only join an iterable of str, got " + std::string(tenants.type_name()));
  const std::string out = join_texts(tenants.as_list(), ", ");
  return out.empty() ? "(none)" : out;
}

std::optional<std::string> import_memory(Runtime& rt, const BoundArgs& a) {
  return framed(rt, "import_memory", a, [&](StoreHandle& db) {
    Object r = json_result(db.call("import_memory", {rt.store_path(a["in_dir"])}), "the import result");
    // Only an explicit boolean false counts as the feature being off. A missing or null flag falls
    // through to chain_intact_after, so null plus a truthy chain_intact_after prints INTACT.
    const Value flag = field(r, "chain_feature_enabled");
    const std::string chain = flag.is_bool() && !flag.as_bool() ? kChainOff
                              : field(r, "chain_intact_after").truthy() ? "INTACT"
                                                                         : "BROKEN";
    const std::string tenants = tenants_text(r);
    const std::string imported = field_text(r, "imported"), skipped = field_text(r, "skipped_duplicates"),
                      reembedded = field_text(r, "reembedded");
    return "Imported " + imported + " memories (" + skipped + " already present, skipped; " + reembedded +
           " re-embedded) into tenant(s): " + tenants +
           ". Original event_ids, timestamps, and causal + chain links preserved; tamper-evident chain: " + chain +
           ". Safe to re-run (idempotent by event_id).";
  });
}

std::optional<std::string> verify_rebuildable(Runtime& rt, const BoundArgs& a) {
  return framed(rt, "verify_rebuildable", a, [&](StoreHandle& db) {
    Object r = json_result(db.call("verify_rebuildable", {rt.tenant_for(a["tenant_id"])}), "the verification result");
    // Unlike import_memory, any falsy chain_feature_enabled here, including a missing one, prints
    // kChainOff.
    const std::string chain = !field(r, "chain_feature_enabled").truthy() ? kChainOff
                              : field(r, "chain_intact").truthy()          ? "INTACT"
                                                                            : "BROKEN";
    const std::string records = field_text(r, "record_count"), roots = field_text(r, "root_count"),
                      note = field_text(r, "note");
    return "Rebuildable \u2713 \u2014 " + records + " live memories in " + roots +
           " causal lineage(s); tamper-evident chain: " + chain + ". " + note;
  });
}

std::optional<std::string> reembed(Runtime& rt, const BoundArgs& a) {
  return framed(rt, "reembed", a, [&](StoreHandle& db) -> std::string {
    Object r = json_result(db.call("reembed", {rt.tenant_for(a["tenant_id"])}), "the reembed result");
    // Without an active embedder none of the counts are read, and the call returns guidance text
    // instead.
    if (!field(r, "embedder_active").truthy())
      return "No embedder is active, so there is nothing to backfill. Enable the in-process embedder "
             "(on by default in this release; unset VELK_EMBEDDING or set it to an embedder other than "
             "\"none\"), then run reembed again.";
    const std::string embedded = field_text(r, "embedded"), scanned = field_text(r, "scanned"),
                      already = field_text(r, "already_embedded"), no_text = field_text(r, "skipped_no_text");
    // errors is required and printed with str whatever it holds. Only a number above zero selects
    // the retry sentence: 3 gives "3 memories still lack an embedding; …", while 0 or a
    // non-numeric value selects the full-coverage sentence.
    const Value& errors = required_field(r, "errors");
    // Failed embeddings are named rather than claimed covered.
    const std::string coverage =
        errors.is_number() && errors.as_double() > 0
            ? str(errors) + " memories still lack an embedding; running reembed again retries them."
            : "Semantic recall now covers your full history.";
    // For example, embedded 5, scanned 8, already 2, no_text 1 and errors 0 give "Backfilled 5 of
    // 8 memories (2 already embedded, 1 had no embeddable text, 0 errors). Semantic recall now
    // covers …".
    return "Backfilled " + embedded + " of " + scanned + " memories (" + already + " already embedded, " + no_text +
           " had no embeddable text, " + str(errors) + " errors). " + coverage +
           " Chain integrity preserved; safe to re-run.";
  });
}

}  // namespace

// The descriptions tell clients what the engine calls do; the handlers only pass the arguments on
// and word the result, and each captures rt by reference.
std::vector<ToolSpec> portability_tools(Runtime& rt) {
  using namespace args;
  return {
      {"export",
       "Export a tenant's live memories into a directory as a readable, diffable, tamper-evident "
       "projection organised by causal root: lineage/*.md (one Markdown file per lineage tree, each "
       "memory with its caused_by inline), records.json (every memory at full fidelity) and "
       "MANIFEST.json (chain head, counts and a SHA-256 per file). Soft-deleted, rolled-back and "
       "revoked memories are left out. Two exports of the same store are byte-identical, so they "
       "diff cleanly.\n\n"
       "out_dir is created when missing (mode 0700); an existing directory must be empty, and is then "
       "filled, or hold an earlier export and nothing else, which is replaced whole (a failed export "
       "leaves it as it was). out_dir itself may not be a symbolic link. format is \"markdown\", "
       "\"json\", or \"both\" (default). "
       "tenant_id defaults to the server's configured tenant.",
       Signature{"export",
                 {text("out_dir", "Directory to write the export into; created when missing"), tenant_id(),
                  text("format", "both", "\"markdown\", \"json\", or \"both\" (default)"), api_key()}},
       [&rt](const BoundArgs& a) { return export_tool(rt, a); }},
      {"import_memory",
       "Restore or migrate memories from an export directory (it must contain records.json and "
       "MANIFEST.json). Every memory keeps its event id, timestamps, tags, causal and chain links. "
       "The files and every chain link are verified first; a directory that does not verify is "
       "refused whole. Memories already present are skipped, so importing again changes nothing.",
       Signature{"import_memory", {text("in_dir", "An export directory"), api_key()}},
       [&rt](const BoundArgs& a) { return import_memory(rt, a); }},
      {"verify_rebuildable",
       "Report a tenant's live memories, causal lineage trees and chain verdict. The store's "
       "derived indexes (vector, tag, temporal, causal) are rebuilt from its write-ahead record log "
       "when it opens, so losing an on-disk index loses no memory. tenant_id defaults to the "
       "server's configured tenant.",
       Signature{"verify_rebuildable", {tenant_id(), api_key()}},
       [&rt](const BoundArgs& a) { return verify_rebuildable(rt, a); }},
      {"reembed",
       "Compute embeddings for a tenant's memories written while no embedder was active "
       "(VELK_EMBEDDING=none), so vector recall covers the whole history. Embeddings are outside "
       "the chain hash, so the chain stays valid; memories that have one are skipped, so running it "
       "again is harmless. tenant_id defaults to the server's configured tenant.",
       Signature{"reembed", {tenant_id(), api_key()}}, [&rt](const BoundArgs& a) { return reembed(rt, a); }},
  };
}

}  // namespace velk
