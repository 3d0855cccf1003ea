#!/usr/bin/python3
"""Runs the README's walkthrough with a stock gRPC client, as written, against a running
kavri_server, and checks that what it prints is what the README's comments say it prints.

usage: run_walkthrough.py README SOURCE_DIR KAVRI_SIM WORK_DIR

The blocks come from the README's section "A RAID5 group from a stock gRPC client", in their
order: the set-up block (its package install left out: the test's machine has the packages),
the Python blocks, run in one interpreter's namespace as one session typed into python3, and
the shell blocks, run line by line in one shell that keeps its variables. The README's paths
are relative to the repository: WORK_DIR gets kavriserver/ and build/run/sim/tools/kavri-sim
as links, and the client's files go to WORK_DIR/kvclient instead of /tmp/kvclient.

A trailing comment is a claim about the line's output:
- shell: "exit status N" is the status the line ends with (else 0); a quoted text is how its
  output begins;
- Python: a statement that prints must print what its comment says.
In both, "..." in the claim stands for any text.
"""

import ast
import contextlib
import io
import os
import re
import subprocess
import sys
import tokenize

SECTION = "## A RAID5 group from a stock gRPC client"


def blocks(readme):
    """(kind, text) of each code block of the section: "shell" (indented by four) or "python"."""
    text = open(readme, encoding="utf-8").read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    lines = text[start:end if end >= 0 else len(text)].split("\n")
    out, i = [], 0
    while i < len(lines):
        if lines[i].startswith("```python"):
            j = lines.index("```", i + 1)
            out.append(("python", "\n".join(lines[i + 1:j]) + "\n"))
            i = j + 1
        elif lines[i].startswith("    ") and (i == 0 or lines[i - 1].strip() == ""):
            j = i
            while j < len(lines) and lines[j].startswith("    "):
                j += 1
            out.append(("shell", "\n".join(l[4:] for l in lines[i:j])))
            i = j
        else:
            i += 1
    return out


def matches(claim, text):
    """The claim, "..." standing for any text, against the start of text (whole when exact)."""
    pattern = ".*?".join(re.escape(part) for part in claim.split("..."))
    return re.match(pattern, text, re.S) is not None


class Shell:
    """One bash process whose variables last from block to block."""

    MARK = "@@walkthrough-status="

    def __init__(self, cwd):
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile"], cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def run(self, line):
        self.proc.stdin.write(line + "\n" + f'echo "{self.MARK}$?"\n')
        self.proc.stdin.flush()
        output = []
        for got in self.proc.stdout:
            if got.startswith(self.MARK):
                return int(got[len(self.MARK):]), "".join(output)
            output.append(got)
        raise RuntimeError("the shell ended")


def check_shell_line(shell, line, failures):
    code = line.split("#", 1)[0].strip()
    claim = line.split("#", 1)[1].strip() if "#" in line else ""
    if not code:
        return
    status, output = shell.run(line)
    print(f"$ {code}\n{output}", end="" if output.endswith("\n") or not output else "\n")
    wanted = int(re.search(r"exit status (\d+)", claim).group(1)) if "exit status" in claim else 0
    if status != wanted:
        failures.append(f"`{code}` ended with {status}, the README says {wanted}: {output}")
    quoted = re.search(r'"([^"]*)"', claim)
    if quoted and not matches(quoted.group(1), output):
        failures.append(f"`{code}` printed {output!r}, the README says \"{quoted.group(1)}\"")


def trailing_comments(source):
    """Line number -> the comment that ends a line with code before it."""
    comments, code_lines = {}, set()
    for tok in tokenize.generate_tokens(io.StringIO(source).readline):
        if tok.type == tokenize.COMMENT:
            if tok.start[0] in code_lines:
                comments[tok.start[0]] = tok.string[1:].strip()
        elif tok.type not in (tokenize.NL, tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT):
            code_lines.add(tok.start[0])
    return comments


def run_python_block(source, namespace, failures):
    comments = trailing_comments(source)
    for statement in ast.parse(source).body:
        printed = io.StringIO()
        code = compile(ast.Module(body=[statement], type_ignores=[]), "README.md", "exec")
        with contextlib.redirect_stdout(printed):
            exec(code, namespace)
        text = printed.getvalue()
        sys.stdout.write(text)
        claim = comments.get(statement.end_lineno)
        if claim and text and not matches(claim, text.rstrip("\n")):
            failures.append(f"line `{ast.get_source_segment(source, statement)}` printed {text!r}, "
                            f"the README says {claim!r}")


def main():
    readme, source_dir, sim_tool, work = sys.argv[1:5]
    os.makedirs(os.path.join(work, "build", "run", "sim", "tools"), exist_ok=True)
    for link, target in ((os.path.join(work, "kavriserver"), os.path.join(source_dir, "kavriserver")),
                         (os.path.join(work, "build", "run", "sim", "tools", "kavri-sim"), sim_tool)):
        if not os.path.lexists(link):
            os.symlink(target, link)
    client = os.path.join(work, "kvclient")

    found = blocks(readme)
    kinds = [kind for kind, _ in found]
    if kinds.count("python") < 4 or kinds.count("shell") < 4:
        sys.exit(f"the README's walkthrough has changed shape: {kinds}")

    shell = Shell(work)
    namespace = {"__name__": "__main__"}
    failures = []
    setup_done = False
    for kind, text in found:
        if kind == "python":
            if not setup_done:
                sys.exit("a Python block before the client's set-up")
            run_python_block(text, namespace, failures)
            continue
        for line in text.split("\n"):
            if not setup_done and "protoc" not in line and "kvclient" not in line:
                continue
            if "apt-get install" in line:
                continue
            if line.rstrip().endswith("&& python3"):
                # Where the README starts the interpreter the blocks then run in.
                sys.path.insert(0, client)
                setup_done = True
                continue
            check_shell_line(shell, line.replace("/tmp/kvclient", client), failures)
        if failures:
            break
    if not setup_done:
        failures.append("the README never starts python3 in the client's folder")
    for failure in failures:
        print("MISMATCH:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
