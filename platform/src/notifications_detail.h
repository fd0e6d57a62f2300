#pragma once
// The distributed centre's transport, as the library and the test hooks use it.
#include <string>
#include <vector>

#include "base/unix_socket.h"
#include "platform/json.h"

namespace platform::detail {

// The receiving sockets of every observing process of the user.
std::vector<std::string> socketPaths();
// One notification as it travels.
std::string encode(const std::string& name, const json::Value& object, const json::Value& userInfo);
// One attempt, to the address or on a connected socket (null address): a receiver whose queue
// is full (EAGAIN) misses the message rather than hold up the poster.
bool sendMessage(int fd, const nivola::SocketAddress* addr, const std::string& data);

}  // namespace platform::detail
