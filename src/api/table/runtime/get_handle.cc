#include "api/table/runtime/get_handle.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/table/runtime/acting_user.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/connection.h"
#include "api/table/runtime/result_handle.h"
#include "base/arena.h"
#include "base/prefetch.h"
#include "base/recycled_blocks.h"
#include "client/vek_client.h"
#include "dispatch/thread_pool.h"
#include "table/admin/table_schema.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/op_table.h"
#include "table/ops/sent_get.h"
#include "table/request/column_family.h"
#include "table/request/get.h"
#include "table/result/mutation_result.h"
#include "table/result/result.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::db {
namespace {

using fs::STRERROR;

std::string_view TableName(const fs::VektCGet& get) {
  return {get.getTableName(), get.getTableName() != nullptr ? get.getTableNameLen() : 0};
}

// The arena chain of one read, freed with its last holder. The shares' counts are made on a
// worker and freed by whichever thread destroys the last result: from the recycled blocks rather
// than the heap.
std::shared_ptr<fs::Arena> HoldArenas(fs::Arena* head) {
  if (head == nullptr) return nullptr;
  return {head, [](fs::Arena* arenas) { fs::apiCommonFreeArenas(arenas); },
          fs::RecycledAllocator<char>()};
}

// The work queue of a get that cannot go on without one. Asked only then: the turn is a counter
// that every sender and completion worker would otherwise move for every get.
uint32_t WorkQueue() { return static_cast<uint32_t>(GetDBAsyncWorkQid()); }

// Names a row's families from the table's schema. With `room`, the memory the row's holders keep,
// each name is a copy there: a shared name's count is one line that every completion worker and
// every caller freeing a row would move for each get.
int NameFamilies(fs::VekClient& client, fs::Inode& inode, fs::VektCResult& row, fs::Arena* room) {
  fs::TableSchema& schema = client.SchemaOf(inode);
  if (room == nullptr) {
    return fs::populateFamilyNames(
        row, [&schema](int id) { return schema.SharedFamilyName(id); }, nullptr);
  }
  for (int f = 0; f < row.getNumFam(); ++f) {
    fs::VektColumnFamily& family = *row.getFamily(f);
    const std::optional<std::string_view> name = schema.CopyFamilyName(family.getFamilyId(), *room);
    if (!name) return ENOMEM;
    family.setFamily(name->data(), name->size());
  }
  return 0;
}

}  // namespace

VektDBGetHandle::VektDBGetHandle(const byte_t* rk, size_t rkLen)
    : VektDBOpHandle(GET), vektGet(new fs::VektCGet()) {
  vektGet->setRow(rk, rkLen);
  singleConstraint_ = &vektGet->rowConstraint();
}

VektDBGetHandle::VektDBGetHandle(const byte_t* const* rks, const size_t* rkLens,
                                 uint32_t batch_size)
    : VektDBOpHandle(GET) {
  vektMultiGets.reserve(batch_size);
  rows_.reserve(batch_size);
  rowConstraints_.reserve(batch_size);
  for (uint32_t i = 0; i < batch_size; ++i) {
    vektMultiGets.push_back(new fs::VektCGet());
    vektMultiGets.back()->setRow(rks[i], rkLens[i]);
    rows_.push_back(vektMultiGets.back());
    rowConstraints_.push_back(&vektMultiGets.back()->rowConstraint());
  }
}

void* VektDBGetHandle::operator new(size_t size) { return fs::RecycledBlocks::Take(size); }

void VektDBGetHandle::operator delete(void* handle) noexcept { fs::RecycledBlocks::Give(handle); }

VektDBGetHandle::~VektDBGetHandle() {
  delete vektGet;
  for (fs::VektCGet* get : vektMultiGets) delete get;
}

const fs::VektCGet& VektDBGetHandle::FirstRow() const {
  return vektGet != nullptr ? *vektGet : *vektMultiGets.front();
}

void VektDBGetHandle::send(VektDBClientHandle* client, hb_get_cb cb, void* extra) {
  const VektDBClientHandle::Inside inside(client);
  const int err = [&] {
    if (client == nullptr) {
      VEKT_TRACE(LibHdfsApi, Err, "client handle is NULL");
      return EINVAL;
    }
    if (!ClaimSlot(getSendCb, cb)) {
      VEKT_TRACE(LibHdfsApi, Err, "An asynchronous operation is already in progress");
      return EINVAL;
    }
    return VektDBOpHandle::send(
        client, TableName(*vektGet), RowConstraints(), false, [&] { userContext = extra; },
        [&] { ClearSlot(getSendCb); }, [this] { return SendFromHere(); });
  }();
  if (err != 0) cb(err, CHandleOf(client), cHandle(), nullptr, extra);
}

bool VektDBGetHandle::SendFromHere() {
  // What an earlier read left here is not this one's.
  delete vektGet->getResult();
  vektGet->resetResult();
  vektGet->setAllocator(0);
  readMemory_.reset();
  auto sent =
      std::make_unique<fs::SentGet>(fs::OpTable{fileClient(), fileClient().TableStateOf(inode())});
  if (!sent->Prepare(*vektGet)) return false;
  countLaunched();
  sent_ = std::move(sent);
  // The handle may be completed, and even destroyed, before this returns.
  fs::SentGet& running = *sent_;
  running.Start(WorkQueue, Arrived, this);
  return true;
}

void VektDBGetHandle::Arrived(void* arg, int err) {
  auto* self = static_cast<VektDBGetHandle*>(arg);
  self->sentErr_ = err;
  fs::VektThreadPool::EnqueueHighPriHandle(self);
}

void VektDBGetHandle::send(VektDBClientHandle* client, hb_multiget_cb cb, void* extra) {
  const VektDBClientHandle::Inside inside(client);
  const int err = [&] {
    if (client == nullptr) {
      VEKT_TRACE(LibHdfsApi, Err, "client handle is NULL");
      return EINVAL;
    }
    // Never queued, so never in flight.
    if (vektMultiGets.empty()) {
      VEKT_TRACE(LibHdfsApi, Err, "multiget has no rows");
      return EINVAL;
    }
    if (!ClaimSlot(multiGetSendCb, cb)) {
      VEKT_TRACE(LibHdfsApi, Err, "An asynchronous operation is already in progress");
      return EINVAL;
    }
    return VektDBOpHandle::send(
        client, TableName(FirstRow()), RowConstraints(), false, [&] { userContext = extra; },
        [&] { ClearSlot(multiGetSendCb); });
  }();
  if (err != 0) cb(err, CHandleOf(client), cHandle(), nullptr, extra);
}

int VektDBGetHandle::Read() {
  const std::span<fs::VektCGet* const> rows =
      vektGet != nullptr ? std::span<fs::VektCGet* const>(&vektGet, 1) : vektMultiGets;
  for (fs::VektCGet* get : rows) {
    // A row that an earlier read left here (its families could not be named) is not this read's.
    delete get->getResult();
    get->resetResult();
    get->setAllocator(0);
  }
  readMemory_.reset();
  // A single row's list is made by its first blocking read; a sent get needs none.
  if (rows_.empty() && vektGet != nullptr) rows_.push_back(vektGet);
  fs::OpTable table{fileClient(), fileClient().TableStateOf(inode())};
  const int err = fs::apiCommonGet(rows_, /*shouldFlush=*/true, table, /*userArena=*/nullptr,
                                   /*isChangelog=*/false, /*vektGetsFreeMem=*/true);
  if (err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Could not perform GET operation on table %s: err = %s(%lld)",
               TableName(FirstRow()), STRERROR(err), err);
    return err;
  }
  readMemory_ = HoldArenas(rows_.front()->getAllocator());
  rows_.front()->setAllocator(0);
  return 0;
}

int VektDBGetHandle::Wrap(hb_result_t* single, std::vector<hb_result_t>* several) {
  fs::VekClient& client = fileClient();
  if (vektGet != nullptr) {
    fs::VektCResult* row = vektGet->getResult();
    if (row == nullptr) return 0;
    if (const int err = NameFamilies(client, inode(), *row, readMemory_.get()); err != 0) {
      VEKT_TRACE(LibHdfsApi, Err,
                 "Could not populateFamilyNames during GET on table %s: err = %s(%lld)",
                 TableName(*vektGet), STRERROR(err), err);
      return err;
    }
    // The row keeps the get's hold on the table, which the get's end would give back.
    auto* const made = new VektDBResultHandle(VektDBResultHandle::AdoptHold{}, vdbClient, vdbInode,
                                              row, readMemory_);
    vdbInode = nullptr;
    vektGet->resetResult();
    if (!made->Publish(CKind::kResult)) {
      delete made;
      return ENOMEM;
    }
    *single = made->cHandle();
    return 0;
  }
  several->assign(vektMultiGets.size(), nullptr);
  for (size_t i = 0; i < vektMultiGets.size(); ++i) {
    fs::VektCGet& get = *vektMultiGets[i];
    fs::VektCResult* row = get.getResult();
    if (row == nullptr) continue;
    // A row whose families cannot be named is left out; the others still reach the caller.
    if (const int err = NameFamilies(client, inode(), *row, readMemory_.get()); err != 0) {
      const uint8_t* key = nullptr;
      size_t keyLen = 0;
      row->getKey(&key, &keyLen);
      VEKT_TRACE(LibHdfsApi, Err,
                 "Could not populateFamilyNames during GET on rowKey %s, table %s: err = %lld",
                 fs::PrintableKey({reinterpret_cast<const char*>(key), keyLen}).c_str(),
                 TableName(FirstRow()), err);
      continue;
    }
    auto* const made = new VektDBResultHandle(vdbClient, vdbInode, row, readMemory_);
    get.resetResult();
    // Without a handle, the row is left out as one whose families have no names is.
    if (!made->Publish(CKind::kResult)) {
      delete made;
      continue;
    }
    (*several)[i] = made->cHandle();
  }
  return 0;
}

void VektDBGetHandle::Prefetch(bool deep) const {
  if (!deep) {
    // For writing: the completion writes the callback slot, the result and the sent get's end
    // here, on lines that the sender wrote last and the RPC thread after it (sentErr_).
    fs::PrefetchForWrite(this, sizeof(*this));
    // And the handle's entry, which the destroy that most callbacks make ends.
    PrefetchCHandle();
    return;
  }
  // The handle's own lines were asked for a few handles before.
  if (sent_ != nullptr) sent_->Prefetch();
  if (vektGet != nullptr) fs::PrefetchForWrite(vektGet, sizeof(*vektGet));
}

void VektDBGetHandle::doWork() {
  hb_result_t single = nullptr;
  // Lives in this frame past the callback, when the handle may be gone.
  std::vector<hb_result_t> several;
  int err = 0;
  std::unique_ptr<fs::SentGet> sent;
  {
    const ActingUser as(connection(), TableClient());
    err = as.err();
    if (err != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Error setting the thread user: %s(%d)", STRERROR(err), err);
      sent = std::move(sent_);
    } else if (sent_ != nullptr && sent_->GoesOn(WorkQueue, Arrived, this)) {
      // A try that did not get the row goes on without a worker, and comes back here.
      return;
    } else if (sent = std::move(sent_);
               sent != nullptr && !sent->Finish(sentErr_, *vektGet, &err)) {
      // The blocking read, on the pool whose workers may wait.
      (void)fs::VektThreadPool::EnqueueHandle(this, /*failIfQueueFull=*/false);
      return;
    } else {
      if (sent == nullptr) {
        // The read waits for the server: the handles that this worker took with this one go to
        // other workers meanwhile, rather than wait behind it.
        fs::VektThreadPool::LetOthersTakeTheRest();
        err = Read();
      } else if (err == 0) {
        readMemory_ = HoldArenas(vektGet->getAllocator());
        vektGet->setAllocator(0);
      }
      if (err == 0) err = Wrap(&single, &several);
    }
  }
  if (err != 0) {
    if (retryIfStale(&err, RowConstraints(), false)) return;
    several.clear();
  }
  if (vektGet != nullptr) {
    complete(getSendCb, Table::kRelease, err, CHandleOf(vdbClient), cHandle(), single, userContext);
  } else {
    complete(multiGetSendCb, Table::kRelease, err, CHandleOf(vdbClient), cHandle(),
             several.empty() ? nullptr : several.data(), userContext);
  }
}

}  // namespace vekt::db
