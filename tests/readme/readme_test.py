#!/usr/bin/env python3
"""Checks that README.md works as written.

Every command in the README's shell and Windows code blocks must name a program or script
that exists, with options that program accepts (the driver's and the tools' own --help, the
Windows edition's usage text, a script's option parser). Every path the README names must
exist: files of the source tree, the build's outputs, the files of the Debian packages
(their `dpkg -c`). The bounded commands are run: `drvlarna --help`, `--version`,
`--check-config` on the README's sample configuration, the demo for 20 s, and
`systemd-analyze security --offline=yes` on the packaged units where it is installed.
The manual page must list exactly the options `drvlarna --help` prints.

usage: readme_test.py [--readme FILE] [--package-build DIR] [--no-demo]
It uses the packages the packaging test built (build-package/*.deb) and, for the demo,
scripts/run.sh, which builds `build` first (already built when scripts/test.sh runs this).
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Programs of the operating system the README may use. Missing here (a build container has
# no sudo) they are skipped with a note; any other unknown program fails.
SYSTEM_PROGRAMS = {
    "adduser", "apt-get", "bash", "cat", "cd", "cmake", "cp", "fuser", "iconv", "install", "journalctl", "ln",
    "man", "mkdir", "mv", "sudo", "sudoedit", "systemctl", "systemd-analyze", "tee",
}
WINDOWS_PROGRAMS = {"net"}
# The programs of the packages, and where their options are known from.
PACKAGED_PROGRAMS = {"drvlarna", "drvlarna-msgserver", "drvlarna-receiver-sim"}
OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")


class Checks:
    def __init__(self):
        self.failures = 0

    def ok(self, what):
        print(f"ok   {what}")

    def fail(self, what, detail=""):
        self.failures += 1
        print(f"FAIL {what}" + (f"\n     {detail}" if detail else ""))

    def skip(self, what, why):
        print(f"skip {what}: {why}")

    def expect(self, condition, what, detail=""):
        (self.ok(what) if condition else self.fail(what, detail))
        return condition


def code_blocks(text):
    """(language, body) of every fenced block."""
    return re.findall(r"^```(\w*)\n(.*?)^```", text, re.S | re.M)


def shell_commands(body):
    """Simple commands of a shell block: lists of words, redirections and comments removed."""
    commands = []
    for line in body.splitlines():
        lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        lexer.commenters = "#"
        words, skip_next = [], False
        for token in lexer:
            if skip_next:
                skip_next = False
            elif token in ("&&", "||", "|", ";", "&"):
                commands.append(words)
                words = []
            elif token in (">", ">>", "<", "2>"):
                skip_next = True
            else:
                words.append(token)
        commands.append(words)
    result = []
    for words in commands:
        while words and re.match(r"^[A-Z_]+=", words[0]):
            words = words[1:]
        if words[:1] == ["sudo"]:
            words = words[1:]
        if words:
            result.append(words)
    return result


def windows_commands(body):
    return [line.split() for line in body.splitlines() if line.strip() and not line.lstrip().startswith("REM")]


def script_options(path):
    """Options a script's parser takes: the patterns of its `case` arms, such as `--for)`."""
    options = set()
    for line in open(path, encoding="utf-8"):
        match = re.match(r"\s*((?:--[a-z0-9-]+\|?)+)\)", line)
        if match:
            options.update(match.group(1).split("|"))
    return options


def run(command, timeout=60, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)


class ReadmeTest:
    def __init__(self, readme, package_build, demo):
        self.checks = Checks()
        self.readme_path = readme
        self.text = open(readme, encoding="utf-8").read()
        self.package_build = package_build
        self.demo = demo
        self.scratch = tempfile.mkdtemp(prefix="readme-test.")
        self.package_files = set()
        self.programs = {}  # packaged program -> path of the extracted binary

    # The packages the packaging test built: their file lists and extracted programs.
    def unpack_packages(self):
        debs = sorted(glob.glob(os.path.join(self.package_build, "*.deb")))
        if not self.checks.expect(bool(debs), f"Debian packages in {self.package_build}", "run tests/packaging/package_test.sh first"):
            return False
        for deb in debs:
            listing = run(["dpkg", "-c", deb])
            for line in listing.stdout.splitlines():
                path = line.split(None, 5)[-1].split(" -> ")[0]
                self.package_files.add(path.lstrip(".").rstrip("/"))
            subprocess.run(["dpkg-deb", "-x", deb, self.scratch], check=True)
        for name in PACKAGED_PROGRAMS:
            path = os.path.join(self.scratch, "usr/bin", name)
            if self.checks.expect(os.access(path, os.X_OK), f"package holds /usr/bin/{name}"):
                self.programs[name] = path
        return True

    def help_options(self, program):
        out = run([self.programs[program], "--help"])
        return set(OPTION.findall(out.stdout + out.stderr)), out

    def check_commands(self):
        known = {name: self.help_options(name)[0] for name in self.programs}
        win_usage = open(os.path.join(ROOT, "src/win32/main.cpp"), encoding="utf-8").read()
        known["drvlarna.exe"] = set(OPTION.findall(win_usage))
        for language, body in code_blocks(self.text):
            if language in ("sh", "bash", "console"):
                commands = shell_commands(body)
            elif language in ("bat", "cmd"):
                commands = windows_commands(body)
            else:
                continue
            for words in commands:
                self.check_command(words, known)

    def check_command(self, words, known):
        shown = " ".join(words)
        program, args = words[0], words[1:]
        if program == "bash" and args and not args[0].startswith("-"):
            program, args = args[0], args[1:]
        if program.endswith((".sh", ".py")) or "/" in program:
            path = os.path.join(ROOT, program)
            if not self.checks.expect(os.path.isfile(path), f"script {program} exists", shown):
                return
            accepted = script_options(path)
        elif program in known:
            accepted = known[program]
        elif program in WINDOWS_PROGRAMS:
            self.checks.ok(f"{shown}: {program} is a Windows program")
            return
        elif program in SYSTEM_PROGRAMS:
            if shutil.which(program) or program == "cd":
                self.checks.ok(f"{shown}: {program} is installed")
            else:
                self.checks.skip(shown, f"{program} is not installed on this machine")
            return
        else:
            self.checks.fail(f"{shown}: no such program in the packages, the scripts or the system list")
            return
        unknown = [a.split("=")[0] for a in args if a.startswith("--") and a.split("=")[0] not in accepted]
        self.checks.expect(not unknown, f"{shown}: options accepted", f"{program} does not take {', '.join(unknown)}")

    def check_paths(self):
        # Files the packages install, as the README names them (not the /usr/local install).
        for path in sorted(set(re.findall(r"(?<![\w.])/(?:usr|lib|etc)/[\w./@+-]*[\w@+-]", self.text))):
            if path.startswith("/usr/local"):
                continue
            self.checks.expect(path in self.package_files, f"{path} is in a package", "not in dpkg -c of the packages")
        # Files of the source tree and the build's outputs.
        tree = r"(?:scripts|docs|packaging|tests|bench|tools|src|fuzz|\.ci)/[\w./@*-]*[\w*]"
        for path in sorted(set(re.findall(r"(?<![\w./~-])" + tree, self.text))):
            self.checks.expect(bool(glob.glob(os.path.join(ROOT, path))), f"{path} exists in the source tree")
        for path in sorted(set(re.findall(r"(?:(?<=\./)|(?<![\w/~.-]))build-package/[\w./*-]*[\w*]", self.text))):
            found = glob.glob(os.path.join(self.package_build, path.split("/", 1)[1]))
            self.checks.expect(bool(found), f"{path} is made by the package build")

    def check_driver(self):
        if "drvlarna" not in self.programs:
            return
        drvlarna = self.programs["drvlarna"]
        options, out = self.help_options("drvlarna")
        self.checks.expect(out.returncode == 0 and "--check-config" in options, "drvlarna --help", out.stderr)
        version = run([drvlarna, "--version"])
        project = re.search(r"project\(drvlarna VERSION ([0-9.]+)", open(os.path.join(ROOT, "CMakeLists.txt")).read())
        self.checks.expect(version.returncode == 0 and version.stdout.strip() == f"drvlarna {project.group(1)}",
                           "drvlarna --version", version.stdout + version.stderr)
        manual = open(os.path.join(ROOT, "docs/drvlarna.1"), encoding="utf-8").read().replace("\\-", "-")
        in_manual = set(OPTION.findall(manual))
        self.checks.expect(in_manual == options, "the manual page lists the options --help prints",
                           f"only in --help: {sorted(options - in_manual)}; only in the page: {sorted(in_manual - options)}")

        # The README's sample configuration, converted as the README says.
        samples = [body for language, body in code_blocks(self.text) if language == "ini"]
        if not self.checks.expect(bool(samples), "the README shows a sample drvlarna.ini"):
            return
        folder = os.path.join(self.scratch, "config")
        os.makedirs(folder)
        ini = os.path.join(folder, "drvlarna.ini")
        with open(ini, "wb") as f:
            f.write(samples[0].encode("cp1251"))
        self.check_config(drvlarna, ini, "the README's sample", samples[0])
        example = os.path.join(self.scratch, "usr/share/doc/drvlarna/drvlarna.ini.example")
        self.check_config(drvlarna, example, "the packaged example", None)

    def check_config(self, drvlarna, ini, what, sample):
        out = run([drvlarna, "--check-config", "--config", ini])
        problems = [line for line in out.stdout.splitlines() if line.startswith("; Ошибка:")]
        # The sample's serial device is not on a build machine; nothing else may be wrong.
        others = [p for p in problems if not re.search(r"устройство \S+ не найдено", p)]
        self.checks.expect(out.returncode in (0, 1) and not others, f"--check-config on {what}: no problem but the device",
                           "\n     ".join(others) or out.stderr)
        if sample is not None:
            shown = set(out.stdout.splitlines())
            missing = [line for line in sample.splitlines() if "=" in line and line not in shown]
            self.checks.expect(not missing, f"--check-config on {what}: every value in effect", f"not in effect: {missing}")

    def check_demo(self):
        if not self.demo:
            self.checks.skip("the demo", "--no-demo")
            return
        try:
            out = run(["bash", os.path.join(ROOT, "scripts/run.sh"), "--headless", "--for", "20"], timeout=300,
                      env={k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")})
        except subprocess.TimeoutExpired:
            self.checks.fail("scripts/run.sh --headless --for 20 ended in time")
            return
        match = re.search(r"simulator had sent (\d+) event lines; the message server received (\d+)", out.stdout)
        sent, got = (int(match.group(1)), int(match.group(2))) if match else (0, -1)
        self.checks.expect(out.returncode == 0 and sent >= 10 and got == sent,
                           f"demo for 20 s: {got} of {sent} lines delivered",
                           out.stdout[-2000:] + out.stderr[-2000:])

    def check_units(self):
        analyze = shutil.which("systemd-analyze")
        stated = re.search(r"rated\s+\*\*([0-9.]+ \w+)\*\*", self.text)
        if not analyze:
            self.checks.skip("systemd-analyze security", "systemd-analyze is not installed")
            return
        for unit, instance in (("drvlarna.service", "drvlarna.service"), ("drvlarna@.service", "drvlarna@north.service")):
            source = os.path.join(self.scratch, "lib/systemd/system", unit)
            if not self.checks.expect(os.path.isfile(source), f"package holds {unit}"):
                continue
            folder = os.path.join(self.scratch, "units")
            os.makedirs(folder, exist_ok=True)
            shutil.copy(source, os.path.join(folder, instance))
            out = run([analyze, "security", "--offline=yes", "--no-pager", os.path.join(folder, instance)])
            rating = re.search(r"Overall exposure level for \S+: ([0-9.]+ \w+)", out.stdout + out.stderr)
            self.checks.expect(rating and stated and rating.group(1) == stated.group(1),
                               f"systemd-analyze security on {unit}: {rating.group(1) if rating else '?'} as the README says",
                               f"README: {stated.group(1) if stated else 'no rating'}\n{out.stderr[-500:]}")

    def run_all(self):
        try:
            if self.unpack_packages():
                self.check_commands()
                self.check_paths()
                self.check_driver()
                self.check_units()
            self.check_demo()
        finally:
            shutil.rmtree(self.scratch, ignore_errors=True)
        if self.checks.failures:
            print(f"readme_test: {self.checks.failures} failed")
            return 1
        print("readme_test: all passed")
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--readme", default=os.path.join(ROOT, "README.md"))
    parser.add_argument("--package-build", default=os.path.join(ROOT, "build-package"))
    parser.add_argument("--no-demo", action="store_true", help="leave out the 20 s demo")
    args = parser.parse_args()
    return ReadmeTest(args.readme, args.package_build, not args.no_demo).run_all()


if __name__ == "__main__":
    sys.exit(main())
