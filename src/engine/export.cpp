// Export of one tenant: lineage/*.md (one readable file per lineage tree,
// each record with its causes inline), records.json (every column of every
// live record, whatever its kind, plus the bare chain links of the records
// left out, a graft marked as one) and MANIFEST.json (chain head, counts, a
// SHA-256 per file).
// Nothing in it depends on when it was written, so exporting an unchanged
// store twice gives the same bytes. The rows are read once, under the
// store's shared lock; the files are written after it is released.
#include <algorithm>
#include <filesystem>
#include <future>
#include <map>

#include "core/errors.h"
#include "core/home_dir.h"
#include "core/json.h"
#include "core/tree_indent.h"
#include "engine/engine_errors.h"
#include "engine/chain_verify.h"
#include "engine/export_dir.h"
#include "engine/long_lists.h"
#include "engine/record_columns.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"

namespace velk {
namespace {

// What a record left out of an export keeps: enough to carry the chain
// across it, none of its content.
constexpr std::string_view kLinkColumns[] = {"event_id",   "scope",      "mem_type",      "ts_ms",        "hlc",
                                             "chain_hash", "chain_prev", "deleted_at_ms", "delete_reason"};

// What the Markdown of a live record shows.
struct LiveRecord {
  std::string event_id, mem_type, scope, actor, tags, caused_by, payload, superseded_by;
  int64_t ts_ms = 0, hlc = 0;
};

// Positions of the columns in the rows read.
class ColumnAt {
 public:
  explicit ColumnAt(const std::vector<RecordColumn>& columns) : columns_(columns) {}
  int operator()(std::string_view name) const {
    for (size_t i = 0; i < columns_.size(); ++i)
      if (columns_[i].name == name) return static_cast<int>(i);
    throw RuntimeError("the records table lacks column " + std::string(name));
  }

 private:
  const std::vector<RecordColumn>& columns_;
};

LiveRecord live_record(SqliteDb& db, const Statement& s, const ColumnAt& at) {
  LiveRecord r;
  r.event_id = s.text(at("event_id"));
  r.mem_type = s.text(at("mem_type"));
  r.scope = s.text(at("scope"));
  r.actor = s.text(at("actor"));
  r.tags = s.text(at("tags"));
  std::string joined;
  r.caused_by = std::string(stored_list(db, s.text(at("caused_by")), joined));
  r.payload = s.text(at("payload"));
  r.superseded_by = s.text(at("superseded_by"));
  r.ts_ms = s.int64(at("ts_ms"));
  r.hlc = s.int64(at("hlc"));
  return r;
}

std::string listed(const std::string& encoded) {
  std::string out;
  for (const std::string& item : decode_string_list(encoded)) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "(none)" : out;
}

// A payload on one line: its own line breaks shown as escapes.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string markdown_tree(const std::vector<LiveRecord>& live, const std::string& tenant,
                          const std::vector<std::pair<uint32_t, uint32_t>>& tree) {
  std::string out = "# Lineage of " + live[tree.front().first].event_id + "\n\nTenant: " + tenant +
                    ". Records: " + std::to_string(tree.size()) + ".\n\n";
  for (const auto& [doc, depth] : tree) {
    const LiveRecord& r = live[doc];
    const std::string pad = tree_indent(depth);
    out += pad + "- **" + r.event_id + "** [" + r.mem_type + ", " + r.scope + "] by " + r.actor + " at ts " +
           std::to_string(r.ts_ms) + " (hlc " + std::to_string(r.hlc) + ")\n";
    out += pad + "  caused_by: " + listed(r.caused_by) + "\n";
    out += pad + "  tags: " + listed(r.tags) + "\n";
    if (!r.superseded_by.empty()) out += pad + "  superseded_by: " + r.superseded_by + "\n";
    out += pad + "  payload: " + one_line(r.payload) + "\n";
  }
  return out;
}

// Event ids made by a store are UUIDs; any other id is named by its digest,
// so no id can steer a file name.
std::string file_name_for(const std::string& event_id) {
  bool plain = !event_id.empty() && event_id.size() <= 100 &&
               std::all_of(event_id.begin(), event_id.end(), [](unsigned char c) {
                 return std::isalnum(c) || c == '-' || c == '_';
               });
  return (plain ? event_id : "id-" + to_hex(sha256(event_id)).substr(0, 32)) + ".md";
}

void require_format(const std::string& format) {
  if (format != "markdown" && format != "json" && format != "both")
    throw ValueError("format must be 'markdown', 'json' or 'both', got '" + format + "'");
}

// records.json is written as its rows are read: the head first, then one
// element per row, then the tail.
std::string records_head(const std::string& tenant) {
  std::string out = "{\n  \"format\": ";
  append_json_string(out, kExportFormat);
  out += ",\n  \"version\": " + std::to_string(kExportVersion) + ",\n  \"tenant_id\": ";
  append_json_string(out, tenant);
  return out + ",\n  \"records\": [";
}

void close_records(std::string& out, bool any) { out += any ? "\n  ]\n}\n" : "]\n}\n"; }

}  // namespace

// What an export writes, read under the store's shared lock.
struct Store::ExportRows {
  std::string records_json;  // records.json, its elements written as the rows are read
  size_t head_size = 0;      // the part before the first element
  std::vector<LiveRecord> live;  // by the record's number within the tenant; empty when not live
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> trees;  // (record number, depth)
  int64_t live_count = 0, left_out = 0;
  Value chain_intact;  // null when the store keeps no chain
  Value head;
};

Store::ExportRows Store::read_export_rows(SqliteDb& db, const std::string& tenant) {
  ExportRows g;
  g.records_json = records_head(tenant);
  g.head_size = g.records_json.size();
  ChainVerifier chain;
  if (const TenantState* t = catalog_.tenant(tenant)) {
    std::vector<RecordColumn> columns = portable_columns(db);
    const ColumnAt at(columns);
    const ChainColumns chain_at{at("event_id"),   at("scope"),     at("mem_type"),  at("payload"),
                                at("tags"),       at("caused_by"), at("importance"), at("actor"),
                                at("ts_ms"),      at("hlc"),       at("idempotency_key"), at("chain_hash"),
                                at("chain_prev"), at("chain_only"), at("deleted_at_ms"),
                                -1,               static_cast<int>(columns.size())};
    std::vector<bool> all(columns.size(), true), links(columns.size(), false);
    for (std::string_view name : kLinkColumns) links[at(name)] = true;
    const RowJson json(columns, "      ");
    const int deleted = at("deleted_at_ms");
    const std::string sql = select_rows_sql(columns, kGraftedColumn);
    Statement rows(db.handle(), sql.c_str());
    rows.bind(1, int64_t{t->index});
    g.records_json.reserve(g.head_size + t->docs.size() * 1024);  // about a row's worth each, grown no more
    g.live.resize(t->docs.size());
    // The tenant's rows in log order are its records in number order.
    for (size_t doc = 0; rows.step(); ++doc) {
      if (doc >= t->docs.size() || catalog_.record(t->docs[doc]).event_id != rows.text(chain_at.event_id))
        throw engine_error::store_corrupt("the record log and the catalog of tenant " + tenant + " differ");
      if (settings_.chain_hash) feed_row(db, chain, rows, chain_at, tenant);
      const bool bare_link = !rows.is_null(chain_at.chain_only) && rows.int64(chain_at.chain_only) != 0;
      const bool live = rows.is_null(deleted) && !bare_link;
      if (!live && rows.blob(chain_at.chain_hash).empty()) continue;  // nothing to carry
      g.records_json += g.records_json.size() == g.head_size ? "\n    {\n" : ",\n    {\n";
      json.append(g.records_json, db, rows, tenant, live ? all : links);
      if (!live) g.records_json += ",\n      \"chain_only\": 1";
      // A graft travels as such, so the chain it starts imports again.
      if (rows.int64(chain_at.grafted) != 0) g.records_json += ",\n      \"chain_graft\": true";
      g.records_json += "\n    }";
      if (live) {
        g.live[doc] = live_record(db, rows, at);
        ++g.live_count;
      } else {
        ++g.left_out;
      }
    }
    for (const auto& tree : lineage_trees(*t)) {
      auto& nodes = g.trees.emplace_back();
      for (const LineageNode& n : tree) nodes.emplace_back(catalog_.record(n.seq).doc, n.depth);
    }
  }
  close_records(g.records_json, g.records_json.size() > g.head_size);
  if (settings_.chain_hash) {
    chain.finish();
    g.chain_intact = chain.intact();
    g.head = to_hex(chain.head());
  }
  return g;
}

namespace {

// Writes the lineage folder (on its own thread: it is independent of
// records.json) and records.json; returns the digest of every file.
std::map<std::string, std::string> write_files(ExportDir& out, const std::string& format, const std::string& tenant,
                                               const std::vector<LiveRecord>& live,
                                               const std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& trees,
                                               const std::string& records_json) {
  std::map<std::string, std::string> digests, lineage;  // file -> SHA-256, in name order
  const bool markdown = format != "json", json = format != "markdown";
  std::future<void> folder;
  if (markdown) {
    out.make_lineage();
    folder = std::async(std::launch::async, [&] {
      for (const auto& tree : trees) {
        const std::string name = file_name_for(live[tree.front().first].event_id);
        const std::string content = markdown_tree(live, tenant, tree);
        out.write_lineage_file(name, content);
        lineage["lineage/" + name] = to_hex(sha256(content));
      }
    });
  }
  std::exception_ptr failed;
  try {
    if (json) {
      out.write_file("records.json", records_json, false);
      digests["records.json"] = to_hex(sha256(records_json));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (folder.valid()) folder.get();  // its error, if any, first: it is the earlier file
  if (failed) std::rethrow_exception(failed);
  digests.merge(lineage);
  return digests;
}

}  // namespace

Object Store::export_tenant(const std::string& out_dir, const std::string& tenant, const std::string& format) {
  check_open();
  require_format(format);
  if (out_dir.empty()) throw ValueError("out_dir must not be empty");
  const std::string dir = std::filesystem::absolute(expand_user(out_dir)).lexically_normal().string();
  ExportRows g;
  {
    std::shared_lock lock(mu_);
    check_open();
    ReaderLease db = lease_reader();
    g = read_export_rows(*db, tenant);
  }
  const int64_t roots = static_cast<int64_t>(g.trees.size());
  ExportDir out(dir);
  Object files;
  for (const auto& [name, digest] : write_files(out, format, tenant, g.live, g.trees, g.records_json))
    files.set(name, digest);
  const int64_t written = static_cast<int64_t>(files.size()) + 1;
  Object manifest{{"format", kExportFormat},      {"version", kExportVersion},
                  {"tenant_id", tenant},          {"chain_feature_enabled", settings_.chain_hash},
                  {"chain_head", g.head},         {"chain_intact", g.chain_intact},
                  {"record_count", g.live_count}, {"root_count", roots},
                  {"left_out_count", g.left_out}, {"files", std::move(files)}};
  out.write_file("MANIFEST.json", to_json_indented(manifest) + "\n", true);
  out.commit();
  return Object{{"record_count", g.live_count},
                {"root_count", roots},
                {"out_dir", dir},
                {"files_written", written},
                {"chain_intact", g.chain_intact},
                {"chain_head", g.head},
                {"format", format}};
}

}  // namespace velk
