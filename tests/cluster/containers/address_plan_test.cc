/*
 * Checks three steps between a container record and the connections made from it: grouping a
 * server's addresses by port, filling the slots of refused bindings, and turning a root lookup
 * reply into an ordered list of nodes. They run on hand-built data without a cluster, and the
 * results are written as short text so that one string shows order, number and kind together.
 */
#include "cluster/containers/address_plan.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cluster/zivu/zivu_list.h"
#include "proto/zivu.pb.h"

namespace vekt::fs {
namespace {

// Internal addresses are 10.0.0.N and external ones 20.0.0.N.
Server MakeServer(int ips, std::vector<int> secondary, int externalIps = 0,
                  std::vector<int> externalPorts = {}, std::vector<int> rdma = {}) {
  Server server;
  for (int i = 1; i <= ips; ++i) {
    server.add_ips()->set_host(0x0A000000 + i);
    server.mutable_ips(i - 1)->set_port(5660);
  }
  for (int i = 1; i <= externalIps; ++i) server.add_externalips()->set_host(0x14000000 + i);
  server.mutable_secondaryports()->Add(secondary.begin(), secondary.end());
  server.mutable_externalports()->Add(externalPorts.begin(), externalPorts.end());
  server.mutable_rdmaports()->Add(rdma.begin(), rdma.end());
  return server;
}

TEST(AddressPlan, BucketsByPortAndKind) {
  // Class 2 uses the external ports and addresses with an RDMA port of 0; a server without
  // external ones falls back to its internal address. Class 3 puts both kinds of address in one
  // bucket under the internal port. A bucket past the end of the RDMA list gets 0. The case with
  // 17 addresses and five ports shows the limits: four buckets of 16.
  const struct {
    Server server;
    AddressPolicy policy;
    const char* want;  // port/type/addresses/rdma
  } kCases[] = {
      {MakeServer(2, {5661, 5662}, 0, {}, {7000, 7001}),
       {1},
       "5660/1/2/7000 5661/1/2/7001 5662/1/2/0 "},
      {MakeServer(2, {5661}), {.ipClass = 1, .useSingleFsrvPort = true}, "5660/1/2/0 "},
      {MakeServer(1, {5661}, 2, {15660, 15661}, {7000}), {2}, "15660/2/2/0 15661/2/2/0 "},
      {MakeServer(1, {}), {2}, "5660/2/1/0 "},
      {MakeServer(1, {5661}, 1, {15660, 15661}), {3}, "5660/3/2/0 5661/3/2/0 "},
      {MakeServer(1, {5661}, 1, {15660}), {1}, "5660/1/1/0 5661/1/1/0 "},
      {MakeServer(17, {1, 2, 3, 4}), {1}, "5660/1/16/0 1/1/16/0 2/1/16/0 3/1/16/0 "},
      {MakeServer(0, {5661}), {1}, ""},
  };
  for (const auto& c : kCases) {
    std::string got;
    for (const AddressBucket& b : bucketIps(c.server, c.policy)) {
      got += StringPrintf("%d/%d/%zu/%d ", b.port, b.type, b.ips.size(), b.rdmaPort);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Slots are written as letters for made bindings and dots for refused ones.
TEST(AddressPlan, ARefusedSlotIsServedByTheNextMadeBinding) {
  // The search wraps round: in "ab." the third slot takes the first binding. If no binding was
  // made, the result is empty, not a row of nulls.
  const struct {
    const char* slots;
    const char* want;
  } kCases[] = {
      {"a.c", "acc"},   {"ab.", "aba"}, {"a..d", "addd"}, {".b..", "bbbb"},
      {"abcd", "abcd"}, {"...", ""},    {"", ""},
  };
  char storage[4];  // The bindings are only compared, never used.
  const auto binding = [&](char letter) {
    return letter == '.' ? nullptr : reinterpret_cast<RpcBinding*>(&storage[letter - 'a']);
  };
  for (const auto& c : kCases) {
    std::vector<RpcBinding*> slots;
    for (const char* p = c.slots; *p != 0; ++p) slots.push_back(binding(*p));
    std::string got;
    for (RpcBinding* b : CoverRefusedSlots(slots)) {
      got += static_cast<char>('a' + (reinterpret_cast<char*>(b) - storage));
    }
    EXPECT_EQ(got, c.want) << c.slots;
  }
}

TEST(ZivuList, PutsReachableNodesFirstAndRefusesContradictions) {
  zivu::ContainerRootLookupResponse reply;
  for (int i = 0; i < 3; ++i) {
    reply.add_ipports()->set_port(100 + 10 * i);
    reply.add_externalipports()->set_port(200 + 10 * i);
    reply.mutable_ipports(i)->add_hosts(0x0A000001 + i);
    reply.mutable_externalipports(i)->add_hosts(0x14000001 + i);
  }
  reply.mutable_ipports(1)->add_additionalports(111);
  *reply.add_unreachableipports() = reply.ipports(2);
  *reply.add_unreachableextipports() = reply.externalipports(2);

  const auto describe = [&](int ipClass) {
    std::string text;
    for (const ZivuEndpoint& e : ZivuListOf(reply, ipClass).host) {
      text += StringPrintf("%d#%u%s ", e.port, e.zivuIndex, e.isValid ? "" : "!");
    }
    return text;
  };
  // An additional port stands before its node's own port and shares its index, while unreachable
  // nodes, marked with !, go last. Class 3 numbers on through both lists, so the external nodes
  // start at 2.
  EXPECT_EQ(describe(1), "100#0 111#1 110#1 120#2! ");
  EXPECT_EQ(describe(2), "200#0 210#1 220#2! ");
  EXPECT_EQ(describe(3), "100#0 111#1 110#1 200#2 210#3 120#4! 220#5! ");
  EXPECT_EQ(ZivuListOf(reply, 2).numAdditionalIpPorts, 1);

  EXPECT_EQ(GetClientClass(reply, [](const IpAddr&, int port) { return port == 111; }), 1);
  // The node at 220 is listed as unreachable, yet the probe still tries it.
  EXPECT_EQ(GetClientClass(reply, [](const IpAddr&, int port) { return port == 220; }), 2);
  EXPECT_EQ(GetClientClass(reply, [](const IpAddr&, int port) { return port % 100 == 0; }), 3);

  for (int port = 0; port < 80; ++port) reply.mutable_ipports(0)->add_additionalports(port);
  EXPECT_EQ(ZivuListOf(reply, 3).host.size(), ZivuTabSz);
  // Four unreachable entries now stand against three nodes, a contradiction that empties the whole
  // list.
  for (int i = 0; i < 3; ++i) reply.add_unreachableipports();
  EXPECT_EQ(describe(1), "");
}

}  // namespace
}  // namespace vekt::fs
