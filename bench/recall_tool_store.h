// A fresh embedded store behind the memory tools, configured as a server is
// through its environment, so that memories go in through the remember tool
// and questions are asked through the recall tool: what is measured is the
// text an agent reads. Removed with the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/tool.h"
#include "core/unicode.h"
#include "engine/ids_and_clock.h"
#include "toolcore/embedded_store.h"
#include "toolcore/families.h"
#include "toolcore/runtime.h"
#include "bench_support.h"

namespace velk::bench {

// One answer: the memory ids in rank order and, for the recall tool, the
// reply's length in characters (-1 for a baseline, which renders nothing).
struct Reply {
  std::vector<std::string> ranked;
  long chars = -1;
  std::vector<long> entry_chars;  // per memory of `ranked`, its lines with their break
};

class RecallToolStore {
 public:
  static constexpr const char* kNoMatch = "No matching memories found.";

  // `embedding` is VELK_EMBEDDING's value; "" leaves it unset (the default).
  explicit RecallToolStore(const std::string& embedding) {
    char dir_template[] = "/tmp/velk-recall-quality-XXXXXX";
    dir_ = mkdtemp(dir_template);
    std::map<std::string, std::string> env = {{"VELK_MODE", "embedded"}, {"VELK_DATA_DIR", dir_ + "/data"}};
    if (!embedding.empty()) env["VELK_EMBEDDING"] = embedding;
    RuntimeParts parts;
    parts.env.get = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    parts.env.cwd = dir_;
    parts.env.home = dir_;
    parts.make_collector = [](const std::string&) { return std::make_shared<QuietCollector>(); };
    parts.open_store = open_embedded_store;
    parts.diagnose = [](const std::string&) {};
    rt_ = std::make_unique<Runtime>(std::move(parts));
    for (ToolSpec& t : memory_tools(*rt_)) tools_[t.name] = std::move(t);
  }
  RecallToolStore(const RecallToolStore&) = delete;
  RecallToolStore& operator=(const RecallToolStore&) = delete;
  ~RecallToolStore() {
    tools_.clear();
    rt_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The next `notes` remembered are written `days` apart in all, evenly,
  // the last of them now: the engine's clock moves ahead before each.
  void spread(double days, size_t notes) {
    step_ms_ = notes ? static_cast<int64_t>(days * 86400000.0 / static_cast<double>(notes)) : 0;
  }

  // Stores `content` in `tenant` as the corpus's memory `id`.
  void remember(const std::string& id, const std::string& content, const List& tags, const std::string& tenant) {
    advance_wall_clock(step_ms_);
    Object kwargs{{"content", content}, {"tags", tags}, {"tenant_id", tenant}, {"output_format", "json"}};
    memory_of_[parse_json(call("remember", kwargs)).get("event_id")->as_str()] = id;
  }

  // The recall tool's default text reply, read back into the ranking from
  // its "id=" lines.
  Reply rank(const std::string& query, const std::string& tenant) {
    Reply out;
    std::string reply = call("recall", {{"query", query}, {"tenant_id", tenant}});
    out.chars = static_cast<long>(cp_length(reply));
    const std::string marker = "\n   id=";
    for (size_t at = reply.find(marker); at != std::string::npos; at = reply.find(marker, at + 1)) {
      size_t from = at + marker.size();
      out.ranked.push_back(memory_of_.at(reply.substr(from, reply.find(' ', from) - from)));
    }
    for (size_t i = 0, from = 0; i < out.ranked.size(); ++i) {
      size_t next = reply.find("\n" + std::to_string(i + 2) + ". [", from);
      size_t to = next == std::string::npos ? reply.size() : next + 1;
      out.entry_chars.push_back(static_cast<long>(cp_length(reply.substr(from, to - from))));
      from = to;
    }
    // A reply in another form would otherwise count as a miss.
    if (out.ranked.empty() && reply != kNoMatch) throw std::runtime_error("recall reply not understood: " + reply);
    return out;
  }

  // The corpus's id of the memory stored under `event_id`.
  const std::string& memory_id(const std::string& event_id) const { return memory_of_.at(event_id); }

  // The ranking with each memory's similarity, from the reply in JSON form.
  std::vector<std::pair<std::string, double>> similarities(const std::string& query, const std::string& tenant) {
    std::string reply = call("recall", {{"query", query}, {"tenant_id", tenant}, {"output_format", "json"}});
    std::vector<std::pair<std::string, double>> out;
    const Value parsed = parse_json(reply);
    for (const Value& r : parsed.get("records")->as_list())
      out.emplace_back(memory_of_.at(r.get("event_id")->as_str()),
                       r.get("score_breakdown")->get("similarity")->as_double());
    return out;
  }

 private:
  std::string call(const std::string& tool, const Object& kwargs) {
    const ToolSpec& called = tools_.at(tool);
    return called.run(bind(called.signature, {}, kwargs)).value_or("");
  }

  std::string dir_;
  std::unique_ptr<Runtime> rt_;
  std::map<std::string, ToolSpec> tools_;
  std::map<std::string, std::string> memory_of_;
  int64_t step_ms_ = 0;
};

}  // namespace velk::bench
