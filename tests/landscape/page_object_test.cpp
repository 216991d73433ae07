// The page object: what the engine and the usage log become on the page.
#include "core/json.h"
#include "landscape/landscape.h"
#include "landscape_fixture.h"

namespace velk::landscape_test {
namespace {

// page() builds a fresh page on each call, so every helper re-queries the engine and adds to
// engine.calls.
class PageObject : public ScratchTest {
 protected:
  Value page(const std::string& tenant = "acme") { return build_landscape(engine, data_dir(), tenant); }

  // The lobes after the core.
  List tag_lobes() {
    // Every page in these tests has the core lobe first, so erasing begin() leaves only the tag
    // lobes.
    List lobes = page().get("lobes")->as_list();
    lobes.erase(lobes.begin());
    return lobes;
  }
  // This replaces the whole introspect answer, so totals, types and causal stats are absent.
  void tags(List rows) { engine.answers["introspect"] = Object{{"tag_frequency", std::move(rows)}}; }

  // The `v` of the stat entry or substrate entry called `k`.
  std::string entry_value(const char* section, const std::string& k) {
    // Entries are matched by k. The value comes back as JSON text, so strings stay quoted. A
    // missing entry fails the test and returns "", which no expectation equals.
    const Value p = page();
    for (const Value& e : p.get(section)->as_list())
      if (e.get("k")->as_str() == k) return to_json(*e.get("v"));
    ADD_FAILURE() << "no entry " << k;
    return "";
  }

  ScriptedEngine engine;
};

TEST_F(PageObject, WholePageFromAStore) {
  engine.answers["stats"] = Object{{"record_count", 1200},          {"sstable_count", 3},
                                   {"partition_count", 2},          {"total_records", 2400},
                                   {"embedder_model_id", "local:hash-embed:v2"},
                                   {"vector_index_strategy", "exact"}};
  engine.answers["introspect"] = Object{
      {"tenant_id", "acme"},
      {"total_records", 10000},
      {"type_distribution", Object{{"long_term", 9000}, {"artifact", 1000}}},
      {"tag_frequency", List{Object{{"tag", "build"}, {"count", 100}}, Object{{"tag", "deploy"}, {"count", 3}}}},
      {"causal_stats", Object{{"root_count", 42}}}};
  // Two recall calls and one remember call give the activity rows below.
  write_log("{\"tool\": \"recall\"}\n{\"tool\": \"remember\"}\n{\"tool\": \"recall\"}\n");

  const std::string dd = data_dir();
  // The headline and the tenant card use introspect's 10000, not the 2400 from stats. Stats feeds
  // the other figures: live records 1,200, SSTables × 3, WAL segments 2 from partition_count, v2
  // after the model id's last colon, and ~2,400. The expected weights are 48 for 100 events and 8
  // for 3. Event types list the type keys first, then the tags.
  EXPECT_EQ(to_json(page()),
            R"({"sample": false, "scanned_at": "live", "data_dir": ")" + dd +
                R"(", "headline": {"events": 10000, "tenants": 1}, "stats": [)"
                R"J({"k": "Memories (tenant)", "v": "10,000", "s": "acme", "fire": true}, )J"
                R"({"k": "Causal roots", "v": "42", "s": "lineage entry points"}, )"
                R"({"k": "Live records", "v": "1,200", "s": "hot memtable"}, )"
                R"({"k": "Distinct tags", "v": "2", "s": "memory shapes"}, )"
                R"({"k": "SSTables", "v": "3", "s": "compacted"}, )"
                R"({"k": "Engine records", "v": "2,400", "s": "incl. vectors"}], "lobes": [)"
                R"({"key": "core", "name": "VELK cortex", "color": "#35e0d0", "weight": 30, "tag": "the spine", )"
                R"("role": "The shared memory every agent step writes into \u2014 each decision, plan, and outcome )"
                R"(landing with its caused_by, on one causal spine.", "scopes": ["acme"]}, )"
                R"({"key": "tag0", "name": "build", "color": "#f5b13d", "weight": 48, "tag": "100 events", )"
                R"("role": "Memories tagged \u201cbuild\u201d \u2014 a real cluster in your active store.", )"
                R"("scopes": ["#build"]}, )"
                R"({"key": "tag1", "name": "deploy", "color": "#b98cff", "weight": 8, "tag": "3 events", )"
                R"("role": "Memories tagged \u201cdeploy\u201d \u2014 a real cluster in your active store.", )"
                R"("scopes": ["#deploy"]}], )"
                R"("event_types": ["long_term", "artifact", "build", "deploy"], )"
                R"("activity": [{"tool": "recall", "count": 2}, {"tool": "remember", "count": 1}], "substrate": [)"
                R"({"k": "LSM levels", "v": "SSTables \u00d7 3", "s": "leveled + compacted"}, )"
                R"({"k": "WAL segments", "v": "2", "s": "one per live scope"}, )"
                R"({"k": "Recall signal", "v": "5-way composite", )"
                R"("s": "sim\u00b7recency\u00b7causal\u00b7importance\u00b7tags"}, )"
                R"({"k": "Semantic layer", "v": "v2", "s": "exact"}, )"
                R"({"k": "Audit trail", "v": "caused_by DAG", "s": "trace_cause any decision"}, )"
                R"({"k": "Clock", "v": "HLC", "s": "hybrid logical"}, )"
                R"({"k": "Data residency", "v": "local-first", "s": ")" + dd + R"( \u00b7 no cloud"}, )"
                R"({"k": "Engine records", "v": "~2,400", "s": "incl. SSTable + vectors"}], )"
                R"("vitals": [{"d": "core", "t": "live store \u2014 acme"}, )"
                R"({"d": "ok", "t": "local-first \u2014 your memory never leaves this machine"}], )"
                R"("note": "Rendered live from your own engine (counts, tags, and metadata only \u2014 never )"
                R"(memory content). Lobes are your active tenant's real tag clusters."})");

  // Stats is called first with no arguments, then introspect with the tenant as its only argument.
  ASSERT_EQ(engine.calls.size(), 2u);
  EXPECT_EQ(engine.calls[0].op, "stats");
  EXPECT_TRUE(engine.calls[0].args.empty());
  EXPECT_EQ(engine.calls[1].op, "introspect");
  EXPECT_EQ(engine.calls[1].args, List{"acme"});
}

// Missing operations, thrown errors, JSON text that is not an object and a list must all yield the
// same empty page, never an exception.
TEST_F(PageObject, EngineThatFailsOrAnswersOddlyGivesAnEmptyPage) {
  struct Case {
    const char* what;
    std::function<void(ScriptedEngine&)> script;
  } cases[] = {
      {"both operations missing", [](ScriptedEngine&) {}},
      {"both raise", [](ScriptedEngine& e) {
         e.failures.emplace("stats", RuntimeError("engine closed"));
         e.failures.emplace("introspect", ValueError("bad tenant"));
       }},
      {"JSON text of an array and of null", [](ScriptedEngine& e) {
         e.answers["stats"] = "[1, 2]";
         e.answers["introspect"] = "null";
       }},
      {"text that is no JSON, and a list", [](ScriptedEngine& e) {
         e.answers["stats"] = "not json";
         e.answers["introspect"] = List{Object{{"total_records", 5}}};
       }},
  };
  for (const Case& c : cases) {
    // Assigning a new engine also clears the answers and recorded calls of the previous case.
    engine = ScriptedEngine{};
    c.script(engine);
    const Value p = page();
    // With no usable answer, events fall to 0, only the core lobe remains and no event types are
    // listed. Causal roots and the semantic layer show a dash, while engine records show "0".
    EXPECT_EQ(to_json(*p.get("headline")), R"({"events": 0, "tenants": 1})") << c.what;
    EXPECT_EQ(p.get("lobes")->as_list().size(), 1u) << c.what;
    EXPECT_EQ(to_json(*p.get("event_types")), "[]") << c.what;
    EXPECT_EQ(entry_value("stats", "Causal roots"), R"("\u2014")") << c.what;
    EXPECT_EQ(entry_value("stats", "Engine records"), R"("0")") << c.what;
    EXPECT_EQ(entry_value("substrate", "Semantic layer"), R"("\u2014")") << c.what;
  }
}

TEST_F(PageObject, EngineAnswerAsJsonTextIsRead) {
  // String answers are parsed as JSON, so the 1234567 here is grouped as "1,234,567".
  engine.answers["stats"] = R"({"total_records": 1234567})";
  engine.answers["introspect"] = R"({"total_records": 7, "tag_frequency": [{"tag": "x", "count": 2}]})";
  EXPECT_EQ(entry_value("stats", "Engine records"), R"("1,234,567")");
  EXPECT_EQ(entry_value("stats", "Memories (tenant)"), R"("7")");
  EXPECT_EQ(tag_lobes().size(), 1u);
}

TEST_F(PageObject, TagLobeCountsWeightsAndNames) {
  const std::string fifty(50, 'x');
  // The rows are an empty tag with count 0, a 50-character tag with no count, a null tag with 2.9,
  // and a row with no tag whose count is the text "12".
  tags({Object{{"tag", "big"}, {"count", 100}}, Object{{"tag", "small"}, {"count", 3}},
        Object{{"tag", ""}, {"count", 0}}, Object{{"tag", fifty}}, Object{{"tag", Value()}, {"count", 2.9}},
        Object{{"count", "12"}}});
  const List lobes = tag_lobes();
  ASSERT_EQ(lobes.size(), 6u);
  struct Expect {
    const char* name;
    int64_t weight;
    const char* tag;
    const char* scopes;
  } want[] = {
      {"big", 48, "100 events", R"(["#big"])"},
      {"small", 8, "3 events", R"(["#small"])"},
      {"cluster 3", 8, "1 events", "[]"},
      {"", 8, "1 events", ""},  // the 40-character cut, checked below
      {"None", 8, "2 events", R"(["#None"])"},
      {"cluster 6", 12, "12 events", "[]"},
  };
  for (size_t i = 0; i < lobes.size(); ++i) {
    const Value& l = lobes[i];
    EXPECT_EQ(l.get("key")->as_str(), "tag" + std::to_string(i));
    EXPECT_EQ(l.get("weight")->as_int(), want[i].weight) << i;
    EXPECT_EQ(l.get("tag")->as_str(), want[i].tag) << i;
    if (i == 3) continue;
    EXPECT_EQ(l.get("name")->as_str(), want[i].name) << i;
    EXPECT_EQ(to_json(*l.get("scopes")), want[i].scopes) << i;
  }
  const std::string forty(40, 'x');
  EXPECT_EQ(lobes[3].get("name")->as_str(), forty);
  EXPECT_EQ(to_json(*lobes[3].get("scopes")), "[\"#" + forty + "\"]");
  EXPECT_EQ(lobes[3].get("role")->as_str(),
            "Memories tagged \u201c" + forty + "\u201d \u2014 a real cluster in your active store.");
  // The sixth lobe takes the color at its own position in the palette.
  EXPECT_EQ(lobes[5].get("color")->as_str(), "#e0863d");
}

// Only the first six tags become lobes, but Distinct tags counts all ten rows.
TEST_F(PageObject, OnlySixLobesButEveryTagCounts) {
  List rows;
  for (int i = 0; i < 10; ++i) rows.push_back(Object{{"tag", "t" + std::to_string(i)}, {"count", 5}});
  tags(rows);
  EXPECT_EQ(tag_lobes().size(), 6u);
  EXPECT_EQ(entry_value("stats", "Distinct tags"), R"("10")");
}

TEST_F(PageObject, EventTypesAreDistinctNonEmptyAndAtMostFourteen) {
  // The tag "artifact" repeats a type and is dropped, and the empty tag is skipped. Types keep
  // their order ahead of the tags.
  engine.answers["introspect"] = Object{
      {"type_distribution", Object{{"long_term", 1}, {"artifact", 2}}},
      {"tag_frequency", List{Object{{"tag", "artifact"}}, Object{{"tag", ""}}, Object{{"tag", "build"}}}}};
  EXPECT_EQ(to_json(*page().get("event_types")), R"(["long_term", "artifact", "build"])");

  Object types;
  for (int i = 0; i < 12; ++i) types.set("type" + std::to_string(i), 1);
  List rows;
  for (int i = 0; i < 8; ++i) rows.push_back(Object{{"tag", "tag" + std::to_string(i)}});
  rows.push_back(Object{{"tag", "ninth tag, never a type"}});
  engine.answers["introspect"] = Object{{"type_distribution", types}, {"tag_frequency", rows}};
  // Twelve types plus tag0 and tag1 reach the cap of 14, so tags from tag2 onward are cut.
  const List shown = page().get("event_types")->as_list();
  ASSERT_EQ(shown.size(), 14u);
  EXPECT_EQ(shown[11].as_str(), "type11");
  EXPECT_EQ(shown[13].as_str(), "tag1");
}

TEST_F(PageObject, RootCountFallsBackToRootsAndShowsADashForZero) {
  struct Case {
    Value causal;
    const char* shown;
  } cases[] = {
      {Object{{"root_count", true}, {"roots", 7}}, R"("7")"},
      {Object{{"root_count", 1500}}, R"("1,500")"},
      {Object{{"root_count", 0}, {"roots", 9}}, R"("\u2014")"},
      {Object{{"records_with_causes", 3}}, R"("\u2014")"},
      {Object{}, R"("\u2014")"},
  };
  for (const Case& c : cases) {
    engine.answers["introspect"] = Object{{"causal_stats", c.causal}};
    EXPECT_EQ(entry_value("stats", "Causal roots"), c.shown) << to_json(c.causal);
  }
}

TEST_F(PageObject, TenantCountIsGroupedOnTheCardAndANumberInTheHeadline) {
  engine.answers["introspect"] = Object{{"total_records", 10000}};
  EXPECT_EQ(entry_value("stats", "Memories (tenant)"), R"("10,000")");
  EXPECT_EQ(to_json(*page().get("headline")), R"({"events": 10000, "tenants": 1})");
  // A count that is no number reads as 0; a boolean is no number.
  engine.answers["introspect"] = Object{{"total_records", true}};
  EXPECT_EQ(entry_value("stats", "Memories (tenant)"), R"("0")");
  engine.answers["stats"] = Object{{"total_records", 2048.5}, {"sstable_count", "3"}};
  EXPECT_EQ(entry_value("stats", "Engine records"), R"("2,048.5")");
  EXPECT_EQ(entry_value("substrate", "LSM levels"), R"("SSTables \u00d7 0")");
}

TEST_F(PageObject, SemanticLayerShowsTheModelAfterItsLastColon) {
  struct Case {
    Value stats;
    const char* model;
    const char* strategy;
  } cases[] = {
      {Object{{"embedder_model_id", "local:hash:v2"}, {"vector_index_strategy", "hnsw"}}, R"("v2")", R"("hnsw")"},
      {Object{{"embedder_model_id", "vendor:"}}, R"("\u2014")", R"("vector recall")"},
      {Object{{"embedder_model_id", "plain"}, {"vector_index_strategy", Value()}}, R"("plain")", "null"},
      {Object{{"embedder_model_id", Value()}, {"vector_index_strategy", List{"exact", 2}}}, R"("None")",
       R"(["exact", 2])"},
      {Object{}, R"("\u2014")", R"("vector recall")"},
  };
  for (const Case& c : cases) {
    engine.answers["stats"] = c.stats;
    const Value p = page();
    // Semantic layer is the fourth substrate entry, as the whole-page test shows.
    const Value& semantic = p.get("substrate")->as_list()[3];
    EXPECT_EQ(to_json(*semantic.get("v")), c.model) << to_json(c.stats);
    EXPECT_EQ(to_json(*semantic.get("s")), c.strategy) << to_json(c.stats);
  }
}

TEST_F(PageObject, MalformedTagRowsFailThePage) {
  // A row that is not an object, a count that is non-numeric text and a tag_frequency that is an
  // object and not a list each throw. The count case must throw a ValueError.
  tags({"just a text"});
  EXPECT_THROW(page(), Error);
  tags({Object{{"tag", "x"}, {"count", "many"}}});
  try {
    page();
    ADD_FAILURE() << "a count of \"many\" was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "ValueError");
  }
  engine.answers["introspect"] = Object{{"tag_frequency", Object{{"tag", "x"}}}};
  EXPECT_THROW(page(), Error);
}

}  // namespace
}  // namespace velk::landscape_test
