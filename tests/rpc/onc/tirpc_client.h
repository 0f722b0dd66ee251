// A client of the system's own ONC RPC library, which shares no code with ours.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vekt::test {

class TirpcClient {
 public:
  // To program `program`, version `version`, at 127.0.0.1:`port`; throws if it cannot connect.
  TirpcClient(uint16_t port, uint32_t program, uint32_t version);
  ~TirpcClient();

  // Each returns the RPC status of the library, 0 for success.
  int Null();
  int Echo(const std::string& text, std::string* reply);
  // Procedure 7 with a count and as many bytes; the reply has the count and the sum of the bytes.
  int Write(const std::string& data, uint32_t* count, uint32_t* sum);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace vekt::test
