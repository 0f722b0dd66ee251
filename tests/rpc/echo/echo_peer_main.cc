// See EchoPeer. Prints the port of each index, and serves until its input ends.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "rpc/front/rpc_thr.h"
#include "tests/rpc/echo/echo_program.h"

int main(int argc, char** argv) {
  using namespace vekt::fs;
  RpcStartOptions options = {.processName = "echo", .numThreads = 2, .enableAsyncSendReply = true};
  uint16_t firstPort = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.starts_with("hostid=")) {
      options.myHostId = std::stoull(option.substr(7));
    } else if (option.starts_with("port=")) {
      firstPort = static_cast<uint16_t>(std::stoi(option.substr(5)));
    } else {
      // Any option without a known prefix joins the secure cluster, and "secure" alone also
      // installs the server key.
      JoinSecureCluster(option == "secure");
      options.clusterName = kSecureCluster;
    }
  }
  for (int index = 0; index < 4; ++index) {
    // Port 0 lets the system choose, so the port printed is the one returned.
    options.port = index == 0 ? firstPort : 0;
    const int port = RpcThr::InitializeIndex(index, options);
    if (port <= 0) _exit(1);
    for (const int id : {int{kEchoProgram}, 28, 35}) {
      RpcThr::ExportProgram(new EchoProgram(id), index);
    }
    std::printf("%d\n", port);
  }
  // Output to a pipe is buffered. Without the flush the parent would wait for ports while this
  // process waits for input.
  std::fflush(stdout);
  while (std::getchar() != EOF) continue;
  // Skips static destructors, which could run under live RPC threads.
  _exit(0);
}
