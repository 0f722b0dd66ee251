// The natives of com.vekt.security.JNISecurity that protect data with keys that Java supplies,
// code key-file text and digest. A failing native that returns an array puts the error in the
// holder and returns null; a null array from Java is EINVAL. Result arrays are made at their
// final size before the core is called, and only for a size that the input can have.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "api/common/entry.h"
#include "api/jni/jni_holders.h"
#include "api/jni/security/security_natives.h"
#include "security/crypto/secure_random.h"
#include "security/key_file_codec.h"
#include "security/key_material.h"
#include "security/payload_cipher.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

const uint8_t* Bytes(const ByteElements& elements) {
  return reinterpret_cast<const uint8_t*>(elements.data());
}
int Length(const ByteElements& elements) { return static_cast<int>(elements.size()); }

// `run(output, outputLength, written)` fills a new array of `size` bytes. Null, with the error in
// the holder, when the size is negative (`badSize`), the array cannot be made or `run` fails.
template <typename Run>
jbyteArray Produce(JNIEnv* env, jobject errobj, int size, int badSize, Run run) {
  if (size < 0) {
    SetMutableInt(env, errobj, badSize);
    return nullptr;
  }
  jbyteArray result = env->NewByteArray(size);
  if (result == nullptr) {
    env->ExceptionClear();
    SetMutableInt(env, errobj, ENOMEM);
    return nullptr;
  }
  int err = 0;
  {
    ByteElements output(env, result);
    if (size > 0 && !output.ok()) {
      env->ExceptionClear();
      err = ENOMEM;
    } else if (size > 0) {
      int written = 0;
      err = run(reinterpret_cast<uint8_t*>(output.data()), size, &written);
      if (err == 0 && written != size) err = EIO;
    }
  }
  if (err != 0) {
    env->DeleteLocalRef(result);
    SetMutableInt(env, errobj, err);
    return nullptr;
  }
  return result;
}

jbyteArray Refuse(JNIEnv* env, jobject errobj, int err) {
  SetMutableInt(env, errobj, err);
  return nullptr;
}

jbyteArray Encrypt(JNIEnv* env, jbyteArray keyArray, jbyteArray bArray, jobject errobj) {
  if (keyArray == nullptr || bArray == nullptr) return Refuse(env, errobj, EINVAL);
  const ByteElements key(env, keyArray, JNI_ABORT);
  const ByteElements data(env, bArray, JNI_ABORT);
  // A size past the largest array is too big to seal.
  const int maxEncryptedSize = PayloadCipher::GetEncryptedSize(Length(data));
  return Produce(env, errobj, maxEncryptedSize, E2BIG, [&](uint8_t* out, int outLen, int* written) {
    return PayloadCipher::Encrypt(Bytes(key), Length(key), Bytes(data), Length(data), out, outLen,
                                  written, /*encryptAll=*/1);
  });
}

jbyteArray Decrypt(JNIEnv* env, jbyteArray keyArray, jbyteArray bArray, jobject errobj) {
  if (keyArray == nullptr || bArray == nullptr) return Refuse(env, errobj, EINVAL);
  const ByteElements key(env, keyArray, JNI_ABORT);
  const ByteElements data(env, bArray, JNI_ABORT);
  // 1 to 31 bytes cannot be a payload.
  const int maxDecryptedSize = PayloadCipher::GetDecryptedSize(Length(data));
  return Produce(env, errobj, maxDecryptedSize, EINVAL,
                 [&](uint8_t* out, int outLen, int* written) {
                   return PayloadCipher::Decrypt(Bytes(key), Length(key), Bytes(data), Length(data),
                                                 out, outLen, written);
                 });
}

jbyteArray Encode(JNIEnv* env, jbyteArray bArray, jobject errobj) {
  if (bArray == nullptr) return Refuse(env, errobj, EINVAL);
  const ByteElements data(env, bArray, JNI_ABORT);
  if (Length(data) > PayloadCipher::kMaxPlaintextSize) return Refuse(env, errobj, E2BIG);
  const int encodedDataLen = KeyFileCodec::GetEncodedLengthForKeyFileData(Length(data));
  return Produce(env, errobj, encodedDataLen, E2BIG, [&](uint8_t* out, int outLen, int* written) {
    return KeyFileCodec::EncodeDataForWritingToKeyFile(
        Bytes(data), Length(data), reinterpret_cast<char*>(out), outLen, written);
  });
}

jbyteArray Decode(JNIEnv* env, jbyteArray bArray, jobject errobj) {
  if (bArray == nullptr) return Refuse(env, errobj, EINVAL);
  const ByteElements text(env, bArray, JNI_ABORT);
  const auto* chars = reinterpret_cast<const char*>(text.data());
  // The empty text is the empty result. Any other text too short for a payload gives a negative
  // length, or 0, which only the empty text can mean.
  if (Length(text) == 0)
    return Produce(env, errobj, 0, EINVAL, [](uint8_t*, int, int*) { return 0; });
  int decodedDataLen = KeyFileCodec::GetDecodedLengthForKeyFileData(chars, Length(text));
  if (decodedDataLen == 0) decodedDataLen = -1;
  return Produce(env, errobj, decodedDataLen, EINVAL, [&](uint8_t* out, int outLen, int* written) {
    return KeyFileCodec::DecodeDataFromKeyFile(chars, Length(text), out, outLen, written);
  });
}

jbyteArray GetHash(JNIEnv* env, jint hashType, jbyteArray bArray) {
  if (bArray == nullptr) return nullptr;
  const ByteElements data(env, bArray, JNI_ABORT);
  return Produce(env, nullptr, 32, EINVAL, [&](uint8_t* out, int outLen, int* written) {
    *written = outLen;
    return KeyMaterial::GetHash(hashType, Bytes(data), Length(data), out, outLen);
  });
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vekt_security_JNISecurity_Initialize(JNIEnv*, jclass) { return 0; }

JNIEXPORT jlong JNICALL Java_com_vekt_security_JNISecurity_GenerateRandomNumber(JNIEnv*, jclass) {
  return static_cast<jlong>(KeyMaterial::GenerateRandomNumber());
}

// The bytes always come from a working source: without one the process stops rather than hand
// Java a key or nonce that is not random.
JNIEXPORT void JNICALL Java_com_vekt_security_JNISecurity_GenerateRandomBlock(JNIEnv* env, jclass,
                                                                              jbyteArray bArray) {
  kEntry.Run([&] {
    if (bArray == nullptr) return 0;
    ByteElements block(env, bArray);
    if (!block.ok()) {
      env->ExceptionClear();
      return 0;
    }
    FillRandomOrDie({reinterpret_cast<uint8_t*>(block.data()), block.size()});
    return 0;
  });
}

JNIEXPORT jint JNICALL Java_com_vekt_security_JNISecurity_GetEncryptedSize(JNIEnv*, jclass,
                                                                           jint plainTextSize) {
  return PayloadCipher::GetEncryptedSize(plainTextSize);
}

JNIEXPORT jint JNICALL Java_com_vekt_security_JNISecurity_GetDecryptedSize(JNIEnv*, jclass,
                                                                           jint cipherTextSize) {
  return PayloadCipher::GetDecryptedSize(cipherTextSize);
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_Encrypt(JNIEnv* env, jclass,
                                                                        jbyteArray keyArray,
                                                                        jbyteArray bArray,
                                                                        jobject errobj) {
  return kEntry.Run([&] { return Encrypt(env, keyArray, bArray, errobj); });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_Decrypt(JNIEnv* env, jclass,
                                                                        jbyteArray keyArray,
                                                                        jbyteArray bArray,
                                                                        jobject errobj) {
  return kEntry.Run([&] { return Decrypt(env, keyArray, bArray, errobj); });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_EncodeDataForWritingToKeyFile(
    JNIEnv* env, jclass, jbyteArray bArray, jobject errobj) {
  return kEntry.Run([&] { return Encode(env, bArray, errobj); });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_DecodeDataFromKeyFile(
    JNIEnv* env, jclass, jbyteArray bArray, jobject errobj) {
  return kEntry.Run([&] { return Decode(env, bArray, errobj); });
}

JNIEXPORT jbyteArray JNICALL Java_com_vekt_security_JNISecurity_GetHash(JNIEnv* env, jclass,
                                                                        jint hashType,
                                                                        jbyteArray bArray) {
  return kEntry.Run([&] { return GetHash(env, hashType, bArray); });
}

}  // extern "C"
