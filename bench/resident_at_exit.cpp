// What a door's resident set is made of when it ends (its largest, for a
// visit: nothing a door maps is given back before its end). Runs a program
// as its child, stops it as it exits (ptrace's exit event, its memory still
// all there), and appends one line to the file RESIDENT_AT_EXIT names:
//
//   <peak kB> <kind>=<kB> ...
//
// with the kinds: the program's own code (door_text), the rest of its file
// (door_rodata: read-only data, the relocated tables, its data), its
// zeroed data and the loader's tables beside it (door_bss), heap, stack,
// the C library's code (libc_text), its symbol tables and headers
// (libc_head), its read-only data (libc_rodata), its data (libc_data),
// the dynamic loader (ld_so), and the rest (the vdso, the C library's
// zeroed data, thread-local storage). The peak is the kernel's VmHWM.
//
// Run: resident_at_exit PROGRAM [ARGS...]   (bench/resident.sh runs it
// under startup_bench's visits)
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string Kind(const std::string& path, const std::string& perms, const std::string& program,
                 bool afterProgram) {
  bool exec = perms.find('x') != std::string::npos;
  bool write = perms.find('w') != std::string::npos;
  if (path == program) return exec ? "door_text" : "door_rodata";
  if (path.find("/libc.so") != std::string::npos) {
    if (exec) return "libc_text";
    if (write) return "libc_data";
    return "libc_rodata";
  }
  if (path.find("/ld-linux") != std::string::npos) return "ld_so";
  if (path == "[heap]") return "heap";
  if (path == "[stack]") return "stack";
  if (path.empty() && afterProgram) return "door_bss";
  return "other";
}

void Report(pid_t pid, const std::string& program, const char* out) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> kb;
  std::string line, kind, last;
  bool libcHeadSeen = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    bool mapping = range.find('-') != std::string::npos && !inode.empty() &&
                   inode.find_first_not_of("0123456789") == std::string::npos;
    if (mapping) {
      // The zeroed data follows the program's last mapping of its file.
      kind = Kind(path, perms, program, last == program && path.empty());
      // The C library's first mapping, from offset 0, holds its headers and
      // symbol tables.
      if (kind == "libc_rodata" && !libcHeadSeen && offset == "00000000") {
        kind = "libc_head";
        libcHeadSeen = true;
      }
      last = path;
    } else if (line.rfind("Rss:", 0) == 0) {
      kb[kind] += std::atol(line.c_str() + 4);
    }
  }
  long peak = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  }
  FILE* f = std::fopen(out, "a");
  if (f == nullptr) return;
  std::fprintf(f, "%ld", peak);
  for (const auto& [k, v] : kb) std::fprintf(f, " %s=%ld", k.c_str(), v);
  std::fprintf(f, "\n");
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = std::getenv("RESIDENT_AT_EXIT");
  if (argc < 2 || out == nullptr) {
    std::fprintf(stderr, "usage: RESIDENT_AT_EXIT=FILE resident_at_exit PROGRAM [ARGS...]\n");
    return 2;
  }
  char resolved[4096];
  std::string program = realpath(argv[1], resolved) ? resolved : argv[1];
  pid_t child = fork();
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 127;
  ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ptrace(PTRACE_CONT, child, nullptr, nullptr);
  for (;;) {
    if (waitpid(child, &status, 0) != child) return 127;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    int pass = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      Report(child, program, out);
    } else if (WSTOPSIG(status) != SIGTRAP) {
      pass = WSTOPSIG(status);  // a signal for the program: delivered
    }
    ptrace(PTRACE_CONT, child, nullptr, pass);
  }
}
