/*
 * Rebuilds part of a row from a slice of its stored bytes: the maps leading down to one place, and
 * the members found there. The index supplies what the slice lacks, with the root's times from its
 * header and those of the maps on the way from its entry. Each map is hung under the one before,
 * and the members are then parsed into the innermost. A slice may end in the middle of a member;
 * what was read until then is kept.
 */
#include "format/document/partial_reader.h"

#include <algorithm>
#include <cstdio>

#include "format/document/document_reader.h"
#include "format/document/row_index.h"
#include "format/switches.h"

namespace vekt::fs {
namespace {

void PrintKeyLine(StringRef key) {
  if (!key.empty()) fwrite(key.data(), 1, key.size(), stdout);
  printf("\n");
}

// Adds an empty map to `parent` under the first component of `*keyPath`, and takes that off.
Document* AddAncestor(Document* parent, std::string_view* keyPath, const TimeDescriptor& times) {
  // Every component must end in a zero byte, or the removal below would go past the end. For
  // a\0b\0 the first call takes a and leaves b\0, the second takes b and leaves nothing.
  const std::string_view key = keyPath->substr(0, keyPath->find('\0'));
  keyPath->remove_prefix(key.size() + 1);
  Document* map = Document::Alloc(parent->GetArena(), false, false);
  map->SetTimes(times);
  DocKeyValue* node = DocKeyValue::Alloc(parent->GetArena(), false);
  node->SetKeyValue(key.data(), key.size(), map->AsDocValue());
  node->SetTimes(times);
  parent->AppendElement(node, true);
  parent->SetIsSorted(true);
  if (traceRowIndex) {
    printf(
        " Child key=%.*s, len=%zu so=%zu sz=%zu ut=%lu - levelKey=", static_cast<int>(key.size()),
        key.data(), key.size(), keyPath->size(), key.size(), times.GetUpdateTime()->time_);
    PrintKeyLine(key);
  }
  return map;
}

// Reads members up to the end of their map or of the buffer.
int ParseSiblings(Document* map, ByteReader* in, DocumentSerializeContext* ctx) {
  uint8_t next = 0;
  int err = 0;
  // The end of the buffer stops the loop without an error, just as an EOD byte does. That byte is
  // only peeked at, not consumed.
  while (err == 0 && in->PeekByte(&next) == 0 && next != FIELD_TYPE_EOD) {
    const uint32_t before = map->NumChild();
    if (traceRowIndex) printf("%d - childType %d, ", before, next);
    err = ParseChild(map, in, ctx);
    if (traceRowIndex) PrintKeyLine(map->NumChild() > before ? map->slots().back()->key() : "");
  }
  // Also set after an error, because the map is still handed out if the buffer ran short.
  map->SetIsSorted(true);
  return err;
}

}  // namespace

// The root and the members count as two levels: an empty path gives 2, a\0b\0 gives 4.
uint32_t getNumLevels(StringRef keyPath) { return std::ranges::count(keyPath.view(), '\0') + 2; }

Document* ParseDocFromPartialRowCol(ByteReader* in, Arena* arena, const RowIndexEntry& entry,
                                    StringRef keyPath, StringRef targetKey,
                                    const RowIndexHeader& header, uint32_t bufferOffset) {
  const uint32_t numLevels = getNumLevels(keyPath);
  const uint32_t ancestors = numLevels - 2;
  const uint32_t described = entry.ancestorsinfo_size();
  // The loop below reads ancestor infos from number 1 on, so two ancestors need three infos.
  // Without ancestors none is read.
  if (ancestors > kMaxDocumentDepth || (ancestors > 0 && described <= ancestors)) return nullptr;

  Document* root = Document::Alloc(arena, true, false);
  root->ParseFromRowIndexHeader(header);
  const TimeAndUniq rowTs = *root->GetRowTs();
  root->SetTimes(TimesFromRowIndex(header.rootinfo(), rowTs));
  DocumentSerializeContext ctx{
      .rowTs = rowTs, .parentTs = rowTs, .depth = ancestors, .targetKey = targetKey};

  Document* map = root;
  std::string_view keys = keyPath;
  for (uint32_t depth = 0;; ++depth) {
    if (traceRowIndex) {
      printf("anc %d %d %d %d %d %d %d\n", numLevels, ancestors - depth, map->IsRoot(),
             map->IsArray(), described, in->BytesLeft() ? in->GetBuf()[in->CurrentOffset()] : 0,
             bufferOffset);
      printf(" curdoc %p up=%lu", static_cast<void*>(map), map->GetUpdateTime()->time_);
    }
    if (depth == ancestors) break;
    map = AddAncestor(map, &keys, TimesFromRowIndex(entry.ancestorsinfo(depth + 1), ctx.parentTs));
    ctx.parentTs = *map->GetUpdateTime();
  }

  int err = 0;
  // At offset 0 the buffer begins with the stored header, which must be read past before the
  // members. It goes into a throwaway document.
  if (bufferOffset == 0) {
    // The index header stands for the stored one.
    Document stored(arena, true, false);
    stored.SetRowTs(rowTs);
    DocumentSerializeContext unused;
    err = ParseDocHeader(&stored, in, &unused);
    if (err == 0 && stored.HasCompression()) err = EINVAL;
  }
  if (err == 0) err = ParseSiblings(map, in, &ctx);
  // Running short is expected of a slice and keeps the document; other errors discard it.
  if (err != 0 && !in->ranShort()) {
    printf("Failed to parse the partial document 2 %d.\n", err);
    return nullptr;
  }
  return root;
}

}  // namespace vekt::fs
