#!/usr/bin/python3
"""The Ansible plays of fleet/, run from their files. Run by ctest.

Checks the syntax of both plays against a Windows host group, then runs the
first one on this machine against varundo.exe under Wine: the play's Windows
modules are replaced by stand-ins that do the same here (win_file by file,
win_copy by copy, win_command by command running the program through Wine,
win_reg_stat by a module of this test that reads the key with wine reg
query and answers as win_reg_stat does), without runas; every vars,
failed_when and changed_when stays as written. Each case must end as
docs/fleet.md says. The drift check's expressions are then run against the
Geo values that Wine wrote for each identifier of the table, which the
Windows tests' kinds step left in KINDS_DIR/kinds.out; the logon task's
settings are checked, and, under Wine 10, its command is run.

Usage: ansible-recipe-test.py FLEET_DIR EXE WORKDIR SOURCE_DIR KINDS_DIR
VARUNDO_WINDOWS_EXE, when set, names the program instead of EXE, and
VARUNDO_WINE_ROOT a root made by tools/make-wine-root whose Wine to use.
Exits 77 (skipped) when ansible-playbook, Wine or the program is missing,
unless VARUNDO_REQUIRE_ALL=1.
"""
import json
import os
import re
import shutil
import subprocess
import sys

import yaml

fleet_dir, exe, work, source, kinds_dir = sys.argv[1:6]
exe = os.path.abspath(os.environ.get("VARUNDO_WINDOWS_EXE") or exe)
wine_root = os.environ.get("VARUNDO_WINE_ROOT", "")


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(1 if os.environ.get("VARUNDO_REQUIRE_ALL") == "1" else 77)


if not shutil.which("ansible-playbook"):
    skip("ansible-playbook is not installed")
if not os.path.isfile(exe):
    skip(f"no Windows program at {exe} (build it with the windows preset)")
if not (os.path.isfile(os.path.join(wine_root, "usr/bin/wine")) if wine_root
        else shutil.which("wine")):
    skip("Wine is not installed" + (f" in {wine_root}" if wine_root else ""))

failures = []


def fail(message):
    print("FAIL: " + message)
    failures.append(message)


SET_PLAY = "Set a user's location with varundo"
LOGON_PLAY = "Set every user's location at logon with varundo"
plays = {}
for file_name, name in (("set-location.yml", SET_PLAY), ("logon-task.yml", LOGON_PLAY)):
    path = os.path.join(fleet_dir, file_name)
    with open(path, encoding="utf-8") as file:
        loaded = yaml.safe_load(file)
    if [play.get("name") for play in loaded] != [name]:
        sys.exit(f"FAIL: want the play '{name}' in {path}, found {loaded}")
    plays[name] = (path, loaded[0])

work = os.path.abspath(work)
if wine_root:
    work += "-in-root"
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
prefix = os.path.join(work, "wine-prefix")
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", ANSIBLE_STDOUT_CALLBACK="json",
           ANSIBLE_LOCALHOST_WARNING="False", ANSIBLE_HOME=os.path.join(work, "ansible"),
           ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"), ANSIBLE_NOCOLOR="1",
           ANSIBLE_LIBRARY=os.path.join(source, "tests/fleet/library"))

# The machine's Wine or the root's, with its output kept in files: Wine's
# background processes inherit descriptors, and a pipe would stay open. A
# reg query that fails is asked again, twice at most: it reads, and under
# load Wine 10's sometimes fails once. The line that qemu's user-mode
# emulator, which runs 32-bit Wine where the kernel runs no 32-bit code,
# prints when it crashes as a Wine process ends is the emulator's, not the
# program's: it is left out of the standard error, and counted. A command
# whose Wine lost its own server ("wine client error:...", under a loaded
# emulator) has an outcome that is Wine's, not the program's: it runs
# again, twice at most, and is counted.
wine = os.path.join(work, "wine")
emulator_crashes = os.path.join(work, "emulator-crashes")
wine_lost = os.path.join(work, "wine-lost")
EMULATOR_CRASH = re.compile(r"qemu: uncaught target signal [0-9]+ \([^)]*\) - core dumped\r?\n?$")
with open(wine, "w", encoding="utf-8") as file:
    file.write(f"""#!/bin/sh
cd "${{VARUNDO_WINE_FOLDER:-{work}}}" || exit 1
out=$(mktemp "{work}/wine-out.XXXXXX")
tries=3
crash='^qemu: uncaught target signal [0-9]+ \\([^)]*\\) - core dumped$'
while :; do
  {f'"{source}/tests/windows/wine-in-root" "{wine_root}" "{work}"' if wine_root else ''} \\
    wine "$@" >"$out" 2>"$out.err" </dev/null
  status=$?
  grep -E "$crash" "$out.err" >>"{emulator_crashes}"
  sed -i -E "/$crash/d" "$out.err"
  tries=$((tries - 1))
  if grep -qs '^wine client error:' "$out" "$out.err"; then
    echo "$*" >>"{wine_lost}"
  elif [ $status = 0 ] || [ "$1 $2" != "reg query" ]; then
    break
  fi
  [ $tries -gt 0 ] || break
done
cat "$out"; cat "$out.err" >&2; rm -f "$out" "$out.err"
exit $status
""")
os.chmod(wine, 0o755)
env["VARUNDO_WINE"] = wine


def wine_tool(*command):
    """Runs wineboot or wineserver of the Wine in use."""
    runner = [f"{source}/tests/windows/wine-in-root", wine_root, work] if wine_root else []
    return subprocess.run(runner + list(command), env=env, cwd=work, capture_output=True,
                          text=True, check=False, timeout=300)


def wine_in(folder, *command):
    """Runs a Wine command in folder, through the wrapper the plays use."""
    return subprocess.run([wine] + list(command), env=dict(env, VARUNDO_WINE_FOLDER=folder),
                          capture_output=True, text=True, check=False, timeout=300)


wine_tool("wineboot", "-i")
# One wineserver for the whole test, rather than one started at each call
# while the last one may still be ending. It goes to the background itself;
# it must not hold this test's pipes.
wine_tool("wineserver", "-k")
subprocess.run(([f"{source}/tests/windows/wine-in-root", wine_root, work] if wine_root else [])
               + ["wineserver", "-p"], env=env, cwd=work, stdin=subprocess.DEVNULL,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=60)
wine_version = wine_in(work, "--version").stdout.strip()
print("Wine:", wine_version)


def playbook(path, *args):
    return subprocess.run(["ansible-playbook", path, *args], env=env, capture_output=True,
                          text=True, check=False, timeout=900)


# Both plays as written, against a Windows host group, with the vault file
# the first one loads.
with open(os.path.join(work, "vault.yml"), "w", encoding="utf-8") as file:
    file.write("vault_alice_password: not-a-secret\n")
with open(os.path.join(work, "windows-hosts"), "w", encoding="utf-8") as file:
    file.write("[windows]\nwin1 ansible_host=192.0.2.1 ansible_connection=winrm\n")
for name, (play_path, _) in plays.items():
    path = os.path.join(work, os.path.basename(play_path))
    shutil.copy(play_path, path)
    checked = playbook(path, "--syntax-check", "-i", os.path.join(work, "windows-hosts"))
    if checked.returncode != 0:
        fail(f"{name}: --syntax-check: {checked.stdout}{checked.stderr}")

# The first play on this machine.
play = plays[SET_PLAY][1]
STAND_INS = {
    "ansible.windows.win_file": "ansible.builtin.file",
    "ansible.windows.win_copy": "ansible.builtin.copy",
    "ansible.windows.win_command": "ansible.builtin.command",
    "ansible.windows.win_reg_stat": "varundo_wine_reg_stat",
}
tasks = []
for task in play["tasks"]:
    task = {key: value for key, value in task.items() if not key.startswith("become")}
    for windows, linux in STAND_INS.items():
        if windows in task:
            task[linux] = task.pop(windows)
    if "ansible.builtin.command" in task:
        task["ansible.builtin.command"] = f'"{wine}" ' + task["ansible.builtin.command"]
    tasks.append(task)
local_play = dict(play, hosts="localhost", connection="local", gather_facts=False, tasks=tasks)
del local_play["vars_files"]
local_play["vars"] = {key: value for key, value in play["vars"].items() if "become" not in key}
local_play["vars"].update(varundo_folder=os.path.join(work, "program"),
                          varundo_exe="{{ varundo_folder }}/varundo.exe",
                          ansible_python_interpreter="/usr/bin/python3")
local_path = os.path.join(work, "local-play.yml")
with open(local_path, "w", encoding="utf-8") as file:
    yaml.safe_dump([local_play], file, sort_keys=False)
shutil.copy(exe, os.path.join(work, "varundo.exe"))

CHECK, DRIFT, SET, READ_AGAIN = ("Check the identifier", "Show the drift (check mode)",
                                 "Set the user's location", "Read the user's location again")


def run(case, *args, want_rc):
    """Runs the local play; returns each task's result by name."""
    done = playbook(local_path, "-i", "localhost,", *args)
    if done.returncode != want_rc:
        fail(f"{case}: ansible-playbook exited {done.returncode}, want {want_rc}:\n"
             + done.stdout[-3000:] + done.stderr[-1000:])
    try:
        results = json.loads(done.stdout)
    except json.JSONDecodeError:
        fail(f"{case}: no JSON from ansible-playbook:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
        return {}
    return {task["task"]["name"]: task["hosts"]["localhost"]
            for task in results["plays"][0]["tasks"]}


def geo():
    """The Geo key's values, read without the play."""
    done = subprocess.run([wine, "reg", "query", r"HKCU\Control Panel\International\Geo"],
                          env=env, capture_output=True, text=True, check=False, timeout=300)
    values = re.findall(r"^ +(\S+) +REG_SZ +(.*?)\r?$", done.stdout, re.M)
    return dict(values)


def expect(case, results, want, geo_after):
    """want: for each task named, 'changed', 'ok', 'failed' or 'skipped'."""
    for name, verdict in want.items():
        result = results.get(name)
        if result is None:
            fail(f"{case}: the task '{name}' did not run")
            continue
        got = ("skipped" if result.get("skipped") else "failed" if result.get("failed")
               else "changed" if result.get("changed") else "ok")
        if got != verdict:
            fail(f"{case}: '{name}' is {got}, want {verdict}: {json.dumps(result)[:1500]}")
        # A verdict must be the play's own, not an error in its expressions.
        for condition in ("failed_when_result", "changed_when_result"):
            if isinstance(result.get(condition), str):
                fail(f"{case}: '{name}' {condition} is an error: {result[condition]}")
    held = geo()
    if held != geo_after:
        fail(f"{case}: the Geo key holds {held}, want {geo_after}")


def set_directly(*geoids):
    """Sets each identifier in turn with the program, outside the play."""
    for geoid in geoids:
        wine_in(work, os.path.join(work, "varundo.exe"), geoid)


first = geo()
if first.get("Nation") in ("", None, "176") or "Region" in first:
    fail(f"a new prefix holds another nation than the Netherlands and no region: not {first}")
# Check mode predicts the real run: from each state, the drift it shows and
# what the real run's last task then reports agree, and are as given. The
# first state is the new profile itself.
for case, before, geoid, verdict in (
        ("a new profile", (), "0xB0", "changed"),
        ("the one wanted already", (), "0xB0", "ok"),
        ("a nation last", ("0x5E",), "0xB0", "changed"),
        ("a region last, after the nation wanted", ("0xB0", "0x989E"), "0xB0", "ok"),
        ("a region last, after another nation", ("0x5E", "0x989E"), "0xB0", "changed"),
        ("a region, then a nation", ("0x989E", "0x5E"), "0xB0", "changed"),
        ("a nation last, after the region wanted", ("0x989E", "0x5E"), "0x989E", "ok"),
        ("another region last", ("0x292D",), "0x989E", "changed")):
    set_directly(*before)
    held = geo()
    checked = run(f"{case}, check mode", "--check", "-e", f"varundo_geoid={geoid}", want_rc=0)
    expect(f"{case}, check mode", checked, {DRIFT: verdict, SET: "skipped", READ_AGAIN: "ok"}, held)
    done = run(f"{case}, the real run", "-e", f"varundo_geoid={geoid}", want_rc=0)
    kind = "Region" if geoid == "0x989E" else "Nation"
    expect(f"{case}, the real run", done, {SET: "ok", READ_AGAIN: verdict},
           dict(held, **{kind: str(int(geoid, 16))}, Name="001" if geoid == "0x989E" else "NL"))
set_directly("0x989E", "0xB0")
WORLD_THEN_NL = {"Name": "NL", "Nation": "176", "Region": "39070"}
expect("a rerun", run("a rerun", want_rc=0), {SET: "ok", READ_AGAIN: "ok"}, WORLD_THEN_NL)
# A refused identifier: failed, the report in the output.
results = run("a refused identifier", "-e", "varundo_geoid=0xFFFF", want_rc=2)
expect("a refused identifier", results, {SET: "failed"}, WORLD_THEN_NL)
if "Set failed: 0xFFFF (65535) not found." not in results.get(SET, {}).get("stdout", ""):
    fail(f"a refused identifier: the report is not in the output: {results.get(SET)}")
# Check mode: the drift to a region that is not the one set (Europe) and to
# a country that is not (Germany) is shown, none to the country set now or
# to the region set before it, which the country left as it was; and the
# program is not run.
for case, geoid, drift in (("a region not set", "0x292D", "changed"),
                           ("a country not set", "0x5E", "changed"),
                           ("the country set", "0xB0", "ok"),
                           ("the region set before", "0x989E", "ok")):
    expect(f"check mode, {case}",
           run(f"check mode, {case}", "--check", "-e", f"varundo_geoid={geoid}", want_rc=0),
           {DRIFT: drift, SET: "skipped", READ_AGAIN: "ok"}, WORLD_THEN_NL)
# Anything but a quoted 0x and 1 to 8 hexadecimal digits is refused before
# anything changes: a decimal, a code, hexadecimal without 0x, 0x alone or
# too many digits would each be read as another location, or none.
for given in ("94", "1234", "DE", "B0", "0x", "0x123456789", "0xB0zz"):
    results = run(f"varundo_geoid={given}", "-e", f"varundo_geoid={given}", want_rc=2)
    expect(f"varundo_geoid={given}", results, {CHECK: "failed"}, WORLD_THEN_NL)
    if SET in results:
        fail(f"varundo_geoid={given}: the program ran: {results[SET]}")
    if "write 0x and the hexadecimal" not in results.get(CHECK, {}).get("msg", ""):
        fail(f"varundo_geoid={given}: the message does not say what to type: {results.get(CHECK)}")
# The same location in either case of its digits: set once, then ok.
expect("0xb0 after 0xB0", run("0xb0 after 0xB0", "-e", "varundo_geoid=0xb0", want_rc=0),
       {CHECK: "ok", SET: "ok", READ_AGAIN: "ok"}, WORLD_THEN_NL)
# An identifier written without quotes is YAML's number: refused before
# anything changes. Past that check, the number given sets another location
# (94 is read as 0x94), and the set fails with the report that says which.
results = run("an unquoted 0x5E", "-e", '{"varundo_geoid": 94}', want_rc=2)
expect("an unquoted 0x5E", results, {CHECK: "failed"}, WORLD_THEN_NL)
if SET in results:
    fail(f"an unquoted 0x5E: the program ran: {results[SET]}")
results = run("an unquoted 0x5E, unchecked", "--start-at-task", "Read the user's location", "-e",
              '{"varundo_geoid": 94}', want_rc=2)
LIBYA = dict(WORLD_THEN_NL, Name="LY", Nation="148")
expect("an unquoted 0x5E, unchecked", results, {SET: "failed"}, LIBYA)
if "GeoLocation is set to 94 (148)." not in results.get(SET, {}).get("stdout", ""):
    fail(f"an unquoted 0x5E, unchecked: the report is not in the output: {results.get(SET)}")
GERMANY = dict(WORLD_THEN_NL, Name="DE", Nation="94")
expect("a quoted 0x5E", run("a quoted 0x5E", "-e", "varundo_geoid=0x5E", want_rc=0),
       {CHECK: "ok", SET: "ok", READ_AGAIN: "changed"}, GERMANY)
WORLD_THEN_NL = GERMANY
# A program that cannot run: failed, with Wine's reason.
results = run("a missing program", "--start-at-task", "Read the user's location", "-e",
              "varundo_folder=" + os.path.join(work, "nothing-here"), want_rc=2)
expect("a missing program", results, {SET: "failed"}, WORLD_THEN_NL)
if "failed to open" not in results.get(SET, {}).get("stderr", ""):
    fail(f"a missing program: the reason is not given: {results.get(SET)}")

# The drift check, as written, against what Wine wrote for each identifier
# of the table set one after another: right after each set it sees no
# drift; for the one set before it, it sees drift when that one was of the
# same kind, whose value the set replaced, and none when it was of the
# other kind, which the set left as it was.
kinds = os.path.join(os.path.abspath(kinds_dir) + ("-in-root" if wine_root else ""), "kinds.out")
states = []
with open(kinds, encoding="utf-8", errors="replace") as file:
    for line in file.read().replace("\r", "").splitlines():
        words = line.split()
        if words[:1] == ["id"]:
            states.append({"id": int(words[1]), "kind": words[2], "geo": {}})
        elif len(words) == 3 and words[1] == "REG_SZ" and states:
            states[-1]["geo"][words[0]] = {"type": "REG_SZ", "value": words[2]}
drift_task = next(task for task in play["tasks"] if task["name"] == DRIFT)
cases = []
for number, state in enumerate(states):
    cases.append({"wanted": f"0x{state['id']:X}", "geo": state["geo"], "drift": False})
    if number:
        before = states[number - 1]
        cases.append({"wanted": f"0x{before['id']:X}", "geo": state["geo"],
                      "drift": before["kind"] == state["kind"]})
drift_play = [{
    "name": "The drift check for every identifier", "hosts": "localhost", "connection": "local",
    "gather_facts": False,
    "vars": {"cases": cases, "ansible_python_interpreter": "/usr/bin/python3"},
    "tasks": [{
        "name": DRIFT, "ansible.builtin.debug": drift_task["ansible.builtin.debug"],
        "when": drift_task["when"], "changed_when": drift_task["changed_when"],
        "loop": "{{ cases }}",
        "vars": dict(drift_task["vars"], varundo_geoid="{{ item.wanted }}",
                     geo_before={"properties": "{{ item.geo }}"}),
    }],
}]
drift_path = os.path.join(work, "drift-play.yml")
with open(drift_path, "w", encoding="utf-8") as file:
    yaml.safe_dump(drift_play, file, sort_keys=False)
done = playbook(drift_path, "-i", "localhost,", "--check")
try:
    looped = json.loads(done.stdout)["plays"][0]["tasks"][0]["hosts"]["localhost"]["results"]
except (json.JSONDecodeError, KeyError, IndexError):
    looped = []
    fail(f"the drift check for every identifier did not run:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
wrong = [f"{case['wanted']} with {case['geo']}: {'no drift' if case['drift'] else 'drift'}"
         for case, result in zip(cases, looped) if bool(result.get("changed")) != case["drift"]]
if len(states) != 300 or len(looped) != len(cases) or wrong:
    fail(f"the drift check, for {len(states)} identifiers read from {kinds}: {len(wrong)} wrong: "
         + "; ".join(wrong[:10]))
if not any(case["wanted"] == "0x14D" and not case["drift"] for case in cases):
    fail("the drift check was not checked for 0x14D")
# (The cases of the one set before are every second one from the third.)
if {case["drift"] for case in cases[2::2]} != {True, False}:
    fail("the drift check was not checked for an earlier set of each kind")

# The logon task starts and goes on on battery power, and starts a run for
# each logon while another runs (Parallel), as on a multi-session host.
logon_task = next(task for task in plays[LOGON_PLAY][1]["tasks"]
                  if "community.windows.win_scheduled_task" in task)
scheduled = logon_task["community.windows.win_scheduled_task"]
for setting in ("disallow_start_if_on_batteries", "stop_if_going_on_batteries"):
    if scheduled.get(setting) is not False:
        fail(f"the logon task's {setting} is {scheduled.get(setting)}, want false")
if scheduled.get("multiple_instances") != 0:
    fail(f"the logon task's multiple_instances is {scheduled.get('multiple_instances')}, want 0")

# Its command, as cmd /c runs it once it has taken off the outer quotes, for
# a location set, a mistyped identifier (given to the program where 0xB0 is
# meant), one refused, and no program; under Wine 10 only, whose findstr
# searches.
if not wine_version.startswith("wine-8."):
    arguments = scheduled["actions"][0]["arguments"]
    windows_exe = wine_tool("winepath", "-w", os.path.join(work, "varundo.exe")).stdout.strip()
    temp = wine_in(work, "cmd", "/c", "echo %TEMP%").stdout.strip()
    log = wine_tool("winepath", "-u", temp + "\\varundo.log").stdout.strip()
    NOT_SET = "The location was not set.\r\n"
    if "{{ varundo_geoid | int(base=16) }}" not in arguments:
        fail(f"the logon task's command does not look for the number wanted: {arguments}")
    for meant, given, program, report, note in (
            ("0xB0", "0xB0", windows_exe, "GeoLocation is set to 0xB0 (176).", ""),
            ("0xB0", "Belgium", windows_exe, "GeoLocation is set to Belgium (190).", NOT_SET),
            ("0xFFFF", "0xFFFF", windows_exe, "Set failed: 0xFFFF (65535) not found.", NOT_SET),
            ("0xB0", "0xB0", windows_exe + ".missing", "", NOT_SET)):
        geoid = given
        command = arguments.replace("{{ varundo_exe }}", program)
        command = command.replace("{{ varundo_geoid | int(base=16) }}", str(int(meant, 16)))
        command = command.replace("{{ varundo_geoid }}", given)
        if not (command.startswith('/c "') and command.endswith('"')):
            fail(f"the logon task's arguments are not /c \"...\": {arguments}")
            break
        with open(os.path.join(work, "logon-task.cmd"), "w", encoding="utf-8", newline="") as file:
            file.write(f"@echo off\r\n{command[4:-1]}\r\n")
        if os.path.exists(log):
            os.remove(log)
        wine_in(work, "cmd", "/c", "logon-task.cmd")
        # The log but the emulator's lines, which a program that cmd started
        # may add there as it ends.
        logged = ""
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace", newline="") as file:
                logged = "".join(line for line in file.read().splitlines(keepends=True)
                                 if not EMULATOR_CRASH.match(line))
        if not (logged.endswith(f"{report}\r\n{note}") if report
                else "Can't recognize" in logged and logged.endswith(note)):
            fail(f"the logon task for {geoid}{'' if report else ' with no program'} logs: {logged!r}")

else:
    print("the logon task's command runs under Wine 10 only: Wine 8's findstr does not search")

wine_tool("wineserver", "-k")
if os.path.exists(emulator_crashes):
    with open(emulator_crashes, encoding="utf-8") as file:
        crashes = len(file.readlines())
    if crashes:
        print(f"the emulator crashed {crashes} times as a Wine process ended: "
              "its message was left out of what the test reads")
if os.path.exists(wine_lost):
    with open(wine_lost, encoding="utf-8") as file:
        print(f"Wine lost its server {len(file.readlines())} times: those commands ran again")
if failures:
    sys.exit(1)
print("ok: the plays of fleet/: their syntax, check mode and the real run "
      "of the first from eight states, and eighteen more runs, "
      f"the drift check for {len(states)} identifiers, and the logon task")
