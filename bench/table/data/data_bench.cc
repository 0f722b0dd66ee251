// Gets and sealed puts through the mini cluster's table service, against a bare loopback round
// trip of the same bytes and a bare send with one pass of the cipher library.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "base/unique_fd.h"
#include "bench/support/compare.h"
#include "proto/dbserver.pb.h"
#include "table/data/get_rows.h"
#include "table/data/put_rows.h"
#include "table/data/table_ref.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// Two table-service calls are timed, each beside a hand-written socket exchange that moves about
// as many bytes. Rows fills a table once and records how large its get's request and reply are,
// and LoopbackRoundTrip then sends messages of just those sizes. SealedPut and SealAndSend each
// carry one 128 KiB value, the first through the client and the second through the cipher library
// and a socket. The clusters are function-local statics, built on first use and shared by later
// runs. Connect gives both socket benchmarks their far end, a thread that answers until the near
// side stops sending.
constexpr int kRows = 100;
constexpr size_t kValue = 100;
constexpr size_t kSealedPut = 128 << 10;

// Adding 1000 gives all keys seven characters, row1000 to row1099 for the 100 rows, so that their
// byte order is also their numeric order.
std::string KeyOf(int row) { return "row" + std::to_string(1000 + row); }

// One server with the table /t, and the client's inode for it. `secure` has to reach the cluster,
// the table and the inode alike, so that all three agree on whether the bytes are encrypted on the
// wire.
struct Target {
  explicit Target(bool secure) : cluster({.servers = 1, .secure = secure, .observe = false}) {
    tablets = cluster.CreateTable("/t", {.wireSecure = secure});
    inode =
        client->GetInodeTable().CreateOrUpdate(Fid(tablets[0].table()), cluster.Stat("/t").attr);
    if (!inode) abort();
    inode->encryptOnWire = secure;
  }

  const FidMsg& tablet() const { return tablets[0].fid(); }

  // The client is built from the cluster, so the cluster is declared first. Destruction runs the
  // other way: the inode reference goes before the client, and the client before the cluster.
  MiniCluster cluster;
  TestClient client{cluster};
  std::vector<minicluster::TabletRecord> tablets;
  InodeRef inode;
};

// A table of 100 rows of 100 bytes, and the get of all of them.
struct Rows : Target {
  Rows() : Target(false) {
    std::vector<TableClient::Row> rows;
    for (int i = 0; i < kRows; ++i) {
      rows.push_back({KeyOf(i), {{1, TableClient::Cells("c", std::string(kValue, 'v'), 5)}}});
    }
    std::string data;
    // PutOf puts the cells into `data` and the rest into the message. The iovec below only points
    // at `data`, which therefore has to stay unchanged until the put returns.
    PutRequest put = TableClient::PutOf(tablet(), rows, data);
    if (client->AddCredentials(put.mutable_creds()) != 0) abort();
    const iovec iov = {data.data(), data.size()};
    PutResponse done;
    if (DBPutRPC(*client, TableRef{*inode}, tablet(), &put, &done, {&iov, 1}) != 0) abort();
    std::vector<std::string> keys;
    for (int i = 0; i < kRows; ++i) keys.push_back(KeyOf(i));
    request = TableClient::GetOf(tablet(), keys);
    if (client->AddCredentials(request.mutable_creds()) != 0) abort();
    // This get, before any timed one, fills `reply` and `block`, from which the sizes below are
    // taken.
    if (Get() != 0) abort();
    requestBytes = request.ByteSizeLong();
    // The rows come back in a block beside the protobuf reply, so the bytes of a reply are the sum
    // of the two.
    replyBytes = reply.ByteSizeLong() + block.iov_len;
  }

  int Get() {
    // The arena is emptied before each call, so that a long run does not pile up the replies of
    // earlier iterations. The block is reset with it: what one Get returned must not be used after
    // the next.
    arena.FreeMem();
    block = {};
    return DBGetRPC(*client, TableRef{*inode}, tablet(), &request, &reply, &block, &arena);
  }

  GetRequest request;
  GetResponse reply;
  Arena arena;
  iovec block = {};
  size_t requestBytes = 0;
  size_t replyBytes = 0;
};

Rows& TheRows() {
  static Rows rows;
  return rows;
}

void Get100Rows(benchmark::State& state) {
  Rows& rows = TheRows();
  for (auto _ : state) {
    if (rows.Get() != 0) abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A connected pair of loopback sockets; the far end runs `serve` on its side.
template <typename Serve>
bool Connect(UniqueFd* out, std::jthread* server, Serve serve) {
  // Port 0 lets the kernel choose a free port. The getsockname call below writes the chosen one
  // back into `address`, which connect then uses.
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof(address);
  // The thread accepts after Connect may have returned, so the listener is shared with the
  // thread's lambda instead of being closed with this scope.
  auto listener = std::make_shared<UniqueFd>(socket(AF_INET, SOCK_STREAM, 0));
  *out = UniqueFd(socket(AF_INET, SOCK_STREAM, 0));
  // The connect succeeds before anyone has called accept, because the kernel finishes the
  // handshake for a listening socket and queues the connection. That is why the server thread can
  // start afterwards. On failure no thread has been started, so the caller has nothing to stop.
  if (bind(listener->get(), generic, size) != 0 || listen(listener->get(), 1) != 0 ||
      getsockname(listener->get(), generic, &size) != 0 ||
      connect(out->get(), generic, size) != 0) {
    return false;
  }
  *server = std::jthread([listener, serve] {
    const UniqueFd in(accept(listener->get(), nullptr, nullptr));
    serve(in.get());
  });
  return true;
}

// The same bytes as a get of the 100 rows: the request out, the reply and its block back.
void LoopbackRoundTrip(benchmark::State& state) {
  Rows& rows = TheRows();
  const size_t in = rows.requestBytes, back = rows.replyBytes;
  UniqueFd out;
  std::jthread server;
  if (!Connect(&out, &server, [in, back](int fd) {
        std::string request(in, '\0'), reply(back, 'r');
        // MSG_WAITALL gathers a whole request even when TCP delivers it in pieces. A shorter count
        // means that the near side has shut down, and it ends the thread.
        while (recv(fd, request.data(), in, MSG_WAITALL) == static_cast<ssize_t>(in)) {
          if (send(fd, reply.data(), back, 0) != static_cast<ssize_t>(back)) return;
        }
      })) {
    return state.SkipWithError("no loopback");
  }
  std::string request(in, 'q'), reply(back, '\0');
  for (auto _ : state) {
    if (send(out.get(), request.data(), in, 0) != static_cast<ssize_t>(in) ||
        recv(out.get(), reply.data(), back, MSG_WAITALL) != static_cast<ssize_t>(back)) {
      abort();
    }
  }
  // `server` is declared after `out`, so its destructor joins the thread while `out` is still
  // open. Without this shutdown the thread would stay in recv and the join would never return.
  shutdown(out.get(), SHUT_WR);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// One row of 128 KiB to a wire-secure table, sealed by the call.
void SealedPut(benchmark::State& state) {
  static Target target(true);
  std::string data;
  PutRequest put = TableClient::PutOf(
      target.tablet(), {{"big", {{1, TableClient::Cells("c", std::string(kSealedPut, 'b'), 5)}}}},
      data);
  if (target.client->AddCredentials(put.mutable_creds()) != 0) abort();
  const iovec iov = {data.data(), data.size()};
  for (auto _ : state) {
    // The call takes the request through a non-const pointer, so each iteration starts from a new
    // copy of `put`. The copy is inside the timed part, but the 128 KiB value is in `data` and is
    // not copied with it.
    PutRequest request = put;
    PutResponse reply;
    if (DBPutRPC(*target.client, TableRef{*target.inode}, target.tablet(), &request, &reply,
                 {&iov, 1}) != 0) {
      abort();
    }
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}

// The same bytes sealed once with the cipher library and sent over a bare socket.
void SealAndSend(benchmark::State& state) {
  const std::string plain(kSealedPut + 40, 'b');
  // The 32 extra bytes are 16 in front of the ciphertext and 16 behind it for the tag. GCM gives
  // as many bytes as it takes: 131112 of plain text end at 16 + 131112, and the tag fills the rest
  // of the 131144.
  std::string sealed(plain.size() + 32, '\0');
  const unsigned char key[32] = {1}, iv[16] = {2};
  UniqueFd out;
  std::jthread server;
  const size_t length = sealed.size();
  if (!Connect(&out, &server, [length](int fd) {
        std::string buffer(length, '\0');
        while (recv(fd, buffer.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length)) {
          // The one-byte answer makes an iteration last until the far end has the whole message,
          // not just until send has copied it into the socket's buffer.
          if (send(fd, "k", 1, 0) != 1) return;
        }
      })) {
    return state.SkipWithError("no loopback");
  }
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  char ack = 0;
  for (auto _ : state) {
    auto* const to = reinterpret_cast<unsigned char*>(sealed.data());
    int produced = 0, tail = 0;
    // The cipher is chosen first and the key and iv are given in a second init, because the iv's
    // length has to be set in between: GCM expects 12 bytes by default and this iv has 16.
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_IVLEN, sizeof iv, nullptr) != 1 ||
        EVP_EncryptInit_ex(cipher, nullptr, nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(cipher, to + 16, &produced,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(cipher, to + 16 + produced, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, to + 16 + produced + tail) != 1) {
      abort();
    }
    if (send(out.get(), sealed.data(), length, 0) != static_cast<ssize_t>(length) ||
        recv(out.get(), &ack, 1, MSG_WAITALL) != 1) {
      abort();
    }
  }
  EVP_CIPHER_CTX_free(cipher);
  // As in LoopbackRoundTrip, this ends the far end's recv so that the thread can be joined.
  shutdown(out.get(), SHUT_WR);
  state.SetBytesProcessed(state.iterations() * plain.size());
}

// Much of the work happens on other threads while the caller waits, which the caller's CPU time
// would miss. UseRealTime also adds the "/real_time" that the names in kComparisons have to carry.
BENCHMARK(Get100Rows)->UseRealTime();
BENCHMARK(LoopbackRoundTrip)->UseRealTime();
BENCHMARK(SealedPut)->UseRealTime();
BENCHMARK(SealAndSend)->UseRealTime();

const bench::Comparison kComparisons[] = {
    {"gets of 100 rows of 100 bytes vs a bare round trip", "Get100Rows/real_time",
     "LoopbackRoundTrip/real_time", 0.5},
    {"sealed 128 KiB puts vs a bare send and one cipher pass", "SealedPut/real_time",
     "SealAndSend/real_time", 0.6},
};

}  // namespace
}  // namespace vekt::fs
