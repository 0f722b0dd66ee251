/*
 * Translates the five stream permissions into access entries for a table and its column families.
 * A permission is first settled as the descriptor's text or the creator's expression.
 * `AddTableAces` uses the admin one alone, while `AddCfAces` merges permissions into four columns
 * by the family's row in `kFamilyPerms` and then gives the rights in `kFamilyRights` their column.
 * Who may do what is therefore decided in these tables, not in the functions, which only append
 * and keep no state.
 */
#include "stream/admin/stream_aces.h"

#include <strings.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/security.pb.h"
#include "proto/streamdesc.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

// The stream permissions, in the order in which they are merged.
enum Perm : unsigned { kProduce, kConsume, kTopic, kCopy, kAdmin, kPermCount };
constexpr unsigned Bit(Perm p) { return 1u << p; }
// With five permissions this is 32 - 1 = 31, one bit for each.
constexpr unsigned kAllFive = (1u << kPermCount) - 1;

// The four expressions a family's rights are made of; each is the merge of a set of permissions.
enum Column : unsigned { kRead, kWrite, kTraverse, kCompression, kColumnCount };
// Indexed by `Column`, so the order must follow that enum.
const char* const kColumnNames[kColumnCount] = {"readperms", "writeperms", "traverseperms",
                                                "compressionperms"};

// A row per family: which permissions merge into each column.
enum Family : unsigned { kMessages, kTopicMeta, kCursors, kFeedAssigns, kFamilyCount };
// Rows and columns are matched by position to `Family` and `Column`; reordering either enum
// without this table would silently move rights to other users.
constexpr unsigned kFamilyPerms[kFamilyCount][kColumnCount] = {
    /* kMessages */ {Bit(kConsume) | Bit(kCopy), Bit(kProduce) | Bit(kCopy), Bit(kProduce),
                     Bit(kAdmin)},
    /* kTopicMeta */ {kAllFive, Bit(kTopic) | Bit(kCopy), Bit(kTopic), Bit(kAdmin)},
    /* kCursors */ {kAllFive, Bit(kConsume) | Bit(kCopy), Bit(kConsume), Bit(kAdmin)},
    /* kFeedAssigns */ {kAllFive, Bit(kConsume) | Bit(kCopy), Bit(kCopy), Bit(kAdmin)},
};

// The family rights granted, in the order they are appended, and the column each takes.
const struct {
  DBAccessType type;
  // The compression column is the admin permission in every row, so the two rights that take it
  // stay with the administrators in all families.
  Column column;
} kFamilyRights[] = {
    {FamilySetCompressions, kCompression},
    {FamilyPinCFInMemory, kCompression},
    {FamilyWriteData, kWrite},
    {FamilyReadData, kRead},
    {FamilyEncryptData, kWrite},
    {FamilyTraverseData, kTraverse},
};

const DBAccessType kTableRights[] = {
    ForcePack, SplitMerge, SchemaAddRenameFamily, SchemaRemoveFamily, TableSchemaAceAdmin, BulkLoad,
    Repl,      Index};

std::string CreatorExpression(const CredentialsMsg& creds) {
  // The longest text, "u:4294967295", takes 12 characters and the NUL.
  char boolExpStr[32];
  std::snprintf(boolExpStr, sizeof(boolExpStr), "u:%u", creds.uid());
  return boolExpStr;
}

// A permission set in the descriptor, even to the empty text, is taken as it is.
const std::string& PermOr(bool has, const std::string& value, const std::string& creator) {
  // Returns a reference to an argument, so callers keep the creator's expression in a named local
  // for as long as they use the result.
  return has ? value : creator;
}

Family FamilyOf(const char* cfname) {
  const RunnelInternalDefaults& v = RunnelInternalDefaults::default_instance();
  if (v.cfmessages() == cfname) return kMessages;
  if (v.cftopicmeta() == cfname) return kTopicMeta;
  if (v.cfcursors() == cfname) return kCursors;
  return kFeedAssigns;
}

// Folds the chosen permissions from the right: M(p0, M(p1, ... M(pn-1, pn))).
std::string MergeOf(unsigned set, const std::string* const perms[kPermCount]) {
  std::string merged;
  bool first = true;
  // Starts from the last permission. With consume "u:1", topic "u:2" and copy "u:3" the steps give
  // "u:3", "u:2 u:3 |" and "u:1 u:2 u:3 | |", the operator following its operands.
  for (int p = kPermCount - 1; p >= 0; --p) {
    if ((set & (1u << p)) == 0) continue;
    merged = first ? *perms[p] : MergeAces(*perms[p], merged);
    first = false;
  }
  return merged;
}

void Append(google::protobuf::RepeatedPtrField<AccessControlExpression>* aces, DBAccessType type,
            const std::string& expression) {
  AccessControlExpression* ace = aces->Add();
  ace->set_accesstype(type);
  ace->set_booleanexpression(expression);
}

}  // namespace

std::string MergeAces(const std::string& a, const std::string& b) {
  // An empty permission thus drops out of a merge; the result is empty only if both operands are.
  if (a.empty()) return b;
  if (b.empty()) return a;
  // Only whole operands are compared: "u:1" with "u:1 u:2 |" gives "u:1 u:1 u:2 | |", longer but
  // of the same meaning.
  if (a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0) return a;
  if (a == "p" || b == "p") return "p";
  std::string merged;
  // The three extra characters are the space between the operands and the " |" at the end.
  merged.reserve(a.size() + b.size() + 3);
  return merged.append(a).append(" ").append(b).append(" |");
}

void AddTableAces(TableAces* aces, const RunnelStreamDescriptor& desc,
                  const CredentialsMsg& creds) {
  const std::string creator = CreatorExpression(creds);
  const std::string& admin = PermOr(desc.has_adminperms(), desc.adminperms(), creator);
  VEKT_TRACE(StreamsClient, Debug, "AddTableAces: adminperms = %s", admin.c_str());
  // `Reserve` takes a total, so entries already present are counted in.
  aces->mutable_aces()->Reserve(aces->aces_size() + static_cast<int>(std::size(kTableRights)));
  for (DBAccessType type : kTableRights) Append(aces->mutable_aces(), type, admin);
}

void AddCfAces(const char* cfname, ColumnFamilyAttr* family, const RunnelStreamDescriptor& desc,
               const CredentialsMsg& creds) {
  const std::string creator = CreatorExpression(creds);
  // In the order of Perm.
  const std::string* const perms[kPermCount] = {
      &PermOr(desc.has_produceperms(), desc.produceperms(), creator),
      &PermOr(desc.has_consumeperms(), desc.consumeperms(), creator),
      &PermOr(desc.has_topicperms(), desc.topicperms(), creator),
      &PermOr(desc.has_copyperms(), desc.copyperms(), creator),
      &PermOr(desc.has_adminperms(), desc.adminperms(), creator),
  };
  const unsigned* row = kFamilyPerms[FamilyOf(cfname)];
  std::string columns[kColumnCount];
  // Merged once per column, since several rights share one.
  for (unsigned c = 0; c < kColumnCount; ++c) columns[c] = MergeOf(row[c], perms);
  if (VEKT_TRACE_ON(StreamsClient, Debug)) {
    for (unsigned c = 0; c < kColumnCount; ++c) {
      VEKT_TRACE(StreamsClient, Debug, "AddCfAces: cfname = %s, %s = %s", cfname, kColumnNames[c],
                 columns[c].c_str());
    }
  }
  family->mutable_aces()->Reserve(family->aces_size() + static_cast<int>(std::size(kFamilyRights)));
  for (const auto& right : kFamilyRights) {
    // For the messages family with produce "u:1" and copy "u:2", both `FamilyWriteData` and
    // `FamilyEncryptData` get "u:1 u:2 |".
    Append(family->mutable_aces(), right.type, columns[right.column]);
  }
}

}  // namespace vekt::fs
