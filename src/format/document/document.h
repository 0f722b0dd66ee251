#pragma once

#include <cstdint>
#include <ranges>
#include <span>

#include "format/document/doc_key_value.h"

namespace vekt::fs {

class JsonFieldNameParser;
class RowIndexHeader;

// A map or an array, and at the top of a tree (the root) also the time and flags of the row. All of
// it lives in one arena. Removing a child empties its slot; the others keep their numbers.
//
// The root caches its serialised size, and every change made through it forgets that size. After
// changing a node or a nested document directly, call InvalidateCachedSize on the root; otherwise
// the next write may fail with EINVAL.
class VEKT_EXPORT Document final : public JsonRecordBase, public TimeDescriptor {
 public:
  enum SetOrAppend { SET = 0, APPEND = 1 };

  Document(Arena* arena, bool isRoot, bool isArray) : arena_(arena), isRoot_(isRoot) {
    SetIsArray(isArray);
  }
  static Document* Alloc(Arena* arena, bool isRoot, bool isArray) {
    return NewInArena<Document>(arena, arena, isRoot, isArray);
  }
  Document& operator=(const Document&) = delete;
  Document* CopyToArena(Arena* arena) const;
  // A new root with the times and flags of `document` and no children.
  static Document* ParseDocumentHeader(Arena* arena, const Document* document);

  // The tree.

  Arena* GetArena() const { return arena_; }
  DocValue* AsDocValue() { return &asDocValue_; }
  bool IsArray() const { return asDocValue_.IsArray(); }
  void SetIsArray(bool isArray) {
    isArray ? asDocValue_.SetArray(this) : asDocValue_.SetDocument(this);
  }
  bool IsRoot() const { return isRoot_; }
  void SetIsRoot(bool isRoot) { Changed().isRoot_ = isRoot; }

  uint32_t NumChild() const { return numChild_; }  // Empty slots included.
  DocKeyValue* GetKeyValueAtIndex(uint32_t slot) const { return child_[slot]; }
  std::span<DocKeyValue* const> slots() const { return {child_, numChild_}; }
  auto children() const { return slots() | std::views::filter(std::identity()); }

  void AppendElement(DocKeyValue* child, bool setOrderOfField);
  void RemoveChild(uint32_t slot) { Changed().child_[slot] = nullptr; }

  // The slot of a member, of the element at a position or of that with an index; or -1.
  int FindElement(const char* key, uint32_t keyLen) const;
  int FindElement(int position) const;
  int FindElementInArray(const ArrayIndexDescriptor* index) const;
  // The child with the key or index of `node`. `*badPath`: an element was sought in a map, or a
  // member in an array.
  DocKeyValue* GetKeyValueAt(const DocKeyValue* node, bool* badPath) const;
  DocKeyValue* GetKeyValueAtOrderIndex(uint32_t order) const;

  // Arrays keep their order.
  void SortChildren();
  void SortRecursive();
  bool IsSorted() const { return sorted_; }
  void SetIsSorted(bool sorted) { sorted_ = sorted; }

  // Child by child, in slot order. The strong form also wants the same types at the top level.
  bool Equals(const Document* other) const { return Matches(other, &DocValue::Equals); }
  bool StronglyEquals(const Document* other) const {
    return Matches(other, &DocValue::StronglyEquals);
  }
  // 0, or EINVAL if an array in the tree has an element with an absolute index.
  [[nodiscard]] int ValidateNoAbsIndex() const;
  // 1 if two members of a map in the tree have the same place in the order of insertion.
  static int ValidateOrderOfField(const Document* doc);

  // The row, of a root.

  const RootTimeDescriptor& rootTimeDescriptor() const { return rootTimeDescriptor_; }
  RootTimeDescriptor& mutableRootTimeDescriptor() { return Changed().rootTimeDescriptor_; }
  const TimeAndUniq* GetRowTs() const { return &rootTimeDescriptor_.timeStamp_; }
  void SetRowTs(const TimeAndUniq& time) { mutableRootTimeDescriptor().timeStamp_ = time; }
  bool HasDeletes() const { return rootTimeDescriptor_.hasDeletes_; }
  void SetHasDeletes(bool has) { rootTimeDescriptor_.hasDeletes_ = has; }
  bool HasRunnelDeletes() const { return rootTimeDescriptor_.hasRunnelDeletes_; }
  void SetHasRunnelDeletes(bool has) { rootTimeDescriptor_.hasRunnelDeletes_ = has; }
  bool HasCompression() const { return rootTimeDescriptor_.hasCompression_; }
  uint8_t GetVersion() const { return rootTimeDescriptor_.version_; }

  // Notes that other layers keep on a document.

  bool IsParsedFromRowIndexHeader() const { return isParsedFromRowIndexHeader_; }
  void SetIsParsedFromRowIndexHeader(bool is) { isParsedFromRowIndexHeader_ = is; }
  bool HasProjectedField() const { return hasProjectedField_; }
  void SetHasProjectedField(bool has) { hasProjectedField_ = has; }
  bool GetCreatedWithJsonProjectionWithArray() const { return projectedThroughArray_; }
  void SetCreatedWithJsonProjectionWithArray(bool is) { projectedThroughArray_ = is; }
  void* getJsonCtx() const { return jsonCtx_; }
  void setJsonCtx(void* ctx) { jsonCtx_ = ctx; }

  // By field path (path_access.cc). These decode a lazily read root.

  DocKeyValue* GetKeyValueAtPath(const char* path, uint32_t len);  // a[] is the first element,
  DocValue* GetValueAtPath(const char* path, uint32_t len);        // and here the array itself.
  void createOrInsertElement(JsonFieldNameParser* path, DocValue* value, SetOrAppend operation);
  // Appends at every level, without looking for what is there.
  [[nodiscard]] int AddElement(JsonFieldNameParser* path, DocValue* value);
  // Stores a marker that deletes the field from older versions of the row.
  void setDelete(JsonFieldNameParser* path, DocValue* value);
  void setDelete(StringRef path);
  // Removes the field from this tree.
  [[nodiscard]] int DeleteElement(JsonFieldNameParser* path);
  [[nodiscard]] int deleteField(StringRef path) override;

  using JsonRecordBase::set;
  void set(StringRef path, DocValue* value);
  void set(StringRef path, const uint8_t* bytes, uint32_t len) override;
  void set(StringRef path, int8_t number) override;
  void set(StringRef path, int16_t number) override;
  void set(StringRef path, int64_t number) override;
  void setInt64(StringRef path, int64_t number) { set(path, number); }
  void set(StringRef path, bool flag) override;
  void set(StringRef path, const std::string& text) override { set(path, StringRef(text)); }
  void set(StringRef path, StringRef text) override;
  void set(StringRef path, Document* document);
  void set(StringRef path, JsonRecordBase* document) override {
    set(path, static_cast<Document*>(document));
  }
  void setArray(StringRef path, JsonValue** values, int count) override;
  void setArray(StringRef path, DocValue** values, int count);
  void appendArray(StringRef path, JsonValue** values, int count);
  void appendArray(StringRef path, DocValue** values, int count);

  DocValue* getValue(StringRef path) override { return GetValueAtPath(path.data(), path.size()); }
  BinaryValue* getBytes(StringRef path) override;
  StringValue* getString(StringRef path) override;
  [[nodiscard]] int getLong(StringRef path, int64_t* number) override;  // Only of an INT64.
  [[nodiscard]] int getInt8(StringRef path, int8_t* number);
  [[nodiscard]] int getBoolean(StringRef path, bool* flag) override;
  [[nodiscard]] int getArraySize(StringRef path, int* size) override;  // Empty slots included.
  Document* getArrayDoc(StringRef path);
  // Only the records that wrap a document have these.
  JsonValue** getArray(StringRef) override { return nullptr; }
  JsonValue** getArrayAndSize(StringRef, int*) override { return nullptr; }
  uint64_t getTimeStamp() override { return 0; }
  void destroy() override {}

  // Writing (document_writer.cc). It sorts the maps and never passes the sink more than the size.

  uint32_t GetRowColSerializedSize(bool storeFullTs);
  [[nodiscard]] int RowColSerialize(ByteWriter* out, bool storeFullTs, RowIndexInfo* rowIndex);
  // Leaves out the roots of `families`, which must have been detached.
  [[nodiscard]] int RowColSerializeWithMultiCF(ByteWriter* out, SerFamInfo** families,
                                               uint32_t count);
  void InvalidateCachedSize() { cachedSize_ = 0; }

  // Reading (document_reader.cc), into an empty root. The tree points into the reader's buffer.

  // Without `fullDecode` only the header is read; the root has no children until
  // EnsureFullyDecoded, and is written back from the buffer.
  [[nodiscard]] int ParseFromRowCol(ByteReader* in, JsonParserCallbacks** callbacks, uint32_t count,
                                    bool fullDecode);
  // After a failure the root holds what was read, and this and every write return that error.
  [[nodiscard]] int EnsureFullyDecoded();
  bool IsFullyDecoded() const { return kept_.empty(); }
  uint32_t UncompressedDocBodySize() const { return uncompressedDocBodySize_; }  // 0 if plain.

  // The header of a row index (row_index.cc). Whatever is cut off `in` reads as zero.
  [[nodiscard]] static int ParseRowIndexHeaderFromRowCol(ByteReader* in, RowIndexHeader* header);
  void ParseFromRowIndexHeader(const RowIndexHeader& header);

  // Compression of serialised documents (document_compression.cc).

  // Returns `in` itself if it is compressed already, too small or too large, or the type is off.
  static StringRef CompressSerializedDoc(const StringRef& in, bool storeFullTs,
                                         uint32_t compressionType, Arena* arena);
  [[nodiscard]] static int ComputeSizePostUncompression(const StringRef& in, bool* isCompressedp,
                                                        uint32_t* retSzp);
  // Needs the room that RowColCompressor::ComputeBufSizeForDecompression names.
  [[nodiscard]] static int DecompressSerializedDoc(const StringRef& in, char* outBuf,
                                                   uint32_t outBufSz, uint32_t* usedSzp);

  // Diagnostics (document_text.cc).

  // Appends at `buf + *offset` as much as fits `len`, and nothing if less than 512 bytes are left.
  void ToString(char* buf, uint32_t len, uint32_t* offset, bool detail) const;
  void print(bool detail) override;
  void printChildOrder() const;

 private:
  friend class DocumentWriter;

  Document(const Document&) = default;
  Document& Changed() {
    InvalidateCachedSize();
    return *this;
  }
  bool Matches(const Document* other, bool (DocValue::*equal)(const DocValue*) const) const;

  Arena* arena_;
  DocValue asDocValue_;
  DocKeyValue** child_ = nullptr;
  uint32_t numChild_ = 0;
  uint32_t numAllocChild_ = 0;
  RootTimeDescriptor rootTimeDescriptor_;
  void* jsonCtx_ = nullptr;

  // The whole serialised document while its body is not decoded, and where the body begins.
  std::span<const uint8_t> kept_;
  uint32_t keptBodyOffset_ = 0;
  uint32_t uncompressedDocBodySize_ = 0;
  int decodeError_ = 0;

  uint32_t cachedSize_ = 0;  // Of the body; 0 if unknown.
  bool cachedWithStoreFullTs_ = false;
  bool isRoot_;
  bool sorted_ = false;
  bool projectedThroughArray_ = false;
  bool hasProjectedField_ = false;
  bool isParsedFromRowIndexHeader_ = false;
};

}  // namespace vekt::fs
