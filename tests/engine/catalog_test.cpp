// The catalog's compact parts: event ids, short id lists and the event id
// table.
#include <gtest/gtest.h>

#include "engine/catalog.h"

namespace velk {
namespace {

std::vector<uint32_t> ids(const IdList& list) { return list; }

TEST(IdListTest, KeepsItsIdsInlineOnTheHeapAndThroughCopiesAndMoves) {
  for (uint32_t n : {0u, 1u, 2u, 3u, 9u}) {
    IdList list;
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < n; ++i) {
      list.push_back(i * 7 + 1);
      expected.push_back(i * 7 + 1);
    }
    ASSERT_EQ(ids(list), expected) << n;
    IdList copy = list;
    IdList assigned;
    assigned.push_back(99);
    assigned = copy;
    IdList moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    copy.push_back(5);  // a moved-from list is usable
    EXPECT_EQ(ids(copy), std::vector<uint32_t>{5});
    EXPECT_EQ(ids(assigned), expected);
    EXPECT_EQ(ids(moved), expected);
    moved = std::move(assigned);
    EXPECT_EQ(ids(moved), expected);
    EXPECT_EQ(ids(list), expected);
  }
}

TEST(BlockArrayTest, GrowsWithoutMovingWhatItHolds) {
  BlockArray<std::string, 4 * sizeof(std::string)> a(1);  // blocks of four
  a[0] = "first";
  const std::string* first = &a[0];
  size_t expected = 1;
  for (size_t n : {4u, 5u, 3u, 13u}) {
    a.grow_to(n);
    expected = std::max(expected, n);
    EXPECT_EQ(a.size(), expected);
  }
  EXPECT_EQ(&a[0], first);
  EXPECT_EQ(a[0], "first");
  for (size_t i = 1; i < a.size(); ++i) {
    EXPECT_TRUE(a[i].empty()) << i;
    a[i] = std::to_string(i);
  }
  a.grow_to(2);  // never shrinks
  EXPECT_EQ(a.size(), 13u);
  EXPECT_EQ(a[12], "12");
}

TEST(EventIdTest, ReadsBackExactlyAsWritten) {
  const char* cases[] = {
      "",
      "1b4e28ba-2fa1-11d2-883f-0016d3cca427",   // kept as its 16 bytes
      "1B4E28BA-2FA1-11D2-883F-0016D3CCA427",   // upper case: kept as text
      "1b4e28ba-2fa1-11d2-883f-0016d3cca42",    // one digit short
      "1b4e28ba-2fa1-11d2-883f-0016d3cca427x",  // one too many
      "1b4e28ba+2fa1-11d2-883f-0016d3cca427",   // no dash
      "1b4e28ba-2fa1-11d2-883f-0016d3cca4g7",   // not hex
      "imported note 7",
  };
  for (const char* text : cases) {
    EventId id(text);
    EXPECT_EQ(id.str(), text);
    EXPECT_TRUE(id == std::string(text)) << text;
    EXPECT_FALSE(id == std::string(text) + "0") << text;
    EventId copy = id, moved = std::move(copy);
    EXPECT_EQ(moved.str(), text);
    copy = moved;
    EXPECT_EQ(copy.str(), text);
    EXPECT_EQ("<" + moved + ">", std::string("<") + text + ">");
  }
  EXPECT_FALSE(EventId("1b4e28ba-2fa1-11d2-883f-0016d3cca427") == "1b4e28ba-2fa1-11d2-883f-0016d3cca428");
  EXPECT_LE(sizeof(EventId), 24u);
}

TEST(CatalogTest, FindsEveryEventIdAcrossGrowthAndWiresLateParents) {
  Catalog catalog;
  catalog.add_tenant("t", 1, 0);
  auto add = [&](uint32_t seq, std::string id, std::vector<std::string> parents) {
    RecordMeta r;
    r.event_id = std::move(id);
    r.tenant = 1;
    r.doc = seq - 1;
    catalog.add(seq, std::move(r), parents);
  };
  // The child names its parent before the parent is stored.
  add(1, "child", {"parent"});
  for (uint32_t seq = 2; seq < 5000; ++seq)
    add(seq, seq % 3 ? "0f0e0d0c-0b0a-4908-8706-" + std::to_string(100000000000 + seq) : "note " + std::to_string(seq),
        {});
  add(5000, "parent", {});
  for (uint32_t seq = 2; seq < 5000; ++seq) ASSERT_EQ(catalog.find(catalog.record(seq).event_id), seq);
  EXPECT_EQ(catalog.find("child"), 1u);
  EXPECT_EQ(catalog.find("missing"), 0u);
  EXPECT_EQ(ids(catalog.record(1).parents), std::vector<uint32_t>{5000});
  EXPECT_EQ(ids(catalog.record(5000).children), std::vector<uint32_t>{1});
}

// The id table doubles and moves its ids over a few at each add: every id
// is found at every point of the move, one indexed again under a later
// record finds that record.
TEST(CatalogTest, FindsEveryIdWhileTheTableMovesItsIds) {
  Catalog catalog;
  catalog.add_tenant("t", 1, 0);
  auto id = [](uint32_t n) { return "0f0e0d0c-0b0a-4908-8706-" + std::to_string(100000000000 + n); };
  for (uint32_t seq = 1; seq <= 2100; ++seq) {
    RecordMeta r;
    r.event_id = seq == 2100 ? id(700) : id(seq);
    r.tenant = 1;
    r.doc = seq - 1;
    catalog.add(seq, std::move(r), {});
    for (uint32_t earlier = 1; earlier <= std::min(seq, 2099u); ++earlier)
      ASSERT_EQ(catalog.find(id(earlier)), earlier == 700 && seq == 2100 ? 2100u : earlier) << seq;
  }
}

// Parents looked up before the lock: those of the tenant found then are
// taken as found, one not found then is looked up again (it may have
// arrived since), one still missing waits, and one of another tenant is
// never wired.
TEST(CatalogTest, WiresParentsLookedUpBeforehand) {
  Catalog catalog;
  catalog.add_tenant("t", 1, 0);
  catalog.add_tenant("u", 2, 0);
  auto meta = [](const char* id, uint32_t tenant, uint32_t doc) {
    RecordMeta r;
    r.event_id = id;
    r.tenant = tenant;
    r.doc = doc;
    return r;
  };
  catalog.add(1, meta("a", 1, 0), {});
  catalog.add(2, meta("other", 2, 0), {});
  const ParentLookup found{1, {1}, {1, 3}};  // "late" came after the look-up
  catalog.add(3, meta("late", 1, 1), {});
  catalog.add(4, meta("summary", 1, 2), {"a", "late", "other", "missing"}, &found);
  EXPECT_EQ(ids(catalog.record(4).parents), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(ids(catalog.record(1).children), std::vector<uint32_t>{4});
  EXPECT_EQ(ids(catalog.record(3).children), std::vector<uint32_t>{4});
  EXPECT_TRUE(catalog.record(2).children.empty());
  catalog.add(5, meta("missing", 1, 3), {});
  EXPECT_EQ(ids(catalog.record(5).children), std::vector<uint32_t>{4});
}

}  // namespace
}  // namespace velk
