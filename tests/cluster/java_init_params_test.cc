#include "cluster/settings/java_init_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

namespace vekt::fs {
namespace {

// A Java object whose ints are all -1, whose booleans are all true and whose only string is the
// user's name. A field's id is its name.
struct FakeJava : JNIEnv {
  static constexpr std::string_view kUser = "j\xc3\xbcrgen";

  explicit FakeJava(std::string_view missingField) : missing(missingField) {
    functions = &table;
    table.GetObjectClass = [](JNIEnv*, jobject object) { return static_cast<jclass>(object); };
    table.DeleteLocalRef = [](JNIEnv*, jobject) {};
    table.ExceptionClear = [](JNIEnv* env) { static_cast<FakeJava*>(env)->pending = false; };
    table.GetFieldID = [](JNIEnv* env, jclass, const char* name, const char*) {
      auto* self = static_cast<FakeJava*>(env);
      self->pending = name == self->missing;
      return self->pending ? nullptr : reinterpret_cast<jfieldID>(const_cast<char*>(name));
    };
    table.GetIntField = [](JNIEnv*, jobject, jfieldID) { return -1; };
    table.GetBooleanField = [](JNIEnv*, jobject, jfieldID) { return jboolean{2}; };
    table.GetObjectField = [](JNIEnv*, jobject object, jfieldID id) {
      return strcmp(reinterpret_cast<char*>(id), "spoofedUser") == 0 ? object : nullptr;
    };
    table.GetStringLength = [](JNIEnv*, jstring) { return 6; };
    table.GetStringUTFLength = [](JNIEnv*, jstring) { return jsize{kUser.size()}; };
    table.GetStringUTFRegion = [](JNIEnv*, jstring, jsize, jsize, char* out) {
      strcpy(out, kUser.data());
    };
  }

  JNINativeInterface_ table = {};
  std::string_view missing;
  bool pending = false;
  _jclass object;
};

TEST(JavaInitParams, AreReadWholeOrNotAtAll) {
  FakeJava complete("");
  const VekClientInitParams read = InitParamsFromJava(&complete, &complete.object);
  EXPECT_EQ(read.spoofedUser, FakeJava::kUser);
  EXPECT_EQ(read.spoofedGroup, "");
  EXPECT_EQ(read.uidCacheTimeoutSeconds, UINT64_MAX);
  EXPECT_TRUE(read.flushInline);
  EXPECT_EQ(read.tableOpenThresholdSec, 3600);

  FakeJava older("scanPrefetchBytes");
  EXPECT_EQ(InitParamsFromJava(&older, &older.object).memPoolSize, 2560);
  EXPECT_FALSE(older.pending);
}

}  // namespace
}  // namespace vekt::fs
