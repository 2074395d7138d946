// The watcher's side of the nodes' watch sockets: which nodes a directory
// offers, a connection to one, and one node's description.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace watchtool {

struct NodeSocket {
  int node = 0;
  std::string path;
};

// The node-<N>.sock entries of a directory, by node number; the sockets of
// doors that were killed are among them until a door of that node starts.
std::vector<NodeSocket> FindNodes(const std::string& directory);
// The node-<N><suffix> entries of a directory, by node number.
std::vector<NodeSocket> FindNodeFiles(const std::string& directory, const std::string& suffix);
// The socket's path for a node.
std::string NodePath(const std::string& directory, int node);
// Connects and says hello (watch or list); the descriptor, or -1 with errno
// set (ECONNREFUSED: no door behind the socket).
int ConnectNode(const std::string& path, char hello);
// A node's description through a listing connection; false when no door
// answers within timeoutMs, with *error (when given) the connection's errno
// (ECONNREFUSED: nobody listens on the socket) or ETIMEDOUT.
bool DescribeNode(const std::string& path, int timeoutMs, std::map<std::string, std::string>& info,
                  int* error = nullptr);
// Sends key bytes to the door; false when the connection is gone.
bool SendKeys(int fd, const std::string& keys);
// The bytes that carry a one-line message for the caller (UTF-8; line
// ends and other controls become spaces, and it is cut to what the door
// keeps).
std::string MessageBytes(std::string_view text);
// Sends a message to a node's caller through a watch connection of its
// own; false (errno set) when the node does not take it.
bool SendMessage(const std::string& path, std::string_view text);

}  // namespace watchtool
