// The kinds of system connection, each in a file of its own; MakeConnection
// picks one by the setting's kind.
#pragma once

#include <memory>

#include "line/connection.h"

namespace line {

std::unique_ptr<Connection> MakeTcpConnection(const ConnectionSpec& lineSpec);     // tcp:
std::unique_ptr<Connection> MakeListenConnection(const ConnectionSpec& lineSpec);  // listen:
std::unique_ptr<Connection> MakeFdConnection(const ConnectionSpec& lineSpec);      // fd:N
std::unique_ptr<Connection> MakeStdioConnection(const ConnectionSpec& lineSpec);   // stdio
std::unique_ptr<Connection> MakeDeviceConnection(const ConnectionSpec& lineSpec);  // /path

}  // namespace line
