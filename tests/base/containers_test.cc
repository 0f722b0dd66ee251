/*
 * Tests the intrusive list and the red-black tree by running random operations on them and on a
 * simple standard container side by side, comparing the two as they go. The generators have fixed
 * seeds, so a failing step number can be reproduced. The tree comparison is shared by a heap tree
 * and an arena tree. StringRef, whose byte order the tree's keys follow, is tested on its own.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "base/arena.h"
#include "base/intrusive_list.h"
#include "base/rb_tree.h"
#include "base/string_ref.h"

namespace vekt::fs {
namespace {

TEST(IntrusiveList, AgreesWithADeque) {
  struct Item {
    ListLink<Item> link;
  };
  using List = IntrusiveList<Item, &Item::link>;
  std::mt19937 random(1);
  Item items[12];
  List list;
  std::deque<Item*> model;

  for (int step = 0; step < 5000; ++step) {
    SCOPED_TRACE(step);
    Item* item = &items[random() % std::size(items)];
    // Takes the item out of the model only. The list still holds it, so the move operations below
    // have to unlink it themselves.
    const bool present = std::erase(model, item) != 0;
    ASSERT_EQ(item->link.linked(), present);
    switch (random() % 5) {
      case 0:
        list.MoveToFront(item);
        model.push_front(item);
        break;
      case 1:
        list.MoveToBack(item);
        model.push_back(item);
        break;
      case 2: {
        list.Remove(item);
        const auto at = model.begin() + random() % (model.size() + 1);
        // A null position means the end of the list, which the extra 1 in the random range makes
        // possible.
        list.InsertBefore(at == model.end() ? nullptr : *at, item);
        model.insert(at, item);
        break;
      }
      case 3: {  // Takes the list apart while walking it, and splices it together again.
        List rest;
        // The iterator must survive the removal of its current item, which may by then be linked
        // into the other list.
        for (Item& each : list) {
          list.Remove(&each);
          if (&each != item) rest.PushBack(&each);
        }
        list.PushBack(item);
        // Splicing appends the rest behind the item, so the item ends up first, as in the model.
        list.Splice(rest);
        ASSERT_TRUE(rest.empty());
        model.push_front(item);
        break;
      }
      default:
        ASSERT_EQ(list.Remove(item), present);
        ASSERT_EQ(list.PopBack(), model.empty() ? nullptr : model.back());
        if (!model.empty()) model.pop_back();
    }

    std::deque<Item*> forward, backward;
    for (Item& each : list) forward.push_back(&each);
    // Walking backwards as well checks the previous links, which the forward walk does not use.
    for (Item* each = list.back(); each != nullptr; each = List::Prev(each))
      backward.push_front(each);
    ASSERT_EQ(forward, model);
    ASSERT_EQ(backward, model);
    ASSERT_EQ(list.size(), model.size());
  }
}

TEST(StringRef, OrdersByUnsignedBytesAndTreatsAnEmptyEndAsNoBound) {
  const StringRef ascending[] = {{}, {"\0", 1}, "a", {"a\0", 2}, "ab", "b", "\x80"};
  // Looks for a neighbouring pair whose left side is greater or equal; finding none proves the
  // order strict.
  EXPECT_EQ(std::ranges::adjacent_find(ascending, &StringRef::ge), std::end(ascending));
  EXPECT_TRUE(StringRef("b").InRange("b", "c"));
  EXPECT_FALSE(StringRef("c").InRange("b", "c"));
  EXPECT_FALSE(StringRef("a").InRange("b", ""));
  EXPECT_TRUE(StringRef("\xff").InRange("b", ""));
}

void CompareWithSortedVector(RBTree& tree) {
  using Entry = std::pair<std::string, void*>;
  std::vector<Entry> model;
  std::mt19937 random(2);

  // Starts at 1 because the step becomes the stored value, and 0 would be a null pointer that
  // reads like a missing key.
  for (uintptr_t step = 1; step < 5000; ++step) {
    SCOPED_TRACE(step);
    // Up to three bytes out of four values give 1 + 4 + 16 + 64 = 85 possible keys, few enough
    // that steps often hit a key already present.
    std::string key(random() % 4, '\0');
    for (char& c : key) c = "\0ab\xff"[random() % 4];
    // The first entry not below the key and the first one above it; they coincide exactly when the
    // key is absent.
    const auto ceiling = std::ranges::lower_bound(model, key, {}, &Entry::first);
    const auto above = std::ranges::upper_bound(model, key, {}, &Entry::first);
    const bool present = ceiling != above;
    const Entry none(key, nullptr);

    ASSERT_EQ(tree.Get(key), present ? ceiling->second : nullptr);
    StringRef found = key;
    void* value = tree.NGet(&found);
    // NGet finds the key or the next greater one and PGet the key or the next smaller one, writing
    // the key found back. With no match the key stays as it was.
    ASSERT_EQ(Entry(found.view(), value), ceiling != model.end() ? *ceiling : none);
    found = key;
    value = tree.PGet(&found);
    ASSERT_EQ(Entry(found.view(), value), above != model.begin() ? above[-1] : none);

    RBTree::RBTreeIterator it(&tree);
    it.Seek(key);
    ASSERT_EQ(it.IsValid(), present);
    std::vector<Entry> forward, backward;
    for (it.NSeek(key); it.IsValid(); it.Next()) forward.emplace_back(it.Key().view(), it.Value());
    ASSERT_EQ(forward, std::vector(ceiling, model.end()));
    for (it.MaxSeek(); it.IsValid(); it.Prev()) backward.emplace_back(it.Key().view(), it.Value());
    ASSERT_EQ(backward, std::vector(model.rbegin(), model.rend()));

    value = reinterpret_cast<void*>(step);
    switch (random() % 4) {
      case 0:
        tree.Put(key, value);
        // Put leaves the value of an existing key alone, whereas writing through GetOrInsert
        // replaces it.
        if (!present) model.emplace(ceiling, key, value);
        break;
      case 1:
        ASSERT_EQ(std::exchange(*tree.GetOrInsert(key), value),
                  present ? ceiling->second : nullptr);
        model.emplace(model.erase(ceiling, above), key, value);
        break;
      default:
        tree.Remove(key);
        model.erase(ceiling, above);
    }
  }
}

TEST(RBTree, AgreesWithASortedVectorOnTheHeap) {
  RBTree tree;
  CompareWithSortedVector(tree);

  EXPECT_GT(tree.GetMemUsage(), 0);
  RBTree::RBTreeIterator it(&tree);
  for (it.MinSeek(); it.IsValid();) {
    const StringRef ownKey = it.Key();
    // The key refers to memory of the tree's own entry, so the iterator steps on before that entry
    // goes, and Remove must cope with a key that dies with it.
    it.Next();
    tree.Remove(ownKey);
  }
  EXPECT_EQ(tree.GetMemUsage(), 0);
}

TEST(RBTree, AgreesWithASortedVectorInAnArena) {
  Arena arena;
  RBTree tree(&arena);
  CompareWithSortedVector(tree);
  EXPECT_GE(arena.MemoryUsage(), tree.GetMemUsage());
}

}  // namespace
}  // namespace vekt::fs
