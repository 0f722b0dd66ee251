// What a Java read asks for: the row constraint of its families, columns, time range and
// versions, written into the request's message, and its serialized filter.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "table/request/api_common.h"

namespace vekt::fs {

class FilterMsg;
class RowConstraint;

// Whether the Java row constraint `rc` can be encoded: not null, of the cached class, and with
// counts that stay inside its arrays (each family's column count at least 0, all of them no more
// than `columns` holds, no null name among those read, and no more projected ordinals than given).
// Checked by a native before the layer is called, since the encoding has no way to fail.
bool RowConstraintFits(JNIEnv* env, jobject rc);

// The row constraint that the reads of one native call share when they name one Java object, as
// a batch of gets made with one constraint does: checked once, encoded once, and copied into the
// later reads' messages, in place of some thirty JNI calls per read. It remembers one object at a
// time, the last one checked. On the native's stack and thread; it holds a local reference.
class SharedRowConstraint {
 public:
  explicit SharedRowConstraint(JNIEnv* env);
  SharedRowConstraint(const SharedRowConstraint&) = delete;
  SharedRowConstraint& operator=(const SharedRowConstraint&) = delete;
  ~SharedRowConstraint();

  // RowConstraintFits, asked once for the object that the last fitting call was asked for.
  bool Fits(jobject rc);
  // After a Fits that answered true: a ticket that stays current while the object it checked is
  // the remembered one, so that a read taken in can use the checked object without reading its
  // field again; 0 when that object could not be remembered.
  uint64_t Ticket() const { return lastRemembered_ ? generation_ : 0; }
  bool Current(uint64_t ticket) const { return ticket != 0 && ticket == generation_; }
  // The remembered object, for the adapters of a current ticket; the reference stays its own.
  jobject remembered() const { return rc_; }
  // The encoding of `rc` made with these settings, when it is the remembered object and was
  // encoded so; else null. A null `rc` names the remembered object.
  const RowConstraint* EncodingOf(jobject rc, bool isJson, bool isRunnel, bool setMaxVersions);
  // Keeps `msg` as the encoding of the remembered object `rc` (null: the remembered object).
  void KeepEncoding(jobject rc, const RowConstraint& msg, bool isJson, bool isRunnel,
                    bool setMaxVersions);

 private:
  bool Remembers(jobject rc) const;

  JNIEnv* const env_;
  jobject rc_ = nullptr;         // Its own local reference.
  uint64_t generation_ = 0;      // Counts the objects remembered.
  bool lastRemembered_ = false;  // The object of the last Fits is rc_.
  std::unique_ptr<RowConstraint> encoded_;
  int settings_ = -1;  // Of the encoding.
};

// Over a Java row constraint that RowConstraintFits accepted; takes the local reference. With
// `shared`, which must outlive it, an encoding of the same object is copied from there.
class VektJniRowConstraint : public ApiCommonRowConstraint {
 public:
  VektJniRowConstraint(JNIEnv* env, jobject rc, bool setMaxVer,
                       SharedRowConstraint* shared = nullptr)
      : ApiCommonRowConstraint(setMaxVer), jniEnv_(env), rowConstraintObj_(rc), shared_(shared) {}
  // Over the object that `shared` remembers, through its reference: the adapter holds none.
  VektJniRowConstraint(JNIEnv* env, SharedRowConstraint* shared, bool setMaxVer)
      : ApiCommonRowConstraint(setMaxVer), jniEnv_(env), shared_(shared), remembered_(true) {}
  VektJniRowConstraint(const VektJniRowConstraint&) = delete;
  VektJniRowConstraint& operator=(const VektJniRowConstraint&) = delete;
  ~VektJniRowConstraint() override;

  // Families and columns; on a document table each family's names sorted by CompareJsonColumns
  // with those a name before covers left out; the time range, whose unbounded ends are left out;
  // the versions when asked; the delete markers only when asked; the document fields only for a
  // document table, `readallcfs` false for a stream's.
  void encodeRowConstraintMsg(RowConstraint* msg, bool isJson, bool isRunnel) const override;

  // Deletes the local reference; once. Nothing for the remembered object's adapter.
  void releaseInternalReference();

 private:
  void Encode(jobject rc, RowConstraint* msg, bool isJson, bool isRunnel) const;

  JNIEnv* const jniEnv_;
  jobject rowConstraintObj_ = nullptr;
  SharedRowConstraint* const shared_;
  const bool remembered_ = false;
};

// The filter in the byte[] field `field` of `object`, or null for a null or empty array, which the
// layer takes for no filter. False, with `*msg` null and an ERROR line, for bytes that do not
// parse.
bool ReadJavaFilter(JNIEnv* env, jobject object, jfieldID field, std::unique_ptr<FilterMsg>* msg);
void DeleteFilter(FilterMsg* msg);

// What a Java get or scan object lends the layer besides its keys, the same for both.
//
// Whether the object can be read: both of the reference fields `first` and `second` present (else
// an ERROR line `missing`), the row constraint in `rcField` fitting its arrays (asked of `shared`
// when given) and the filter in `filterField` parsing, into `*filter`. With `keptFirst` and
// `keptSecond`, local references to what `first` and `second` hold go there when the object can
// be read, for the caller to delete.
bool ReadObjectFits(JNIEnv* env, jobject object, jfieldID first, jfieldID second,
                    const char* missing, jfieldID rcField, jfieldID filterField,
                    std::unique_ptr<FilterMsg>* filter, SharedRowConstraint* shared = nullptr,
                    jobject* keptSecond = nullptr, jobject* keptFirst = nullptr);
// The row constraint and filter of a Java get or scan object, lent to the layer the same way for
// both: an adapter per ask of the constraint (which the object was checked to have), the object's
// own unless it is already lent, and the filter parsed when the object was taken in, a second ask
// parsing it again. `Base` is the layer's interface.
template <typename Base>
class JavaReadObject : public Base {
 public:
  ApiCommonRowConstraint* getRowConstraint() override {
    // The object checked at take-in, while `shared` still remembers it, is not read again.
    if (shared_ != nullptr && shared_->Current(ticket_)) {
      if (lent_.has_value()) return new VektJniRowConstraint(jniEnv_, shared_, true);
      return &lent_.emplace(jniEnv_, shared_, true);
    }
    jobject rc = jniEnv_->GetObjectField(obj_, rcField_);
    if (lent_.has_value()) return new VektJniRowConstraint(jniEnv_, rc, true, shared_);
    return &lent_.emplace(jniEnv_, rc, true, shared_);
  }
  void releaseRowConstraint(ApiCommonRowConstraint* rc) override {
    auto* adapter = static_cast<VektJniRowConstraint*>(rc);
    adapter->releaseInternalReference();
    if (lent_.has_value() && adapter == &*lent_) {
      lent_.reset();
    } else {
      delete adapter;
    }
  }
  FilterMsg* getFilterMsg() override {
    if (!filterLent_) {
      filterLent_ = true;
      return filter_.release();
    }
    std::unique_ptr<FilterMsg> filter;
    (void)ReadJavaFilter(jniEnv_, obj_, filterField_, &filter);
    return filter.release();
  }
  void releaseFilterMsg(FilterMsg* msg) override { DeleteFilter(msg); }

 protected:
  JavaReadObject() = default;
  // `shared`, when given, must outlive the object.
  JavaReadObject(JNIEnv* env, jobject obj, jfieldID rcField, jfieldID filterField,
                 std::unique_ptr<FilterMsg> filter, SharedRowConstraint* shared = nullptr) {
    Bind(env, obj, rcField, filterField, std::move(filter), shared);
  }
  ~JavaReadObject() override = default;

  // Over another object, for an adapter that serves one call after another; nothing may be lent.
  // With `shared`, right after the ReadObjectFits that checked the object's row constraint there.
  void Bind(JNIEnv* env, jobject obj, jfieldID rcField, jfieldID filterField,
            std::unique_ptr<FilterMsg> filter, SharedRowConstraint* shared) {
    jniEnv_ = env;
    obj_ = obj;
    rcField_ = rcField;
    filterField_ = filterField;
    filter_ = std::move(filter);
    filterLent_ = false;
    shared_ = shared;
    ticket_ = shared != nullptr ? shared->Ticket() : 0;
  }

  JNIEnv* jniEnv_ = nullptr;
  jobject obj_ = nullptr;

 private:
  jfieldID rcField_ = nullptr;
  jfieldID filterField_ = nullptr;
  std::unique_ptr<FilterMsg> filter_;
  bool filterLent_ = false;  // The filter read at take-in went to the layer.
  SharedRowConstraint* shared_ = nullptr;
  uint64_t ticket_ = 0;  // Of the row constraint checked at take-in, right before the binding.
  std::optional<VektJniRowConstraint> lent_;  // The adapter lent first, held in place.
};

// The order of document column names: field paths compared segment by segment; names that are no
// field path after all that are, among themselves by their bytes.
bool CompareJsonColumns(std::pair<const char*, size_t> a, std::pair<const char*, size_t> b);

}  // namespace vekt::fs
