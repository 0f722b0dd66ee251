#include "objectstore/account/account_admin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/namespace/make_dirs.h"
#include "objectstore/account/account_tables.h"
#include "objectstore/bucket/error_text.h"
#include "objectstore/metadata/metadata_requests.h"
#include "objectstore/volume/command_lines.h"
#include "objectstore/volume/volume_commands.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

constexpr size_t kMaxVolumeName = 127;
constexpr size_t kMaxPath = 4095;
// As written for accounts: the directory is searchable by its owner all the same, being made as
// the last directory of its path.
constexpr int kMetaDirMode = 0644;

// Standard error carries the progress of an account's creation, and is flushed before a failure
// is returned.
int FlushedFailure(int err) {
  std::fflush(stderr);
  return err;
}

}  // namespace

int AccountLayoutOf(const char* domainName, int accountId, AccountLayout* layout) {
  if (domainName == nullptr) return EINVAL;
  const std::string_view domain = domainName;
  // The domain is a component of the volume's path, which goes into a command line.
  if (!IsCommandArgument(domain) || domain == "." || domain == ".." ||
      domain.find('/') != domain.npos) {
    return EINVAL;
  }
  const VektClusterS3Defaults& defaults = VektClusterS3Defaults::default_instance();
  AccountLayout made;
  made.volumeName = defaults.accountrootvolprefix() + std::to_string(accountId);
  made.volumePath = defaults.mountpathprefix() + "/" + defaults.domains() + "/" +
                    std::string(domain) + "/accounts/" + std::to_string(accountId);
  made.metaPath = made.volumePath + "/meta";
  if (made.volumeName.size() > kMaxVolumeName || made.metaPath.size() > kMaxPath) return EINVAL;
  *layout = std::move(made);
  return 0;
}

int AccountAdmin::createS3Account(const char* domainName, const char* accountName,
                                  const S3AccountProperties& accountProps, char* argBuf,
                                  int argBufLen, char* errString) {
  if (domainName == nullptr || accountName == nullptr) return EINVAL;
  std::fprintf(stderr, "createS3Account, %s::%s\n", domainName, accountName);
  // Refused before ZIVU hears of the account, which would otherwise stay registered.
  AccountLayout layout;
  if (AccountLayoutOf(domainName, 0, &layout) != 0) {
    WriteErrorText(errString,
                   StringPrintf("s3 account create failed, account:%s::%s, invalid domain",
                                domainName, accountName));
    VEKT_TRACE(Client, Err, "AccountCreate failed %s err invalid domain %s", accountName,
               domainName);
    return FlushedFailure(EINVAL);
  }

  S3AccountCreateInitRequest request;
  request.set_domainname(domainName);
  request.set_accountname(accountName);
  *request.mutable_accountprops() = accountProps;
  S3AccountCreateInitResponse reply;
  if (const int err =
          SendMetadataRequest(core_.GetCidCache(), kAccountCreateInitCall, request, &reply)) {
    return FlushedFailure(err);
  }
  if (const int status = reply.status()) {
    const std::string reason = reply.has_errstring() ? reply.errstring() : std::strerror(status);
    WriteErrorText(errString, StringPrintf("account %s::%s create failed[%d]: %s ", domainName,
                                           accountName, status, reason.c_str()));
    VEKT_TRACE(Client, Err, "AccountCreate failed %s err %s", accountName, reason);
    return FlushedFailure(status);
  }
  if (!reply.has_aeprops()) {
    WriteErrorText(
        errString,
        StringPrintf("s3 account create failed, account:%s::%s, unable to get get ae props",
                     domainName, accountName));
    VEKT_TRACE(Client, Err, "AccountCreate failed %s err no AEProps", accountName);
    return FlushedFailure(EINVAL);
  }
  const zivu::AeObjectStoreProperties aeProps = reply.aeprops();
  if (const int err = createAccountMetaInfrastructure(accountName, reply.accountid(), domainName,
                                                      aeProps, argBuf, argBufLen)) {
    WriteErrorText(errString,
                   StringPrintf("s3 account create failed in volume/table creation, account:%s:%s, "
                                "err:%d",
                                domainName, accountName, err));
    VEKT_TRACE(Client, Err, "AccountCreate failed %s in volume/table create err %d", accountName,
               err);
    return FlushedFailure(err);
  }
  if (const int err = confirmS3AccountCreate(accountName, domainName)) {
    WriteErrorText(errString,
                   StringPrintf("S3 account create failed in confirm stage, account:%s:%s, err:%d",
                                domainName, accountName, err));
    VEKT_TRACE(Client, Err, "AccountCreate confir failed %s err %d", accountName, err);
    return FlushedFailure(err);
  }
  return 0;
}

int AccountAdmin::confirmS3AccountCreate(const char* accountName, const char* domainName) {
  if (domainName == nullptr || accountName == nullptr) return EINVAL;
  S3AccountCreateConfirmRequest request;
  request.set_accountname(accountName);
  request.set_domainname(domainName);
  S3AccountCreateConfirmResponse reply;
  int err = SendMetadataRequest(core_.GetCidCache(), kAccountCreateConfirmCall, request, &reply);
  if (err == 0) err = reply.status();
  if (err != 0) {
    VEKT_TRACE(Client, Err, "S3 account create failed, account:%s::%s, err:%lld", domainName,
               accountName, err);
  }
  return err;
}

int AccountAdmin::createAccountMetaInfrastructure(const char* accountName, int accountId,
                                                  const char* domainName,
                                                  const zivu::AeObjectStoreProperties& aeProps,
                                                  char* argBuf, int argBufLen) {
  if (accountName == nullptr) return EINVAL;
  AccountLayout layout;
  std::fprintf(stderr, "mount path prefix:%s\n",
               VektClusterS3Defaults::default_instance().mountpathprefix().c_str());
  if (const int err = AccountLayoutOf(domainName, accountId, &layout)) return err;
  std::fprintf(stderr, "volume name:%s\n", layout.volumeName.c_str());
  std::fprintf(stderr, "volume path:%s\n", layout.volumePath.c_str());
  VEKT_TRACE(Client, Debug, "Account Create: creating root volume, accId: %d", accountId);

  if (const int err =
          FillCreateCommandRequest(argBuf, argBufLen, accountId, layout.volumePath.c_str(),
                                   layout.volumeName.c_str(), true, false, false, aeProps)) {
    return err;
  }
  std::fprintf(stderr, "volume command:%s\n", argBuf);
  char errMsg[kObjectStoreErrorLen] = "";
  if (const int err = volumes_.volumeCreate(argBuf, argBufLen, layout.volumeName.c_str(),
                                            layout.volumePath.c_str(), errMsg)) {
    VEKT_TRACE(Client, Err, "Volume create failed %s %d", errMsg, err);
    return err;
  }
  VEKT_TRACE(Client, Debug, "Account Create: root volume created, accId: %d", accountId);

  std::fprintf(stderr, "account:%s::%s meta folder path :%s\n", domainName, accountName,
               layout.metaPath.c_str());
  Fid meta;
  // Only traced: the tables that follow decide.
  if (const int err = dirs_.TraverseAndCreateDirs(
          layout.metaPath, {}, {.mode = kMetaDirMode, .compress = true}, &meta, true)) {
    VEKT_TRACE(Client, Err, "create failed for file %s, mkdir error %lld", layout.metaPath, err);
  }
  VEKT_TRACE(Client, Debug, "Account Create: meta dir created, accId: %d", accountId);
  return tables_.createAccountDbTables(accountId, layout.metaPath.c_str());
}

int AccountAdmin::deleteS3Account(const char* domainName, const char* accountName, char* argBuf,
                                  int argBufLen, char* errString) {
  if (domainName == nullptr || accountName == nullptr) return EINVAL;
  VEKT_TRACE(Client, Err, "Delete account request received in client for %s:%s", domainName,
             accountName);
  CredentialsMsg creds;
  if (const int err = core_.AddCredentials(&creds)) return err;
  ZivuClient& zivu = core_.GetCidCache();
  RpcBinding* binding = nullptr;  // One exchange: the node that answered is asked again.

  S3AccountRemoveInitRequest init;
  init.set_accountname(accountName);
  init.set_domainname(domainName);
  *init.mutable_creds() = creds;
  S3AccountRemoveInitResponse started;
  int err = SendMetadataRequest(zivu, kAccountRemoveInitCall, init, &started, &binding);
  if (err == 0) err = started.status();
  if (err != 0) {
    const std::string text = StringPrintf("Account remove init failed in client %s(%d)",
                                          started.errstring().c_str(), err);
    ReportErrorText(errString, text);
    return err;
  }

  zivu::AeLookupVolumeListRequest list;
  list.mutable_key()->set_objectstoreaccountid(started.accountid());
  *list.mutable_creds() = creds;
  zivu::AeLookupVolumeListResponse volumes;
  err = SendMetadataRequest(zivu, kAccountVolumesCall, list, &volumes, &binding);
  if (err == 0) err = volumes.status();
  // The request has no way to ask for a later page, and a confirm after the first alone would
  // leave the rest of the account's volumes behind.
  if (err == 0 && volumes.hasmore()) err = EOVERFLOW;
  if (err != 0) {
    const std::string text =
        StringPrintf("AeVolume list failed in client %s(%d)", started.errstring().c_str(), err);
    ReportErrorText(errString, text);
    return err;
  }

  std::string rootVolume;
  for (const zivu::VolumeProperties& volume : volumes.volprops()) {
    if (volume.iss3accountsroot()) {
      rootVolume = volume.volumename();
      continue;
    }
    if ((err = volumes_.removeVolume(volume.volumename().c_str(), argBuf, argBufLen, errString))) {
      return err;
    }
  }
  if (rootVolume.empty()) {
    VEKT_TRACE(Client, Err, "No root volume listed for account %s:%s (id %d), none removed",
               domainName, accountName, started.accountid());
  } else if ((err = volumes_.removeVolume(rootVolume.c_str(), argBuf, argBufLen, errString))) {
    return err;
  }

  S3AccountRemoveConfirmRequest confirm;
  confirm.set_accountid(started.accountid());
  *confirm.mutable_creds() = creds;
  S3AccountRemoveConfirmResponse confirmed;
  err = SendMetadataRequest(zivu, kAccountRemoveConfirmCall, confirm, &confirmed, &binding);
  if (err == 0) err = confirmed.status();
  if (err != 0) {
    const std::string text = StringPrintf("Account remove confirm failed in client %s(%d)",
                                          confirmed.errstring().c_str(), err);
    ReportErrorText(errString, text);
    return err;
  }
  return 0;
}

}  // namespace vekt::fs
