// A mini cluster with a connection and an admin on it, made and destroyed through the C API.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <vekt/table.h>
#include <vekt/table_log.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"

namespace vekt::fs {

// Where and with what a callback was called.
struct Called {
  int32_t err = -1;
  void* handle = nullptr;
  std::thread::id thread;
};

// A callback for the destroy of an admin or the flush or destroy of a client, which fulfils the
// promise that `extra` points to.
inline void Fulfil(int32_t err, void* handle, void* extra) {
  static_cast<std::promise<Called>*>(extra)->set_value({err, handle, std::this_thread::get_id()});
}

// Destroys the admin and returns once its callback has run.
inline Called DestroyAdmin(vdb_admin_t admin) {
  std::promise<Called> done;
  EXPECT_EQ(vdb_admin_destroy(admin, Fulfil, &done), 0);
  return done.get_future().get();
}

// Column descriptors, destroyed with the rig.
class Descriptors {
 public:
  Descriptors() = default;
  Descriptors(const Descriptors&) = delete;
  ~Descriptors() {
    for (vdb_columndesc desc : made_) EXPECT_EQ(vdb_coldesc_destroy(desc), 0);
  }
  vdb_columndesc Make(const std::string& name) {
    vdb_columndesc desc = nullptr;
    EXPECT_EQ(vdb_coldesc_create(reinterpret_cast<const byte_t*>(name.data()), name.size(), &desc),
              0);
    made_.push_back(desc);
    return desc;
  }

 private:
  std::vector<vdb_columndesc> made_;
};

class TableApi : public testing::Test {
 protected:
  explicit TableApi(const MiniClusterOptions& options = {}) : cluster(options) {}

  void SetUp() override {
    ASSERT_EQ(vdb_connection_create(nullptr, nullptr, &conn, nullptr), 0);
    ASSERT_EQ(vdb_admin_create(conn, &admin), 0);
  }
  void TearDown() override {
    if (admin != nullptr) {
      EXPECT_EQ(DestroyAdmin(admin).err, 0);
    }
    if (conn != nullptr) {
      EXPECT_EQ(vdb_connection_destroy(conn), 0);
    }
  }

  // The names of a table's families, as the cluster stores them.
  std::vector<std::string> Families(std::string_view path) {
    std::vector<std::string> names;
    const minicluster::TableRecord table = cluster.Table(cluster.Stat(path).fid);
    for (const auto& family : table.families()) {
      names.push_back(family.name());
    }
    return names;
  }

  MiniCluster cluster;
  vdb_connection_t conn = nullptr;
  vdb_admin_t admin = nullptr;
  Descriptors descriptors;
};

// What the library traces, through the C API's log stream, from this object's creation to its end.
class TraceFile {
 public:
  TraceFile() { vdb_log_set_stream(file_); }
  TraceFile(const TraceFile&) = delete;
  ~TraceFile() {
    vdb_log_set_stream(stderr);
    fclose(file_);
  }
  std::string Text() const {
    fflush(file_);
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t got = pread(fileno(file_), chunk, sizeof chunk, at);
      if (got <= 0) break;
      text.append(chunk, static_cast<size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  FILE* const file_ = tmpfile();
};

}  // namespace vekt::fs
