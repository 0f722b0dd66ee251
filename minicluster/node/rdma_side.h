// The file server's side of RPC over RDMA, built on the verbs and connection-manager functions of
// the loaded verbs layer and on nothing of the client's transport: the connections that clients
// open to this server, the keys and connect information that both sides trade in RPC headers, and
// the reads and writes of clients' memory. It fills the RPC layer's RDMA hook table, which is all
// that the RPC server and the node's data transfers see of it.
//
// A client connects to the listener with its own connect information as private data, naming the
// RPC connection whose record waits for it (its address, its RDMA port and its host id, as the RPC
// headers gave them); any other request is refused. The client's memory key comes in the headers
// of its calls; once a connection has it, the server's own connect information goes back in the
// headers of 17 replies, which tells the client that its data may move by RDMA.
#pragma once

#include <cstdint>
#include <string>

namespace vekt::fs::minicluster {

// Takes the functions out of the verbs layer that `layer` (a dlopen handle) holds, and fills the
// hook table. The listener starts with the RPC server, on `address` (IPv4, host order) and the
// port that the server is started with; if it cannot start, the server serves no RDMA and says on
// stderr, as node `name`, which step failed and why. Call once, before the RPC server starts.
// Returns false, leaving the table empty, when the layer lacks a function.
bool ServeRdmaFrom(void* layer, const std::string& name, uint32_t address);

}  // namespace vekt::fs::minicluster
