// The natives of com.vekt.fs.jni.TestSupport. They are built into the library that the Java
// harness loads, together with the whole of the client library, so that both see one process.

#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proto/security.pb.h"
#include "tests/rpc/echo/echo_program.h"
#include "tests/rpc/echo/tickets.h"

using namespace vekt::fs;

extern "C" {

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_TestSupport_joinSecureCluster(JNIEnv*, jclass) {
  JoinSecureCluster(/*withServerKey=*/true);
}

JNIEXPORT void JNICALL Java_com_vekt_fs_jni_TestSupport_useTicket(JNIEnv*, jclass, jint uid,
                                                                  jboolean forged) {
  TicketAndKey ticket = MakeTicket(static_cast<uint32_t>(uid));
  if (forged) ticket.mutable_encryptedticket()->back() ^= 1;
  UseTicket(ticket);
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_TestSupport_allocate(JNIEnv*, jclass, jint size) {
  return static_cast<jlong>(reinterpret_cast<uintptr_t>(calloc(static_cast<size_t>(size), 1)));
}

JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_TestSupport_readLong(JNIEnv*, jclass, jlong address) {
  uint64_t word;
  std::memcpy(&word, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), sizeof(word));
  return static_cast<jlong>(word);
}

}  // extern "C"
