#include "api/jni/object_array.h"

#include <algorithm>

#include "api/jni/jni_holders.h"
#include "api/jni/runtime/id_cache.h"

namespace vekt::fs {
namespace {

struct ArraysIds {
  jclass cls;
  jmethodID asList;
  explicit ArraysIds(IdLookup& l)
      : cls(l.GlobalClass("Unable to retrieve the java.util.Arrays class")),
        asList(l.StaticMethod("asList", "([Ljava/lang/Object;)Ljava/util/List;",
                              "Unable to retrieve Arrays.asList")) {}
};

struct ListIds {
  jmethodID subList, indexOf;
  explicit ListIds(IdLookup& l)
      : subList(l.Method("subList", "(II)Ljava/util/List;", "Unable to retrieve List.subList")),
        indexOf(l.Method("indexOf", "(Ljava/lang/Object;)I", "Unable to retrieve List.indexOf")) {}
};

IdCache<ArraysIds> g_arrays;
IdCache<ListIds> g_lists;

constexpr jint kNotLooked = -2;

bool Failed(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// The first null of the first `within` elements, `within` for none, as the array's list view
// finds it; kNotLooked, nothing pending, when the Java machine did not answer.
jint IndexOfNullInJava(JNIEnv* env, jobjectArray array, jint within, jint length) {
  const ArraysIds* arrays = g_arrays.Get(env, "java/util/Arrays");
  const ListIds* lists = g_lists.Get(env, "java/util/List");
  if (arrays == nullptr || lists == nullptr) return kNotLooked;
  // The view copies nothing; only the references are compared, no element's equals() runs.
  const LocalRef<jobject> whole(env,
                                env->CallStaticObjectMethod(arrays->cls, arrays->asList, array));
  if (Failed(env) || whole.get() == nullptr) return kNotLooked;
  const LocalRef<jobject> part(
      env,
      within < length ? env->CallObjectMethod(whole.get(), lists->subList, 0, within) : nullptr);
  if (Failed(env) || (within < length && part.get() == nullptr)) return kNotLooked;
  const jint at =
      env->CallIntMethod(part.get() != nullptr ? part.get() : whole.get(), lists->indexOf, nullptr);
  if (Failed(env) || at >= within) return kNotLooked;
  return at < 0 ? within : at;
}

jint IndexOfNullByElement(JNIEnv* env, jobjectArray array, jint within) {
  for (jint i = 0; i < within; ++i) {
    const LocalRef<jobject> element(env, env->GetObjectArrayElement(array, i));
    if (element.get() == nullptr) return i;
  }
  return within;
}

}  // namespace

jint FirstNullElement(JNIEnv* env, jobjectArray array, jint count) {
  if (count <= 0) return 0;
  const jint length = env->GetArrayLength(array);
  const jint within = std::min(count, length);
  jint found = within > 0 ? IndexOfNullInJava(env, array, within, length) : within;
  if (found == kNotLooked) found = IndexOfNullByElement(env, array, within);
  if (found < within || count <= length) return found;
  // Past the end: the same exception as the element there would raise.
  const LocalRef<jobject> beyond(env, env->GetObjectArrayElement(array, length));
  return -1;
}

}  // namespace vekt::fs
