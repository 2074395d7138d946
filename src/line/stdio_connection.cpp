// The caller on standard input and output, as BBSes run native doors. The
// descriptors are not ours: Close puts their flags and terminal mode back
// and leaves them open.
#include <fcntl.h>
#include <unistd.h>

#include "line/connection_kinds.h"
#include "line/stream_connection.h"
#include "line/system_io.h"

namespace line {

namespace {

class StdioConnection final : public StreamConnection {
 public:
  explicit StdioConnection(const ConnectionSpec& lineSpec) : StreamConnection(lineSpec) {}

 private:
  bool OpenLine() override {
    int inFlags = ::fcntl(STDIN_FILENO, F_GETFL);
    int outFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (inFlags < 0 || outFlags < 0) return Fail("standard input or output is closed");
    Attach(STDIN_FILENO, STDOUT_FILENO, false, IsSocket(STDOUT_FILENO));
    // Both kept before either changes: they may be one open file.
    KeepFlags(inFlags, outFlags);
    ::fcntl(STDIN_FILENO, F_SETFL, inFlags | O_NONBLOCK);
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    if (::isatty(STDIN_FILENO) && !MakeRaw(false)) return false;
    return true;
  }
  std::string DescribeLine() const override { return "stdio"; }
};

}  // namespace

std::unique_ptr<Connection> MakeStdioConnection(const ConnectionSpec& lineSpec) {
  return std::make_unique<StdioConnection>(lineSpec);
}

}  // namespace line
