// PyTcpClient: a TCP connection feeding MessageParsers and taking raw commands; PyTcpStream:
// an asynchronous iterator over raw chunks (registered, but nothing hands one out).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "glue/class.hpp"
#include "tcp/tcp_client.hpp"
#include "utils/async_mutex.hpp"
#include "utils/broadcast.hpp"

namespace dvr::py {

struct PyTcpClient {
  std::shared_ptr<tcp::TcpClient> client;
};

// A receiving side of a chunk channel behind a fair asynchronous mutex: concurrent steps are
// served in the order they locked.
struct ChunkReceiverSlot {
  explicit ChunkReceiverSlot(utils::BroadcastReceiver<std::vector<uint8_t>> r) : receiver(std::move(r)) {}
  utils::AsyncMutex mutex;
  utils::BroadcastReceiver<std::vector<uint8_t>> receiver;
};

struct PyTcpStream {
  std::shared_ptr<ChunkReceiverSlot> slot;
};

template <>
struct ClassSpec<PyTcpClient> {
  static constexpr const char* name = "PyTcpClient";
  static constexpr bool process_bound = true;
  static void define(ClassBuilder<PyTcpClient>& b);
};

template <>
struct ClassSpec<PyTcpStream> {
  static constexpr const char* name = "PyTcpStream";
  static void define(ClassBuilder<PyTcpStream>& b);
};

}  // namespace dvr::py
