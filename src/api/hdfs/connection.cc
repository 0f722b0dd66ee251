// Connecting, disconnecting, and the settings of the process.
#include <cstdio>
#include <cstring>
#include <new>

#include "api/hdfs/entry.h"
#include "client/client_config.h"
#include "client/client_registry.h"
#include "client/connect.h"
#include "client/paths/path_names.h"
#include "client/process_startup.h"
#include "client/vek_client.h"
#include "cluster/identity/id_names.h"
#include "security/security.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

// Holds what hdfsBuilderConnect passes on. The host name is kept as the caller's pointer, not as a
// copy, so that string has to live until the connect is done.
struct hdfsBuilder {
  bool forceNewInstance = false;
  const char* nn = nullptr;
  tPort port = 0;
};

// The connect functions below all end here and differ only in what they fill in: at most one of
// `user` and `uid` is given, the other being null or kNoUid. It works in two steps, first a client
// for the cluster and then a handle on that client for the user.
hdfsFS GetFileSystem(const char* host, uint16_t port, const char* user, uint32_t uid,
                     bool newInstance) {
  return kHdfs.Run([&]() -> hdfsFS {
    VekClient* const client = connectCluster(host, port, newInstance);
    VEKT_TRACE(LibHdfsApi, Debug, "Address of the connect client %p", client);
    if (client == nullptr) {
      VEKT_TRACE(LibHdfsApi, Err, "Could not connect to the cluster with host %s, port %d",
                 host != nullptr ? host : "(nil)", port);
      return nullptr;
    }
    if (const hdfsFS fs = GetFSFromClient(client, user, uid)) return fs;
    const KeepErrno reason;
    // Without a handle nobody could disconnect this client later, so the connect is undone here. A
    // new instance is removed altogether, while a client that other handles may share only gives
    // up this connection.
    if (newInstance) {
      RemoveAndPurgeClient(client);
    } else {
      client->DropConnection();
    }
    return nullptr;
  });
}

hdfsFS hdfsConnect(const char* host, tPort port) {
  return GetFileSystem(host, port, nullptr, kNoUid, /*newInstance=*/false);
}

hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* user) {
  return GetFileSystem(host, port, user, kNoUid, /*newInstance=*/false);
}

hdfsFS hdfsConnectAsUid(const char* host, tPort port, uint32_t uid) {
  return GetFileSystem(host, port, nullptr, uid, /*newInstance=*/false);
}

hdfsFS hdfsConnectNewInstance(const char* host, tPort port) {
  return GetFileSystem(host, port, nullptr, kNoUid, /*newInstance=*/true);
}

hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port, const char* user) {
  return GetFileSystem(host, port, user, kNoUid, /*newInstance=*/true);
}

// The order matters: the handle is checked first, then marked invalid, and the client's uid cache
// is reset while the client is still held. The release comes after that, and the handle is deleted
// last, so the caller must not use `fs` again after a 0.
int hdfsDisconnect(hdfsFS fs) {
  return kHdfs.Run([&] {
    VekClient* client = nullptr;
    if (GetVekClntFromFs(fs, &client) != 0) return -1;
    fs->isValid = false;
    client->uidCache().resetCache();
    apiCommonClearIdTables();
    ReleaseClient(client);
    delete fs;
    return 0;
  });
}

hdfsBuilder* hdfsNewBuilder() {
  return kHdfs.Run([] { return new hdfsBuilder; });
}

void hdfsBuilderSetForceNewInstance(hdfsBuilder* bld) {
  if (bld != nullptr) bld->forceNewInstance = true;
}

void hdfsBuilderSetNameNode(hdfsBuilder* bld, const char* nn) {
  if (bld != nullptr) bld->nn = nn;
}

void hdfsBuilderSetNameNodePort(hdfsBuilder* bld, tPort port) {
  if (bld != nullptr) bld->port = port;
}

// hdfsBuilderConnect connects with a null user and kNoUid, so a name given here is not kept.
void hdfsBuilderSetUserName(hdfsBuilder*, const char*) {}

void hdfsBuilderSetKerbTicketCachePath(hdfsBuilder*, const char*) {}

// No connect reads the pairs, so they are not kept.
int hdfsBuilderConfSetStr(hdfsBuilder*, const char*, const char*) { return 0; }

// The builder stays with the caller, who can connect with it again and releases it with
// hdfsFreeBuilder.
hdfsFS hdfsBuilderConnect(hdfsBuilder* bld) {
  if (bld == nullptr) return Fail(EINVAL);
  return GetFileSystem(bld->nn, bld->port, nullptr, kNoUid, bld->forceNewInstance);
}

void hdfsFreeBuilder(hdfsBuilder* bld) { delete bld; }

// Unlike its neighbours, this returns the error number itself, as the convention of its own Entry
// says; a null name gives EINVAL as the result.
int hdfsSetTicketAndKeyFile(const char* fname) {
  if (fname == nullptr) return EINVAL;
  constexpr Entry kEntry = {Module::LibHdfsApi, Convention::kErrorNumber};
  const KeepErrno keep;
  return kEntry.Run([&] { return Security::GetSecurityInstance()->SetTicketAndKeyFile(fname); });
}

int hdfsSetRpcTimeout(int seconds) {
  // Whatever nonzero result the setter gives, the caller sees EINVAL.
  return kHdfs.Run([&] { return ZeroOrFail(SetRpcTimeoutSec(seconds) == 0 ? 0 : EINVAL); });
}

int hdfsSetThreads(int threads) {
  if (threads > 0) return kHdfs.Run([&] { return setWriterThreads(threads); });
  fputs("number of threads should be greater than 0 \n", stderr);
  return Fail(EINVAL);
}

char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize) {
  return kHdfs.WithClient(fs, [&](VekClient*) -> char* {
    if (buffer == nullptr) return VEKT_REFUSE(kHdfs, "NULL buffer");
    const std::string directory = getWorkingDirectory();
    // An equal size is refused too, because the terminator needs a byte: a directory of 10
    // characters needs a buffer of 11. This check is also what guarantees that strncpy below ends
    // the text.
    if (directory.size() >= bufferSize) return Fail(ERANGE);
    return strncpy(buffer, directory.c_str(), bufferSize);
  });
}

int hdfsSetWorkingDirectory(hdfsFS fs, const char* path) {
  return kHdfs.WithClient(fs, [&](VekClient*) { return setWorkingDirectory(path); });
}
