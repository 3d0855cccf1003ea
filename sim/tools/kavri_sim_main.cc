// kavri-sim: sends one request to the control socket of a running simulated machine and
// prints the answer. The machine is the one on KAVRI_SIM_ROOT (default
// ~/.local/state/kavri-sim), or the one given with --root; --socket names the socket
// itself. Exit status: 0 when the machine answered "ok", 1 when it answered with an error
// (a verify that found a difference among them), 2 when the request could not be made.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/machine/control_protocol.h"

namespace {

constexpr char kUsage[] =
    "usage: kavri-sim [--root <machine root> | --socket <socket path>] <request>\n"
    "requests:\n"
    "  list                                      the NVMe controllers and the disks\n"
    "  write <disk path> <offset> <length> <seed>   write the seeded pattern over the bytes\n"
    "  verify <disk path> <offset> <length> <seed>  read them back and compare\n"
    "  flush <disk path>                         write through what the disk caches\n"
    "  stall controller <index> <milliseconds>   the controller's I/O path hangs that long\n"
    "  remove controller <index> | insert controller <index>\n"
    "  remove disk <disk path>   | insert disk <disk path>\n"
    "  hold <function> <nth> <seconds>           the nth call of a stand-in from now waits\n"
    "  held                                      the calls waiting in a hold\n"
    "  fail <function> <nth> <error>             the nth call of a stand-in from now (0: every\n"
    "                                            call) fails with that Windows error\n"
    "  clear faults                              the holds and failures not yet reached go\n"
    "Numbers are decimal or 0x-hexadecimal; offsets and lengths are bytes, whole blocks of the disk.\n"
    "Disk paths hold backslashes: quote them, e.g. '\\\\?\\scsi#disk&...'.\n";

std::string default_root() {
  if (const char* r = std::getenv("KAVRI_SIM_ROOT"); r && *r) return r;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/kavri-sim";
  return "/tmp/kavri-sim";
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  std::string root = default_root();
  int at = 1;
  for (; at < argc; ++at) {
    const std::string arg = argv[at];
    if ((arg == "--root" || arg == "--socket") && at + 1 < argc) {
      (arg == "--root" ? root : socket_path) = argv[++at];
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      break;
    }
  }
  if (at >= argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (socket_path.empty()) socket_path = root + "/" + sim::kControlSocketName;
  std::string line;
  for (int i = at; i < argc; ++i) {
    if (std::strpbrk(argv[i], " \t\r\n") != nullptr || argv[i][0] == '\0') {
      std::fprintf(stderr, "kavri-sim: argument '%s' is empty or holds a space or a line break; requests are words\n",
                   argv[i]);
      return 2;
    }
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  line += '\n';
  if (line.size() > sim::kMaxControlRequest) {
    std::fprintf(stderr, "kavri-sim: the request is longer than %zu bytes\n", sim::kMaxControlRequest);
    return 2;
  }
  sim::ControlReply reply;
  std::string error;
  if (!sim::control_exchange(socket_path, line, &reply, &error)) {
    std::fprintf(stderr, "kavri-sim: %s\n", error.c_str());
    return 2;
  }
  for (const std::string& l : reply.lines) std::printf("%s\n", l.c_str());
  std::fflush(stdout);
  if (!reply.ok) {
    std::fprintf(stderr, "kavri-sim: %s\n", reply.error.c_str());
    return 1;
  }
  return 0;
}
