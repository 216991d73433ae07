// Export of one tenant: lineage/*.md (one readable file per lineage tree,
// each record with its causes inline), records.json (every column of every
// live record, whatever its kind, plus the bare chain links of the records
// left out) and MANIFEST.json (chain head, counts, a SHA-256 per file).
// Nothing in it depends on when it was written, so exporting an unchanged
// store twice gives the same bytes.
#include <algorithm>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "core/errors.h"
#include "core/json.h"
#include "engine/export_dir.h"
#include "engine/record_columns.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"

namespace velk {
namespace {

// What a record left out of an export keeps: enough to carry the chain
// across it, none of its content.
constexpr const char* kLinkColumns[] = {"event_id", "tenant_id", "scope", "mem_type", "ts_ms", "hlc",
                                        "chain_hash", "chain_prev", "deleted_at_ms", "delete_reason"};

struct Snapshot {
  std::string tenant;
  std::vector<Object> rows;                            // in log order
  std::vector<std::vector<std::pair<size_t, uint32_t>>> trees;  // (row, depth)
  int64_t live = 0, left_out = 0;
  Value chain_intact;
  std::string head;
};

bool is_live(const Object& row) {
  const Value* deleted = row.find("deleted_at_ms");
  return !deleted || deleted->is_null();
}

Object link_only(const Object& row) {
  Object out;
  for (const char* key : kLinkColumns)
    if (const Value* v = row.find(key)) out.set(key, *v);
  out.set("chain_only", 1);
  return out;
}

std::string text_of(const Object& row, std::string_view key) {
  const Value* v = row.find(key);
  if (!v || v->is_null()) return "";
  return v->is_str() ? v->as_str() : to_json(*v);
}

std::string joined_list(const Object& row, std::string_view key) {
  std::string out;
  for (const std::string& item : decode_string_list(text_of(row, key))) out += (out.empty() ? "" : ", ") + item;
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

std::string markdown_tree(const Snapshot& s, const std::vector<std::pair<size_t, uint32_t>>& tree) {
  const Object& root = s.rows[tree.front().first];
  std::string out = "# Lineage of " + text_of(root, "event_id") + "\n\nTenant: " + s.tenant +
                    ". Records: " + std::to_string(tree.size()) + ".\n\n";
  for (const auto& [row_index, depth] : tree) {
    const Object& row = s.rows[row_index];
    const std::string pad(depth * 2, ' ');
    out += pad + "- **" + text_of(row, "event_id") + "** [" + text_of(row, "mem_type") + ", " +
           text_of(row, "scope") + "] by " + text_of(row, "actor") + " at ts " + text_of(row, "ts_ms") +
           " (hlc " + text_of(row, "hlc") + ")\n";
    out += pad + "  caused_by: " + joined_list(row, "caused_by") + "\n";
    out += pad + "  tags: " + joined_list(row, "tags") + "\n";
    if (row.find("superseded_by")) out += pad + "  superseded_by: " + text_of(row, "superseded_by") + "\n";
    out += pad + "  payload: " + one_line(text_of(row, "payload")) + "\n";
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

}  // namespace

Object Store::export_tenant(const std::string& out_dir, const std::string& tenant, const std::string& format) {
  check_open();
  require_format(format);
  if (out_dir.empty()) throw ValueError("out_dir must not be empty");
  const std::string dir = std::filesystem::absolute(expand_home(out_dir)).lexically_normal().string();
  Snapshot snap;
  snap.tenant = tenant;
  {
    std::shared_lock lock(mu_);
    check_open();
    ReaderLease db = lease_reader();
    std::unordered_map<std::string, size_t> row_of;
    if (const TenantState* t = catalog_.tenant(tenant)) {
      std::vector<RecordColumn> columns = portable_columns(*db);
      std::string sql = select_rows_sql(columns);
      Statement rows((*db).handle(), sql.c_str());
      rows.bind(1, int64_t{t->index});
      while (rows.step()) {
        Object row = row_value(rows, columns, tenant);
        if (is_live(row)) {
          ++snap.live;
          row_of.emplace(text_of(row, "event_id"), snap.rows.size());
          snap.rows.push_back(std::move(row));
        } else if (!text_of(row, "chain_hash").empty()) {
          ++snap.left_out;
          snap.rows.push_back(link_only(row));
        }
      }
      for (const auto& tree : lineage_trees(*t)) {
        auto& nodes = snap.trees.emplace_back();
        for (const LineageNode& n : tree) nodes.emplace_back(row_of.at(catalog_.record(n.seq).event_id), n.depth);
      }
    }
    if (settings_.chain_hash) {
      ChainReport chain = chain_report_locked(*db, tenant, INT64_MAX);
      snap.chain_intact = chain.intact;
      snap.head = to_hex(chain.head);
    }
  }

  ExportDir out(dir);
  std::map<std::string, std::string> digests;  // file -> SHA-256, in name order
  const bool markdown = format != "json", json = format != "markdown";
  if (markdown) {
    out.begin_lineage();
    for (const auto& tree : snap.trees) {
      std::string name = file_name_for(text_of(snap.rows[tree.front().first], "event_id"));
      std::string content = markdown_tree(snap, tree);
      out.write_lineage_file(name, content);
      digests["lineage/" + name] = to_hex(sha256(content));
    }
  }
  out.finish_lineage(markdown);
  if (json) {
    List records;
    records.reserve(snap.rows.size());
    for (Object& row : snap.rows) records.emplace_back(std::move(row));
    std::string content = to_json_indented(Object{{"format", kExportFormat},
                                                  {"version", 1},
                                                  {"tenant_id", tenant},
                                                  {"records", std::move(records)}}) + "\n";
    out.write_file("records.json", content);
    digests["records.json"] = to_hex(sha256(content));
  } else {
    out.remove_file("records.json");
  }
  Object files;
  for (const auto& [name, digest] : digests) files.set(name, digest);
  Object manifest{{"format", kExportFormat},
                  {"version", 1},
                  {"tenant_id", tenant},
                  {"chain_feature_enabled", settings_.chain_hash},
                  {"chain_head", snap.head.empty() ? Value() : Value(snap.head)},
                  {"chain_intact", snap.chain_intact},
                  {"record_count", snap.live},
                  {"root_count", static_cast<int64_t>(snap.trees.size())},
                  {"left_out_count", snap.left_out},
                  {"files", std::move(files)}};
  out.write_file("MANIFEST.json", to_json_indented(manifest) + "\n");
  return Object{{"record_count", snap.live},
                {"root_count", static_cast<int64_t>(snap.trees.size())},
                {"out_dir", dir},
                {"files_written", static_cast<int64_t>(digests.size() + 1)},
                {"chain_intact", snap.chain_intact},
                {"chain_head", manifest["chain_head"]},
                {"format", format}};
}

}  // namespace velk
