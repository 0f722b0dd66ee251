// The file server: attributes, permissions and extended attributes.
#include <algorithm>

#include "minicluster/model/catalog.h"
#include "minicluster/services/replies.h"
#include "minicluster/services/services.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

constexpr std::string_view kAceName = "ace";
// Without it the file servers refuse to store "ace".
constexpr std::string_view kAceFeature = "fsrv.feature.fileace.support";
// The limit counts the prefix too. RequireXattrAccess refuses longer names, and the empty one,
// with ERANGE.
constexpr size_t kMaxXattrName = 255;
constexpr size_t kMaxXattrValue = 65536;

enum AccessBits : uint32_t {
  kRead = 1,
  kLookup = 2,
  kModify = 4,
  kExtend = 8,
  kDelete = 16,
  kExecute = 32,
};

// A chunk's attributes are worked out from the transaction; any other object's are the stored
// ones.
void Getattr(Call& call, const GetattrRequest& request, GetattrResponse& reply) {
  const Inode inode = call.Target(request.node());
  const bool isChunk = inode.attr().type() == FTFilelet;
  *reply.mutable_attr() = isChunk ? AttributesOfChunk(call.txn, inode) : inode.attr();
  // A request whose uniq is 0 learns here the uniq of the inode that was found.
  if (request.node().uniq() == 0) reply.mutable_attr()->set_childuniq(inode.fid().uniq());
}

// ApplySetattr changes and saves this local copy, so the reply shows the attributes after the
// change.
void Setattr(Call& call, const SetattrRequest& request, SetattrResponse& reply) {
  Inode inode = call.Target(request.node());
  ApplySetattr(call, inode, request.sattr(), request.checkpermsforowner());
  if (request.needrespattrs()) *reply.mutable_attr() = inode.attr();
}

// The flag is cleared in the reply alone, after Setattr has saved the inode; the stored attributes
// keep theirs.
void UpdateAtime(Call& call, const SetattrRequest& request, SetattrResponse& reply) {
  Setattr(call, request, reply);
  if (request.needrespattrs()) reply.mutable_attr()->set_atimeupdateneeded(false);
}

// A missing permission is no error: the reply holds whichever of the requested bits are granted.
// On a plain file, a caller with read and write is granted 1 + 4 + 8 + 16 = 29, so a request for
// 37 (read, modify, execute) is answered with 5.
void CheckPermission(Call& call, const PermissionRequest& request, PermissionResponse& reply) {
  const Inode inode = call.Target(request.fid());
  const unsigned may = PermissionsOf(call.caller, inode);
  uint32_t granted = 0;
  if (may & kMayRead) granted |= kRead;
  if (may & kMayWrite) granted |= kModify | kExtend | kDelete;
  if (may & kMayExecute) granted |= IsDirectory(inode) ? kLookup : kExecute;
  reply.set_access(request.access() & granted);
  if (request.needrespattrs()) *reply.mutable_attr() = inode.attr();
}

// "ace", or a name in one of the namespaces, with something after its prefix.
bool KnownXattrName(std::string_view name) {
  if (name == kAceName) return true;
  for (const std::string_view prefix : {"user.", "trusted.", "system.", "security.", "raw."}) {
    // A bare prefix is refused: "user." has 5 characters, no more than its prefix, while "user.a"
    // passes.
    if (name.starts_with(prefix)) return name.size() > prefix.size();
  }
  return false;
}

// The name is checked before any permission, so a bad name gets ERANGE or EINVAL whoever asks.
// Whether the call counts as reading comes from call.access, not from the procedure.
void RequireXattrAccess(const Call& call, const Inode& inode, std::string_view name) {
  Require(!name.empty() && name.size() <= kMaxXattrName, ERANGE);
  Require(KnownXattrName(name), EINVAL);
  const bool reads = call.access == Access::kRead;
  if (name.starts_with("user.")) {
    RequirePermission(call.caller, inode, reads ? kMayRead : kMayWrite);
  } else if (name.starts_with("trusted.")) {
    // Even reading these takes the superuser.
    Require(IsSuperuser(call.caller), EPERM);
  } else {
    // "ace" and the system, security and raw names end up here: reading needs no permission on the
    // inode, changing needs its owner's rights.
    Require(reads || ActsAsOwner(call.caller, inode), EPERM);
  }
}

// Access expressions are stored and shown, but only the mode bits are enforced.
void NoteXattrChange(Call& call, Inode& inode, std::string_view name, bool present) {
  // The flag in the attributes must agree with whether a value is stored, so callers put or erase
  // the value in the same transaction.
  if (name == kAceName) inode.mutable_attr()->set_hasace(present);
  MarkChanged(call.txn, inode);
  Save(call.txn, inode);
}

// An existing value is replaced without complaint; nothing here tells creating from replacing.
void SetXattr(Call& call, const SetXAttrRequest& request, SetXAttrResponse&) {
  Inode inode = call.Target(request.node());
  RequireXattrAccess(call, inode, request.name());
  if (request.name() == kAceName) {
    const ClusterRecord cluster = LoadCluster(call.txn);
    const auto& off = cluster.featuresoff();
    // Only storing is refused while the feature is off; an "ace" stored earlier can still be read
    // and removed.
    Require(std::find(off.begin(), off.end(), kAceFeature) == off.end(), ENOSYS);
  }
  Require(request.value().size() <= kMaxXattrValue, E2BIG);
  call.txn.Put(KeyOf(inode.fid(), Facet::kXattr, request.name()), request.value());
  NoteXattrChange(call, inode, request.name(), true);
}

void GetXattr(Call& call, const GetXAttrRequest& request, GetXAttrResponse& reply) {
  const Inode inode = call.Target(request.node());
  RequireXattrAccess(call, inode, request.name());
  const auto value = call.txn.Get(KeyOf(inode.fid(), Facet::kXattr, request.name()));
  // An absent attribute is ENOENT, which keeps it apart from one stored with an empty value.
  Require(value.has_value(), ENOENT);
  reply.set_value(std::string(*value));
}

void ListXattr(Call& call, const ListXAttrRequest& request, ListXAttrResponse& reply) {
  // The key built without a name is the start of the keys that SetXattr writes, so what follows it
  // is the attribute's name.
  const std::string prefix = KeyOf(call.Target(request.node()).fid(), Facet::kXattr);
  call.txn.Scan(prefix, [&](std::string_view key, std::string_view) {
    reply.add_names(std::string(key.substr(prefix.size())));
    return true;
  });
}

void RemoveXattr(Call& call, const RemoveXAttrRequest& request, RemoveXAttrResponse&) {
  Inode inode = call.Target(request.node());
  RequireXattrAccess(call, inode, request.name());
  // Erasing what is not there ends the call before the inode is marked as changed.
  Require(call.txn.Erase(KeyOf(inode.fid(), Facet::kXattr, request.name())), ENOENT);
  NoteXattrChange(call, inode, request.name(), false);
}

// There is no audit log; a test finds the event among the observed calls.
void ExternalAudit(Call& call, const ExternalAuditRequest& request, ExternalAuditResponse&) {
  // The result is dropped: the lookup is made only so that a fid it refuses fails the call.
  call.Target(request.fid());
}

}  // namespace

// Works on the caller's inode in place and saves it. Write permission is asked for only when a
// size is given, and checkOwner matters only to that check; size64 wins over size when both are
// set. The other attributes are left to ChangeAttributes, which gets the caller for that.
void ApplySetattr(Call& call, Inode& inode, const SetattrMsg& wanted, bool checkOwner) {
  if (wanted.has_size64() || wanted.has_size()) {
    RequirePermission(call.caller, inode, kMayWrite, checkOwner);
    Truncate(call.txn, inode, wanted.has_size64() ? wanted.size64() : wanted.size());
  }
  ChangeAttributes(call.txn, inode, call.caller, wanted);
  Save(call.txn, inode);
}

// The access given with each procedure has to fit its handler: those that save an inode are
// updates, and RequireXattrAccess tells reading from writing by the call's access.
void AddAttributeProcedures(Program& program) {
  program.Add(GetattrProc, Access::kRead, Getattr);
  program.Add(SetattrProc, Access::kUpdate, Setattr);
  program.Add(SetattrSUProc, Access::kUpdate, Setattr);
  program.Add(UpdateAtimeProc, Access::kUpdate, UpdateAtime);
  program.Add(PermissionProc, Access::kRead, CheckPermission);
  program.Add(SetXAttrProc, Access::kUpdate, SetXattr);
  program.Add(GetXAttrProc, Access::kRead, GetXattr);
  program.Add(ListXAttrProc, Access::kRead, ListXattr);
  program.Add(RemoveXAttrProc, Access::kUpdate, RemoveXattr);
  program.Add(ExternalAuditProc, Access::kRead, ExternalAudit);
}

}  // namespace vekt::fs::minicluster
