/*
 * Turns request lines into ControlRequest values and back, computes the test pattern, and carries
 * out the client's half of one exchange. parse_control_request splits the line into words, picks a
 * branch by the first word and checks counts and ranges there, so code acting on a request can
 * rely on them. control_exchange connects, sends the line, ends its sending side, reads until the
 * peer closes and hands the text to parse_control_reply. The pattern functions depend on seed and
 * offset alone and keep no state, so writer and verifier can be different processes.
 */
#include "sim/machine/control_protocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Words of a request line, spaces and tabs apart.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  // Runs of separators give no empty words; a trailing run leaves start at the end of the line,
  // and nothing is pushed for it.
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// Leaves *value untouched on failure. The whole word must be digits of the base, so a sign or a
// trailing unit is refused.
bool parse_number(std::string_view word, const char* what, uint64_t* value, std::string* error) {
  const auto refuse = [&] {
    *error = std::string(what) + " \"" + std::string(word) +
             "\" is not a number: give a decimal number or a 0x-prefixed hexadecimal one of at most 64 bits";
    return false;
  };
  uint64_t base = 10;
  std::string_view digits = word;
  // The prefix counts only when something follows it: "0x" alone stays decimal and is refused at
  // its x.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return refuse();
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return refuse();
    }
    // Tests whether v * base + d fits without computing it, since the product would wrap. In
    // decimal, 1844674407370955161 followed by 5 passes because the quotient is that same number;
    // followed by 6 the quotient is one less and the word is refused.
    if (v > (UINT64_MAX - d) / base) return refuse();
    v = v * base + d;
  }
  *value = v;
  return true;
}

// Xor-shifts and multiplications by odd constants can be undone, so different inputs give
// different results. pattern_word feeds in a different value for each word index, so a word of the
// pattern found at another word's place does not match.
uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The pattern's 8-byte word at index `word` (bytes word*8 .. word*8+7 of the disk).
uint64_t pattern_word(uint64_t seed, uint64_t word) { return mix64(mix64(seed) + word * 0x9E3779B97F4A7C15ull); }

constexpr char kUsage[] =
    "the commands are: list; write|verify <disk path> <offset> <length> <seed>; flush <disk path>; "
    "remove|insert controller <index>; insert controller <index> inbox; remove|insert disk <disk path>; "
    "stall controller <index> <milliseconds>; "
    "hold <function> <nth> <seconds>; held; fail <function> <nth> <error>; clear faults";

}  // namespace

// *request is written only on success, from a local that starts with the defaults, so fields a
// command does not use keep them.
bool parse_control_request(std::span<const uint8_t> bytes, ControlRequest* request, std::string* error) {
  if (bytes.size() > kMaxControlRequest) {
    *error =
        "request of more than " + std::to_string(kMaxControlRequest) + " bytes: send one line of at most that length";
    return false;
  }
  // The line and its words are views into the caller's buffer; the request's text fields take
  // copies, so it can outlive that buffer.
  std::string_view line(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The line ending goes first, newline before carriage return, since the check below would refuse
  // either as a control character.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (size_t i = 0; i < line.size(); ++i) {
    // Compared as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; as a signed char
    // they would be negative and count as below 0x20.
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      *error = "request holds a control character (byte " + std::to_string(c) + " at " + std::to_string(i) +
               "): send one line of text";
      return false;
    }
  }
  const std::vector<std::string_view> words = split_words(line);
  if (words.empty()) {
    *error = std::string("empty request: ") + kUsage;
    return false;
  }
  const std::string_view command = words[0];
  // n counts the command word too, while the message reports the arguments alone: "flush" without
  // a path fails count_is(2) with 0 words given.
  const auto count_is = [&](size_t n, const char* form) {
    if (words.size() == n) return true;
    // Appended piece by piece: GCC 12 at -O3 misreads the copies of a concatenation chain
    // that starts with a literal (-Werror=restrict).
    std::string text = "\"";
    text.append(command).append("\" takes ").append(form);
    text.append(" (").append(std::to_string(words.size() - 1)).append(" words given)");
    *error = std::move(text);
    return false;
  };
  ControlRequest r;
  if (command == "list") {
    if (!count_is(1, "no arguments")) return false;
    r.command = ControlRequest::Command::kList;
  } else if (command == "write" || command == "verify") {
    if (!count_is(5, "<disk path> <offset> <length> <seed>")) return false;
    r.command = command == "write" ? ControlRequest::Command::kWrite : ControlRequest::Command::kVerify;
    r.disk = std::string(words[1]);
    if (!parse_number(words[2], "offset", &r.offset, error) || !parse_number(words[3], "length", &r.length, error) ||
        !parse_number(words[4], "seed", &r.seed, error)) {
      return false;
    }
    if (r.length == 0) {
      *error = "length 0: give the number of bytes to " + std::string(command) + ", at least one block";
      return false;
    }
    // Written as a subtraction because offset + length could wrap. After it the sum fits in 64
    // bits, and later code may add the two without testing again.
    if (r.offset > UINT64_MAX - r.length) {
      *error = "offset " + std::to_string(r.offset) + " and length " + std::to_string(r.length) +
               " end past 2^64: give a range on the disk";
      return false;
    }
  } else if (command == "flush") {
    if (!count_is(2, "<disk path>")) return false;
    r.command = ControlRequest::Command::kFlush;
    r.disk = std::string(words[1]);
  } else if (command == "held") {
    if (!count_is(1, "no arguments")) return false;
    r.command = ControlRequest::Command::kHeld;
  } else if (command == "hold") {
    if (!count_is(4, "<function> <nth> <seconds>")) return false;
    r.command = ControlRequest::Command::kHold;
    r.function = std::string(words[1]);
    if (!parse_number(words[2], "nth", &r.nth, error) || !parse_number(words[3], "seconds", &r.seconds, error)) {
      return false;
    }
    // Counting starts at 1 here, whereas fail accepts 0 to mean every call.
    if (r.nth == 0) {
      *error = "nth 0: give which call from now to hold, 1 for the next";
      return false;
    }
    if (r.seconds == 0 || r.seconds > 3600) {
      *error = "seconds " + std::to_string(r.seconds) + ": give how long the call waits, 1 to 3600";
      return false;
    }
  } else if (command == "fail") {
    if (!count_is(4, "<function> <nth> <error>")) return false;
    r.command = ControlRequest::Command::kFail;
    r.function = std::string(words[1]);
    if (!parse_number(words[2], "nth", &r.nth, error) || !parse_number(words[3], "error", &r.error, error)) {
      return false;
    }
    // Zero is the Windows success code, and the upper bound lets the value be narrowed to 32 bits
    // without loss.
    if (r.error == 0 || r.error > 0xFFFFFFFFull) {
      *error = "error " + std::to_string(r.error) + ": give a Windows error code, 1 to 0xFFFFFFFF";
      return false;
    }
  } else if (command == "clear") {
    if (!count_is(2, "faults")) return false;
    if (words[1] != "faults") {
      *error = "unknown thing to clear \"" + std::string(words[1]) + "\": give clear faults";
      return false;
    }
    r.command = ControlRequest::Command::kClearFaults;
  } else if (command == "stall") {
    if (!count_is(4, "controller <index> <milliseconds>")) return false;
    if (words[1] != "controller") {
      *error = "unknown device kind \"" + std::string(words[1]) + "\": give controller <index> <milliseconds>";
      return false;
    }
    r.command = ControlRequest::Command::kStallController;
    if (!parse_number(words[2], "controller index", &r.controller, error) ||
        !parse_number(words[3], "milliseconds", &r.milliseconds, error)) {
      return false;
    }
    // Zero is let through because it ends a stall.
    if (r.milliseconds > 3600000) {
      *error = "milliseconds " + std::to_string(r.milliseconds) + ": give how long the stall lasts, 0 to 3600000";
      return false;
    }
  } else if (command == "insert" && words.size() == 4 && words[1] == "controller") {
    // The controller comes back on the inbox driver whatever it was bound to.
    r.command = ControlRequest::Command::kInsertController;
    if (!parse_number(words[2], "controller index", &r.controller, error)) return false;
    if (words[3] != "inbox") {
      *error = "unknown word \"" + std::string(words[3]) + "\" after the controller index: give inbox or nothing";
      return false;
    }
    r.on_inbox = true;
  } else if (command == "remove" || command == "insert") {
    // A four-word "insert controller" was taken by the branch above, so three words is the sole
    // form left. "insert disk" with four words gets here and is refused.
    if (!count_is(3, "controller <index> or disk <disk path>")) return false;
    const bool remove = command == "remove";
    if (words[1] == "controller") {
      r.command = remove ? ControlRequest::Command::kRemoveController : ControlRequest::Command::kInsertController;
      if (!parse_number(words[2], "controller index", &r.controller, error)) return false;
    } else if (words[1] == "disk") {
      r.command = remove ? ControlRequest::Command::kRemoveDisk : ControlRequest::Command::kInsertDisk;
      r.disk = std::string(words[2]);
    } else {
      *error = "unknown device kind \"" + std::string(words[1]) + "\": give controller <index> or disk <disk path>";
      return false;
    }
  } else {
    *error = "unknown command \"" + std::string(command) + "\": " + kUsage;
    return false;
  }
  *request = std::move(r);
  return true;
}

// Numbers are written in decimal, which parse_number reads back to the same value whatever form
// they were first given in.
std::string format_control_request(const ControlRequest& r) {
  switch (r.command) {
    case ControlRequest::Command::kList:
      return "list\n";
    case ControlRequest::Command::kWrite:
    case ControlRequest::Command::kVerify:
      return std::string(r.command == ControlRequest::Command::kWrite ? "write " : "verify ") + r.disk + " " +
             std::to_string(r.offset) + " " + std::to_string(r.length) + " " + std::to_string(r.seed) + "\n";
    case ControlRequest::Command::kFlush:
      return "flush " + r.disk + "\n";
    case ControlRequest::Command::kRemoveController:
      return "remove controller " + std::to_string(r.controller) + "\n";
    case ControlRequest::Command::kInsertController:
      return "insert controller " + std::to_string(r.controller) + (r.on_inbox ? " inbox\n" : "\n");
    case ControlRequest::Command::kRemoveDisk:
      return "remove disk " + r.disk + "\n";
    case ControlRequest::Command::kInsertDisk:
      return "insert disk " + r.disk + "\n";
    case ControlRequest::Command::kStallController:
      return "stall controller " + std::to_string(r.controller) + " " + std::to_string(r.milliseconds) + "\n";
    case ControlRequest::Command::kHold:
      return "hold " + r.function + " " + std::to_string(r.nth) + " " + std::to_string(r.seconds) + "\n";
    case ControlRequest::Command::kHeld:
      return "held\n";
    case ControlRequest::Command::kFail:
      return "fail " + r.function + " " + std::to_string(r.nth) + " " + std::to_string(r.error) + "\n";
    case ControlRequest::Command::kClearFaults:
      return "clear faults\n";
  }
  // A command value outside the enum gives a blank line, which the parser refuses as an empty
  // request.
  return "\n";
}

// Offset 10 is byte 2 of word 1, so the word is shifted right by 16 bits. The low byte of a word
// comes first on the disk, whatever the host's byte order.
uint8_t control_pattern_byte(uint64_t seed, uint64_t offset) {
  return static_cast<uint8_t>(pattern_word(seed, offset >> 3) >> (8 * (offset & 7)));
}

void fill_control_pattern(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
  size_t i = 0;
  while (i < out.size()) {
    const uint64_t at = offset + i;
    const uint64_t word = pattern_word(seed, at >> 3);
    // The first word may start in its middle: offset 5 with 6 bytes takes bytes 5 to 7 of word 0,
    // then bytes 0 to 2 of word 1. The values equal those of control_pattern_byte, with one word
    // computed per eight bytes instead of one per byte.
    for (uint64_t b = at & 7; b < 8 && i < out.size(); ++b, ++i) out[i] = static_cast<uint8_t>(word >> (8 * b));
  }
}

ControlReply parse_control_reply(std::string_view text) {
  ControlReply reply;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without its newline still counts, and a final newline adds no empty line after
    // it.
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.empty()) {
    reply.error = "the machine closed the connection without an answer";
    return reply;
  }
  // Copied, because pop_back destroys the element.
  const std::string status = lines.back();
  lines.pop_back();
  reply.lines = std::move(lines);
  if (status == "ok") {
    reply.ok = true;
  } else if (status.rfind("error: ", 0) == 0) {
    reply.error = status.substr(7);
    if (reply.error.empty()) reply.error = "the machine answered an error without its reason";
  } else {
    // An unrecognised last line is kept as data, so the caller can still show what arrived before
    // the answer broke off.
    reply.lines.push_back(status);
    reply.error = "the answer ended without its status line (the machine stopped?)";
  }
  return reply;
}

bool control_exchange(const std::string& socket_path, std::string_view request_line, ControlReply* reply,
                      std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(address.sun_path)) {
    *error = "socket path " + socket_path + " is longer than " + std::to_string(sizeof(address.sun_path) - 1) +
             " bytes: use a machine root with a shorter path";
    return false;
  }
  // The length check above leaves room for the terminating NUL, which is copied along.
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  // The message is built before the descriptor is closed, since close could change errno.
  const auto fail = [&](const std::string& what) {
    *error = what + " " + socket_path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail("cannot connect to the machine's control socket (is the machine running?)");
  }
  size_t sent = 0;
  while (sent < request_line.size()) {
    // send may take only part of the data, so the loop goes on from sent. MSG_NOSIGNAL turns
    // writing to a closed peer into an error return instead of SIGPIPE, which would by default end
    // the process.
    const ssize_t n = ::send(fd, request_line.data() + sent, request_line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot send the request to");
    sent += static_cast<size_t>(n);
  }
  // The server reads up to a newline, so one is added when the caller left it out.
  if (request_line.empty() || request_line.back() != '\n') {
    if (::send(fd, "\n", 1, MSG_NOSIGNAL) != 1) return fail("cannot send the request to");
  }
  ::shutdown(fd, SHUT_WR);
  std::string text;
  char buffer[4096];
  // The peer's close marks the end of the answer, not its "ok" line. Returning true means that the
  // exchange worked; reply->ok tells whether the machine did what was asked.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read the answer from");
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  *reply = parse_control_reply(text);
  return true;
}

}  // namespace sim
