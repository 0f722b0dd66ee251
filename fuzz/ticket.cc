// Sealed tickets and impersonation messages as a server receives them. Raw bytes test the seal;
// bytes that this target seals with the server's key test what lies inside it.

#include <cerrno>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ip_addr.h"
#include "fuzz/fuzz.h"
#include "proto/security.pb.h"
#include "security/payload_cipher.h"
#include "security/security.h"

using namespace vekt::fs;

namespace {

constexpr uint32_t kBlacklistedUid = 7;

Key ServerKeyBytes() {
  Key key;
  key.set_key(std::string(32, 'k'));
  return key;
}

// Seals with the key that LLVMFuzzerInitialize installs, so that the server can open the result
// and go on to what is inside.
std::vector<uint8_t> Seal(const std::string& plain) {
  if (plain.empty()) return {};  // An empty payload, which opens with any key.
  std::vector<uint8_t> sealed(PayloadCipher::GetEncryptedSize(static_cast<int>(plain.size())));
  const Key key = ServerKeyBytes();
  int length = 0;
  FUZZ_CHECK(PayloadCipher::Encrypt(&key, reinterpret_cast<const uint8_t*>(plain.data()),
                                    static_cast<int>(plain.size()), sealed.data(),
                                    static_cast<int>(sealed.size()), &length) == 0);
  // The buffer was sized before sealing; `length` is what Encrypt reports as written, and anything
  // after it would not belong to the message.
  sealed.resize(length);
  return sealed;
}

// The results a caller may get; any other value fails the check in OpenTicket and in the
// impersonation case.
bool Documented(int err) {
  return err == 0 || err == ENOENT || err == EIO || err == ETIME || err == EKEYREVOKED ||
         err == EINVAL;
}

void OpenTicket(const std::vector<uint8_t>& sealed, bool fromClient) {
  static const IpAddr kClient = IpAddr::FromIpv4(0x0A000001);
  Ticket ticket;
  const int err = Security::GetSecurityInstance()->DecryptTicket(
      sealed.data(), static_cast<int>(sealed.size()), &ticket, fromClient ? &kClient : nullptr);
  FUZZ_CHECK(Documented(err));
}

}  // namespace

// libFuzzer calls this once before the first input. The key and the blacklist go into the shared
// Security instance, so all inputs run against the state set here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Security& security = *Security::GetSecurityInstance();
  FUZZ_CHECK(security.SetKey(ServerKey, ServerKeyBytes()) == 0);
  // Seconds made milliseconds, less one: 1000 s gives 999999.
  const uint64_t since = CurrentTimeSeconds() * 1000 - 1;
  security.UpdateBlacklistedAe(&kBlacklistedUid, &since, 1, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {  // As it came.
      // Drawn first, because taking the remaining bytes leaves nothing to draw from.
      const bool client = in.ConsumeBool();
      OpenTicket(in.ConsumeRemainingBytes<uint8_t>(), client);
      break;
    }
    case 1: {  // A descriptor, of our making or not, and a ticket sealed with the right key.
      std::string descriptor;
      if (in.ConsumeBool()) {
        TicketDescriptor message;
        message.set_keytype(static_cast<ServerKeyType>(in.ConsumeIntegralInRange(0, 4)));
        descriptor = message.SerializeAsString();
      } else {
        // At most 255 bytes, so that the length fits the single byte put in front.
        descriptor = in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>());
      }
      const bool client = in.ConsumeBool();
      // The ticket is laid out as one length byte, the descriptor, then the sealed body: a
      // descriptor of 2 bytes gives the byte 2, those two bytes, and the body from index 3.
      std::vector<uint8_t> sealed = {static_cast<uint8_t>(descriptor.size())};
      sealed.insert(sealed.end(), descriptor.begin(), descriptor.end());
      const std::vector<uint8_t> body = Seal(in.ConsumeRemainingBytesAsString());
      sealed.insert(sealed.end(), body.begin(), body.end());
      OpenTicket(sealed, client);
      break;
    }
    default: {
      const bool sealIt = in.ConsumeBool();
      std::string bytes = in.ConsumeRemainingBytesAsString();
      if (sealIt) {
        const std::vector<uint8_t> sealed = Seal(bytes);
        bytes.assign(sealed.begin(), sealed.end());
      }
      ImpersonationMsg message;
      const int err = Security::GetSecurityInstance()->DecryptImpersonationMsg(bytes, &message);
      FUZZ_CHECK(Documented(err));
      break;
    }
  }
  return 0;
}
