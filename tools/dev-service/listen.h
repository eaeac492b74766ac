#pragma once
// Starting an HTTP server's listen loop in the background.

#include <httplib.h>

#include <chrono>
#include <thread>

namespace ov::dev_service {

// Runs the server's listen loop on a thread of its own and returns once the
// loop has begun (or after 5 s): the server's stop() does nothing before
// that, so a stop right after start would otherwise wait for it forever.
inline std::thread listen_in_background(httplib::Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server.is_running() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  return thread;
}

}  // namespace ov::dev_service
