// Mutations: their creation by kind, the settings every kind shares, the delete settings, the
// destruction and the send.
#include <cerrno>
#include <memory>

#include "api/table/entry.h"
#include "api/table/mutation_kinds.h"
#include "api/table/request_args.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/mutation_handle.h"
#include "table/request/increment.h"
#include "table/request/put.h"
#include "table/request/zsi_put_info.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)

namespace {

// The mutation behind a live handle, else null.
VektDBMutationHandle* MutationOf(vdb_mutation_t mutation) {
  return Live<VektDBMutationHandle>(mutation, CKind::kMutation);
}

// The kind comes from the caller through a C interface and may hold any number, so the kinds that
// can be built are listed and all else is refused. A new kind has to be added here before Create
// will make it.
bool IsBuiltKind(VDB_MUTATION_TYPE kind) {
  switch (kind) {
    case PUT:
    case APPEND:
    case INCREMENT:
    case DELETEX:
    case ZSI_PUT:
    case ZSI_DELETEX:
      return true;
    default:
      return false;
  }
}

// The three checks of every create, the output's message last.
int32_t Create(const byte_t* rk, size_t rkLen, void** out, const char* outMessage,
               VDB_MUTATION_TYPE kind) {
  return kTableApi.Run([&]() -> int32_t {
    // `out` can be a plain void** because the put, delete, increment and append handle types are
    // all void pointers. All of them are published under the one kind kMutation, so the later
    // calls can't tell them apart by handle alone.
    if (const int32_t err = FirstRefusal({{rk == nullptr, "row key is NULL"},
                                          {rkLen == 0, "row key len is 0"},
                                          {out == nullptr, outMessage}})) {
      return err;
    }
    // A handle of another kind would hold no request for the later calls to reach.
    if (!IsBuiltKind(kind)) {
      return VDB_REFUSE("Incorrect enumeration type: %d", static_cast<int>(kind));
    }
    // Stays null until one of the three branches below builds the handle. It is a raw pointer, so
    // a path that leaves after the build has to delete it.
    VektDBMutationHandle* made = nullptr;
    if (kind == INCREMENT) {
      // An increment has its own request class, which is built here and handed over. The other
      // kinds give the handle the row key and let it build the request.
      made = new VektDBMutationHandle(
          kind, std::make_unique<vekt::fs::VektCIncrement>(static_cast<char>(0), rk, rkLen));
    } else if (kind == ZSI_PUT || kind == ZSI_DELETEX) {
      // An object-store put or delete is a put or whole-row delete with its index information.
      const char type = static_cast<char>(kind == ZSI_PUT ? vekt::fs::TYPE_PUT_ROW_ASYNC
                                                          : vekt::fs::TYPE_DELETE_ROW_ASYNC);
      // The same `type` goes into the index information and the request, which keeps the two in
      // agreement: ZSI_DELETEX gives both TYPE_DELETE_ROW_ASYNC. The request then takes ownership
      // of the information; asPut() is used without a test, so the handle must build a put-class
      // request for both types.
      auto info = std::make_unique<vekt::fs::ZSIPutInfo>(type);
      made = new VektDBMutationHandle(kind, rk, rkLen, type);
      made->vektMut->asPut()->setZSIPutInfo(std::move(info));
    } else if (const int err = VektDBMutationHandle::Create(rk, rkLen, kind, &made); err != 0) {
      // PUT, APPEND and DELETEX come this way. An error is passed back unchanged and `*out` stays
      // unwritten.
      return err;
    }
    // Publishing comes before the handle is given out, so the caller never receives one that the
    // later lookups would not find. On failure nothing else owns `made`, hence the delete.
    if (!made->Publish(CKind::kMutation)) {
      delete made;
      return ENOMEM;
    }
    *out = made->cHandle();
    return 0;
  });
}

}  // namespace

int32_t vdb_put_create_common(const byte_t* rk, size_t rkLen, vdb_put_t* put,
                              VDB_MUTATION_TYPE mutType) {
  // The function's name settles only the wording of the null-output message; `mutType` settles
  // what is built. With DELETEX this makes a delete.
  return Create(rk, rkLen, put, "put pointer is NULL", mutType);
}

int32_t vdb_delete_create_common(const byte_t* rk, size_t rkLen, vdb_delete_t* del,
                                 VDB_MUTATION_TYPE mutType) {
  return Create(rk, rkLen, del, "delete pointer is NULL", mutType);
}

int32_t vdb_put_create(const byte_t* rk, size_t rkLen, vdb_put_t* put) {
  return vdb_put_create_common(rk, rkLen, put, PUT);
}

int32_t vdb_delete_create(const byte_t* rk, size_t rkLen, vdb_delete_t* del) {
  return vdb_delete_create_common(rk, rkLen, del, DELETEX);
}

int32_t vdb_increment_create(const byte_t* rk, size_t rkLen, vdb_increment_t* inc) {
  return Create(rk, rkLen, inc, "increment pointer is NULL", INCREMENT);
}

int32_t vdb_append_create(const byte_t* rk, size_t rkLen, vdb_append_t* append) {
  return Create(rk, rkLen, append, "append pointer is NULL", APPEND);
}

int32_t vdb_put_set_generate_versionid(vdb_put_t put, bool genVersionId) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(put);
    // One test covers both failures, and the trace then tells them apart. Both return EINVAL.
    if (put == nullptr || live == nullptr) {
      VEKT_TRACE(ZSI, Err, "put handle is %s", put == nullptr ? "NULL" : "invalid");
      return EINVAL;
    }
    // The kind isn't looked at, so the setting is stored on any live mutation without an error.
    live->vektMut->setGenerateVersionId(genVersionId);
    return 0;
  });
}

int32_t vdb_put_create_zsi(const byte_t* rk, size_t rkLen, vdb_put_t* put) {
  return vdb_put_create_common(rk, rkLen, put, ZSI_PUT);
}

int32_t vdb_delete_create_zsi(const byte_t* rk, size_t rkLen, vdb_delete_t* del) {
  return vdb_delete_create_common(rk, rkLen, del, ZSI_DELETEX);
}

int32_t vdb_put_set_minsnapid(vdb_put_t put, uint64_t minSnapId) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(put);
    if (put == nullptr || live == nullptr) {
      VEKT_TRACE(ZSI, Err, "put handle is %s", put == nullptr ? "NULL" : "invalid");
      return EINVAL;
    }
    // Sets the same value on the request as vdb_delete_set_minsnapid does; the two calls differ in
    // how they report a bad handle.
    live->vektMut->setMinSnapId(minSnapId);
    return 0;
  });
}

int32_t vdb_mutation_set_table(vdb_mutation_t mutation, const char* table, size_t tLen) {
  return kTableApi.Run([&]() -> int32_t {
    // Looked up ahead of the checks because the second one needs the result. The null check is
    // listed before it, so a null handle gets its own message.
    VektDBMutationHandle* const live = MutationOf(mutation);
    if (const int32_t err = FirstRefusal({{mutation == nullptr, "mutation handle is NULL"},
                                          {live == nullptr, "mutation handle is invalid"},
                                          {table == nullptr, "table name is NULL"},
                                          {tLen == 0, "table name len is 0"}})) {
      return err;
    }
    // The send depends on this: a mutation whose table name is still null is answered with EINVAL
    // through the callback.
    live->vektMut->setTable(table, tLen);
    return 0;
  });
}

int32_t vdb_mutation_set_namespace(vdb_mutation_t mutation, const char* ns, size_t nsLen) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(mutation);
    if (const int32_t err = FirstRefusal({{mutation == nullptr, "mutation handle is NULL"},
                                          {live == nullptr, "mutation handle is invalid"},
                                          {ns == nullptr, "namespace name is NULL"},
                                          {nsLen == 0, "namespace name len is 0"}})) {
      return err;
    }
    // Optional as far as vdb_mutation_send goes, which tests for a table name but not for a
    // namespace.
    live->vektMut->setNameSpace(ns, nsLen);
    return 0;
  });
}

int32_t vdb_mutation_set_row(vdb_mutation_t mutation, const byte_t* rk, size_t rkLen) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(mutation);
    if (const int32_t err = FirstRefusal({{mutation == nullptr, "mutation handle is NULL"},
                                          {live == nullptr, "mutation handle is invalid"},
                                          {rk == nullptr, "row key is NULL"},
                                          {rkLen == 0, "row key len is 0"}})) {
      return err;
    }
    // Unlike the table and namespace setters, setRow has a result of its own, so a key that passed
    // the checks above can still be turned down.
    return live->vektMut->setRow(rk, rkLen);
  });
}

int32_t vdb_mutation_set_bufferable(vdb_mutation_t mutation, bool bufferable) {
  return kTableApi.Run([&]() -> int32_t {
    if (mutation == nullptr) return VDB_REFUSE("mutation handle is NULL");
    VektDBMutationHandle* const live = MutationOf(mutation);
    if (live == nullptr) return VDB_REFUSE("mutation handle is invalid");
    VektDBMutationHandle& handle = *live;
    // Only put and delete kinds take the flag. APPEND and INCREMENT fall to the default, which
    // returns an error and leaves `bufferable` as it was.
    switch (handle.mutType) {
      case PUT:
      case DELETEX:
      case ZSI_PUT:
      case ZSI_DELETEX:
        handle.bufferable = bufferable;
        return 0;
      default:
        return VDB_REFUSE("Cannot set bufferable property on this mutation type");
    }
  });
}

int32_t vdb_mutation_set_durability(vdb_mutation_t /*mutation*/, bool /*durability*/) {
  // The answer doesn't depend on the arguments: even a null handle gets EOPNOTSUPP, and nothing is
  // logged.
  return EOPNOTSUPP;
}

int32_t vdb_delete_set_timestamp(vdb_delete_t del, int64_t timestamp) {
  return kTableApi.Run([&]() -> int32_t {
    VektDBMutationHandle* const live = MutationOf(del);
    if (const int32_t err = FirstRefusal({{del == nullptr, "delete handle is NULL"},
                                          {live == nullptr, "mutation handle is invalid"},
                                          {timestamp < 0, "timestamp cannot be negative"}})) {
      return err;
    }
    // An increment has no row time to set.
    if (auto* put = live->vektMut->asPut()) {
      // asPut() answers for deletes too, since they share the put's request class; Create builds
      // ZSI_DELETEX through it.
      put->setTimeStamp(timestamp);
    }
    // An increment also ends here, so a 0 doesn't prove that a time was stored.
    return 0;
  });
}

int32_t vdb_delete_set_minsnapid(vdb_delete_t del, uint64_t minSnapId) {
  return kTableApi.Run([&]() -> int32_t {
    if (del == nullptr) return VDB_REFUSE("delete handle is NULL");
    VektDBMutationHandle* const live = MutationOf(del);
    if (live == nullptr) return VDB_REFUSE("mutation handle is invalid");
    live->vektMut->setMinSnapId(minSnapId);
    return 0;
  });
}

int32_t vdb_mutation_destroy(vdb_mutation_t mutation) {
  return kTableApi.Run([&]() -> int32_t {
    if (mutation == nullptr) return VDB_REFUSE("mutation handle is NULL");
    // This lookup only peeks and leaves the handle live. The test for a send in flight has to come
    // before TakeLive, because a refused destroy must leave the handle usable for the pending
    // callback and for a later destroy.
    const VektDBMutationHandle* const live = MutationOf(mutation);
    if (live == nullptr) return VDB_REFUSE("mutation handle is invalid");
    // A send in flight still uses the handle; it is the caller's again once it has called back.
    if (live->inFlight()) {
      return VDB_REFUSE("Cannot destroy the mutation before its callback is called");
    }
    // Of destroys that race, one ends the handle and is given the mutation.
    VektDBMutationHandle* const handle = TakeLive<VektDBMutationHandle>(mutation, CKind::kMutation);
    // Can fail even though the lookup above succeeded, when another thread's destroy took the
    // handle in between.
    if (handle == nullptr) return VDB_REFUSE("mutation handle is invalid");
    delete handle;
    return 0;
  });
}

int32_t vdb_mutation_send(vdb_client_t client, vdb_mutation_t mutation, hb_mutation_cb cb,
                          void* userContext) {
  return kTableApi.Run([&]() -> int32_t {
    // Neither lookup is tested here. RefusedSend gets the raw handles along with the looked-up
    // ones, so it can tell a null handle from a stale one.
    VektDBClientHandle* const sender = LiveClient(client);
    VektDBMutationHandle* const live = MutationOf(mutation);
    if (const auto refused =
            RefusedSend(cb, client, sender, mutation, live, "mutation", userContext)) {
      return *refused;
    }
    VektDBMutationHandle& handle = *live;
    // A missing table is reported through the callback and the call returns 0, so the caller hears
    // of the error once. The callback runs on the calling thread before this function returns, so
    // `userContext` must be ready by then, and it gets a null result.
    if (handle.vektMut->getTableName() == nullptr) {
      VEKT_TRACE(LibHdfsApi, Err, "table name not set for the mutation handle");
      cb(EINVAL, client, mutation, nullptr, userContext);
      return 0;
    }
    // Refuses a send still in flight before it changes anything of the mutation.
    handle.send(sender, cb, userContext);
    // The handle isn't touched after the send: its callback may already have run, and from then on
    // the caller is free to destroy the mutation. A refused second send returns 0 here as well.
    return 0;
  });
}
