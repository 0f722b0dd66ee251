// Filter expressions, as callers write them. Whatever the bytes, nothing at or past their end is
// read, nothing leaks and no tree is deeper than the bound; a text that compiles gives an envelope
// that reads back, and releasing it and building again gives the same bytes.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "proto/dbfilters.pb.h"
#include "table/filter/comparator.h"
#include "table/filter/compound_filters.h"
#include "table/filter/filter_arguments.h"
#include "table/filter/filter_serializer.h"
#include "trace/gtrace.h"

using namespace vekt::fs;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every trace formats its arguments, so that they are read too.
  if (GT().Initialize({.buffer = {.size = 64 << 10}}) != 0) abort();
  GT().SetFile(fopen("/dev/null", "w"), false);
  GT().SetLevel(Module::LibHbaseApi, TraceLevel::Debug);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input alone on the heap, with no terminator behind it.
  const auto text = std::make_unique<char[]>(size);
  memcpy(text.get(), data, size);
  const uint32_t len = static_cast<uint32_t>(size);

  {
    FilterSerializer serializer(text.get(), len);
    FilterMsg* message = serializer.parseFilter();
    if (message != nullptr) {
      FUZZ_CHECK(serializer.topFilter() != nullptr);
      FUZZ_CHECK(serializer.topFilter()->depth() <= kMaxFilterDepth);
      const std::string bytes = message->SerializeAsString();
      FilterMsg read;
      FUZZ_CHECK(read.ParseFromString(bytes));
      FUZZ_CHECK(serializer.getFilterMsg() == message);
      serializer.releaseFilterMsg();
      const FilterMsg* rebuilt = serializer.getFilterMsg();
      FUZZ_CHECK(rebuilt != nullptr && rebuilt->SerializeAsString() == bytes);
    }
  }

  // The pieces that a compare filter hands its arguments to, on the same bytes.
  FilterComparatorProto comparison;
  (void)setCompareOp(&comparison, text.get(), len);
  (void)setComparatorProto(comparison.mutable_comparator(), text.get(), len);
  bool flag;
  int32_t number;
  int64_t wide;
  float chance;
  (void)getBool(text.get(), len, &flag);
  (void)getInt(text.get(), len, &number);
  (void)getLong(text.get(), len, &wide);
  (void)getFloat(text.get(), len, &chance);
  std::vector<std::string> args;
  (void)getFilterArguments(text.get(), len, &args, 0, len);
  for (const uint32_t at : {0u, len / 2, len > 0 ? len - 1 : 0}) {
    (void)VektCFilter::extractFilter(text.get(), len, at);
  }
  return 0;
}
