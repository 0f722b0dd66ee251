// What a row constraint puts into a request, and the families it is made of.
#include "table/request/row_constraint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/put.h"
#include "table/request/request_arena.h"

namespace vekt::fs {
namespace {

const uint8_t* TextBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Adds (family, qualifier) as the table API does; a null qualifier asks for the whole family.
void Add(VektCRowConstraint& rc, const char* family, const char* qual) {
  rc.addColumn(family, strlen(family), TextBytes(qual), qual == nullptr ? 0 : strlen(qual), false,
               0, nullptr, 0);
}

// Each family as "id:q1,q2".
std::vector<std::string> Families(const RowConstraint& msg) {
  std::vector<std::string> out;
  for (const Qualifier& q : msg.qualifiers()) {
    std::string text = std::to_string(q.family()) + ":";
    for (int i = 0; i < q.qualifiers_size(); ++i) text += (i ? "," : "") + q.qualifiers(i);
    out.push_back(text);
  }
  return out;
}

// Sixty cells, a few handed over and a reservation between, then each read back in order.
void FillAndRead(VektCColumnFamily& family) {
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    names.push_back("q" + std::to_string(i));
    const uint8_t* name = TextBytes(names.back().c_str());
    if (i == 30) family.reserveKeyValues(5);
    if (i % 7 == 3) {
      family.addKeyValue(new VektCKeyValue(name, names.back().size(), true));
    } else {
      const VektCKeyValue* made = family.addKeyValue(name, names.back().size());
      EXPECT_EQ(made, family.getKeyValue(i));
    }
    family.getKeyValue(i)->setValue(name, names.back().size());
  }
  ASSERT_EQ(family.getCellCount(), names.size());
  for (uint32_t i = 0; i < names.size(); ++i) {
    const VektCKeyValue* kv = family.getKeyValue(i);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kv->getValue()), kv->getValLength()),
              names[i]);
    EXPECT_EQ(family.findQualifier(TextBytes(names[i].c_str()), names[i].size()), kv);
  }
}

TEST(RowConstraint, AddsFamiliesAndQualifiersOnce) {
  VektCRowConstraint rc;
  Add(rc, "cf", nullptr);
  Add(rc, "cf", "a");  // Narrows the whole-family request to "a".
  Add(rc, "cf", "a");
  Add(rc, "CF", "b");  // Names differ in case: another family.
  rc.addColumn("cf", 2, TextBytes("x"), 0, false, 0, nullptr, 0);  // Empty qualifier: none added.
  Add(rc, "c", nullptr);                                           // A prefix of "cf".
  ASSERT_EQ(rc.getNumColumnFamilies(), 3u);
  EXPECT_EQ(rc.getColumnFamily(3), nullptr);
  EXPECT_EQ(rc.getNumCells(), 2u);  // "a" once, "b".
  const int ids[] = {30, 10, 20};   // Out of order: the message keeps the order of adding.
  for (uint32_t i = 0; i < 3; ++i) rc.getColumnFamily(i)->setFamilyId(ids[i]);

  RowConstraint msg;
  rc.encodeRowConstraintMsg(&msg, false, false);
  EXPECT_EQ(Families(msg), (std::vector<std::string>{"30:a", "10:b", "20:"}));
}

TEST(RowConstraint, EncodesOnlyTheBoundsThatWereSet) {
  const struct {
    const char* name;
    void (*set)(VektCRowConstraint&);
    bool hasVersions, hasMin, hasMax;
    int versions;
    int64_t min, max;
  } kCases[] = {
      {"fresh", [](VektCRowConstraint&) {}, false, false, false, 0, 0, 0},
      {"one time stamp", [](VektCRowConstraint& rc) { rc.setTimeStamp(100); }, false, true, true, 0,
       100, 101},
      {"the widest range",
       [](VektCRowConstraint& rc) { rc.setTimeRange(kNoMinStamp, kNoMaxStamp); }, false, false,
       false, 0, 0, 0},
      {"an upper bound only", [](VektCRowConstraint& rc) { rc.setTimeRange(kNoMinStamp, 7); },
       false, false, true, 0, 0, 7},
      {"no versions", [](VektCRowConstraint& rc) { rc.setNumVersions(0); }, true, false, false, 0,
       0, 0},
      {"three versions", [](VektCRowConstraint& rc) { rc.setNumVersions(3); }, true, false, false,
       3, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VektCRowConstraint rc;
    c.set(rc);
    RowConstraint msg;
    msg.set_getdeletes(true);  // The caller's field survives.
    rc.encodeRowConstraintMsg(&msg, true, true);
    EXPECT_TRUE(msg.getdeletes());
    EXPECT_EQ(msg.qualifiers_size(), 0);
    // -1 stands for "not set"; no case sets it.
    EXPECT_EQ(msg.has_maxversions() ? msg.maxversions() : -1, c.hasVersions ? c.versions : -1);
    EXPECT_EQ(msg.has_mintimestamp() ? msg.mintimestamp() : -1, c.hasMin ? c.min : -1);
    EXPECT_EQ(msg.has_maxtimestamp() ? msg.maxtimestamp() : -1, c.hasMax ? c.max : -1);
  }
}

TEST(RowConstraint, DocumentFamiliesTakeTheLastIdAndDocument) {
  VektCRowConstraint rc;
  const char first[] = "{1}";
  const char second[] = "{22}";
  rc.addColumn("doc", 3, nullptr, 0, true, 4, first, 3);
  rc.addColumn("doc", 3, nullptr, 0, false, 9, nullptr, 0);  // Without an id: nothing changes.
  VektCColumnFamily* cf = rc.getColumnFamily(0);
  EXPECT_EQ(cf->getFamilyId(), 4);
  EXPECT_EQ(cf->getJsonData(), first);
  rc.addColumn("doc", 3, nullptr, 0, true, 5, second, 4);
  EXPECT_EQ(rc.getNumColumnFamilies(), 1u);
  EXPECT_EQ(cf->getFamilyId(), 5);
  EXPECT_EQ(cf->getJsonData(), second);
  EXPECT_EQ(cf->getJsonSize(), 4u);
}

TEST(ColumnFamily, NamesComeFromTheFamilyOrItsSharedName) {
  VektCColumnFamily unnamed;
  EXPECT_EQ(unnamed.getFamily(), nullptr);  // An id with no name in the schema.
  EXPECT_EQ(unnamed.getFamilyLen(), 0u);
  EXPECT_TRUE(unnamed.compareFamily("", 0));
  EXPECT_FALSE(unnamed.compareFamily("a", 1));

  VektCColumnFamily shared;
  shared.setFamily(std::make_shared<const std::string>("cf1"));
  EXPECT_EQ(shared.familyName(), "cf1");
  EXPECT_TRUE(shared.compareFamily("cf1", 3));
  EXPECT_FALSE(shared.compareFamily("cf10", 3 + 1));
  EXPECT_FALSE(shared.compareFamily("cf", 2));
}

TEST(ColumnFamily, ACopyOwnsItsQualifiersAndLeavesTheValues) {
  char qual[] = "q1";
  VektCRowConstraint rc;
  rc.addColumn("cf", 2, TextBytes(qual), 2, true, 3, nullptr, 0);
  VektCColumnFamily* source = rc.getColumnFamily(0);
  source->getKeyValue(0)->setValue(TextBytes("value"), 5);

  VektCColumnFamily copy(*source);
  qual[0] = 'X';  // The request's bytes change; the copy's do not.
  EXPECT_TRUE(copy.getCopyValues());
  EXPECT_EQ(copy.getFamilyId(), 0);
  EXPECT_EQ(copy.familyName(), "cf");
  ASSERT_EQ(copy.getCellCount(), 1u);
  const VektCKeyValue* kv = copy.getKeyValue(0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kv->getQualifier()), 2), "q1");
  EXPECT_EQ(kv->getValue(), nullptr);
  EXPECT_EQ(copy.findQualifier(TextBytes("q1"), 2), kv);
  EXPECT_EQ(copy.findQualifier(TextBytes("q"), 1), nullptr);
}

TEST(ColumnFamily, KeepsEveryCellInOrderAcrossItsBlocksAndHandedCells) {
  // Past the first few blocks, with a reservation between, and cells handed over among them; a
  // copying family, so that every cell also owns bytes to free. Its room from the heap, and from
  // an arena whose chunks fill up on the way.
  for (const bool inArena : {false, true}) {
    SCOPED_TRACE(inArena ? "arena" : "heap");
    RequestArena arena(64);
    VektCColumnFamily family(/*copyValues=*/true, inArena ? &arena : nullptr);
    FillAndRead(family);
  }
}

TEST(RowConstraint, FilesCellsOfManyFamiliesFromAnArena) {
  // More families and cells than the first chunks hold, filed in turn, as a mutation files them.
  RequestArena arena(512);
  VektCRowConstraint rc(&arena);
  std::vector<std::string> families, qualifiers;
  for (int i = 0; i < 20; ++i) families.push_back("family-" + std::to_string(i));
  for (int i = 0; i < 12; ++i) qualifiers.push_back("q" + std::to_string(i));
  std::deque<std::string> names;  // Borrowed by the families: each stays where it is.
  for (const std::string& q : qualifiers) {
    for (const std::string& f : families) {
      // Each name in a buffer of its own: a family is found by its bytes, not by where they lie.
      const std::string& name = names.emplace_back(f);
      VektCKeyValue* kv = rc.fileCell(name.data(), name.size(), TextBytes(q.c_str()), q.size());
      kv->setValue(TextBytes(f.c_str()), f.size());
    }
  }
  ASSERT_EQ(rc.getNumColumnFamilies(), families.size());
  EXPECT_EQ(rc.getNumCells(), families.size() * qualifiers.size());
  for (uint32_t i = 0; i < families.size(); ++i) {
    const VektCColumnFamily* cf = rc.getColumnFamily(i);
    ASSERT_EQ(cf->getCellCount(), qualifiers.size());
    for (uint32_t k = 0; k < qualifiers.size(); ++k) {
      const VektCKeyValue* kv = cf->getKeyValue(k);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(kv->getQualifier()), kv->getQualLength()),
                qualifiers[k]);
      EXPECT_EQ(kv->getValue(), TextBytes(families[i].c_str()));
    }
  }
}

TEST(RequestArena, PartsAreAlignedApartAndMayOutgrowAnyChunk) {
  // With and without an owner's first room, which the parts fill before any chunk.
  for (const bool withRoom : {false, true}) {
    SCOPED_TRACE(withRoom ? "room" : "chunks only");
    alignas(std::max_align_t) char first[100];
    RequestArena arena(100);
    if (withRoom) arena.UseFirstRoom(first, sizeof first);
    struct Part {
      char* room;
      size_t size;
    };
    std::vector<Part> parts;
    for (const size_t size : {1, 24, 3, 96, 8, 5000, 7, 40, 700, 2, 16}) {
      for (const size_t align : {1, 8, 16}) {
        auto* room = static_cast<char*>(arena.Take(size, align));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(room) % align, 0U) << size;
        memset(room, static_cast<int>(parts.size()), size);  // The whole part is writable.
        parts.push_back({room, size});
      }
    }
    EXPECT_EQ(parts[0].room == first, withRoom);
    for (size_t i = 0; i < parts.size(); ++i) {
      // Each still holds what was written into it: no two overlap.
      EXPECT_EQ(std::string(parts[i].room, parts[i].size),
                std::string(parts[i].size, static_cast<char>(i)));
    }
  }
}

TEST(RequestArena, AFamilyOfFourCellsFitsInAMutationsFirstRoom) {
  // The room that a mutation's owner keeps for it holds the first family and its first four cells
  // whole; the next family's go to a chunk, and the arena's end gives back only its chunks (a room
  // on the stack given back to the blocks would crash).
  alignas(std::max_align_t) char room[VektCMutation::kFirstChunk];
  const auto inRoom = [&](const void* part, size_t size) {
    const auto* at = static_cast<const char*>(part);
    return at >= room && at + size <= room + sizeof room;
  };
  RequestArena arena(512);
  arena.UseFirstRoom(room, sizeof room);
  {
    VektCRowConstraint rc(&arena);
    const std::string qualifiers = "abcd";
    for (const char& q : qualifiers) {
      rc.fileCell("f", 1, TextBytes(&q), 1)->setValue(TextBytes(&q), 1);
    }
    const VektCColumnFamily* cf = rc.getColumnFamily(0);
    EXPECT_TRUE(inRoom(cf, sizeof(VektCColumnFamily)));
    for (uint32_t i = 0; i < qualifiers.size(); ++i) {
      EXPECT_TRUE(inRoom(cf->getKeyValue(i), sizeof(VektCKeyValue))) << i;
    }
    rc.fileCell("g", 1, TextBytes("e"), 1)->setValue(TextBytes("w"), 1);
    EXPECT_FALSE(inRoom(rc.getColumnFamily(1), sizeof(VektCColumnFamily)));
    for (uint32_t i = 0; i < qualifiers.size(); ++i) {
      EXPECT_EQ(rc.getColumnFamily(0)->getKeyValue(i)->getValue(), TextBytes(&qualifiers[i]));
    }
    EXPECT_EQ(rc.getColumnFamily(1)->getKeyValue(0)->getValue(), TextBytes("w"));
  }
}

TEST(ColumnFamily, CellsMadeTogetherSitSideBySideAndFreeWhatTheyOwn) {
  // Only cells made in the family's blocks, some one by one and some at once: each of a copying
  // family's cells owns copies that the family must free when it ends (the leak checker says).
  VektCColumnFamily family(/*copyValues=*/true);
  EXPECT_EQ(family.addKeyValues(0), nullptr);
  family.addKeyValue(TextBytes("a"), 1)->setValue(TextBytes("va"), 2);
  VektCKeyValue* made = family.addKeyValues(6);  // Past the first block's room.
  ASSERT_NE(made, nullptr);
  const std::string names = "bcdefg";
  for (size_t i = 0; i < names.size(); ++i) {
    made[i].setQualifier(TextBytes(&names[i]), 1);
    made[i].setValue(TextBytes(&names[i]), 1);
  }
  family.addKeyValue(TextBytes("h"), 1)->setValue(TextBytes("vh"), 2);
  ASSERT_EQ(family.getCellCount(), 8U);
  for (uint32_t i = 1; i <= names.size(); ++i) EXPECT_EQ(family.getKeyValue(i), &made[i - 1]);
  const VektCKeyValue* cell = family.findQualifier(TextBytes("d"), 1);
  ASSERT_NE(cell, nullptr);
  EXPECT_NE(cell->getValue(), TextBytes(&names[2]));  // A copy, not the caller's bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell->getValue()), 1), "d");
}

}  // namespace
}  // namespace vekt::fs
