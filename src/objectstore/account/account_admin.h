// AccountAdmin of the object store. Each lives in a domain and owns a root volume with a `meta`
// directory of tables; making and removing one are two-phase exchanges with ZIVU's object-store
// program, its storage built or removed between the phases.
#pragma once

#include <string>

#include "vekt/export.h"

namespace vekt::fs {

class AccountTables;
class ClientCore;
class MakeDirs;
class S3AccountProperties;
class VolumeCommands;
namespace zivu {
class AeObjectStoreProperties;
}

// Where an account's storage lies.
struct AccountLayout {
  std::string volumeName;
  std::string volumePath;
  std::string metaPath;
};

// The layout of account `accountId` of `domainName`. EINVAL for a domain that is no single path
// component (empty, "." or "..", with '/', white space or NUL, or starting with '-'), or for paths
// that would not fit whole.
[[nodiscard]] int AccountLayoutOf(const char* domainName, int accountId, AccountLayout* layout);

// Thread-safe; every call blocks on its requests, and nothing is kept between calls. `argBuf`
// takes the volume command lines; `errString` (kObjectStoreErrorLen bytes) a reason on most
// failures, always terminated. Nothing made or removed is undone after a failure: ZIVU keeps the
// account in its unfinished state, as each call says.
class VEKT_EXPORT AccountAdmin {
 public:
  AccountAdmin(ClientCore& core, VolumeCommands& volumes, AccountTables& tables, MakeDirs& dirs)
      : core_(core), volumes_(volumes), tables_(tables), dirs_(dirs) {}

  // Registers the account at ZIVU, makes its root volume, `meta` directory and tables, and then
  // confirms it. Progress goes to standard error. A failure after the registration leaves the
  // account unconfirmed, and what was made stays.
  [[nodiscard]] int createS3Account(const char* domainName, const char* accountName,
                                    const S3AccountProperties& accountProps, char* argBuf,
                                    int argBufLen, char* errString);

  // Tells ZIVU that the account's storage is complete. 0, the sender's error or ZIVU's status.
  [[nodiscard]] int confirmS3AccountCreate(const char* accountName, const char* domainName);

  // The root volume with the properties that ZIVU gave, its `meta` directory and the tables.
  [[nodiscard]] int createAccountMetaInfrastructure(const char* accountName, int accountId,
                                                    const char* domainName,
                                                    const zivu::AeObjectStoreProperties& aeProps,
                                                    char* argBuf, int argBufLen);

  // Starts the removal at ZIVU, removes every volume that ZIVU lists for the account, its root
  // volume last, and confirms. A failure stops before the confirm: the volumes removed stay
  // removed. A list that ZIVU says is incomplete stops before any volume is removed, with
  // EOVERFLOW.
  [[nodiscard]] int deleteS3Account(const char* domainName, const char* accountName, char* argBuf,
                                    int argBufLen, char* errString);

 private:
  ClientCore& core_;
  VolumeCommands& volumes_;
  AccountTables& tables_;
  MakeDirs& dirs_;
};

}  // namespace vekt::fs
