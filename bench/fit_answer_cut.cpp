// Fits the model by which recall drops the candidates unlikely to answer
// (src/engine/answer_cut.cpp) and prints its weights and threshold, to be
// copied there after any change to the scoring.
//
// Every tuning question of the shared-stacks set (per project, and all
// projects in one tenant) and of the long conversations is asked through
// the recall tool with the model's cut switched off; each candidate's
// features, whether it answers the question and its length in the text
// reply are kept. A logistic regression (Newton's method, a light ridge)
// fits the likelihood that a candidate answers; then, per threshold, what
// the cut would leave per set: hit@10, MRR, the share of unanswerable
// questions answered with nothing and the mean reply length, and where the
// pooled replies would reach 2,500 characters. Then the floors are chosen
// together: per power of a record's length in its cost, the tail floor and
// worth floor that leave the pooled replies shortest while no part's
// hit@10 falls by more than kHitLoss below the uncut figure (the cut past
// the tenth record is free: hit@10 never looks there). Choosing the tail
// floor first and then the worth floor at no further loss spends the
// allowance on whichever comes first, where it saves least. The best of
// the powers is printed with the weights.
// Held-out questions are never asked. With --cross-validate it instead
// splits the tuning projects and conversations in two, fits on each half
// and cuts the other, and prints what the cut costs there: whether the
// chosen floors hold on projects the fit never saw.
//
//   fit_answer_cut [--cross-validate] [data-dir]   (default: bench/data beside this file)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/answer_cut.h"
#include "quality_support.h"
#include "recall_tool_store.h"
#include "split_sets.h"

namespace {

using velk::CutFeatures;
using velk::kCutFeatures;
using velk::bench::SplitSet;

// The floors chosen are those at which no part's hit@10 falls by more
// than this below the uncut figure: a question or two in a thousand,
// answers that rank among near-ties of unlikely records.
constexpr double kHitLoss = 0.002;
constexpr double kDeepFloor = 0.1;
// The tail floors tried, the worth floors tried (in steps of this), and the
// powers of a record's length in its cost.
constexpr double kTailStep = 0.002;
constexpr int kTailSteps = 10;
constexpr double kWorthStep = 0.0005;
constexpr int kWorthSteps = 200;
constexpr double kLengthPowers[] = {1.0, 1.5, 2.0, 2.5, 3.0};
// The reply length aimed at, printed for comparison.
constexpr double kShortReply = 2500;
constexpr double kRidge = 1e-3;
constexpr long kEmptyReplyChars = 27;  // "No matching memories found."

struct Candidate {
  CutFeatures x;
  bool answers = false;
  long chars = 0;
};
struct Asked {
  std::vector<Candidate> candidates;  // in rank order
  bool answerable = false;
  std::string group;  // its project or conversation
};
struct Part {
  std::string title;
  std::vector<Asked> questions;
};

// The tuning questions of `s`, asked with the cut off.
Part ask(const SplitSet& s) {
  Part part{s.title, {}};
  velk::bench::RecallToolStore store("");
  for (const SplitSet::Doc& d : s.docs) store.remember(d.id, d.content, d.tags, d.group);
  std::vector<std::string> ids;
  std::vector<CutFeatures> features;
  velk::observe_cut_candidates([&](const std::vector<std::string>& event_ids, const std::vector<CutFeatures>& x) {
    ids = event_ids;
    features = x;
  });
  for (const SplitSet::Question& q : s.questions) {
    if (q.held_out) continue;
    ids.clear();
    features.clear();
    velk::bench::Reply reply = store.rank(q.text, q.group);
    std::map<std::string, long> chars;
    for (size_t i = 0; i < reply.ranked.size(); ++i) chars[reply.ranked[i]] = reply.entry_chars[i];
    Asked asked{{}, !q.answers.empty(), q.group};
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& id = store.memory_id(ids[i]);
      auto shown = chars.find(id);
      if (shown == chars.end()) continue;  // over the token budget: never in the reply
      asked.candidates.push_back({features[i], q.answers.count(id) > 0, shown->second});
    }
    part.questions.push_back(std::move(asked));
  }
  velk::observe_cut_candidates(nullptr);
  return part;
}

// Solves a x = b for the small symmetric positive definite `a`.
CutFeatures solve(std::array<CutFeatures, kCutFeatures> a, CutFeatures b) {
  const size_t n = kCutFeatures;
  for (size_t c = 0; c < n; ++c) {
    for (size_t r = c + 1; r < n; ++r) {
      double f = a[r][c] / a[c][c];
      for (size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  CutFeatures x{};
  for (size_t r = n; r-- > 0;) {
    double v = b[r];
    for (size_t k = r + 1; k < n; ++k) v -= a[r][k] * x[k];
    x[r] = v / a[r][r];
  }
  return x;
}

double logistic(const CutFeatures& w, const CutFeatures& x) {
  double z = 0.0;
  for (size_t i = 0; i < kCutFeatures; ++i) z += w[i] * x[i];
  return 1.0 / (1.0 + std::exp(-z));
}

CutFeatures fit(const std::vector<Part>& parts) {
  CutFeatures w{};
  for (int iteration = 0; iteration < 30; ++iteration) {
    std::array<CutFeatures, kCutFeatures> hessian{};
    CutFeatures gradient{};
    for (size_t i = 0; i < kCutFeatures; ++i) {
      hessian[i][i] = kRidge;
      gradient[i] = -kRidge * w[i];
    }
    for (const Part& p : parts)
      for (const Asked& q : p.questions)
        for (const Candidate& c : q.candidates) {
          double p_hat = logistic(w, c.x);
          for (size_t i = 0; i < kCutFeatures; ++i) {
            gradient[i] += (c.answers - p_hat) * c.x[i];
            for (size_t j = 0; j < kCutFeatures; ++j) hessian[i][j] += p_hat * (1 - p_hat) * c.x[i] * c.x[j];
          }
        }
    CutFeatures step = solve(hessian, gradient);
    double size = 0.0;
    for (size_t i = 0; i < kCutFeatures; ++i) {
      w[i] += step[i];
      size += std::fabs(step[i]);
    }
    if (size < 1e-9) break;
  }
  return w;
}

struct Outcome {
  double hit10 = 0, rr = 0, empty = 0, chars = 0, kept = 0;
  int answerable = 0, unanswerable = 0;
};

// What the cut by `model` leaves of one part.
Outcome outcome(const Part& p, const velk::CutModel& model) {
  Outcome o;
  for (const Asked& q : p.questions) {
    std::vector<CutFeatures> x;
    for (const Candidate& c : q.candidates) x.push_back(c.x);
    const std::vector<size_t> picks = velk::answer_picks(model, x);
    const size_t kept = picks.size();
    long chars = 0;
    size_t first = 0;
    for (size_t i = 0; i < kept; ++i) {
      const Candidate& c = q.candidates[picks[i]];
      chars += c.chars;
      if (c.answers && first == 0) first = i + 1;
    }
    o.chars += kept ? chars : kEmptyReplyChars;
    o.kept += static_cast<double>(kept);
    if (q.answerable) {
      ++o.answerable;
      if (first > 0 && first <= 10) {
        o.hit10 += 1;
        o.rr += 1.0 / static_cast<double>(first);
      }
    } else {
      ++o.unanswerable;
      o.empty += kept == 0;
    }
  }
  const double n = static_cast<double>(p.questions.size());
  return {o.hit10 / o.answerable, o.rr / o.answerable, o.unanswerable ? o.empty / o.unanswerable : 0.0,
          o.chars / n, o.kept / n, o.answerable, o.unanswerable};
}

// For each length power, the tail and worth floors that leave the pooled
// replies shortest while every part's hit@10 stays within kHitLoss of
// `uncut`, printed unless `quiet`; returns `model` with the best of them.
velk::CutModel shortest_holding(const std::vector<Part>& parts, const std::vector<Outcome>& uncut,
                                velk::CutModel model, bool quiet = false) {
  auto holds = [&](const velk::CutModel& m) {
    for (size_t i = 0; i < parts.size(); ++i)
      if (outcome(parts[i], m).hit10 < uncut[i].hit10 - kHitLoss) return false;
    return true;
  };
  if (!quiet) {
    std::printf("\nFloors chosen together, per power of a record's length in its cost\n\n"
                "| length power | tail floor | worth floor |");
    for (const Part& p : parts) std::printf(" %s: hit@10 · MRR · empty · memories · chars |", p.title.c_str());
    std::printf("\n|---|---|---|---|---|---|\n");
  }
  velk::CutModel best = model;
  double shortest = -1.0;
  for (double power : kLengthPowers) {
    velk::CutModel held = model;
    double held_chars = -1.0;
    for (int tail = 0; tail <= kTailSteps; ++tail)
      for (int step = 0; step <= kWorthSteps; ++step) {
        const velk::CutModel tried{model.weights, tail * kTailStep, model.deep_floor, step * kWorthStep, power};
        // A higher worth floor only leaves more out.
        if (!holds(tried)) break;
        if (double chars = outcome(parts[0], tried).chars; held_chars < 0 || chars < held_chars) {
          held_chars = chars;
          held = tried;
        }
      }
    if (held_chars < 0) continue;
    if (!quiet) {
      std::printf("| %.1f | %.3f | %.4f |", power, held.tail_floor, held.worth_floor);
      for (const Part& p : parts) {
        Outcome o = outcome(p, held);
        std::printf(" %.3f · %.3f · %.3f · %.1f · %.0f |", o.hit10, o.rr, o.empty, o.kept, o.chars);
      }
      std::printf("\n");
    }
    if (shortest < 0 || held_chars < shortest) {
      shortest = held_chars;
      best = held;
    }
  }
  return best;
}

// Splits the projects (and conversations) in two, fits weights and floors
// on each half, cuts the other with them, and prints the two halves' cut
// questions together beside the same questions uncut.
void cross_validate(const std::vector<Part>& parts) {
  // The one-tenant part asks the per-project part's questions in the same
  // order, so it takes their projects.
  auto group = [&](size_t part, size_t question) -> const std::string& {
    return parts[part == 0 ? 1 : part].questions[question].group;
  };
  std::map<std::string, int> half;
  for (size_t p = 1; p < parts.size(); ++p)
    for (const Asked& q : parts[p].questions) half[q.group];
  int next = 0;
  for (auto& [name, h] : half) h = next++ % 2;
  struct Sum {
    double hit10 = 0, rr = 0, uncut_hit10 = 0, uncut_rr = 0, chars = 0, answerable = 0, questions = 0;
  };
  std::vector<Sum> sums(parts.size());
  for (int held = 0; held < 2; ++held) {
    std::vector<Part> fitted = parts, cut = parts;
    for (size_t p = 0; p < parts.size(); ++p) {
      fitted[p].questions.clear();
      cut[p].questions.clear();
      for (size_t q = 0; q < parts[p].questions.size(); ++q)
        (half[group(p, q)] == held ? cut : fitted)[p].questions.push_back(parts[p].questions[q]);
    }
    const CutFeatures w = fit(fitted);
    std::vector<Outcome> uncut;
    for (const Part& p : fitted) uncut.push_back(outcome(p, velk::CutModel{w, 0.0, 0.0}));
    const velk::CutModel model = shortest_holding(fitted, uncut, velk::CutModel{w, 0.0, kDeepFloor}, true);
    for (size_t p = 0; p < parts.size(); ++p) {
      const Outcome o = outcome(cut[p], model), u = outcome(cut[p], velk::CutModel{w, 0.0, 0.0});
      Sum& s = sums[p];
      s.hit10 += o.hit10 * o.answerable;
      s.rr += o.rr * o.answerable;
      s.uncut_hit10 += u.hit10 * u.answerable;
      s.uncut_rr += u.rr * u.answerable;
      s.chars += o.chars * static_cast<double>(cut[p].questions.size());
      s.answerable += o.answerable;
      s.questions += static_cast<double>(cut[p].questions.size());
    }
  }
  std::printf("Cross-validated over two halves of the tuning projects and conversations\n\n"
              "| part | hit@10 cut · uncut | questions lost | MRR cut · uncut | chars |\n|---|---|---|---|---|\n");
  for (size_t p = 0; p < parts.size(); ++p) {
    const Sum& s = sums[p];
    std::printf("| %s | %.4f · %.4f | %.0f | %.4f · %.4f | %.1f |\n", parts[p].title.c_str(), s.hit10 / s.answerable,
                s.uncut_hit10 / s.answerable, s.uncut_hit10 - s.hit10, s.rr / s.answerable, s.uncut_rr / s.answerable,
                s.chars / s.questions);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  const auto flag = std::find(args.begin() + 1, args.end(), std::string_view("--cross-validate"));
  const bool validate = flag != args.end();
  if (validate) args.erase(flag);
  const velk::bench::QualityOptions options =
      velk::bench::parse_quality_options(static_cast<int>(args.size()), args.data(), __FILE__);
  const SplitSet shared = velk::bench::load_shared_stacks(options.data);
  const SplitSet talks = velk::bench::load_long_conversations(options.data);
  for (const SplitSet* s : {&shared, &talks})
    if (std::string fault = s->questions.empty() ? "no questions" : check(*s); !fault.empty()) {
      std::fprintf(stderr, "%s set: %s\n", s->title.c_str(), fault.c_str());
      return 1;
    }
  const std::vector<Part> parts = {ask(velk::bench::pooled(shared, "Shared stacks, one tenant")), ask(shared),
                                   ask(talks)};
  if (validate) {
    cross_validate(parts);
    return 0;
  }
  const CutFeatures w = fit(parts);

  std::printf("Tuning parts, cut by the fitted model\n\n| tail floor | deep floor |");
  for (const Part& p : parts) std::printf(" %s: hit@10 · MRR · empty · memories · chars |", p.title.c_str());
  std::printf("\n|---|---|---|---|---|\n");
  std::vector<Outcome> uncut;
  for (const Part& p : parts) uncut.push_back(outcome(p, velk::CutModel{w, 0.0, 0.0}));
  double short_enough = -1.0;
  for (double deep : {0.0, kDeepFloor})
    for (int step = 0; step <= 50; ++step) {
      const velk::CutModel model{w, step * 0.002, deep};
      std::printf("| %.3f | %.2f |", model.tail_floor, deep);
      for (const Part& p : parts) {
        Outcome o = outcome(p, model);
        std::printf(" %.3f · %.3f · %.3f · %.1f · %.0f |", o.hit10, o.rr, o.empty, o.kept, o.chars);
      }
      std::printf("\n");
      if (deep == kDeepFloor && short_enough < 0 && outcome(parts[0], model).chars <= kShortReply)
        short_enough = model.tail_floor;
    }
  if (short_enough >= 0)
    std::printf("\nThe pooled shared stacks' mean reply reaches %.0f characters at tail floor %.3f.\n", kShortReply,
                short_enough);
  const velk::CutModel chosen = shortest_holding(parts, uncut, velk::CutModel{w, 0.0, kDeepFloor});
  std::printf("\nconstexpr CutModel kFitted = {\n    {");
  for (size_t i = 0; i < kCutFeatures; ++i) std::printf("%s%.4f", i == 0 ? "" : i == 8 ? ",\n     " : ", ", w[i]);
  std::printf("},\n    %.3f,\n    %.2f,\n    %.4f,\n    %.1f};\n", chosen.tail_floor, chosen.deep_floor,
              chosen.worth_floor, chosen.length_power);
  return 0;
}
