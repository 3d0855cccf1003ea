// Anonymous pipes, fake processes and the C runtime's system().

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "sim/win32/call.h"
#include "sim/win32/state.h"
#include "sim/win32/win32.h"

using sim::win32::Call;

namespace {

// The program a command line starts: its first token, quoted or up to the first blank.
std::string program_of(std::string_view command) {
  const size_t start = command.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  command.remove_prefix(start);
  if (command.front() == '"') {
    // Without a closing quote the rest of the line is the name. Positions count from the opening
    // quote, so the text between the quotes is end - 1 long.
    const size_t end = command.find('"', 1);
    return std::string(command.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(command.substr(0, command.find_first_of(" \t")));
}

// Splits at blanks outside quotes and keeps the quotes in the words, so that program_of can still
// tell a quoted path with blanks: "a b" c gives the two words "a b" and c.
std::vector<std::string> words_of(std::string_view command) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < command.size()) {
    const size_t start = command.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    size_t end = start;
    bool quoted = false;
    while (end < command.size() && (quoted || (command[end] != ' ' && command[end] != '\t'))) {
      if (command[end] == '"') quoted = !quoted;
      ++end;
    }
    words.emplace_back(command.substr(start, end - start));
    pos = end;
  }
  return words;
}

bool contains(const std::vector<std::shared_ptr<sim::Object>>& objects, const sim::Object* object) {
  return std::any_of(objects.begin(), objects.end(), [&](const auto& o) { return o.get() == object; });
}

}  // namespace

BOOL CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES attributes, DWORD size) {
  Call call("CreatePipe", std::to_string(size));
  if (call.faulted()) return FALSE;
  if (!read_pipe || !write_pipe) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  auto pipe = std::make_shared<sim::win32::Pipe>(size == 0 ? 4096 : size);
  call.machine().win32().track(pipe);
  // One flag covers both ends; a caller that wants to pass on a single end clears the other with
  // SetHandleInformation.
  const bool inherit = attributes && attributes->bInheritHandle;
  auto& handles = call.machine().handles();
  *read_pipe = handles.insert(std::make_shared<sim::win32::PipeReadEnd>(pipe), inherit);
  *write_pipe = handles.insert(std::make_shared<sim::win32::PipeWriteEnd>(pipe), inherit);
  return TRUE;
}

BOOL CreateProcessA(LPCSTR application_name, LPSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCSTR current_directory, LPSTARTUPINFOA startup_info,
                    LPPROCESS_INFORMATION process_information) {
  const std::string line = command_line ? command_line : application_name ? application_name : "";
  Call call("CreateProcessA", line);
  if (call.faulted()) return FALSE;
  if (!startup_info || !process_information) return call.fail(ERROR_INVALID_PARAMETER, FALSE);
  sim::Machine& m = call.machine();
  // An explicit application name is taken whole, blanks included; only a command line is cut down
  // to its first token.
  const std::string name = application_name ? std::string(application_name) : program_of(line);
  if (name.empty()) return call.fail(ERROR_FILE_NOT_FOUND, FALSE);
  auto program = m.programs().find(name);
  if (!program) return call.fail(ERROR_FILE_NOT_FOUND, FALSE);

  auto& handles = m.handles();
  std::vector<std::shared_ptr<sim::Object>> inherited;
  // Collected before the process and thread handles below are inserted, so the child does not
  // inherit handles to itself.
  if (inherit_handles) inherited = handles.inheritable();
  std::shared_ptr<sim::Object> out;
  if (startup_info->dwFlags & STARTF_USESTDHANDLES) {
    // The child only has the handle when it inherited it.
    auto given = handles.lookup(startup_info->hStdOutput);
    // A handle that was not inherited is no error: the child starts without standard output and
    // what it writes is dropped.
    if (given && contains(inherited, given.get())) out = std::move(given);
  } else {
    // Without STARTF_USESTDHANDLES the child shares the caller's standard output, whether or not
    // handles are inherited.
    out = handles.lookup(m.win32().std_handle(1));
  }

  auto process = m.win32().start_process(std::move(*program), line, std::move(out), std::move(inherited));
  // The output structure is filled only after the start has succeeded. Both handles refer to the
  // same process record, and the caller has to close each of them.
  process_information->hProcess = handles.insert(std::make_shared<sim::win32::ProcessObject>(process),
                                                 process_attributes && process_attributes->bInheritHandle);
  process_information->hThread = handles.insert(std::make_shared<sim::win32::ThreadObject>(process),
                                                thread_attributes && thread_attributes->bInheritHandle);
  process_information->dwProcessId = process->id;
  // The thread id is derived from the process id: process 100 has thread 101.
  process_information->dwThreadId = process->id + 1;
  return TRUE;
}

int crt_system(const char* command) {
  Call call("crt_system", command ? command : "");
  if (call.faulted()) return -1;
  if (!command) return 1;  // a command interpreter is there
  sim::Machine& m = call.machine();

  bool output_dropped = false;
  std::string program_name;
  // Redirections count only when spelled as one word, and they may stand before or after the
  // program. The first other word names the program; later words are not interpreted here, but the
  // whole command text is still handed to it.
  for (const auto& word : words_of(command)) {
    if (word == ">nul" || word == "1>nul") {
      output_dropped = true;
    } else if (word == "2>nul" || word == "2>&1") {
      // Standard error is not modelled.
    } else if (program_name.empty()) {
      program_name = program_of(word);
    }
  }
  auto program = m.programs().find(program_name);
  // 9009 is the exit code the Windows command interpreter gives for a program it cannot find.
  if (!program) return call.fail(ERROR_FILE_NOT_FOUND, 9009);
  std::shared_ptr<sim::Object> out;
  if (!output_dropped) out = m.handles().lookup(m.win32().std_handle(1));
  auto process = m.win32().start_process(std::move(*program), command, std::move(out), {});
  // The exit code is read only after the wait, since the process may still be running until then.
  m.win32().wait_process(process);
  return static_cast<int>(process->exit_code);
}
