// The fields of the Java page object, through which the data natives reach a page's memory.
#pragma once

#include <jni.h>

#include <cstdint>
#include <span>

namespace vekt::fs {

struct PageFieldIds {
  jfieldID FID_bbuf;
  jfieldID FID_validStart;
  jfieldID FID_validLen;
  jfieldID FID_pageId;
};

// From the class of the first page object seen that has every field; null for a null page, for
// one whose class lacks a field, and for one of another class than that.
const PageFieldIds* GetPageFieldIDs(JNIEnv* env, jobject page);

// The memory of a direct buffer; empty for a null or a heap buffer.
std::span<uint8_t> DirectBuffer(JNIEnv* env, jobject buffer);

}  // namespace vekt::fs
