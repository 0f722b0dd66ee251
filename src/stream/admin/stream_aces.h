// The access-control expressions of a stream's table. The table store grants table and family
// rights, not stream ones: the stream's administrators get every table right, and each family's
// rights are merged from the permissions of those who read or write its rows.
#pragma once

#include <string>

namespace vekt::fs {

class ColumnFamilyAttr;
class CredentialsMsg;
class RunnelStreamDescriptor;
class TableAces;

// An expression granting what either grants. An empty operand gives the other, equal operands
// (ignoring case) and a public "p" give themselves; otherwise "a b |".
std::string MergeAces(const std::string& a, const std::string& b);

// Appends the eight table rights, each with the descriptor's admin permission or, when unset, the
// creator's expression "u:<uid>".
void AddTableAces(TableAces* aces, const RunnelStreamDescriptor& desc, const CredentialsMsg& creds);

// Appends the six rights of the family `cfname`. The family is known by the shared family names;
// a name that is none of messages, topic metadata and cursors is taken as the partition
// assignments.
void AddCfAces(const char* cfname, ColumnFamilyAttr* family, const RunnelStreamDescriptor& desc,
               const CredentialsMsg& creds);

}  // namespace vekt::fs
