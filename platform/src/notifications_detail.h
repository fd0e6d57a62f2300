#pragma once
// The distributed centre's transport, as the library and the test hooks use it.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/unix_socket.h"

namespace platform::detail {

// The receiving sockets of every observing process of the user.
std::vector<std::string> socketPaths();
// One notification as it travels; nothing when a text is not UTF-8.
std::optional<std::string> encode(const std::string& name, const nivola::json::Value& object,
                                  const nivola::json::Value& userInfo);
// One attempt, to the address or on a connected socket (null address): a receiver whose queue
// is full (EAGAIN) misses the message rather than hold up the poster.
bool sendMessage(int fd, const nivola::SocketAddress* addr, const std::string& data);

}  // namespace platform::detail
