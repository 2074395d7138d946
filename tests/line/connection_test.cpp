#include "line/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "line/memory_connection.h"
#include "line/system_io.h"
#include "line/telnet.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/wait.h"

namespace line {
namespace {

using Kind = ConnectionSpec::Kind;

// ------------------------------------------------------------ helpers

class EnvVar {
 public:
  // A null value removes the variable, while an empty string sets it to empty. The old value is
  // copied at once because the pointer from getenv need not survive the setenv that follows. The
  // name is kept only as a pointer and must outlive the object.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An unset variable is removed again, not left empty. Two objects for one name nest: the later
  // one is destroyed first and brings back the earlier one's value.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A listening socket on 127.0.0.1 with a port the system chose.
int ListenOnLoopback(int* port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes bind choose a free one; getsockname then tells which. On
  // failure the result is -1 and *port is not written.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
    ::close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

// Needs no thread on the other side: the kernel completes a loopback connection as soon as the
// listener's backlog has room, before anyone accepts it. A result of -1 means nobody listens,
// which the tests use to see that a listener has gone. The caller closes the descriptor.
int ConnectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A port nobody listens on right now.
int FreePort() {
  int port = 0;
  // No connection is ever made on this listener, so closing it leaves nothing behind that would
  // keep the port from the next bind.
  int s = ListenOnLoopback(&port);
  ::close(s);
  return port;
}

// Reads what arrives on fd within timeoutMs, stopping early once want bytes
// are there.
std::string ReadFor(int fd, std::size_t want, int timeoutMs) {
  std::string got;
  // The deadline runs on the steady clock, not the platform's, because some tests put a fake clock
  // there that moves only when told.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < want) {
    // Worked out anew on each turn, so that all the pieces share one deadline. Less than a whole
    // millisecond rounds down to 0 and ends the read.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[4096];
    // Takes whatever is there up to the buffer's size, so the result can be longer than want.
    // Comparing it with an exact string therefore also catches surplus bytes that came along.
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// Everything already waiting on fd, without blocking.
std::string Drain(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    ssize_t r = ::read(fd, buf, sizeof buf);
    // A closed peer makes poll report the descriptor ready for good while read gives 0, so without
    // this exit the loop would never end.
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// One write has to take the whole text. The assertion leaves only this helper when it fails, and
// the calling test goes on.
void SendAll(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// Pumps at least once and until n data bytes are there (or a second
// passes); returns what was read.
std::string PumpRead(Connection& c, std::size_t n) {
  // With n at 0 this pumps exactly once and takes what is there without waiting. Otherwise it can
  // return more than n bytes, or fewer when the second runs out, so callers compare the whole
  // string.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  c.Pump();
  while (c.Available() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.Pump();
  }
  std::string out(c.Available(), '\0');
  c.Read(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  return out;
}

std::size_t WriteText(Connection& c, const std::string& s) {
  return c.Write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Pumps until carrier goes (or a second passes).
void PumpUntilNoCarrier(Connection& c) {
  // Running out of time looks the same as success from outside, so callers check Carrier
  // themselves afterwards.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (c.Carrier() && std::chrono::steady_clock::now() < end) {
    c.Pump();
    if (c.Carrier()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ConnectionSpec LineSpec(const std::string& text) {
  ConnectionSpec lineSpec;
  std::string error;
  // A non-fatal check, because the fatal ones return without a value and so fit only void
  // functions. A bad text is reported and whatever lineSpec then holds is returned.
  EXPECT_TRUE(ParseConnectionSpec(text, lineSpec, &error)) << text << ": " << error;
  return lineSpec;
}

// A socketpair whose first end the connection gets as fd:N.
struct SocketPair {
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  // An end marked -1 is skipped. Tests whose connection has closed its end set that mark, since
  // the number could by then belong to another file.
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  std::string FdSpec(const std::string& suffix = "") const {
    return "fd:" + std::to_string(fds[0]) + suffix;
  }
  int line() const { return fds[0]; }
  int peer() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// ------------------------------------------------------------ parsing

TEST(ConnectionSpec, GoodForms) {
  struct Case {
    const char* text;
    Kind kind;
    const char* host;
    int port;
    int fd;
    const char* path;
    bool telnet;
    int baud;
    bool pace;
  };
  // Fields a form does not use keep their defaults: port 0, descriptor -1, empty host and path.
  // Without options the speed is 38400, and of these forms only listen is telnet unasked and gets
  // the loopback host when none is given. The LISTEN row shows that letter case, blanks around the
  // parts and a final newline do not count, while the blank inside "/tmp/my pty" belongs to the
  // path.
  const Case cases[] = {
      {"tcp:127.0.0.1:2323", Kind::kTcp, "127.0.0.1", 2323, -1, "", false, 38400, false},
      {"tcp:bbs.example.org:23,telnet", Kind::kTcp, "bbs.example.org", 23, -1, "", true, 38400,
       false},
      {"tcp:[::1]:2323", Kind::kTcp, "::1", 2323, -1, "", false, 38400, false},
      {"listen:2323", Kind::kListen, "127.0.0.1", 2323, -1, "", true, 38400, false},
      {"listen:0.0.0.0:2323,raw", Kind::kListen, "0.0.0.0", 2323, -1, "", false, 38400, false},
      {"listen:[::]:65535", Kind::kListen, "::", 65535, -1, "", true, 38400, false},
      {"fd:5,baud=9600", Kind::kFd, "", 0, 5, "", false, 9600, false},
      {"fd:0", Kind::kFd, "", 0, 0, "", false, 38400, false},
      {"stdio,telnet,pace", Kind::kStdio, "", 0, -1, "", true, 38400, true},
      {"/dev/ttyS1,baud=115200,pace,raw", Kind::kDevice, "", 0, -1, "/dev/ttyS1", false, 115200,
       true},
      {"/tmp/my pty,baud=300", Kind::kDevice, "", 0, -1, "/tmp/my pty", false, 300, false},
      {" LISTEN:23 , Pace , BAUD=2400 \n", Kind::kListen, "127.0.0.1", 23, -1, "", true, 2400,
       true},
      {"tcp:h:1,pace,baud=50,telnet", Kind::kTcp, "h", 1, -1, "", true, 50, true},
  };
  for (const Case& c : cases) {
    ConnectionSpec s;
    std::string error;
    ASSERT_TRUE(ParseConnectionSpec(c.text, s, &error)) << c.text << ": " << error;
    EXPECT_EQ(s.kind, c.kind) << c.text;
    EXPECT_EQ(s.host, c.host) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.fd, c.fd) << c.text;
    EXPECT_EQ(s.path, c.path) << c.text;
    EXPECT_EQ(s.telnet, c.telnet) << c.text;
    EXPECT_EQ(s.baud, c.baud) << c.text;
    EXPECT_EQ(s.pace, c.pace) << c.text;
    EXPECT_TRUE(s.error.empty()) << c.text;
  }
}

TEST(ConnectionSpec, BadFormsSayWhy) {
  struct Case {
    const char* text;
    const char* reason;  // part of the error
  };
  const Case cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"tcp:host", "HOST:PORT"},
      {"tcp::23", "no host"},
      {"tcp:h:0", "1..65535"},
      {"tcp:h:65536", "1..65535"},
      {"tcp:h:2x", "1..65535"},
      {"tcp:[::1]23", "[HOST]:PORT"},
      {"tcp", "unknown connection"},
      {"listen:", "1..65535"},
      {"listen:abc", "1..65535"},
      {"listen:host:", "1..65535"},
      {"fd:", "not a number"},
      {"fd:-1", "not a number"},
      {"fd:x", "not a number"},
      {"stdio:1", "unknown connection"},
      {"serial", "unknown connection"},
      {"dev/ttyS0", "unknown connection"},
      {"/dev/x,foo", "unknown option 'foo'"},
      {"/dev/x,baud=0", "50..115200"},
      {"/dev/x,baud=abc", "50..115200"},
      {"/dev/x,baud=200000", "50..115200"},
      {"/dev/x,baud=", "50..115200"},
      {"listen:23,telnet,raw", "both telnet and raw"},
      {"/dev/x,pace,pace", "given twice"},
      {"/dev/x,baud=300,baud=600", "given twice"},
      {"/dev/x,", "empty option"},
      {"fd:3,rtscts", "rtscts is for a serial device"},
      {"tcp:h:1,rtscts", "rtscts is for a serial device"},
      {"stdio,rtscts", "rtscts is for a serial device"},
      {"/dev/x,rtscts,RTSCTS", "given twice"},
  };
  for (const Case& c : cases) {
    ConnectionSpec s;
    s.path = "untouched";
    std::string error;
    EXPECT_FALSE(ParseConnectionSpec(c.text, s, &error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " gave: " << error;
    EXPECT_EQ(s.path, "untouched") << c.text;
  }
}

TEST(ConnectionSpec, ASerialDeviceMayGiveItsFlowControlToTheSystem) {
  ConnectionSpec s;
  std::string error;
  ASSERT_TRUE(ParseConnectionSpec("/dev/ttyS0,baud=19200,rtscts", s, &error)) << error;
  EXPECT_TRUE(s.rtscts);
  EXPECT_EQ(MakeConnection(s)->Describe(), "device /dev/ttyS0 raw baud=19200 rtscts");
  ASSERT_TRUE(ParseConnectionSpec("/dev/ttyS0", s, &error)) << error;
  EXPECT_FALSE(s.rtscts);
}

TEST(ConnectionSpec, ComPortsFromTheEnvironment) {
  {
    // Unset and empty both mean the default device, whose number is one lower than the port's:
    // COM1 is ttyS0 and COM8 is ttyS7.
    EnvVar com1("MCHURCH_COM1", nullptr);
    EnvVar com8("MCHURCH_COM8", "");
    ConnectionSpec s1 = ComConnectionSpec(1);
    EXPECT_EQ(s1.kind, Kind::kDevice);
    EXPECT_EQ(s1.path, "/dev/ttyS0");
    EXPECT_FALSE(s1.telnet);
    EXPECT_EQ(ComConnectionSpec(8).path, "/dev/ttyS7");
  }
  {
    EnvVar com2("MCHURCH_COM2", "listen:4000");
    EnvVar wait("MCHURCH_LISTEN_TIMEOUT_MS", "250");
    ConnectionSpec s = ComConnectionSpec(2);
    EXPECT_EQ(s.kind, Kind::kListen);
    EXPECT_EQ(s.port, 4000);
    EXPECT_EQ(s.listenTimeoutMs, 250);
    EXPECT_TRUE(s.error.empty());
  }
  {
    EnvVar com2("MCHURCH_COM2", "listen:4000");
    // A time that is not a number becomes an error of the whole port instead of falling back
    // quietly to a default.
    EnvVar wait("MCHURCH_LISTEN_TIMEOUT_MS", "soon");
    EXPECT_NE(ComConnectionSpec(2).error.find("MCHURCH_LISTEN_TIMEOUT_MS"), std::string::npos);
  }
  // Ports run from 1 to 8, and the numbers on either side give an error rather than a device.
  EXPECT_FALSE(ComConnectionSpec(0).error.empty());
  EXPECT_FALSE(ComConnectionSpec(9).error.empty());
}

TEST(ConnectionSpec, BadEnvironmentGivesAConnectionThatCannotOpen) {
  EnvVar com3("MCHURCH_COM3", "telnet:somewhere");
  ConnectionSpec s = ComConnectionSpec(3);
  EXPECT_NE(s.error.find("MCHURCH_COM3"), std::string::npos);
  EXPECT_NE(s.error.find("unknown connection"), std::string::npos);
  // Even a bad setting yields a connection object, so callers need no null check; the reason shows
  // up when Open fails and in both texts.
  std::unique_ptr<Connection> c = ConnectionForCom(3);
  EXPECT_FALSE(c->Open());
  EXPECT_FALSE(c->Carrier());
  EXPECT_NE(c->LastError().find("MCHURCH_COM3"), std::string::npos);
  EXPECT_NE(c->Describe().find("unknown connection"), std::string::npos);
}

TEST(ConnectionFactory, TestsInstallTheirOwnAndPutTheDefaultBack) {
  int asked = 0;
  // The factory holds a reference to the local asked, so it must be taken out before the test
  // returns. Installing one hands back the one before it, and an empty function stands for the
  // default.
  ConnectionFactory old = SetConnectionFactory([&](int n) {
    asked = n;
    return std::make_unique<MemoryConnection>();
  });
  EXPECT_FALSE(old);  // the default was in force
  EXPECT_EQ(ConnectionForCom(4)->Describe(), "memory");
  EXPECT_EQ(asked, 4);
  EXPECT_TRUE(SetConnectionFactory({}));
  EnvVar com4("MCHURCH_COM4", nullptr);
  EXPECT_EQ(ConnectionForCom(4)->Describe(), "device /dev/ttyS3 raw");
}

TEST(Connection, DescribeNamesTheLine) {
  // None of these lines is opened, so descriptor 7 need not exist. The text spells out the host
  // and telnet or raw even when they were defaults, but names a speed only when it differs from
  // 38400.
  EXPECT_EQ(MakeConnection(LineSpec("listen:2323"))->Describe(), "listen 127.0.0.1:2323 telnet");
  EXPECT_EQ(MakeConnection(LineSpec("tcp:[::1]:23,pace"))->Describe(), "tcp [::1]:23 raw pace");
  EXPECT_EQ(MakeConnection(LineSpec("fd:7,baud=2400"))->Describe(), "fd 7 raw baud=2400");
  EXPECT_EQ(MakeConnection(LineSpec("stdio,telnet"))->Describe(), "stdio telnet");
  EXPECT_EQ(MakeConnection(LineSpec("/dev/ttyS0"))->InitialBaud(), 38400);
  EXPECT_EQ(MakeConnection(LineSpec("/dev/ttyS0,baud=1200"))->InitialBaud(), 1200);
}

// ------------------------------------------------------------ TCP

TEST(Connection, TcpConnectMovesBytesBothWaysUntilTheCallerLeaves) {
  int port = 0;
  int listener = ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  auto c = MakeConnection(LineSpec("tcp:127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(c->Carrier());
  ASSERT_TRUE(c->Open()) << c->LastError();
  int caller = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(caller, 0);
  EXPECT_TRUE(c->Carrier());
  EXPECT_GE(c->WakeFd(), 0);

  SendAll(caller, "G\r\n\xFF");  // raw: nothing is filtered
  EXPECT_EQ(PumpRead(*c, 4), "G\r\n\xFF");
  // On this raw line the 0xFF takes one place, so six bytes are pending; a telnet line would queue
  // it doubled and have seven.
  EXPECT_EQ(WriteText(*c, "hello\xFF"), 6u);
  EXPECT_EQ(c->Pending(), 6u);
  EXPECT_GE(c->WriteFd(), 0);
  c->Pump();
  EXPECT_EQ(c->Pending(), 0u);
  // There is a descriptor to wait on for writing only while output is queued. An idle socket is
  // nearly always writable, so offering it all the time would wake every wait at once.
  EXPECT_EQ(c->WriteFd(), -1);
  EXPECT_EQ(ReadFor(caller, 6, 1000), "hello\xFF");

  ::close(caller);
  PumpUntilNoCarrier(*c);
  EXPECT_FALSE(c->Carrier());
  // After the hang-up the descriptor would read as ready for ever, so it is no longer offered to
  // the waits.
  EXPECT_EQ(c->WakeFd(), -1);
  EXPECT_NE(c->LastError().find("hung up"), std::string::npos) << c->LastError();
  // Lost stays lost; what is written goes nowhere and never blocks.
  c->Pump();
  EXPECT_FALSE(c->Carrier());
  // All four bytes are reported as taken though none is kept. A writer that repeats until
  // everything is accepted would otherwise never finish on a dead line.
  EXPECT_EQ(WriteText(*c, "more"), 4u);
  EXPECT_EQ(c->Pending(), 0u);
  c->Close();
  ::close(listener);
}

// A listening socket on the IPv6 loopback, -1 where the machine has none.
int ListenOnLoopback6(int* port) {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin6_port);
  return s;
}

// Numeric addresses are taken as they stand, others go to the resolver:
// each reaches the caller listening there.
TEST(Connection, TcpConnectsToNumericAddressesAndToNames) {
  struct Case {
    std::string host;  // as the setting has it
    bool v6;
  } cases[] = {
      {"127.0.0.1", false},
      // Forms only the resolver takes, as inet_aton reads them: a short
      // form, octal and hexadecimal parts (0177 is 127, not 177).
      {"127.1", false},
      {"0177.0.0.1", false},
      {"0x7f.0.0.1", false},
      {"127.000.000.001", false},
      {"localhost", false},
      {"[::1]", true},
  };
  for (const Case& c : cases) {
    int port = 0;
    int listener = c.v6 ? ListenOnLoopback6(&port) : ListenOnLoopback(&port);
    if (listener < 0) {
      ASSERT_TRUE(c.v6);  // the IPv4 loopback is always there
      continue;           // no IPv6 loopback on this machine
    }
    auto conn = MakeConnection(LineSpec("tcp:" + c.host + ":" + std::to_string(port)));
    ASSERT_TRUE(conn->Open()) << c.host << ": " << conn->LastError();
    int caller = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(caller, 0) << c.host;
    EXPECT_TRUE(conn->Carrier()) << c.host;
    if (caller >= 0) ::close(caller);
    conn->Close();
    ::close(listener);
  }
}

TEST(Connection, TcpConnectRefusedFailsTheOpen) {
  auto c = MakeConnection(LineSpec("tcp:127.0.0.1:" + std::to_string(FreePort())));
  EXPECT_FALSE(c->Open());
  EXPECT_FALSE(c->Carrier());
  EXPECT_NE(c->LastError().find("refused"), std::string::npos) << c->LastError();
  EXPECT_EQ(c->WakeFd(), -1);
}

TEST(Connection, AResetIsCarrierLoss) {
  int port = 0;
  int listener = ListenOnLoopback(&port);
  auto c = MakeConnection(LineSpec("tcp:127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(c->Open());
  int caller = ::accept(listener, nullptr, nullptr);
  // Lingering switched on with a time of zero makes close drop the connection with a reset instead
  // of an orderly end. The line's read then fails instead of finding end of file, hence the other
  // wording in LastError.
  linger hard{1, 0};  // close with a reset
  ::setsockopt(caller, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(caller);
  PumpUntilNoCarrier(*c);
  EXPECT_FALSE(c->Carrier());
  EXPECT_NE(c->LastError().find("reset"), std::string::npos) << c->LastError();
  ::close(listener);
}

TEST(Connection, SendingToAClosedPeerIsCarrierLossNotSigpipe) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open());
  ::shutdown(sp.peer(), SHUT_RD);  // the caller takes nothing more
  std::string block(4096, 'x');
  // Writing to a peer that reads no more raises SIGPIPE by default, which would kill the whole
  // test program, so getting past this loop is part of the check. At most 100 blocks are tried, so
  // a loss that goes unnoticed fails the test instead of hanging it.
  for (int i = 0; i < 100 && c->Carrier(); ++i) {
    WriteText(*c, block);
    c->Pump();
  }
  EXPECT_FALSE(c->Carrier());
  EXPECT_NE(c->LastError().find("hung up"), std::string::npos) << c->LastError();
}

TEST(Connection, ListenTakesOneCallerWithTelnet) {
  int port = FreePort();
  ConnectionSpec lineSpec = LineSpec("listen:" + std::to_string(port));
  lineSpec.listenTimeoutMs = 5000;
  auto c = MakeConnection(lineSpec);
  // The open is at once: the caller is waited for by whoever pumps.
  ASSERT_TRUE(c->Open()) << c->LastError();
  EXPECT_TRUE(c->Waiting());
  EXPECT_FALSE(c->Carrier());
  EXPECT_GT(c->WaitLeftMs(), 0);
  EXPECT_LE(c->WaitLeftMs(), 5000);
  ASSERT_GE(c->WakeFd(), 0) << "a caller knocking wakes the waits";
  c->Pump();
  EXPECT_TRUE(c->Waiting()) << "nobody has called yet";
  int caller = ConnectTo(port);
  ASSERT_GE(caller, 0);
  // A listening socket becomes readable when a connection is in its backlog. The wake descriptor
  // is thus the listener first and the caller's socket after the pump that accepts.
  pollfd knock{c->WakeFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&knock, 1, 2000), 1);
  c->Pump();
  EXPECT_FALSE(c->Waiting());
  ASSERT_TRUE(c->Carrier()) << c->LastError();
  EXPECT_EQ(c->Describe(), "listen 127.0.0.1:" + std::to_string(port) + " telnet");

  using namespace telnet;
  // Five requests of three bytes each, which is where the 15 comes from that later telnet tests
  // read away first. The casts are needed because 255 does not fit a signed char and a braced list
  // refuses to narrow it.
  const std::string opening = {char(kIac),    char(kWill),   char(kOptEcho),  char(kIac),
                               char(kWill),   char(kOptSga), char(kIac),      char(kDo),
                               char(kOptSga), char(kIac),    char(kWill),     char(kOptBinary),
                               char(kIac),    char(kDo),     char(kOptBinary)};
  EXPECT_EQ(ReadFor(caller, opening.size(), 1000), opening);

  // The listening socket is gone: a second caller is refused.
  EXPECT_LT(ConnectTo(port), 0);

  // Option traffic and data split across reads at awkward places.
  const std::string parts[] = {std::string{char(kIac)},
                               std::string{char(kDo), char(kOptEcho), 'h'},
                               std::string{'i', char(kIac)},
                               std::string{char(kIac), '\r'},
                               std::string{'\0', char(kIac), char(kDo)},
                               std::string{24, 'z'}};
  // The pieces join up as IAC DO ECHO, h, i, a doubled IAC, CR NUL, IAC DO 24, z. The commands
  // vanish, the doubled IAC becomes one 0xFF and the NUL after the CR is dropped, which leaves the
  // five bytes "hi", 0xFF, CR and z. The decoder has to keep its state from one read to the next
  // to get there.
  std::string got;
  for (const std::string& p : parts) {
    SendAll(caller, p);
    // Gives each piece time to arrive and be read by itself; pieces that merged in the socket
    // would no longer test the splits.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    got += PumpRead(*c, 0);
  }
  got += PumpRead(*c, 5 - got.size());
  EXPECT_EQ(got, std::string("hi\xFF\rz"));
  // DO TERMINAL-TYPE is refused; DO ECHO answered our own WILL: no reply.
  EXPECT_EQ(ReadFor(caller, 3, 1000), (std::string{char(kIac), char(kWont), 24}));

  // The literal is broken after \xFF because the b would otherwise be read as a further hex digit.
  // Write counts the program's three bytes, while Pending counts the four that go on the wire.
  EXPECT_EQ(WriteText(*c,
                      "a\xFF"
                      "b"),
            3u);
  EXPECT_EQ(c->Pending(), 4u);
  c->Pump();
  EXPECT_EQ(ReadFor(caller, 4, 1000),
            "a\xFF\xFF"
            "b");
  c->Close();
  EXPECT_EQ(ReadFor(caller, 1, 1000), "");  // end of file for the caller
  ::close(caller);
}

TEST(Connection, ListenWithNobodyComingGivesNoCarrier) {
  int port = FreePort();
  ConnectionSpec lineSpec = LineSpec("listen:" + std::to_string(port));
  lineSpec.listenTimeoutMs = 100;
  auto c = MakeConnection(lineSpec);
  ASSERT_TRUE(c->Open()) << c->LastError();
  // Opening succeeds although nobody is there, and it is a later Pump that notices the time is up.
  // The loop allows about two and a half seconds for a wait of a tenth.
  EXPECT_TRUE(c->Waiting());
  EXPECT_LE(c->WaitLeftMs(), 100);
  // Bounded: the wait ends by itself once its time is up.
  for (int i = 0; i < 500 && c->Waiting(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c->Pump();
  }
  EXPECT_FALSE(c->Waiting());
  EXPECT_FALSE(c->Carrier());
  EXPECT_EQ(c->WakeFd(), -1);
  EXPECT_NE(c->LastError().find("no caller within 100 ms"), std::string::npos) << c->LastError();
  // Nobody is listening there any more.
  EXPECT_LT(ConnectTo(port), 0);
}

TEST(Connection, ListenOnAPortInUseFails) {
  int port = 0;
  int busy = ListenOnLoopback(&port);
  ConnectionSpec lineSpec = LineSpec("listen:" + std::to_string(port));
  lineSpec.listenTimeoutMs = 100;
  auto c = MakeConnection(lineSpec);
  // The other listener keeps the port for the whole test, so this has to fail in Open itself, not
  // later as a wait without a caller.
  EXPECT_FALSE(c->Open());
  EXPECT_NE(c->LastError().find("in use"), std::string::npos) << c->LastError();
  ::close(busy);
}

// ------------------------------------------------------------ fd, stdio

TEST(Connection, InheritedDescriptorIsClosedOnHangUp) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open()) << c->LastError();
  // Pump must never block the door, so Open makes the inherited descriptor non-blocking. The two
  // ends of a pair have separate flags, and the peer's stays blocking.
  EXPECT_TRUE(::fcntl(sp.line(), F_GETFL) & O_NONBLOCK);
  SendAll(sp.peer(), "key");
  EXPECT_EQ(PumpRead(*c, 3), "key");
  WriteText(*c, "answer");
  c->Pump();
  EXPECT_EQ(ReadFor(sp.peer(), 6, 1000), "answer");

  c->Close();
  // The line owns the number it was given, so Close really closes it. The peer then reads end of
  // file, and a second Open is refused because the number may belong to something else by then.
  EXPECT_EQ(::fcntl(sp.line(), F_GETFD), -1);  // closed: the caller is hung up
  sp.fds[0] = -1;
  EXPECT_EQ(ReadFor(sp.peer(), 1, 1000), "");
  EXPECT_FALSE(c->Open());  // the number is no longer ours to use
  EXPECT_NE(c->LastError().find("cannot be opened again"), std::string::npos);
}

TEST(Connection, InheritedDescriptorThatIsNotOpenFails) {
  // Opening and closing a file yields a number that is certainly valid in form and certainly free,
  // as long as nothing is opened in between.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  auto c = MakeConnection(LineSpec("fd:" + std::to_string(fd)));
  EXPECT_FALSE(c->Open());
  EXPECT_NE(c->LastError().find("not an open descriptor"), std::string::npos);
}

TEST(Connection, EndOfFileIsCarrierLoss) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open());
  SendAll(sp.peer(), "bye");
  ::shutdown(sp.peer(), SHUT_WR);
  PumpUntilNoCarrier(*c);
  EXPECT_FALSE(c->Carrier());
  EXPECT_NE(c->LastError().find("end of file"), std::string::npos);
  // The pumping above never read, so "bye" is still in the line's buffer. Losing the carrier must
  // not empty it.
  std::uint8_t buf[8];
  EXPECT_EQ(c->Read(buf, sizeof buf), 3u);  // what came before the hang-up is kept
}

// A program with keys typed ahead in hand writes a screen per key: the
// pumps that send then skip the read that would find nothing, yet the
// caller's later bytes all come in and a hang-up still ends the line while
// the program goes on writing.
TEST(Connection, TypedAheadKeysAllComeAndAHangUpShowsWhileWriting) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open());
  SendAll(sp.peer(), "ab");
  c->Pump();  // reads them, and finds the system empty after
  c->SetProgramHolding(true);
  SendAll(sp.peer(), "cd");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(WriteText(*c, "screen"), 6u);
    c->Pump();
  }
  c->SetProgramHolding(false);
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (got.size() < 4 && std::chrono::steady_clock::now() < end) {
    c->Pump();
    std::uint8_t buf[8];
    got.append(reinterpret_cast<char*>(buf), c->Read(buf, sizeof buf));
  }
  EXPECT_EQ(got, "abcd");
  EXPECT_EQ(Drain(sp.peer()), "screenscreenscreen");

  SendAll(sp.peer(), "e");
  c->Pump();
  c->SetProgramHolding(true);
  ::close(sp.fds[1]);
  sp.fds[1] = -1;
  for (int i = 0; i < 100 && c->Carrier(); ++i) {
    WriteText(*c, "screen");
    c->Pump();
  }
  EXPECT_FALSE(c->Carrier());
}

TEST(Connection, StdioPutsTheDescriptorsBack) {
  SocketPair sp;
  int savedIn = ::dup(STDIN_FILENO);
  int savedOut = ::dup(STDOUT_FILENO);
  ::fflush(stdout);
  ::dup2(sp.line(), STDIN_FILENO);
  ::dup2(sp.line(), STDOUT_FILENO);
  int flagsBefore = ::fcntl(STDIN_FILENO, F_GETFL);
  // The outcomes are stored and checked only after standard output is back, because the test
  // library prints its failures there and the text would go to the peer.
  bool opened = false, nonBlocking = false, stillOpen = false;
  std::string in, out;
  {
    auto c = MakeConnection(LineSpec("stdio"));
    opened = c->Open();
    nonBlocking = ::fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK;
    SendAll(sp.peer(), "abc");
    in = PumpRead(*c, 3);
    WriteText(*c, "xyz");
    c->Pump();
    out = ReadFor(sp.peer(), 3, 1000);
    c->Close();
    // Unlike a line on fd:N, closing a stdio line leaves descriptors 0 and 1 open for the rest of
    // the process.
    stillOpen = ::fcntl(STDIN_FILENO, F_GETFD) != -1 && ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
  }
  // The non-blocking flag belongs to the open file, not to the number, so it would be shared with
  // everything else that holds the same terminal. That is why the line has to put the old flags
  // back.
  int flagsAfter = ::fcntl(STDIN_FILENO, F_GETFL);
  ::dup2(savedIn, STDIN_FILENO);
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedIn);
  ::close(savedOut);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(nonBlocking);
  EXPECT_EQ(in, "abc");
  EXPECT_EQ(out, "xyz");
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(flagsAfter, flagsBefore);
  EXPECT_FALSE(flagsAfter & O_NONBLOCK);
}

// ------------------------------------------------------------ a pty

struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The other side cannot be opened until both calls have succeeded. If any step fails the path
    // stays empty, which is what the test asserts on. ptsname returns a shared buffer, so its text
    // is copied.
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
      path = ::ptsname(master);
    }
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  int master = -1;
  std::string path;
};

TEST(Connection, PtyThroughTheDevicePathIsRawAndHangsUp) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  auto c = MakeConnection(LineSpec(pty.path + ",baud=9600"));
  ASSERT_TRUE(c->Open()) << c->LastError();
  EXPECT_TRUE(c->Carrier());  // a pty reports no DCD: the other side is open

  // Raw both ways: no echo, no line editing, no CR/LF translation.
  SendAll(pty.master, "x\r\x7f\x03");
  // In a terminal's usual mode the CR would arrive as LF, 0x7F would erase the x and 0x03 would
  // raise an interrupt instead of being read. All four arriving unchanged shows those modes are
  // off.
  EXPECT_EQ(PumpRead(*c, 4), "x\r\x7f\x03");
  WriteText(*c, "a\nb\r");
  c->Pump();
  // Output processing would turn the LF into CR LF, giving five bytes instead of four.
  EXPECT_EQ(ReadFor(pty.master, 4, 1000), "a\nb\r");
  EXPECT_EQ(Drain(pty.master), "");  // nothing echoed back
  c->SetLineSpeed(2400);
  EXPECT_TRUE(c->Carrier());

  ::close(pty.master);
  pty.master = -1;
  PumpUntilNoCarrier(*c);
  EXPECT_FALSE(c->Carrier());
  EXPECT_EQ(c->WakeFd(), -1);
  c->Close();
}

TEST(Connection, DeviceThatCannotBeOpenedFails) {
  auto c = MakeConnection(LineSpec("/nonexistent/ttyS9"));
  EXPECT_FALSE(c->Open());
  EXPECT_NE(c->LastError().find("No such file"), std::string::npos) << c->LastError();
}

// ------------------------------------------------------------ queues

TEST(Connection, QueuesAreBoundedAndLoseNothing) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open());
  // Outgoing: the queue takes what fits and no more.
  std::string big(70000, 'q');
  // No pump runs between these calls, so nothing leaves the queue: Write accepts exactly the room
  // there was, and after that nothing. Callers have to use the returned count and offer the rest
  // again.
  std::size_t room = c->Room();
  EXPECT_EQ(WriteText(*c, big), room);
  EXPECT_EQ(c->Room(), 0u);
  EXPECT_EQ(WriteText(*c, "x"), 0u);

  // Incoming: a flood larger than the buffer arrives whole, in order, as
  // the program reads it.
  SocketPair flood;
  auto in = MakeConnection(LineSpec(flood.FdSpec()));
  ASSERT_TRUE(in->Open());
  std::string sent;
  // A pattern of 53 letters does not line up with the usual buffer sizes, so a lost or swapped
  // block shows. Dropping 4096 bytes, for example, would shift it by 15 letters.
  for (int i = 0; i < 200000; ++i) sent.push_back(static_cast<char>('A' + i % 53));
  // The peer's end blocks once the socket is full, so it writes from a thread of its own while
  // this one pumps and reads.
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < sent.size()) {
      ssize_t r = ::write(flood.peer(), sent.data() + at, sent.size() - at);
      if (r <= 0) break;
      at += static_cast<std::size_t>(r);
    }
  });
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < end) {
    in->Pump();
    // The pump has to leave bytes in the socket when its own buffer is full. That holds the writer
    // back, and it is how nothing gets lost without the buffer growing.
    EXPECT_LE(in->Available(), 64u * 1024);
    std::uint8_t buf[1000];
    std::size_t n = in->Read(buf, sizeof buf);
    got.append(reinterpret_cast<char*>(buf), n);
  }
  writer.join();
  // Compared as a plain truth value so that a failure prints the two sizes and not 200000
  // characters.
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
}

// While the incoming queue is full the line's descriptor is out of the
// waits (it would end each at once), and back as soon as the program has
// read some: what the caller typed beyond the queue waits in the system.
TEST(Connection, AFullIncomingQueueTakesTheLineOutOfTheWaits) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open());
  const int fd = c->WakeFd();
  ASSERT_GE(fd, 0);
  std::string sent;
  for (int i = 0; i < 100000; ++i) sent.push_back(static_cast<char>('A' + i % 53));
  SendAll(sp.peer(), sent);
  c->Pump();
  EXPECT_EQ(c->Available(), 64u * 1024);
  EXPECT_EQ(c->WakeFd(), -1);
  c->Pump();
  EXPECT_EQ(c->WakeFd(), -1);  // still full
  std::string got(1000, '\0');
  got.resize(c->Read(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
  c->Pump();  // reads on at the pump: full again from what the system held
  EXPECT_EQ(c->Available(), 64u * 1024);
  EXPECT_EQ(c->WakeFd(), -1);
  EXPECT_TRUE(c->Carrier());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < end) {
    std::uint8_t buf[4096];
    got.append(reinterpret_cast<char*>(buf), c->Read(buf, sizeof buf));
    c->Pump();
  }
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
  EXPECT_EQ(c->WakeFd(), fd);  // room again: the next byte wakes the waits
}

TEST(Connection, TelnetDoublingCountsAgainstTheQueue) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec(",telnet")));
  ASSERT_TRUE(c->Open());
  c->Pump();
  ReadFor(sp.peer(), 15, 1000);  // the opening requests
  ASSERT_EQ(c->Pending(), 0u);
  // Room counts bytes on the wire, and each 0xFF needs two of them, so a string as long as the
  // room is half taken: ten bytes of room would accept five.
  std::string iacs(c->Room(), '\xFF');
  EXPECT_EQ(WriteText(*c, iacs), iacs.size() / 2);
  EXPECT_EQ(c->Room(), 0u);
}

// Writes are copied into the queue in runs, wrapping around its end many
// times; on a telnet line every IAC goes doubled, both bytes or neither.
TEST(Connection, WritesCopiedInRunsArriveAsWrittenWithIacsDoubled) {
  for (const char* suffix : {"", ",telnet"}) {
    SCOPED_TRACE(suffix);
    const bool telnet = std::string(suffix) == ",telnet";
    SocketPair sp;
    auto c = MakeConnection(LineSpec(sp.FdSpec(suffix)));
    ASSERT_TRUE(c->Open());
    c->Pump();
    if (telnet) ReadFor(sp.peer(), 15, 1000);  // the opening requests
    std::string text;
    // One byte in seven is 0xFF, 42857 of them in all, so the telnet pass has to deliver 342857
    // bytes for the 300000 written.
    for (int i = 0; i < 300000; ++i) text += static_cast<char>(i % 7 == 3 ? 0xFF : 'a' + i % 26);
    std::string expected;
    for (char ch : text) {
      expected += ch;
      if (telnet && ch == '\xFF') expected += ch;
    }
    std::string got;
    std::thread reader([&] { got = ReadFor(sp.peer(), expected.size(), 10000); });
    std::size_t at = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (at < text.size() && std::chrono::steady_clock::now() < end) {
      // Pieces of 4999 bytes do not divide a power of two, so with such a queue the wrap falls at
      // changing places within a piece. Write may take only part of a piece, and at moves on by
      // just that much, so the rest is offered again after the pump.
      std::size_t piece = std::min<std::size_t>(text.size() - at, 4999);
      at += c->Write(reinterpret_cast<const std::uint8_t*>(text.data()) + at, piece);
      c->Pump();
    }
    while (c->Pending() > 0 && std::chrono::steady_clock::now() < end) c->Pump();
    reader.join();
    EXPECT_EQ(at, text.size());
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
  }
}

TEST(Connection, ATelnetIacIsNotSplitAtTheEndOfTheQueue) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec(",telnet")));
  ASSERT_TRUE(c->Open());
  c->Pump();
  ReadFor(sp.peer(), 15, 1000);
  ASSERT_EQ(c->Pending(), 0u);
  // Three bytes of room: "ab" fits, the IAC after it needs two.
  const std::string fill(c->Room() - 3, 'x');
  EXPECT_EQ(WriteText(*c, fill), fill.size());
  ASSERT_EQ(c->Room(), 3u);
  EXPECT_EQ(WriteText(*c,
                      "ab\xFF"
                      "c"),
            2u);
  // The c would still fit into this byte, but going on past the refused IAC would send it out of
  // order. Write therefore stops at the first byte it cannot place whole, and a plain d offered
  // later does get the room.
  EXPECT_EQ(c->Room(), 1u);
  EXPECT_EQ(WriteText(*c, "\xFF"), 0u);
  EXPECT_EQ(WriteText(*c, "d"), 1u);
  EXPECT_EQ(c->Room(), 0u);
}

// The stamp a reader of the line compares: it moves on at every pump (which
// may bring bytes, room or a hang-up), and not at the reader's own reads
// and writes.
TEST(Connection, TheChangeStampMovesOnWithThePumpNotWithReadsAndWrites) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open());
  std::uint64_t stamp = c->ChangeStamp();
  EXPECT_EQ(c->ChangeStamp(), stamp);
  SendAll(sp.peer(), "hi");
  EXPECT_EQ(PumpRead(*c, 2), "hi");
  EXPECT_NE(c->ChangeStamp(), stamp);
  // PumpRead moved the stamp, so a new one is taken here. Only a write and a read that finds
  // nothing follow, and neither may change it; a reader could otherwise not tell its own doings
  // from the line's.
  stamp = c->ChangeStamp();
  EXPECT_EQ(WriteText(*c, "out"), 3u);
  std::uint8_t none[4];
  EXPECT_EQ(c->Read(none, sizeof none), 0u);
  EXPECT_EQ(c->ChangeStamp(), stamp);
  ::close(sp.peer());
  sp.fds[1] = -1;
  PumpUntilNoCarrier(*c);
  EXPECT_FALSE(c->Carrier());
  EXPECT_NE(c->ChangeStamp(), stamp);
}

// The count a reader that asks after every call compares: it moves on
// wherever the stamp does and at each write the queue took, never at a
// read or a question; what a write took waits, the carrier as it was,
// until a pump sends it.
TEST(Connection, TheMovesFollowTheStampAndTheWritesNotReadsOrQuestions) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->KeepsMoves());
  std::uint64_t moves = c->Moves();
  ASSERT_TRUE(c->Open());
  EXPECT_NE(c->Moves(), moves);
  moves = c->Moves();
  std::uint8_t none[4];
  EXPECT_EQ(c->Read(none, sizeof none), 0u);
  (void)c->Pending();
  (void)c->Room();
  (void)c->Carrier();
  (void)c->ChangeStamp();
  EXPECT_EQ(c->Moves(), moves);

  const std::uint64_t stamp = c->ChangeStamp();
  EXPECT_EQ(WriteText(*c, "out"), 3u);
  EXPECT_NE(c->Moves(), moves);
  EXPECT_EQ(c->ChangeStamp(), stamp);
  EXPECT_EQ(c->Pending(), 3u);
  EXPECT_TRUE(c->Carrier());
  moves = c->Moves();

  c->Pump();  // sends it
  EXPECT_NE(c->Moves(), moves);
  EXPECT_EQ(c->Pending(), 0u);
  moves = c->Moves();
  SendAll(sp.peer(), "k");
  EXPECT_EQ(PumpRead(*c, 1), "k");
  EXPECT_NE(c->Moves(), moves);

  ::close(sp.peer());
  sp.fds[1] = -1;
  moves = c->Moves();
  PumpUntilNoCarrier(*c);
  EXPECT_NE(c->Moves(), moves);
  moves = c->Moves();
  c->Close();
  EXPECT_NE(c->Moves(), moves);

  // A line in memory keeps none: its reader asks its stamp and queue.
  line::MemoryConnection memory;
  EXPECT_FALSE(memory.KeepsMoves());
}

TEST(Connection, CloseSendsWhatIsStillQueued) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open());
  std::string msg(20000, 'k');
  msg += "goodbye";
  std::string got;
  std::thread reader([&] { got = ReadFor(sp.peer(), msg.size(), 5000); });
  EXPECT_EQ(WriteText(*c, msg), msg.size());
  // No pump has run, so all 20007 bytes are still in the queue and Close has to send them itself.
  // The reader on its own thread keeps the socket from filling up meanwhile.
  c->Close();
  reader.join();
  EXPECT_TRUE(got == msg) << got.size();
  sp.fds[0] = -1;
}

// ------------------------------------------------------------ pace

TEST(Connection, PaceSendsAtTheLineSpeedOnTheClock) {
  // Put in place before the line exists, so that the pace reckons with this clock from its first
  // byte. At 300 baud and ten bits a byte the line carries 30 bytes a second.
  platform::FakeClock clock;
  platform::Clock* old = platform::SetClock(&clock);
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec(",baud=300,pace")));
  ASSERT_TRUE(c->Open());
  std::string data(2000, 'p');
  ASSERT_EQ(WriteText(*c, data), data.size());
  std::size_t sent = 0;
  auto pumpFor = [&](int ms) {
    for (int t = 0; t < ms; t += 10) {
      clock.AdvanceMs(10);
      c->Pump();
      sent += Drain(sp.peer()).size();  // one-byte sends fill a socket fast
    }
  };
  c->Pump();
  sent += Drain(sp.peer()).size();
  EXPECT_LE(sent, 1u);
  pumpFor(100);
  // A tenth of a second is worth three bytes, plus the one that went at the start. Ten seconds in
  // all then come to about 300, which the bounds further down allow for.
  EXPECT_LE(sent, 5u);  // 30 bytes a second
  // Plenty is still queued, but the pace holds it back, not the socket. A wait for writability
  // would return at once each time, so no descriptor is offered.
  EXPECT_EQ(c->WriteFd(), -1);
  pumpFor(9900);
  EXPECT_GE(sent, 290u);
  EXPECT_LE(sent, 305u);
  // Pumped rarely, it catches up by a tenth of a second's bytes at most.
  std::size_t before = sent;
  // A minute would be worth 1800 bytes at this speed, but unused time is not saved up beyond a
  // tenth of a second, three bytes here. Without that limit a pause would be followed by a burst
  // at full speed.
  clock.AdvanceMs(60000);
  c->Pump();
  sent += Drain(sp.peer()).size();
  EXPECT_LE(sent - before, 4u);

  c->SetLineSpeed(9600);  // 960 bytes a second
  before = sent;
  pumpFor(1000);
  EXPECT_GE(sent - before, 900u);
  EXPECT_LE(sent - before, 1000u);
  platform::SetClock(old);
}

TEST(Connection, PaceOnTheWallClockStaysBelowTheLineSpeed) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec(",baud=300,pace")));
  ASSERT_TRUE(c->Open());
  WriteText(*c, std::string(1000, 'w'));
  std::size_t sent = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < end) {
    c->Pump();
    sent += Drain(sp.peer()).size();
  }
  EXPECT_GE(sent, 1u);
  // A tenth of a second is worth about three bytes; the loose bound leaves room for a slow machine
  // and is still far below the 1000 that go without pace.
  EXPECT_LE(sent, 60u);

  SocketPair fast;  // without pace it all goes at once
  auto f = MakeConnection(LineSpec(fast.FdSpec(",baud=300")));
  ASSERT_TRUE(f->Open());
  WriteText(*f, std::string(1000, 'w'));
  f->Pump();
  EXPECT_EQ(f->Pending(), 0u);
  EXPECT_EQ(ReadFor(fast.peer(), 1000, 1000).size(), 1000u);
}

// A paced line runs at its speed only if the waits wake when its next
// bytes may go: here the waits are a key prompt's (a second each), and the
// wait hook does what the serial hardware's does, pumping the line and
// asking for the pace's wake.
line::Connection* pacedLine = nullptr;
void PumpPacedLine() {
  pacedLine->Pump();
  // A negative value means the pace holds nothing back, so no early wake is asked for. Zero still
  // counts as a request.
  int ms = pacedLine->PaceWaitMs();
  if (ms >= 0) platform::WakeWithin(ms);
}

TEST(Connection, PaceWakesTheWaitsForItsNextBytes) {
  for (int baud : {300, 2400, 115200}) {
    SCOPED_TRACE(baud);
    platform::FakeClock clock;
    platform::Clock* old = platform::SetClock(&clock);
    SocketPair sp;
    auto c = MakeConnection(LineSpec(sp.FdSpec(",pace,baud=" + std::to_string(baud))));
    ASSERT_TRUE(c->Open());
    const std::size_t rate = static_cast<std::size_t>(baud / 10);
    // Three seconds' worth is queued and the clock runs for two, so the line never falls idle and
    // about a third must be left over. At 300 baud that is 90 bytes, of which between 54 and 66
    // may go.
    ASSERT_EQ(WriteText(*c, std::string(rate * 3, 'p')), rate * 3);
    EXPECT_EQ(c->PaceWaitMs(), -1) << "the first byte may go at once";
    // The hook takes no argument and finds the line through this pointer, so it is set before the
    // hook goes in, and the hook comes out again before the line is destroyed.
    pacedLine = c.get();
    platform::WaitHook previous = platform::SetWaitHook(PumpPacedLine);
    std::size_t sent = 0;
    while (clock.MonotonicMs() < 2000) {
      // Without the hook's request each wait would run its full second. As catching up is limited
      // to a tenth of a second, only about a tenth of the bytes would then go out.
      platform::WaitForInput(1000);
      sent += Drain(sp.peer()).size();
    }
    platform::SetWaitHook(previous);
    EXPECT_GE(sent, rate * 2 * 9 / 10);
    EXPECT_LE(sent, rate * 2 * 11 / 10);
    EXPECT_GT(c->Pending(), 0u) << "the rest still held back by the pace";
    platform::SetClock(old);
  }
}

// ------------------------------------------------------------ scheduling

// The calling thread's scheduling attributes, as the kernel reports them
// (for the fair policies, runtime is the slice).
struct ThreadSched {
  // The order and widths follow the kernel's sched_attr in its first form, 48 bytes without
  // padding. The system calls fill and read it as raw memory, so fields must not be moved or
  // resized.
  std::uint32_t size, policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime, deadline, period;
};

ThreadSched OwnSched() {
  ThreadSched a{};
  EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0), 0);
  return a;
}

bool KernelTakesSlices() {
  ThreadSched a = OwnSched();
  std::uint64_t before = a.runtime;
  a.size = sizeof a;
  a.runtime = ShortSlice::kSliceNs;
  if (::syscall(SYS_sched_setattr, 0, &a, 0) != 0) return false;
  // A kernel may accept the call and ignore the slice, so the value is read back. A thread that
  // already had this very slice would prove nothing, which the second half rules out.
  bool taken = OwnSched().runtime == ShortSlice::kSliceNs && before != ShortSlice::kSliceNs;
  // A slice of zero asks for the default again, so the probe leaves the thread as it found it.
  a.runtime = 0;
  ::syscall(SYS_sched_setattr, 0, &a, 0);
  return taken;
}

// Each case runs on a thread of its own, whose attributes die with it.
template <typename Body>
void OnItsOwnThread(Body body) {
  std::thread t(body);
  t.join();
}

TEST(Connection, TheCallersLineHoldsAShortSliceAndKeepsTheNiceValue) {
  OnItsOwnThread([] {
    const bool slices = KernelTakesSlices();
    if (!slices) std::printf("this kernel takes no slice request: only what is kept is checked\n");
    // On Linux the nice value belongs to a thread, hence the thread's own number. The kernel takes
    // slice and nice value in one call, so a request that left the latter out would reset it to 0;
    // 3 makes that visible, and raising it needs no privilege.
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 3), 0);
    const ThreadSched before = OwnSched();
    SocketPair sp;
    auto c = MakeConnection(LineSpec(sp.FdSpec()));
    ASSERT_TRUE(c->Open()) << c->LastError();
    ThreadSched during = OwnSched();
    EXPECT_EQ(during.policy, before.policy);
    EXPECT_EQ(during.nice, 3);
    if (slices) {
      EXPECT_EQ(during.runtime, ShortSlice::kSliceNs);
    }
    SendAll(sp.peer(), "key");
    EXPECT_EQ(PumpRead(*c, 3), "key");  // the line works as ever
    c->Close();
    sp.fds[0] = -1;  // closed with the line
    ThreadSched after = OwnSched();
    EXPECT_EQ(after.nice, 3);
    EXPECT_EQ(after.runtime, before.runtime);  // the default again
  });
}

TEST(Connection, AThreadUnderAnotherPolicyIsLeftAlone) {
  OnItsOwnThread([] {
    // This policy takes only priority 0, which the empty initializer gives, and needs no
    // privilege. Setting a slice also writes the policy, so Begin has to refuse here or the thread
    // would be moved out of its class.
    sched_param none{};
    ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &none), 0);
    ShortSlice slice;
    EXPECT_FALSE(slice.Begin());
    EXPECT_FALSE(slice.Held());
    EXPECT_EQ(OwnSched().policy, static_cast<std::uint32_t>(SCHED_IDLE));
  });
}

// ------------------------------------------------------------ inherited descriptors

TEST(Connection, AnFdThatWasNotInheritedIsNeverTakenForTheLine) {
  // A number nobody holds now, as for a door started without it...
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string setting = "fd:" + std::to_string(fd) + ",telnet";
  EnvVar com("MCHURCH_COM3", setting.c_str());
  // The setting has to be in place and the descriptor already closed at this point, because this
  // is the moment that decides which numbers count as inherited.
  NoteInheritedDescriptors();
  // ... which the next file opened then takes (the sysop's terminal, say).
  int taken = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // A new file gets the lowest free number, so it lands on the one just closed. The number is now
  // open and valid, and only the earlier note can tell that it is not the caller's line.
  ASSERT_EQ(taken, fd);
  ConnectionSpec lineSpec = ComConnectionSpec(3);
  EXPECT_NE(lineSpec.error.find("descriptor " + std::to_string(fd) + " was not inherited"),
            std::string::npos)
      << lineSpec.error;
  auto c = MakeConnection(lineSpec);
  EXPECT_FALSE(c->Open());
  EXPECT_NE(c->LastError().find("was not inherited"), std::string::npos) << c->LastError();
  EXPECT_NE(::fcntl(taken, F_GETFD), -1) << "the file that took the number is left alone";
  ::close(taken);

  // One that was there is used as before.
  SocketPair sp;
  std::string inherited = sp.FdSpec();
  EnvVar there("MCHURCH_COM3", inherited.c_str());
  NoteInheritedDescriptors();
  EXPECT_EQ(ComConnectionSpec(3).error, "");
  NoteInheritedDescriptors();  // back to a clean slate for other tests
}

// ------------------------------------------------------------ waits

// The hooks before a sleep only hand output on (the sleep asks the line
// whether it has anything); what the caller sent is still in the program's
// buffers when the wait returns, at once, and a pump outside a wait still
// reads the line itself.
line::Connection* hookedLine = nullptr;
void PumpHookedLine() {
  hookedLine->Pump();
}

TEST(Connection, AWaitTakesInWhatCameBeforeItWithoutSleeping) {
  // Keeps the real standard input out of it, so that only the line can end the wait early.
  platform::NoKeyboard keyboard;
  platform::Keyboard* oldKeyboard = platform::SetKeyboard(&keyboard);
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open());
  hookedLine = c.get();
  platform::WaitHook previous = platform::SetWaitHook(PumpHookedLine);

  ASSERT_EQ(WriteText(*c, "prompt"), 6u);
  SendAll(sp.peer(), "ab");
  auto start = std::chrono::steady_clock::now();
  // The hook first sends the queued prompt. The sleep then finds the line's descriptor readable,
  // ends, and the two bytes are taken in before the call returns, all well inside the five seconds
  // allowed.
  platform::WaitForInput(5000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(c->Available(), 2u) << "the caller's bytes came in before the wait returned";
  EXPECT_EQ(ReadFor(sp.peer(), 6, 1000), "prompt") << "the output left before the sleep";

  // Outside a wait the pump reads the line as before.
  std::uint8_t sink[8];
  // Empties the buffer of "ab", so that the count below can only come from the new byte.
  c->Read(sink, sizeof sink);
  SendAll(sp.peer(), "c");
  for (int i = 0; i < 100 && c->Available() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    platform::PumpLines();
  }
  EXPECT_EQ(c->Available(), 1u);
  platform::SetWaitHook(previous);
  platform::SetKeyboard(oldKeyboard);
}

// The line's descriptor wakes the platform's waits while the caller is
// there, and stops doing so once the line has hung up.
TEST(Connection, WaitsWakeOnTheLineButNotOnADeadOne) {
  platform::NoKeyboard keyboard;
  platform::Keyboard* oldKeyboard = platform::SetKeyboard(&keyboard);
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open());
  SendAll(sp.peer(), "k");
  auto start = std::chrono::steady_clock::now();
  platform::WaitForInput(5000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  ::shutdown(sp.peer(), SHUT_WR);
  PumpUntilNoCarrier(*c);
  ASSERT_FALSE(c->Carrier());
  start = std::chrono::steady_clock::now();
  platform::WaitForInput(200);
  // The full 200 ms should pass, with some slack for the timer. A descriptor at end of file is
  // always ready, so a line that stayed registered would end this wait, and each one after it, at
  // once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  platform::SetKeyboard(oldKeyboard);
}

}  // namespace
}  // namespace line

namespace line {
namespace {

// ------------------------------------------------------------ the caller's terminal

TEST(ConnectionSpec, TheTerminalChoiceSettings) {
  struct Case {
    const char* text;
    bool termAuto;
    bool utf8;
    const char* described;  // the end of Describe()
  };
  // Telnet lines look for the terminal by themselves unless utf8 or cp437 fixes it, while raw
  // lines do so only with term=auto. Describe names the setting only where it departs from that:
  // term=auto is left out for listen but shown for a raw fd line.
  const Case cases[] = {
      {"listen:2323", true, false, "telnet"},
      {"listen:2323,utf8", false, true, "telnet utf8"},
      {"listen:2323,cp437", false, false, "telnet cp437"},
      {"listen:2323,term=auto", true, false, "telnet"},
      {"fd:3", false, false, "raw"},
      {"fd:3,term=auto", true, false, "raw term=auto"},
      {"fd:3,telnet", true, false, "telnet"},
      {"tcp:h:1,telnet,CP437", false, false, "telnet cp437"},
  };
  for (const Case& c : cases) {
    ConnectionSpec s = LineSpec(c.text);
    EXPECT_EQ(s.termAuto, c.termAuto) << c.text;
    EXPECT_EQ(s.utf8, c.utf8) << c.text;
    std::string d = MakeConnection(s)->Describe();
    EXPECT_EQ(d.substr(d.size() - std::string(c.described).size()), c.described) << d;
  }
  // Two settings that contradict each other are refused, and so is an unknown value; the later one
  // does not simply win.
  for (const char* bad : {"listen:1,utf8,cp437", "listen:1,cp437,term=auto", "fd:3,term=utf"}) {
    ConnectionSpec s;
    std::string error;
    EXPECT_FALSE(ParseConnectionSpec(bad, s, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

// Pumps until the choice is made (or five seconds pass), sleeping in the
// platform's wait as the door does.
void PumpUntilChosen(Connection& c) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  c.Pump();
  while (c.TerminalChoosing() && std::chrono::steady_clock::now() < end) {
    int ms = c.TerminalWaitMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 1 ? 1 : std::min(ms, 5)));
    c.Pump();
  }
}

// A telnet client that gives its types and window size and whose terminal
// answers the probe as a UTF-8 terminal does; the caller types a key in the
// middle of it. The key is held back until the choice, then read; from
// then on the line is translated.
TEST(Connection, ATelnetCallersTerminalIsFoundToSpeakUtf8) {
  using namespace telnet;
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec(",telnet")));
  ASSERT_TRUE(c->Open());
  ReadFor(sp.peer(), 15, 1000);  // the opening requests
  c->BeginTerminalChoice();
  EXPECT_TRUE(c->TerminalChoosing());
  // The probe goes out at once, beside the request for the types.
  const std::string probe = "\x1b[6n\xC3\xA9\x1b[6n";
  const std::string ask = {char(kIac), char(kDo), 24, char(kIac), char(kDo), 31};
  EXPECT_EQ(ReadFor(sp.peer(), ask.size() + probe.size(), 1000), ask + probe);
  const std::string send = {char(kIac), char(kSb), 24, 1, char(kIac), char(kSe)};
  auto is = [](const std::string& name) {
    return std::string{char(kIac), char(kSb), 24, 0} + name + std::string{char(kIac), char(kSe)};
  };
  SendAll(sp.peer(), std::string{char(kIac), char(kWill), 24, char(kIac), char(kWill), 31,
                                 char(kIac), char(kSb), 31, 0, 100, 0, 30, char(kIac), char(kSe)});
  c->Pump();
  EXPECT_EQ(ReadFor(sp.peer(), send.size(), 1000), send);
  SendAll(sp.peer(), is("XTERM-256COLOR") + "k");
  c->Pump();
  EXPECT_EQ(ReadFor(sp.peer(), send.size(), 1000), send);
  SendAll(sp.peer(), "\x1b[3;1R\x1b[3;2R");
  c->Pump();
  EXPECT_EQ(c->Available(), 0u) << "nothing for the door before the choice";
  EXPECT_TRUE(c->TerminalChoosing()) << "the types are not all in";
  SendAll(sp.peer(), is("XTERM-256COLOR"));
  PumpUntilChosen(*c);
  ASSERT_FALSE(c->TerminalChoosing());
  EXPECT_EQ(ReadFor(sp.peer(), 9, 1000), "\x1b[3;1H\x1b[K") << "the probe's character erased";
  EXPECT_EQ(PumpRead(*c, 1), "k");
  Connection::TerminalReport t = c->Terminal();
  EXPECT_TRUE(t.utf8);
  EXPECT_EQ(t.reason, "probe: the cursor moved 1 column");
  EXPECT_EQ(t.types, "XTERM-256COLOR");
  EXPECT_EQ(t.width, 100);
  EXPECT_EQ(t.height, 30);
  EXPECT_GE(t.roundTripMs, 0) << "measured from the client's answer";
  EXPECT_GE(t.slowestRoundTripMs, t.roundTripMs);
  EXPECT_EQ(WriteText(*c, "\xC4\x0C"), 2u);
  c->Pump();
  EXPECT_EQ(ReadFor(sp.peer(), 10, 1000), "\xE2\x94\x80\x1b[2J\x1b[H");
  SendAll(sp.peer(), "\xE2\x94\x80");
  EXPECT_EQ(PumpRead(*c, 1), "\xC4");
}

// A raw ,term=auto line whose caller never answers: the choice is code page
// 437 after the bound, what the caller typed meanwhile is read afterwards,
// and the line's bytes go out as they are.
TEST(Connection, ACallerWhoNeverAnswersGetsCodePage437) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec(",term=auto")));
  ASSERT_TRUE(c->Open());
  c->BeginTerminalChoice();
  const std::string probe = "\x1b[6n\xC3\xA9\x1b[6n";
  EXPECT_EQ(ReadFor(sp.peer(), probe.size(), 1000), probe);
  SendAll(sp.peer(), "1\r");
  PumpUntilChosen(*c);
  ASSERT_FALSE(c->TerminalChoosing()) << "the wait is bounded";
  EXPECT_EQ(ReadFor(sp.peer(), 6, 1000), "\b\b  \b\b");
  EXPECT_EQ(PumpRead(*c, 2), "1\r");
  EXPECT_FALSE(c->Terminal().utf8);
  EXPECT_EQ(c->Terminal().reason, "probe: no answer in 3000 ms");
  EXPECT_EQ(WriteText(*c, "\xC4\x0C"), 2u);
  c->Pump();
  EXPECT_EQ(ReadFor(sp.peer(), 2, 1000), "\xC4\x0C");
}

// Keys typed while the terminal is being found out (a paste, a held key)
// wait on the line while the probe has kept all it can, and every one
// reaches the door in order once the choice is made, the late window
// after it included.
TEST(Connection, KeysTypedWhileTheTerminalIsFoundAreNeverLost) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec(",term=auto")));
  ASSERT_TRUE(c->Open());
  c->BeginTerminalChoice();
  std::string typed;
  for (int i = 0; i < 20000; ++i) typed += static_cast<char>('a' + i % 26);
  SendAll(sp.peer(), typed);
  PumpUntilChosen(*c);
  ASSERT_FALSE(c->TerminalChoosing());
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < typed.size() && std::chrono::steady_clock::now() < end) {
    got += PumpRead(*c, typed.size() - got.size());
  }
  EXPECT_EQ(got.size(), typed.size());
  EXPECT_TRUE(got == typed) << "the keys came changed or out of order";
}

// A line that can wait holds what the caller sends until it is read; only
// a serial device that reports its modem lines cannot.
TEST(Connection, SocketsAndPtysCanWait) {
  SocketPair sp;
  auto socket = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(socket->Open());
  EXPECT_TRUE(socket->CanWait());
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  auto device = MakeConnection(LineSpec(pty.path));
  ASSERT_TRUE(device->Open()) << device->LastError();
  EXPECT_TRUE(device->CanWait());
  device->SetModemOutputs(false, false);  // a pty has no pins: nothing to do, the line stays
  EXPECT_TRUE(device->Carrier());
}

// A raw line without ,term=auto is settled at once and sends nothing.
TEST(Connection, ARawLineKeepsItsSetting) {
  SocketPair sp;
  auto c = MakeConnection(LineSpec(sp.FdSpec()));
  ASSERT_TRUE(c->Open());
  c->BeginTerminalChoice();
  EXPECT_FALSE(c->TerminalChoosing());
  EXPECT_EQ(c->Terminal().reason, "the line's setting");
  // Pumped once before looking, so that a probe that was merely queued would show up as well.
  c->Pump();
  EXPECT_EQ(Drain(sp.peer()), "");
}

}  // namespace
}  // namespace line
