/*
 * Runs the velk-report command. parse_options turns the argument words into Options, and report
 * converts --since to a cutoff time, streams the log through load_entries into a UsageReport, and
 * writes it as text or JSON. Help and usage errors are thrown as HelpAsked and UsageError and
 * caught in run_report_command, which maps them, and any Error or std::exception from the run, to
 * the exit status.
 */
#include "report/report_command.h"

#include <cstdlib>
#include <optional>
#include <regex>

#include "core/wall_clock.h"
#include "core/errors.h"
#include "core/home_dir.h"
#include "core/json.h"
#include "core/text_form.h"
#include "report/report_json.h"
#include "report/report_text.h"
#include "report/usage_report.h"

namespace velk {
namespace {

constexpr char kDescription[] = "VELK MCP usage analytics report";

struct Options {
  std::string since = "all";
  std::string format = "text";
  std::string file;
};

// A usage error: the parser's message, reported with the usage line.
struct UsageError {
  std::string message;
};

struct HelpAsked {};

std::string usage_line(const std::string& prog) {
  return "usage: " + prog + " [-h] [--since SINCE] [--format {text,json}] [--file FILE]";
}

std::string help_text(const std::string& prog, const std::string& default_file) {
  return usage_line(prog) + "\n\n" + kDescription +
         "\n\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  --since SINCE         Time window: '7d', '24h', '1h', 'all' (default: all)\n"
         "  --format {text,json}  Output format (default: text)\n"
         "  --file FILE           Path to mcp_analytics.jsonl (default: " +
         default_file + ")\n";
}

// A word that starts with "-" is taken for an option unless it reads as a
// negative number, so "--since -2d" lacks its value ("--since=-2d" works).
bool looks_like_option(const std::string& word) {
  // Matches "-5", "-.5" and "-1.5" in full, so such words are taken as values.
  static const std::regex kNegativeNumber(R"(-\d+|-\d*\.\d+)");
  return word.size() > 1 && word[0] == '-' && !std::regex_match(word, kNegativeNumber);
}

Options parse_options(const std::vector<std::string>& args, const std::string& default_file) {
  Options o;
  o.file = default_file;
  std::vector<std::string> stray;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "-h" || word == "--help") throw HelpAsked{};
    const size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    std::string* target = name == "--since" ? &o.since : name == "--format" ? &o.format : name == "--file" ? &o.file : nullptr;
    if (!target) {
      stray.push_back(word);
      continue;
    }
    // An inline value comes first; otherwise the next word is taken unless it looks like an
    // option, so "--file -" takes "-", which is too short to be one.
    if (eq != std::string::npos) {
      *target = word.substr(eq + 1);
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      *target = args[++i];
    } else {
      throw UsageError{"argument " + name + ": expected one argument"};
    }
    if (target == &o.format && o.format != "text" && o.format != "json") {
      throw UsageError{"argument --format: invalid choice: " + repr_str(o.format) + " (choose from 'text', 'json')"};
    }
  }
  // Unknown words are reported together only after every word was read, so a missing value or a
  // bad --format is reported first.
  if (!stray.empty()) {
    std::string list;
    for (const std::string& w : stray) list += (list.empty() ? "" : " ") + w;
    throw UsageError{"unrecognized arguments: " + list};
  }
  return o;
}

int report(const Options& o, std::ostream& out, std::ostream& err) {
  const double window = parse_duration(o.since);
  // Zero or negative windows both give a cutoff of 0.0; "7d" gives now minus 604800 seconds, and
  // only entries with ts at or after the cutoff are kept.
  const double since_ts = window > 0 ? epoch_seconds() - window : 0.0;
  const std::string label = o.since == "all" ? "All Time" : "Last " + o.since;
  UsageReport report;
  load_entries(o.file, since_ts, [&](const Value& entry) { report.add(entry); });
  // A missing file, an empty log and a window that excludes every entry all end here with status
  // 0.
  if (report.entries() == 0) {
    err << "No analytics data found in " << o.file << "\n";
    return 0;
  }
  // JSON is written from the UsageReport itself so session records are made one at a time; text
  // gets the mapping built for kSessionsShown sessions.
  out << (o.format == "json" ? report_json(report) : format_text(report.build(kSessionsShown), label)) << "\n";
  return 0;
}

}  // namespace

std::string default_usage_log_path() {
  const char* env = std::getenv("VELK_DATA_DIR");
  const std::string dir = env ? expand_user(env) : home_dir() + "/.velk/data";
  if (dir.empty()) return "mcp_analytics.jsonl";
  // A trailing slash is not doubled: "/data/" and "/data" both give "/data/mcp_analytics.jsonl".
  return dir + (dir.back() == '/' ? "" : "/") + "mcp_analytics.jsonl";
}

int run_report_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string prog = args.empty() ? "velk-report" : args[0];
  // Without a '/', rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  prog = prog.substr(prog.rfind('/') + 1);
  const std::string default_file = default_usage_log_path();
  Options options;
  try {
    options = parse_options(args, default_file);
  } catch (const HelpAsked&) {
    out << help_text(prog, default_file);
    return 0;
  } catch (const UsageError& e) {
    err << usage_line(prog) << "\n" << prog << ": error: " << e.message << "\n";
    return 2;
  }
  // Failures while reading or reporting, such as a bad --since, are printed after the program name
  // and give status 1.
  try {
    return report(options, out, err);
  } catch (const Error& e) {
    err << prog << ": " << e.name() << ": " << e.what() << "\n";
  } catch (const std::exception& e) {
    err << prog << ": " << e.what() << "\n";
  }
  return 1;
}

}  // namespace velk
