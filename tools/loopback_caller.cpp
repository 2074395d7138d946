// loopback_caller: the caller's side of a line, for tests and benchmarks.
//
//   loopback_caller [--port P] [--record FILE] [--timeout S] [--rcvbuf N] SCRIPT
//
// Listens on 127.0.0.1 (port P, or one the system picks), prints the port
// on the first line of standard output, takes one connection (the door,
// started with MCHURCH_COMn=tcp:127.0.0.1:PORT), then plays SCRIPT, a file
// of lines:
//   wait TEXT     until the bytes received since the last wait contain TEXT
//   send TEXT     sends TEXT (escapes: \r \n \e \t \\ \xHH)
//   sleep MS      pauses
//   random N SEED sends N random bytes (any of 0..255) as fast as the line
//                 takes them, reading what comes back meanwhile
//   hangup        closes the connection at once
//   drain         reads until the door closes the line
//   mark TEXT     prints TEXT on a line of standard output, so a test can
//                 act (signal the door, say) at that point of the script
//   hold FILE     stops reading until FILE exists (a caller who stops
//                 reading: the door's output backs up; the test says when
//                 it is over); the connection stays
//   rate MS       reads for MS milliseconds from the first byte that comes
//                 and prints "rate B MIN MAX": bytes a second over the whole
//                 time, and the fewest and most over any 2 s within it
// --rcvbuf N sets the receive buffer of the caller's socket (so that a
// hold backs the door's output up sooner).
// Everything received is written to the record file. Exits 0 when the
// script ran to its end, 1 on a wait that timed out (the bytes received
// since the last wait are shown), 2 on a usage or set-up error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 'e': out += '\x1b'; break;
      case 't': out += '\t'; break;
      case 'x':
        if (i + 2 < s.size() + 1) {
          out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        }
        break;
      default: out += c; break;
    }
  }
  return out;
}

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int rcvbuf = 0;
  double timeout = 10;
  std::string recordPath, scriptPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--record" && i + 1 < argc) {
      recordPath = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      timeout = std::atof(argv[++i]);
    } else if (a == "--rcvbuf" && i + 1 < argc) {
      rcvbuf = std::atoi(argv[++i]);
    } else if (scriptPath.empty()) {
      scriptPath = a;
    } else {
      std::fprintf(stderr,
                   "usage: loopback_caller [--port P] [--record FILE] [--timeout S] [--rcvbuf N] "
                   "SCRIPT\n");
      return 2;
    }
  }
  std::ifstream scriptFile(scriptPath);
  if (!scriptFile) {
    std::fprintf(stderr, "loopback_caller: cannot read script %s\n", scriptPath.c_str());
    return 2;
  }
  std::vector<std::string> script;
  for (std::string line; std::getline(scriptFile, line);) script.push_back(line);

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set on the listening socket, so the accepted one has it from the start.
  if (rcvbuf > 0) setsockopt(ls, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0) {
    std::perror("loopback_caller: listen");
    return 2;
  }
  socklen_t len = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  pollfd lp{ls, POLLIN, 0};
  if (poll(&lp, 1, static_cast<int>(timeout * 2000)) <= 0) {
    std::fprintf(stderr, "loopback_caller: nobody connected\n");
    return 1;
  }
  int fd = accept(ls, nullptr, nullptr);
  close(ls);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string all, sinceWait;
  bool open = true;
  auto readSome = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    if (!open || poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      open = false;
      return;
    }
    all.append(buf, static_cast<std::size_t>(n));
    sinceWait.append(buf, static_cast<std::size_t>(n));
  };
  auto save = [&] {
    if (recordPath.empty()) return;
    std::ofstream(recordPath, std::ios::binary) << all;
  };

  int status = 0;
  for (const std::string& line : script) {
    std::string verb = line.substr(0, line.find(' '));
    std::string arg =
        line.find(' ') == std::string::npos ? "" : Unescape(line.substr(line.find(' ') + 1));
    if (verb == "wait") {
      double end = Now() + timeout;
      while (sinceWait.find(arg) == std::string::npos && open && Now() < end) readSome(20);
      std::size_t at = sinceWait.find(arg);
      if (at == std::string::npos) {
        std::fprintf(stderr, "loopback_caller: no \"%s\"; received since the last wait:\n%s\n",
                     line.c_str() + 5, sinceWait.c_str());
        status = 1;
        break;
      }
      sinceWait.erase(0, at + arg.size());
    } else if (verb == "send") {
      if (write(fd, arg.data(), arg.size()) != static_cast<ssize_t>(arg.size())) {
        std::fprintf(stderr, "loopback_caller: the line is closed\n");
        status = 1;
        break;
      }
    } else if (verb == "sleep") {
      double end = Now() + std::atof(arg.c_str()) / 1000.0;
      while (Now() < end) readSome(5);
    } else if (verb == "random") {
      unsigned long count = std::strtoul(arg.c_str(), nullptr, 10);
      unsigned long seed = arg.find(' ') == std::string::npos
                               ? 1
                               : std::strtoul(arg.c_str() + arg.find(' ') + 1, nullptr, 10);
      std::uint32_t x = static_cast<std::uint32_t>(seed) | 1u;
      std::string bytes;
      for (unsigned long k = 0; k < count; ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes += static_cast<char>(x & 0xFF);
      }
      std::size_t done = 0;
      while (done < bytes.size() && open) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 20) > 0) {
          ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        readSome(0);  // the door answers meanwhile; keep its output moving
      }
    } else if (verb == "hold") {
      while (::access(arg.c_str(), F_OK) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (verb == "rate") {
      double length = std::atof(arg.c_str()) / 1000.0;
      std::vector<std::pair<double, std::size_t>> chunks;  // arrival time, bytes
      double end = Now() + timeout;
      std::size_t before = all.size();
      while (open && all.size() == before && Now() < end) readSome(20);
      double first = Now();
      if (all.size() > before) chunks.emplace_back(first, all.size() - before);
      while (open && Now() < first + length) {
        std::size_t had = all.size();
        readSome(5);
        if (all.size() > had) chunks.emplace_back(Now(), all.size() - had);
      }
      std::size_t total = 0;
      for (const auto& c : chunks) total += c.second;
      double minWindow = -1, maxWindow = 0;
      for (double t = first; t + 2.0 <= first + length + 1e-9; t += 0.1) {
        std::size_t n = 0;
        for (const auto& c : chunks) {
          if (c.first >= t && c.first < t + 2.0) n += c.second;
        }
        double r = static_cast<double>(n) / 2.0;
        if (minWindow < 0 || r < minWindow) minWindow = r;
        if (r > maxWindow) maxWindow = r;
      }
      std::printf("rate %.1f %.1f %.1f\n", static_cast<double>(total) / length,
                  minWindow < 0 ? 0.0 : minWindow, maxWindow);
      std::fflush(stdout);
    } else if (verb == "hangup") {
      close(fd);
      open = false;
      fd = -1;
    } else if (verb == "mark") {
      std::printf("%s\n", arg.c_str());
      std::fflush(stdout);
    } else if (verb == "drain") {
      double end = Now() + timeout;
      while (open && Now() < end) readSome(20);
    } else if (!verb.empty() && verb[0] != '#') {
      std::fprintf(stderr, "loopback_caller: unknown line: %s\n", line.c_str());
      status = 2;
      break;
    }
  }
  save();
  if (fd >= 0) close(fd);
  return status;
}
