// Debian's Xapian (libxapian-dev) on the scale benchmark's corpus, as a
// baseline for velk's own text index: the same seeds give the same notes and
// queries as scale_bench, and the table has the same columns.
//
//   xapian_baseline [--sizes=100000,1000000]
//
// For each size it indexes the notes into an on-disk Xapian database (glass,
// Snowball English stems only, no positions, each note's tag as a boolean
// term), committing once per 10,000 notes where velk commits every remember.
// A query is the OR of the query's words under BM25, top 10, with each hit's
// stored text read as a recall would. After the ingest it runs 1,000
// queries; then a fresh process of this program opens the database, answers
// the next query and 50 more: spawn + open + first query is timed from
// before the spawn to its first answer, and its RSS (from /proc/self/status)
// is read after that answer, as scale_bench reads the server's.
//
// The sizes may also come from VELK_SCALE_SIZES; the default is a small store.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mcp_child.h"
#include "scale_corpus.h"
#include "scale_figures.h"

extern char** environ;

namespace velk::bench {
namespace {

constexpr size_t kPerCommit = 10000;
constexpr int kQueries = 1000;
constexpr int kQueriesAfterOpen = 50;
constexpr const char* kReopenFlag = "--reopen=";

// What velk's recall asks of its index: any of the words, stemmed as they
// were indexed, BM25, the best ten with their text.
class Searcher {
 public:
  explicit Searcher(const Xapian::Database& db) : enquire_(db) {
    parser_.set_stemmer(Xapian::Stem("english"));
    parser_.set_stemming_strategy(Xapian::QueryParser::STEM_ALL);
    parser_.set_default_op(Xapian::Query::OP_OR);
    enquire_.set_weighting_scheme(Xapian::BM25Weight());
  }

  // The hits' text, so that the stored documents are read as well.
  size_t search(const std::string& words) {
    enquire_.set_query(parser_.parse_query(words));
    Xapian::MSet hits = enquire_.get_mset(0, 10);
    size_t bytes = 0;
    for (auto it = hits.begin(); it != hits.end(); ++it) bytes += it.get_document().get_data().size();
    return bytes;
  }

 private:
  Xapian::QueryParser parser_;
  Xapian::Enquire enquire_;
};

// Each query's time in milliseconds.
std::vector<double> timed_queries(Searcher& searcher, ScaleCorpus& corpus, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const std::string words = corpus.query();
    Clock::time_point start = Clock::now();
    searcher.search(words);
    out.push_back(ms_since(start));
  }
  return out;
}

// The fresh process: reads its queries from stdin, opens the database,
// says "answered" after the first, then prints its RSS and the others' times.
int serve_reopened(const std::string& dir) {
  std::vector<std::string> queries;
  for (std::string line; std::getline(std::cin, line);) queries.push_back(line);
  if (queries.empty()) return 2;
  Xapian::Database db(dir);
  Searcher searcher(db);
  searcher.search(queries[0]);
  std::printf("answered\n");
  std::fflush(stdout);
  const double rss = rss_mb(getpid());
  std::string times;
  for (size_t i = 1; i < queries.size(); ++i) {
    Clock::time_point start = Clock::now();
    searcher.search(queries[i]);
    times += " " + std::to_string(ms_since(start));
  }
  std::printf("rss %f\ntimes%s\n", rss, times.c_str());
  return 0;
}

struct Figures {
  size_t size = 0;
  double ingest_per_s = 0, disk_mb = 0, rss_open = 0;
  double p50 = 0, p95 = 0, open_p50 = 0, first_ms = 0;
};

std::string self_binary() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Spawns this program on `dir` with the queries on its stdin; fills the
// figures of the reopened database from what it prints.
void measure_reopen(const std::string& dir, const std::vector<std::string>& queries, Figures& f) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  const std::string binary = self_binary(), flag = kReopenFlag + dir;
  char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(flag.c_str()), nullptr};
  Clock::time_point spawned = Clock::now();
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (failed) throw std::runtime_error("spawn failed");
  std::string text;
  for (const std::string& q : queries) text += q + "\n";  // well inside a pipe's buffer
  const bool sent = write(to_child[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(to_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  if (!out) throw std::runtime_error("fdopen failed");
  char line[65536];
  const bool answered = sent && std::fgets(line, sizeof line, out) && std::string(line) == "answered\n";
  f.first_ms = ms_since(spawned);
  std::vector<double> times;
  while (answered && std::fgets(line, sizeof line, out)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "rss") fields >> f.rss_open;
    for (double t; name == "times" && fields >> t;) times.push_back(t);
  }
  std::fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!answered || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || times.size() + 1 != queries.size())
    throw std::runtime_error("the reopened database did not answer");
  f.open_p50 = percentile(times, 0.5);
}

// The notes and tags in the order scale_bench remembers them, so that the
// queries after them are scale_bench's too.
double ingest(const std::string& dir, ScaleCorpus& corpus, size_t size) {
  Clock::time_point start = Clock::now();
  Xapian::WritableDatabase db(dir, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
  Xapian::TermGenerator terms;
  terms.set_stemmer(Xapian::Stem("english"));
  terms.set_stemming_strategy(Xapian::TermGenerator::STEM_ALL);
  for (size_t i = 0; i < size; ++i) {
    Xapian::Document doc;
    const std::string text = corpus.note();
    doc.set_data(text);
    doc.add_boolean_term("K" + corpus.tag());
    terms.set_document(doc);
    terms.index_text_without_positions(text);
    db.add_document(doc);
    if ((i + 1) % kPerCommit == 0) db.commit();
  }
  db.close();  // commits the rest
  return static_cast<double>(size) / (ms_since(start) / 1000.0);
}

Figures measure(size_t size, const std::string& root) {
  const std::string dir = root + "/xapian-" + std::to_string(size);
  ScaleCorpus corpus;
  Figures f;
  f.size = size;
  f.ingest_per_s = ingest(dir, corpus, size);
  f.disk_mb = static_cast<double>(disk_bytes(dir)) / 1e6;
  {
    Xapian::Database db(dir);
    Searcher searcher(db);
    std::vector<double> latencies = timed_queries(searcher, corpus, kQueries);
    f.p50 = percentile(latencies, 0.5);
    f.p95 = percentile(latencies, 0.95);
  }
  std::vector<std::string> after_open;
  for (int i = 0; i <= kQueriesAfterOpen; ++i) after_open.push_back(corpus.query());
  measure_reopen(dir, after_open, f);
  std::fprintf(stderr, "[xapian_baseline] %zu: ingest %.0f/s, query p50 %.2f p95 %.2f ms, after reopening %.2f ms, "
               "first query %.0f ms, RSS %.0f MB, disk %.0f MB\n",
               size, f.ingest_per_s, f.p50, f.p95, f.open_p50, f.first_ms, f.rss_open, f.disk_mb);
  return f;
}

void print_table(const std::vector<Figures>& rows) {
  std::printf("\nXapian %s (BM25, OR of the words, top 10 with text; one commit per %zu notes):\n\n"
              "| memories | ingest | query p50 / p95 | query p50 right after reopening | "
              "spawn + open + first query | RSS after open | disk |\n|---|---|---|---|---|---|---|\n",
              Xapian::version_string(), kPerCommit);
  for (const Figures& f : rows)
    std::printf("| %s | %s/s | %.2f / %.2f ms | %.2f ms | %.0f ms | %.0f MB | %.0f MB |\n",
                with_commas(static_cast<double>(f.size)).c_str(), with_commas(f.ingest_per_s).c_str(), f.p50, f.p95,
                f.open_p50, f.first_ms, f.rss_open, f.disk_mb);
  std::fflush(stdout);
}

}  // namespace
}  // namespace velk::bench

int main(int argc, char** argv) {
  using namespace velk::bench;
  signal(SIGPIPE, SIG_IGN);
  try {
    if (argc == 2 && std::string(argv[1]).rfind(kReopenFlag, 0) == 0)
      return serve_reopened(std::string(argv[1]).substr(std::string(kReopenFlag).size()));
    std::vector<Figures> rows;
    for (size_t size : sizes_from(argc, argv)) rows.push_back(measure(size, scratch_root()));
    print_table(rows);
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "xapian_baseline: %s\n", e.get_description().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xapian_baseline: %s\n", e.what());
    return 1;
  }
  return 0;
}
