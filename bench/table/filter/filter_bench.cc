// What compiling a filter expression costs: against building the same FilterMsg tree by hand with
// protobuf, and against the round trip to a server that the request carrying it makes anyway.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bench/support/compare.h"
#include "proto/dbfilters.pb.h"
#include "table/filter/filter_ids.h"
#include "table/filter/filter_serializer.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using bench::Comparison;

constexpr std::string_view kExpression =
    "PrefixFilter('r') AND (QualifierFilter(=,'binary:q') OR PageFilter(10))";

void Wrap(uint32_t id, const google::protobuf::MessageLite& message, FilterMsg* into) {
  into->set_id(FilterIdText(id));
  message.SerializeToString(into->mutable_serializedstate());
}

// The tree of kExpression, each level serialized into its parent's state.
void BuildByHand(FilterMsg* top) {
  PrefixFilterProto prefix;
  prefix.set_prefix("r");

  BinaryComparatorProto binary;
  binary.set_comparable("q");
  QualifierFilterProto qualifier;
  FilterComparatorProto* comparison = qualifier.mutable_filtercomparator();
  comparison->set_compareop(EQUAL);
  comparison->mutable_comparator()->set_name(FilterIdText(kBinaryComparatorId));
  binary.SerializeToString(comparison->mutable_comparator()->mutable_serializedcomparator());

  PageFilterProto page;
  page.set_pagesize(10);
  page.set_rowsaccepted(0);

  FilterListProto any;
  any.set_operator_(FilterListProto::MUST_PASS_ONE);
  Wrap(FilterClassId("QualifierFilter"), qualifier, any.add_filters());
  Wrap(FilterClassId("PageFilter"), page, any.add_filters());

  FilterListProto all;
  all.set_operator_(FilterListProto::MUST_PASS_ALL);
  Wrap(FilterClassId("PrefixFilter"), prefix, all.add_filters());
  Wrap(kFilterListId, any, all.add_filters());

  Wrap(kFilterListId, all, top);
}

void BM_CompileFilter(benchmark::State& state) {
  {
    FilterSerializer serializer(kExpression.data(), kExpression.size());
    const FilterMsg* compiled = serializer.parseFilter();
    FilterMsg byHand;
    BuildByHand(&byHand);
    if (compiled == nullptr || compiled->SerializeAsString() != byHand.SerializeAsString()) {
      state.SkipWithError("the compiled tree is not the one built by hand");
      return;
    }
  }
  const bench::CountAllocations allocations(state);
  for (auto _ : state) {
    FilterSerializer serializer(kExpression.data(), kExpression.size());
    benchmark::DoNotOptimize(serializer.parseFilter());
  }
}
BENCHMARK(BM_CompileFilter);

void BM_FilterByHand(benchmark::State& state) {
  const bench::CountAllocations allocations(state);
  for (auto _ : state) {
    FilterMsg top;
    BuildByHand(&top);
    benchmark::DoNotOptimize(top);
  }
}
BENCHMARK(BM_FilterByHand);

const Comparison kByHand("filter compile vs by hand", "BM_CompileFilter", "BM_FilterByHand",
                         1.0 / 3);

struct World {
  MiniCluster cluster{{.observe = false}};
  const Fid file = cluster.Put("/file", "data");
  TestClient client{cluster};
};

// One small request and its reply over loopback, as a get that carries a filter makes.
void BM_LoopbackCall(benchmark::State& state) {
  static World world;
  uint32_t granted = 0;
  for (auto _ : state) {
    if (world.client->GetUserPermission(world.file, kAccessRead, &granted) != 0) {
      state.SkipWithError("the call failed");
    }
  }
}
BENCHMARK(BM_LoopbackCall);

// Compiling takes at most a twentieth of the round trip.
const Comparison kRoundTrip("filter compile vs loopback call", "BM_CompileFilter",
                            "BM_LoopbackCall", 20);

}  // namespace
}  // namespace vekt::fs
