/*
 * Splits one document into buffers for column families, in two passes. setUpFamilyInfo first finds
 * and detaches the subtree of a family; only when this is done for the whole list does the second
 * pass serialise, because the default family is what remains of the document. FamilyDocument picks
 * what goes into a buffer, and SerFamInfo carries the action and the detached node from one pass
 * to the other.
 */
#include "format/document/family_split.h"

#include <cstdio>

#include "format/document/path_walk.h"

namespace vekt::fs {
namespace {

// The document that `family` stores, or null.
Document* FamilyDocument(Arena* arena, Document* doc, const SerFamInfo& family) {
  if (family.action == SerAction::NoAction) return nullptr;
  if (isDefaultPath(family.jsonPath, family.jsonPathSz)) {
    return doc->children().empty() ? nullptr : doc;
  }
  Document* root = Document::Alloc(arena, true, false);
  root->SetUpdateTimeValid();
  root->SetDeleteTimeValid();
  // With DeleteCF the root stays without members, and that empty map is what the family's buffer
  // holds.
  if (family.action == SerAction::SetBuffer) {
    root->set(StringRef(kdummyKeyName, kdummyKeyLen), family.cfRootKeyValue->GetValue());
  }
  return root;
}

}  // namespace

int setUpFamilyInfo(SerFamInfo* family, StringRef path, Document* doc) {
  if (doc == nullptr) return EINVAL;
  if (int err = doc->EnsureFullyDecoded()) return err;
  family->action = SerAction::NoAction;
  family->cfRootKeyValue = nullptr;
  // The path is borrowed, not copied, so its string has to outlive the use of this field.
  family->jsonPath = path.data();
  family->jsonPathSz = path.size();
  if (isDefaultPath(path.data(), path.size())) {
    family->action = SerAction::SetBuffer;
    family->cfRootKeyValue = DocKeyValue::Alloc(doc->GetArena(), false);
    family->cfRootKeyValue->SetDocument(doc);
    return 0;
  }

  JsonFieldNameParser parser(path);
  // For the path a.b, {a:{b:1,c:2}} is left as {a:{c:2}}, and b becomes the family's node. If a is
  // a scalar, the action is DeleteCF; if a is absent, it stays NoAction.
  const int err = WalkPath(doc, &parser, [&](Document* at, const PathSegment& step) -> Document* {
    const int slot = at->FindElement(step.name.data(), step.name.size());
    if (slot < 0) return nullptr;
    // Each document on the way contains the subtree, so its cached size goes stale when the
    // subtree is removed.
    at->InvalidateCachedSize();
    DocKeyValue* child = at->GetKeyValueAtIndex(slot);
    if (step.isLast()) {
      at->RemoveChild(slot);
      family->action = SerAction::SetBuffer;
      family->cfRootKeyValue = child;
      return nullptr;
    }
    if (child->GetContainer() == nullptr) family->action = SerAction::DeleteCF;
    return child->GetContainer();
  });
  if (err != 0) {
    printf("Parse failed for path=%.*s with err=%d\n", static_cast<int>(path.size()), path.data(),
           err);
  }
  return err;
}

SerFamInfo** getPerFamilySerBuffers(Arena* arena, Document* doc, const IdToJsonPath& paths,
                                    const std::vector<uint32_t>& ids,
                                    const std::vector<uint32_t>* compressionTypes) {
  if (compressionTypes != nullptr && compressionTypes->size() < ids.size()) return nullptr;
  // Never empty, so that null means failure.
  SerFamInfo** families = NewArrayInArena<SerFamInfo*>(arena, ids.size() + 1).data();
  for (size_t i = 0; i < ids.size(); ++i) {
    families[i] = NewInArena<SerFamInfo>(arena, SerFamInfo{.famId = ids[i]});
    if (compressionTypes != nullptr) families[i]->clientCompressionType = (*compressionTypes)[i];
    const auto path = paths.find(static_cast<int>(ids[i]));
    // The order of ids matters for paths that overlap: with a before a.b, the second finds
    // nothing; the other way round, a gets what a.b left.
    if (path == paths.end() || setUpFamilyInfo(families[i], path->second, doc) != 0) return nullptr;
  }

  for (SerFamInfo* family : std::span(families, ids.size())) {
    Document* content = FamilyDocument(arena, doc, *family);
    if (content == nullptr) continue;
    const uint32_t size = content->GetRowColSerializedSize(false);
    WriterContext buffer{.buf = arena->Allocate(size), .len = size};
    ByteWriter out(CopyEncBytes, &buffer);
    if (content->RowColSerializeWithMultiCF(&out, families, ids.size()) != 0) return nullptr;
    family->serBuf = buffer.buf;
    family->serBufSize = size;
  }
  return families;
}

}  // namespace vekt::fs
