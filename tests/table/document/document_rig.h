// A document table of the mini cluster, open on a client, and what the tests need around it:
// seeded random JSON values with their text, the documents made of them, and the text of a
// document read back, both made canonical by jq, which knows nothing of our code.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/arena.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "table/putbuf/client_put_buffers.h"
#include "tests/table/ops/ops_rig.h"

namespace vekt::fs {

// A JSON value as the tests generate it.
struct Json {
  enum Kind { kNull, kBool, kInt, kDouble, kString, kMap, kArray } kind = kNull;
  bool flag = false;
  int64_t number = 0;
  double real = 0;
  std::string text;
  std::vector<std::pair<std::string, Json>> members;  // Of a map, or of an array without names.

  std::string Text() const {
    switch (kind) {
      case kNull:
        return "null";
      case kBool:
        return flag ? "true" : "false";
      case kInt:
        return std::to_string(number);
      case kDouble: {
        char out[64];
        snprintf(out, sizeof out, "%.17g", real);
        return out;
      }
      case kString:
        return "\"" + text + "\"";
      case kMap:
      case kArray: {
        std::string out = kind == kMap ? "{" : "[";
        for (size_t i = 0; i < members.size(); ++i) {
          if (i > 0) out += ",";
          if (kind == kMap) out += "\"" + members[i].first + "\":";
          out += members[i].second.Text();
        }
        return out + (kind == kMap ? "}" : "]");
      }
    }
    return "";
  }
};

// Seeded documents whose members often fall on the paths a, a.b and c.
class RandomJson {
 public:
  explicit RandomJson(uint64_t seed) : random_(seed) {}

  Json Map(int depth) {
    Json map{.kind = Json::kMap};
    const std::vector<std::string> names = {"a", "b", "c", "x", "bc", "y" + Pick(100)};
    for (const std::string& name : names) {
      // A document holds something: one with no members stores nothing and is refused.
      if (random_() % 3 != 0 || (depth == 0 && name == "x")) {
        map.members.emplace_back(name, Value(depth + 1));
      }
    }
    return map;
  }

 private:
  std::string Pick(uint64_t n) { return std::to_string(random_() % n); }
  Json Value(int depth) {
    const int kind = static_cast<int>(random_() % (depth < 3 ? 7 : 5));
    Json value{.kind = static_cast<Json::Kind>(kind)};
    value.flag = random_() % 2 != 0;
    value.number = static_cast<int64_t>(random_() % (1ull << 40)) - (1ll << 39);
    value.real = static_cast<double>(static_cast<int64_t>(random_() % 4000) - 2000) / 8;
    value.text = "t" + Pick(1000) + std::string(random_() % 40, 'z');
    if (value.kind == Json::kMap) return Map(depth);
    if (value.kind == Json::kArray) {
      for (uint64_t i = 0, n = random_() % 4; i < n; ++i)
        value.members.emplace_back("", Value(depth + 1));
    }
    return value;
  }

  std::mt19937_64 random_;
};

// The document tree of `json`, a map, in `arena`.
inline Document* MakeDocument(Arena* arena, const Json& json, bool root = true) {
  Document* doc = Document::Alloc(arena, root, json.kind == Json::kArray);
  uint32_t position = 0;
  for (const auto& [name, member] : json.members) {
    DocValue* value = DocValue::Alloc(arena);
    switch (member.kind) {
      case Json::kNull:
        value->SetNull();
        break;
      case Json::kBool:
        value->SetBool(member.flag);
        break;
      case Json::kInt:
        value->SetInt64(member.number);
        break;
      case Json::kDouble:
        value->SetDouble(member.real);
        break;
      case Json::kString:
        value->SetUtf8(arena,
                       StringRef(CopyBytesToArena(arena, member.text.data(), member.text.size()),
                                 member.text.size()));
        break;
      case Json::kMap:
        value->SetDocument(MakeDocument(arena, member, false));
        break;
      case Json::kArray:
        value->SetArray(MakeDocument(arena, member, false));
        break;
    }
    DocKeyValue* node = DocKeyValue::Alloc(arena, json.kind == Json::kArray);
    if (json.kind == Json::kArray) {
      node->SetArrayAbsIndexAndValue(position++, value);
    } else {
      node->SetKeyValue(CopyBytesToArena(arena, name.data(), name.size()),
                        static_cast<uint32_t>(name.size()), value);
    }
    doc->AppendElement(node, true);
  }
  return doc;
}

// The JSON text of a document as read back.
inline std::string TextOf(const Document* doc) {
  std::string out = doc->IsArray() ? "[" : "{";
  bool first = true;
  for (const DocKeyValue* node : doc->children()) {
    if (!first) out += ",";
    first = false;
    if (!doc->IsArray()) out += "\"" + std::string(node->key().view()) + "\":";
    const DocValue* value = node->GetValue();
    if (value->IsDocument()) {
      out += TextOf(value->value.v_doc);
    } else if (value->IsInteger()) {
      out += std::to_string(value->INT64Value());
    } else if (value->type == FIELD_TYPE_DOUBLE) {
      char text[64];
      snprintf(text, sizeof text, "%.17g", value->value.v_double);
      out += text;
    } else if (value->type == FIELD_TYPE_BOOL) {
      out += value->BoolValue() ? "true" : "false";
    } else if (value->type == FIELD_TYPE_UTF8) {
      StringValue text;
      value->GetStringValue(text);
      out += "\"" + std::string(reinterpret_cast<const char*>(text.data), text.len) + "\"";
    } else {
      out += "null";
    }
  }
  return out + (doc->IsArray() ? "]" : "}");
}

// What `jq -S -c` makes of `text` with `filter`: with the filter ".", the text with its keys
// sorted and no spaces.
inline std::string Jq(const std::string& text, const std::string& filter = ".") {
  const auto temporary = [](const std::string& content) {
    char name[] = "/tmp/jqXXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return std::string(name);
  };
  const std::string input = temporary(text);
  const std::string program = temporary(filter);
  std::string out;
  FILE* jq = popen(("jq -S -c -f " + program + " " + input).c_str(), "r");
  for (char buf[4096]; size_t n = fread(buf, 1, sizeof buf, jq);) out.append(buf, n);
  EXPECT_EQ(pclose(jq), 0) << text;
  unlink(input.c_str());
  unlink(program.c_str());
  return out;
}

inline std::string Canonical(const std::string& text) { return Jq(text); }

// The same for many texts at once, one per line.
inline std::vector<std::string> JqLines(const std::vector<std::string>& texts,
                                        const std::string& filter = ".") {
  std::string all;
  for (const std::string& text : texts) all += text + "\n";
  std::vector<std::string> lines;
  const std::string out = Jq(all, filter);
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

inline std::vector<std::string> CanonicalLines(const std::vector<std::string>& texts) {
  return JqLines(texts);
}

// A document table with families "default" (1), "fa" (2) at a, "fab" (3) at a.b, "fc" (4) at c.
struct DocumentRig {
  static MiniClusterTable Layout(std::vector<std::string> splitKeys = {}) {
    return {.families = {{1, "default"}, {2, "fa"}, {3, "fab"}, {4, "fc"}},
            .splitKeys = std::move(splitKeys),
            .document = true,
            .paths = {{2, "a"}, {3, "a.b"}, {4, "c"}}};
  }
  explicit DocumentRig(const MiniClusterTable& layout = Layout())
      : ops(layout), buffers(*ops.table.putBuffers) {}

  OpTable& table() { return ops.table; }

  OpsRig ops;
  // The client's own: their periodic flusher runs among the client's threads, which the client
  // stops before the buffers go. Buffers of the rig's own would go while that thread could still
  // wake and walk them.
  ClientPutBuffers& buffers;
};

// The outcomes of an asynchronous put or delete, as its callback delivers them.
struct Outcomes {
  static void Deliver(void* ctx, int* errs, int* positions, int n) {
    auto* self = static_cast<Outcomes*>(ctx);
    const std::lock_guard lock(self->mutex);
    self->batches.push_back(n);
    for (int i = 0; i < n; ++i) self->got.emplace_back(positions[i], errs[i]);
    self->changed.notify_all();
  }
  // Waits until `n` outcomes came.
  void WaitFor(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return got.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> batches;
  std::vector<std::pair<int, int>> got;  // (position, outcome)
};

}  // namespace vekt::fs
