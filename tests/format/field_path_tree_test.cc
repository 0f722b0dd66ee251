#include "format/rowcol/field_path_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vekt::fs {
namespace {

std::string Label(const FPTreeNodeV2* node) {
  if (node->isEntireArrayChild()) return "[]";
  if (node->isArrayField()) {
    return "[" + std::to_string(node->getArrayIdx()) + "]";
  }
  return std::string(node->getKey().view());
}

// Such as a*([](b*),b*): the label, * for a leaf, ! for a secondary index, then the children in
// the order of the full iterator. Its named children are those of the map list.
std::string Dump(FPTreeNodeV2* node) {
  std::string children;
  std::vector<FPTreeNodeV2*> named;
  for (FPTreeNodeV2::ChildIterator it(node); it.IsValid();) {
    FPTreeNodeV2* child = it.Next();
    if (!child->isArrayField() && !child->isEntireArrayChild()) named.push_back(child);
    children += (children.empty() ? "" : ",") + Dump(child);
  }
  std::vector<FPTreeNodeV2*> listed;
  for (FPTreeNodeV2* child = node->getMapChildren(); child != nullptr; child = child->getNext()) {
    listed.push_back(child);
  }
  EXPECT_EQ(named, listed);
  return Label(node) + (node->isLeafNode() ? "*" : "") + (node->fieldForSI() ? "!" : "") +
         (children.empty() ? "" : "(" + children + ")");
}

TEST(FieldPathTree, InsertsInOrderAndSpreadsWholeArrayPaths) {
  const struct {
    std::vector<std::pair<const char*, bool>> paths;  // With their secondary-index flags.
    const char* tree;
  } kCases[] = {
      {{{"b", false}, {"a", false}, {"ab", true}}, "(a*,ab*!,b*)"},
      {{{"x[5]", false}, {"x[2]", false}, {"x[10]", false}}, "(x([2]*,[5]*,[10]*))"},
      {{{"a", false}, {"a.b", false}, {"a", false}}, "(a*(b*))"},
      {{{"", false}}, "*"},
      {{{"a[]", false}, {"a[2]", false}}, "(a*([]*,[2]*))"},
      {{{"a[].b", false}}, "(a([](b*),b*))"},
      // Element 1 gets b as well, as a leaf that no secondary index asked for.
      {{{"a[].b", true}, {"a[1].c", false}}, "(a([](b*!),[1](b*,c*),b*!))"},
      // All of b stays in element 1, not only c.
      {{{"a[].b", false}, {"a[1].b.c", false}}, "(a([](b*),[1](b*(c*)),b*))"},
      {{{"a[]", false}, {"a[1].b.c", false}}, "(a*([]*,[1]*(b(c*))))"},
      {{{"a[x]", false}}, "(a)"},  // Malformed: the valid beginning stays, without leaf marks.
  };
  for (const auto& c : kCases) {
    FPTreeV2 tree;
    int err = 0;
    for (const auto& [path, forIndex] : c.paths) err = tree.Insert(path, forIndex);
    EXPECT_EQ(Dump(tree.getRoot()), c.tree);
    EXPECT_EQ(err, c.paths[0].first == std::string("a[x]") ? EINVAL : 0) << c.tree;
  }

  FPTreeV2 tree;
  FPTreeNodeV2** ends[2] = {};
  uint32_t numEnds[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(tree.Insert("a[].b", false, nullptr, nullptr, &ends[i], &numEnds[i]), 0);
  }
  ASSERT_EQ(numEnds[0], 2u);
  EXPECT_TRUE(std::equal(ends[0], ends[0] + 2, ends[1], ends[1] + numEnds[1]));
}

TEST(FieldPathTree, IteratesArrayPositionsAndLooksUpPaths) {
  const auto walk = [](FPTreeNodeV2* node, int steps) {
    std::string text;
    FPTreeNodeV2::ChildIterator it(node, true);
    for (int i = 0; i < steps && it.IsValid(); ++i) {
      const FPTreeNodeV2* child = it.Next();
      text += (child->isEntireArrayChild() ? "[]@" : "") + std::to_string(child->getArrayIdx());
      text += " ";
    }
    return text;
  };
  FPTreeV2 numbered;
  ASSERT_EQ(numbered.Insert("a[3]", false), 0);
  ASSERT_EQ(numbered.Insert("a[1]", false), 0);
  EXPECT_EQ(walk(numbered.Get("a"), 10), "1 3 ");

  FPTreeV2 tree;
  for (const char* path : {"a[3]", "a[1]", "a[].z"}) ASSERT_EQ(tree.Insert(path, false), 0);
  FPTreeNodeV2* a = tree.Get("a");
  EXPECT_EQ(walk(a, 6), "[]@0 1 []@2 3 []@4 []@5 ");

  std::vector<FPTreeNodeV2*> passed;
  const TraverseCB record = [](void* to, FPTreeNodeV2* node) {
    static_cast<std::vector<FPTreeNodeV2*>*>(to)->push_back(node);
  };
  EXPECT_EQ(tree.Get("a.b", record, &passed), nullptr);
  EXPECT_EQ(passed, (std::vector<FPTreeNodeV2*>{tree.getRoot(), a}));
  // Each lookup through an array takes its next position, whatever the index says.
  std::string visits;
  for (int i = 0; i < 3; ++i) visits += Label(tree.Get("a[7]")) + " ";
  EXPECT_EQ(visits, "[] [1] [] ");
}

}  // namespace
}  // namespace vekt::fs
