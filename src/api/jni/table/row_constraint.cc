/*
 * Checks a Java read's row constraint and filter up front, then turns the constraint into its
 * protobuf message when the request is built. ReadObjectFits is the gate: it runs
 * RowConstraintFits, directly or through SharedRowConstraint::Fits, and parses the filter. Encode
 * later reads the same Java fields again and has no way to report a failure, so the check has to
 * come first. When reads share a SharedRowConstraint, the first encoding is kept beside the
 * remembered object and merged into later messages, until another object is remembered or other
 * settings are encoded.
 */
#include "api/jni/table/row_constraint.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/jni/jni_holders.h"
#include "api/jni/runtime/messages.h"
#include "api/jni/table/table_fields.h"
#include "format/document/field_path.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Encode leaves out a lower bound only when it equals this value, one above the smallest int64. A
// stamp of exactly the smallest int64 is still written.
constexpr int64_t kNoLowerBound = std::numeric_limits<int64_t>::min() + 1;
constexpr int64_t kNoUpperBound = std::numeric_limits<int64_t>::max();

using Name = std::pair<const char*, size_t>;

// Whether the comparator reads `name` as a field path: against a plain one, since two equal
// names may compare without being read.
bool WellFormed(const Name& name) {
  int order = 0;
  return JsonFieldNameComparator::Compare(name.first, static_cast<uint32_t>(name.second), "a", 1,
                                          &order) == 0;
}

// The elements of array `field` of `object`, or null.
template <typename Array>
Array ArrayField(JNIEnv* env, jobject object, jfieldID field) {
  // GetObjectField makes a new local reference on each call, so callers wrap the result in a
  // LocalRef. The cast is unchecked and relies on the declared type of the Java field.
  return static_cast<Array>(env->GetObjectField(object, field));
}

}  // namespace

bool CompareJsonColumns(Name a, Name b) {
  int order = 0;
  if (JsonFieldNameComparator::Compare(a.first, static_cast<uint32_t>(a.second), b.first,
                                       static_cast<uint32_t>(b.second), &order) == 0) {
    return order < 0;
  }
  // Reached only when the pair could not be compared. A readable name goes before an unreadable
  // one whichever side it is on, which keeps the order consistent for std::sort.
  const bool aSound = WellFormed(a);
  const bool bSound = WellFormed(b);
  if (aSound != bSound) return aSound;
  return std::string_view(a.first, a.second) < std::string_view(b.first, b.second);
}

// `fits` gates each stage, so an array is measured only after the counts before it were accepted.
// Arrays longer than their counts pass; the surplus is not looked at.
bool RowConstraintFits(JNIEnv* env, jobject rc) {
  if (rc == nullptr) {
    VEKT_TRACE(JniCommon, Err, "A read without a row constraint");
    return false;
  }
  const RCFieldsInfo* ids = RCFieldsInfo::GetInfo(env, rc);
  if (ids == nullptr) return false;
  const jint numFamilies = env->GetIntField(rc, ids->FID_RCnumFamilies);
  const jint numOrdinals = env->GetIntField(rc, ids->FID_RCnumComponentsOrdinalProjected);
  bool fits = numFamilies >= 0;
  // A zero or negative ordinal count needs no array, since Encode reads the ordinals only from a
  // count of 1 up.
  if (fits && numOrdinals > 0) {
    const LocalRef<jintArray> ordinals(
        env, ArrayField<jintArray>(env, rc, ids->FID_RCcomponentsOrdinalProjected));
    fits = ordinals.get() != nullptr && env->GetArrayLength(ordinals.get()) >= numOrdinals;
  }
  if (fits && numFamilies > 0) {
    const LocalRef<jintArray> families(env, ArrayField<jintArray>(env, rc, ids->FID_RCfamilies));
    const LocalRef<jintArray> perFamily(
        env, ArrayField<jintArray>(env, rc, ids->FID_RCcolumnsPerFamily));
    const LocalRef<jobjectArray> columns(env,
                                         ArrayField<jobjectArray>(env, rc, ids->FID_RCcolumns));
    fits = families.get() != nullptr && perFamily.get() != nullptr &&
           env->GetArrayLength(families.get()) >= numFamilies &&
           env->GetArrayLength(perFamily.get()) >= numFamilies;
    // Summed in 64 bits because the counts come from Java: two families of 2,000,000,000 columns
    // make 4,000,000,000, which a jint cannot hold and which could otherwise slip past the length
    // test below.
    int64_t names = 0;
    if (fits) {
      // JNI_ABORT lets the elements go without copying them back, as they are only read.
      const IntElements counts(env, perFamily.get(), JNI_ABORT);
      fits = counts.ok();
      for (jint f = 0; fits && f < numFamilies; ++f) {
        fits = counts.data()[f] >= 0;
        names += counts.data()[f];
      }
    }
    // With no names asked for, `columns` may be null: families whose counts are all 0 still fit.
    if (fits && names > 0) {
      fits = columns.get() != nullptr && env->GetArrayLength(columns.get()) >= names;
      // Each element's reference is dropped within its turn, so a long column list does not fill
      // the local reference table.
      for (int64_t p = 0; fits && p < names; ++p) {
        const LocalRef<jobject> name(
            env, env->GetObjectArrayElement(columns.get(), static_cast<jsize>(p)));
        fits = name.get() != nullptr;
      }
    }
  }
  // A pending exception becomes a plain refusal, so that the caller does not go on to make JNI
  // calls with it still raised.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    fits = false;
  }
  if (!fits) {
    VEKT_TRACE(JniCommon, Err, "A row constraint whose counts do not fit its arrays");
  }
  return fits;
}

// Covers an adapter destroyed without a release. After a release, or for the remembered object's
// adapter, the reference is null and nothing is deleted.
VektJniRowConstraint::~VektJniRowConstraint() {
  if (rowConstraintObj_ != nullptr) jniEnv_->DeleteLocalRef(rowConstraintObj_);
}

// The remembered case leaves before the assert because that adapter's own reference is null.
// Setting the reference to null afterwards keeps the destructor from deleting it a second time.
void VektJniRowConstraint::releaseInternalReference() {
  if (remembered_) return;
  assert(rowConstraintObj_ != nullptr && "rowConstraintObj");
  jniEnv_->DeleteLocalRef(rowConstraintObj_);
  rowConstraintObj_ = nullptr;
}

SharedRowConstraint::SharedRowConstraint(JNIEnv* env) : env_(env) {}

SharedRowConstraint::~SharedRowConstraint() {
  if (rc_ != nullptr) env_->DeleteLocalRef(rc_);
}

// Two local references to one object can differ as values, so identity is asked of the JVM. The
// null tests are needed because IsSameObject calls two nulls the same.
bool SharedRowConstraint::Remembers(jobject rc) const {
  return rc != nullptr && rc_ != nullptr && env_->IsSameObject(rc, rc_) == JNI_TRUE;
}

// A refused object leaves the earlier one and its encoding in place, but `lastRemembered_` is then
// false and Ticket gives 0.
bool SharedRowConstraint::Fits(jobject rc) {
  lastRemembered_ = Remembers(rc);
  if (lastRemembered_) return true;
  if (!RowConstraintFits(env_, rc)) return false;
  // The caller deletes its own reference, so one is made here to keep. It is made before the old
  // one is dropped, so that a failure leaves the earlier object remembered.
  jobject kept = env_->NewLocalRef(rc);
  if (kept == nullptr) {
    env_->ExceptionClear();
    return true;  // Nothing remembered; the next read is checked afresh.
  }
  if (rc_ != nullptr) env_->DeleteLocalRef(rc_);
  rc_ = kept;
  // Makes earlier tickets stale: A gets 1, B gets 2, and A checked again after B gets 3. Counting
  // before the first ticket is given leaves 0 free to mean none. The encoding below belonged to
  // the previous object and must go with it.
  ++generation_;
  lastRemembered_ = true;
  encoded_.reset();
  return true;
}

namespace {

// One bit per setting, so JSON with versions is 1 | 4 = 5. Results run from 0 to 7 and cannot
// match the initial -1.
int SettingsOf(bool isJson, bool isRunnel, bool setMaxVersions) {
  return (isJson ? 1 : 0) | (isRunnel ? 2 : 0) | (setMaxVersions ? 4 : 0);
}

}  // namespace

// The pointer stays owned here: remembering another object frees the message and KeepEncoding
// overwrites it, so callers copy from it at once.
const RowConstraint* SharedRowConstraint::EncodingOf(jobject rc, bool isJson, bool isRunnel,
                                                     bool setMaxVersions) {
  if (encoded_ == nullptr || settings_ != SettingsOf(isJson, isRunnel, setMaxVersions) ||
      (rc != nullptr && !Remembers(rc))) {
    return nullptr;
  }
  return encoded_.get();
}

void SharedRowConstraint::KeepEncoding(jobject rc, const RowConstraint& msg, bool isJson,
                                       bool isRunnel, bool setMaxVersions) {
  // An encoding of any other object is dropped, since EncodingOf would later hand it out as the
  // remembered one's.
  if (rc_ == nullptr || (rc != nullptr && !Remembers(rc))) return;
  if (encoded_ == nullptr) encoded_ = std::make_unique<RowConstraint>();
  encoded_->CopyFrom(msg);
  settings_ = SettingsOf(isJson, isRunnel, setMaxVersions);
}

void VektJniRowConstraint::encodeRowConstraintMsg(RowConstraint* msg, bool isJson,
                                                  bool isRunnel) const {
  assert(jniEnv_ != nullptr && "jniEnv");
  if (shared_ == nullptr) {
    Encode(rowConstraintObj_, msg, isJson, isRunnel);
    return;
  }
  // Null names the remembered object to the shared constraint.
  const jobject rc = remembered_ ? nullptr : rowConstraintObj_;
  // MergeFrom adds to what the message already holds: repeated fields are appended, and singular
  // fields set in the encoding replace the caller's.
  if (const RowConstraint* same = shared_->EncodingOf(rc, isJson, isRunnel, setMaxVersions)) {
    msg->MergeFrom(*same);
    return;
  }
  // What the message held before is the caller's, not the constraint's.
  RowConstraint own;
  Encode(remembered_ ? shared_->remembered() : rowConstraintObj_, &own, isJson, isRunnel);
  shared_->KeepEncoding(rc, own, isJson, isRunnel, setMaxVersions);
  msg->MergeFrom(own);
}

// Appends to `msg` without clearing it. Time bounds and the delete flag are written only when they
// ask for something, while the JSON flags are set explicitly even when false.
void VektJniRowConstraint::Encode(jobject rc, RowConstraint* msg, bool isJson,
                                  bool isRunnel) const {
  JNIEnv* const env = jniEnv_;
  const RCFieldsInfo* ids = RCFieldsInfo::GetInfo(env, rc);
  if (ids == nullptr) return;  // RowConstraintFits refused it already.
  if (setMaxVersions) msg->set_maxversions(env->GetIntField(rc, ids->FID_RCmaxVersions));
  const jlong minStamp = env->GetLongField(rc, ids->FID_RCminStamp);
  const jlong maxStamp = env->GetLongField(rc, ids->FID_RCmaxStamp);
  if (minStamp != kNoLowerBound) msg->set_mintimestamp(minStamp);
  if (maxStamp != kNoUpperBound) msg->set_maxtimestamp(maxStamp);
  if (env->GetBooleanField(rc, ids->FID_RCgetDeletes) == JNI_TRUE) msg->set_getdeletes(true);

  if (isJson) {
    msg->set_idonlyprojection(env->GetBooleanField(rc, ids->FID_RCidOnlyProjection) == JNI_TRUE);
    msg->set_readallcfs(!isRunnel && env->GetBooleanField(rc, ids->FID_RCreadAllCfs) == JNI_TRUE);
    const jint numOrdinals = env->GetIntField(rc, ids->FID_RCnumComponentsOrdinalProjected);
    if (numOrdinals >= 1) {
      const LocalRef<jintArray> array(
          env, ArrayField<jintArray>(env, rc, ids->FID_RCcomponentsOrdinalProjected));
      const IntElements ordinals(env, array.get(), JNI_ABORT);
      const size_t n = std::min<size_t>(ordinals.size(), static_cast<size_t>(numOrdinals));
      for (size_t i = 0; i < n; ++i) {
        msg->add_indexordinalsprojected(static_cast<uint32_t>(ordinals.data()[i]));
      }
    }
    msg->set_readallcomponents(env->GetBooleanField(rc, ids->FID_RCreadAllComponents) == JNI_TRUE);
  }

  const jint numFamilies = env->GetIntField(rc, ids->FID_RCnumFamilies);
  if (numFamilies <= 0) return;
  const LocalRef<jintArray> familyArray(env, ArrayField<jintArray>(env, rc, ids->FID_RCfamilies));
  const LocalRef<jintArray> perFamilyArray(
      env, ArrayField<jintArray>(env, rc, ids->FID_RCcolumnsPerFamily));
  const LocalRef<jobjectArray> columns(env, ArrayField<jobjectArray>(env, rc, ids->FID_RCcolumns));
  const IntElements families(env, familyArray.get(), JNI_ABORT);
  const IntElements perFamily(env, perFamilyArray.get(), JNI_ABORT);
  // RowConstraintFits checked the counts against the arrays; these bounds are only a guard.
  const size_t numColumns = columns.get() != nullptr ? env->GetArrayLength(columns.get()) : 0;
  const size_t n = std::min({static_cast<size_t>(numFamilies), families.size(), perFamily.size()});
  // Position in the one flat `columns` array, carried across families: with counts {2, 0, 3} the
  // first family takes 0 and 1, the second none, the third 2 to 4.
  size_t p = 0;
  for (size_t f = 0; f < n; ++f) {
    Qualifier* qualifier = msg->add_qualifiers();
    qualifier->set_family(families.data()[f]);
    const size_t count = perFamily.data()[f] > 0 ? static_cast<size_t>(perFamily.data()[f]) : 0;
    // The family stays in the message with no column names.
    if (count == 0) continue;
    if (p + count > numColumns) break;
    // Outside JSON the names go in as Java gave them, in order and with duplicates.
    if (!isJson) {
      for (size_t c = 0; c < count; ++c, ++p) {
        const LocalRef<jbyteArray> name(env, static_cast<jbyteArray>(env->GetObjectArrayElement(
                                                 columns.get(), static_cast<jsize>(p))));
        const ByteElements bytes(env, name.get(), JNI_ABORT);
        qualifier->add_qualifiers(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      continue;
    }
    // The names are copied out as they are read, so that no reference is held while they are
    // sorted, however many a family has.
    std::vector<std::string> copies(count);
    // These point into `copies`, which is sized beforehand and must not grow: a short string keeps
    // its bytes inside the string object, so moving it would leave the pointers dangling.
    std::vector<Name> names;
    names.reserve(count);
    for (size_t c = 0; c < count; ++c, ++p) {
      const LocalRef<jbyteArray> name(env, static_cast<jbyteArray>(env->GetObjectArrayElement(
                                               columns.get(), static_cast<jsize>(p))));
      std::string& bytes = copies[c];
      const jsize size = name.get() != nullptr ? env->GetArrayLength(name.get()) : 0;
      bytes.resize(static_cast<size_t>(size));
      if (size > 0) {
        env->GetByteArrayRegion(name.get(), 0, size, reinterpret_cast<jbyte*>(bytes.data()));
      }
      names.emplace_back(bytes.data(), bytes.size());
    }
    // Sorting comes first because the pass below tests each name only against the last one kept.
    std::sort(names.begin(), names.end(), CompareJsonColumns);
    Name last = names.front();
    qualifier->add_qualifiers(last.first, last.second);
    for (size_t i = 1; i < names.size(); ++i) {
      bool covered = false;
      int order = 0;
      if (JsonFieldNameComparator::CanIncludeField(
              names[i].first, static_cast<uint32_t>(names[i].second), last.first,
              static_cast<uint32_t>(last.second), &covered, &order) != 0) {
        covered = false;  // A name that cannot be compared is kept.
      }
      if (covered) continue;
      // Moves only when a name is kept, so one broad name can drop a whole run: if `a` covers both
      // `a.b` and `a.c`, each is tested against `a` and only `a` is written.
      last = names[i];
      qualifier->add_qualifiers(last.first, last.second);
    }
  }
}

bool ReadJavaFilter(JNIEnv* env, jobject object, jfieldID field, std::unique_ptr<FilterMsg>* msg) {
  assert(env != nullptr && "env");
  const LocalRef<jbyteArray> bytes(env, ArrayField<jbyteArray>(env, object, field));
  // Cleared before anything else, so that no filter from an earlier read survives a null or empty
  // array.
  msg->reset();
  if (bytes.get() == nullptr || env->GetArrayLength(bytes.get()) == 0) return true;
  VEKT_TRACE(JniCommon, Debug, "Using filter");
  *msg = std::make_unique<FilterMsg>();
  if (ParseFromJava(env, bytes.get(), msg->get())) return true;
  VEKT_TRACE(JniCommon, Err, "Failed to parse filter object");
  msg->reset();
  return false;
}

bool ReadObjectFits(JNIEnv* env, jobject object, jfieldID first, jfieldID second,
                    const char* missing, jfieldID rcField, jfieldID filterField,
                    std::unique_ptr<FilterMsg>* filter, SharedRowConstraint* shared,
                    jobject* keptSecond, jobject* keptFirst) {
  // Held in LocalRefs so that every refusal below frees them; release() hands them over only once
  // all checks have passed.
  LocalRef<jobject> a(env, env->GetObjectField(object, first));
  LocalRef<jobject> b(env, env->GetObjectField(object, second));
  if (a.get() == nullptr || b.get() == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s", missing);
    return false;
  }
  const LocalRef<jobject> rc(env, env->GetObjectField(object, rcField));
  // `rc` is freed on return, which is why the shared constraint holds a reference of its own. It
  // may already remember the object when the filter then fails to parse.
  const bool fits = shared != nullptr ? shared->Fits(rc.get()) : RowConstraintFits(env, rc.get());
  if (!fits || !ReadJavaFilter(env, object, filterField, filter)) return false;
  // The second field's output comes before the first's in the parameter list. Both are plain
  // jobject pointers, so the compiler does not notice a swap.
  if (keptSecond != nullptr) *keptSecond = b.release();
  if (keptFirst != nullptr) *keptFirst = a.release();
  return true;
}

// Defined here, where FilterMsg is a complete type, because the header only declares it and a
// delete there could not run its destructor. Null is allowed.
void DeleteFilter(FilterMsg* msg) { delete msg; }

}  // namespace vekt::fs
