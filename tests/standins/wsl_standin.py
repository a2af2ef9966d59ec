"""Stand-in for wsl.exe, and (through symlinks named after them) for the shims
inside the distribution: apt-get, uname, wslpath, python3, nvidia-smi.

The distribution is this host confined to the sandbox root: programs run by
argv with real host tools, HOME is a folder inside the sandbox, and any path
argument outside the sandbox root is refused. See README.md.
"""

import os
import sys

import standin_common as sc

HERE = os.path.dirname(os.path.realpath(__file__))
LAUNCHER = os.path.join(HERE, "wsl.exe")  # the program the shims link to
NOT_FOUND_EXIT = 255  # wsl.exe's -1 (0xFFFFFFFF) as a POSIX exit status

DEFAULT_KERNELS = {2: "5.15.153.1-microsoft-standard-WSL2", 1: "4.4.0-19041-Microsoft"}
DEFAULT_PYTHON = "Python 3.10.12"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
JOB_SCRIPT_VAR = "QFH_STANDIN_JOB_SCRIPT"
SHIMS = ("apt-get", "uname", "wslpath", "python3", "nvidia-smi", "pkill")
# Shims that only answer (or exec a host program): wsl.exe runs them in its own process.
ANSWERING_SHIMS = ("uname", "wslpath", "python3", "nvidia-smi")
SHELL_SPECIALS = set("$`;|&<>(){}*?[]!~#\\\n")
ALLOWED_OUTSIDE = {"/dev/null"}

MSG_NOT_INSTALLED = (
    "Windows Subsystem for Linux is not installed. You can install by running 'wsl.exe --install'.\r\n"
    "For more information please visit https://aka.ms/wslinstall\r\n"
)
MSG_NO_DISTROS = (
    "Windows Subsystem for Linux has no installed distributions.\r\n"
    "You can resolve this by installing a distribution with the instructions below:\r\n\r\n"
    "Use 'wsl.exe --list --online' to list available distributions\r\n"
    "and 'wsl.exe --install <Distro>' to install.\r\n"
)
MSG_DISTRO_NOT_FOUND = (
    "There is no distribution with the supplied name.\r\n"
    "Error code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND\r\n"
)
MSG_RESTART = (
    "The requested operation requires a system restart. "
    "Restart your computer to complete the installation of the Windows Subsystem for Linux.\r\n"
)
MSG_INSTALL_REBOOT = "The requested operation is successful. Changes will not be effective until the system is rebooted.\r\n"


# ---- scenario views -------------------------------------------------------------

def wsl_config(scenario):
    return scenario.get("wsl", {})


def distros(scenario):
    listed = wsl_config(scenario).get("distros")
    if listed is None:
        return [{"name": "Ubuntu", "version": 2, "state": "Stopped", "default": True}]
    return listed


def find_distro(scenario, name):
    """Distribution names are matched ignoring letter case, as wsl.exe does."""
    for d in distros(scenario):
        if d["name"].lower() == name.lower():
            return d
    return None


def is_default(scenario, d):
    dd = default_distro(scenario)
    return dd is not None and dd["name"] == d["name"]


def default_distro(scenario):
    listed = distros(scenario)
    for d in listed:
        if d.get("default"):
            return d
    return listed[0] if listed else None


def wsl_encode(scenario):
    bom = bool(wsl_config(scenario).get("bom"))
    return lambda text: sc.utf16(text, bom)


def say(scenario, stream, text):
    sc.write_bytes(stream, wsl_encode(scenario)(text))


# ---- sandbox --------------------------------------------------------------------

def sandbox_root():
    root = os.environ.get(sc.SANDBOX_VAR)
    return os.path.realpath(root) if root else None


def inside(path, root):
    real = os.path.realpath(path)
    return real == root or real.startswith(root + os.sep)


def path_candidates(arg, cwd):
    found = []
    if arg.startswith("/"):
        found.append(arg)
    elif ".." in arg.split("/"):
        found.append(os.path.join(cwd, arg))
    if "=" in arg:
        for part in arg.split("=", 1)[1].split(":"):
            if part.startswith("/"):
                found.append(part)
    return found


def refuse_outside(argv, cwd, root):
    """Exits when an argument names a path outside the sandbox root."""
    for arg in argv:
        for p in path_candidates(arg, cwd):
            if p not in ALLOWED_OUTSIDE and not inside(p, root):
                sc.log_run("refused", [arg])
                sc.write_bytes(sys.stderr, sc.utf8(f"wsl.exe stand-in: refused a path outside the sandbox root: {p}\n"))
                sys.exit(1)


def distro_dirs(root):
    base = os.path.join(root, "wsl")
    return {
        "bin": os.path.join(base, "bin"),
        "home": os.path.join(base, "home", "user"),
        "root": os.path.join(base, "root"),
    }


def ensure_shims(bin_dir, missing=()):
    os.makedirs(bin_dir, exist_ok=True)
    target = LAUNCHER
    for name in SHIMS:
        if name in missing:
            continue
        link = os.path.join(bin_dir, name)
        if os.path.islink(link) and os.readlink(link) == target:
            continue
        tmp = f"{link}.{os.getpid()}.tmp"
        os.symlink(target, tmp)
        os.replace(tmp, link)


# ---- wsl.exe -------------------------------------------------------------------

def list_text(scenario, verbose):
    listed = distros(scenario)
    if not verbose:
        lines = ["Windows Subsystem for Linux Distributions:"]
        lines += [d["name"] + (" (Default)" if is_default(scenario, d) else "") for d in listed]
        return "\r\n".join(lines) + "\r\n"
    width = max([len(d["name"]) for d in listed] + [4]) + 4
    lines = ["  " + "NAME".ljust(width) + "STATE".ljust(16) + "VERSION"]
    for d in listed:
        mark = "* " if is_default(scenario, d) else "  "
        lines.append(mark + d["name"].ljust(width) + d.get("state", "Stopped").ljust(16) + str(d.get("version", 2)))
    return "\r\n".join(lines) + "\r\n"


def op_list(scenario, verbose):
    sc.apply_behaviour(wsl_config(scenario).get("list"), wsl_encode(scenario), NOT_FOUND_EXIT)
    if not distros(scenario):
        say(scenario, sys.stdout, MSG_NO_DISTROS)
        sys.exit(NOT_FOUND_EXIT)
    say(scenario, sys.stdout, list_text(scenario, verbose))
    sys.exit(0)


def op_status(scenario):
    sc.apply_behaviour(wsl_config(scenario).get("status"), wsl_encode(scenario), NOT_FOUND_EXIT)
    text = ""
    d = default_distro(scenario)
    if d:
        text += f"Default Distribution: {d['name']}\r\n"
    text += f"Default Version: {wsl_config(scenario).get('default_version', 2)}\r\n"
    if wsl_config(scenario).get("restart_pending"):
        text += MSG_RESTART
    say(scenario, sys.stdout, text)
    sys.exit(0)


def op_install(scenario, distro_name, no_distribution):
    """--install: answered at once (the node does not wait); the machine changes
    as the scenario's "install" entry says. Without "restart" in it, installing
    WSL itself asks for a restart and adding a distribution to a working WSL
    does not."""
    config = wsl_config(scenario).get("install", {})
    sc.apply_behaviour(config.get("behaviour"), wsl_encode(scenario), 1)
    installed = wsl_config(scenario).get("installed", True)
    restart = bool(config.get("restart", not installed))
    if not no_distribution and distro_name is None:
        distro_name = "Ubuntu"  # wsl.exe's default distribution
    if no_distribution:
        distro_name = None

    def change(s):
        w = s.setdefault("wsl", {})
        if restart:
            w["restart_pending"] = True
            return
        w["installed"] = True
        if distro_name and find_distro(s, distro_name) is None:
            listed = distros(s)
            w["distros"] = listed + [{"name": distro_name, "version": 2, "state": "Stopped",
                                      "default": not listed, "missing": []}]
    sc.update_scenario(change)

    what = distro_name or "Windows Subsystem for Linux"
    say(scenario, sys.stdout, f"Installing: {what}\r\n{what} has been installed.\r\n" +
        (MSG_INSTALL_REBOOT if restart else ""))
    sys.exit(0)


def command_not_found(shell_mode, name):
    if shell_mode:
        sc.write_bytes(sys.stderr, sc.utf8(f"bash: line 1: {name}: command not found\n"))
        sys.exit(127)
    sc.write_bytes(sys.stderr, sc.utf8(f"<3>WSL ({os.getpid()}) ERROR: CreateProcessCommon:559: execvpe({name}) failed: "
                                       "No such file or directory\n"))
    sys.exit(1)


def which(name, search_path):
    for folder in search_path.split(":"):
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def distro_env(distro, user, dirs):
    env = {
        "HOME": dirs["root"] if user == "root" else dirs["home"],
        "USER": user,
        "LOGNAME": user,
        "SHELL": "/bin/bash",
        "PATH": dirs["bin"] + ":" + SYSTEM_PATH,
        "LANG": "C.UTF-8",
        "WSL_DISTRO_NAME": distro["name"],
        sc.DISTRO_VAR: distro["name"],
        sc.DISTRO_USER_VAR: user,
    }
    # Every stand-in variable crosses over.
    for name, value in os.environ.items():
        if name.startswith("QFH_STANDIN_"):
            env[name] = value
    # The fake Blender's job script, beside this program (the binary holds no path).
    env.setdefault(JOB_SCRIPT_VAR, os.path.join(HERE, "blender", "fake_blender_job.py"))
    env.update(blender_knobs(sc.load_scenario()))
    # Windows variables named in WSLENV cross over (flags after "/" are ignored).
    for entry in os.environ.get("WSLENV", "").split(":"):
        name = entry.split("/", 1)[0]
        if name and name in os.environ:
            env[name] = os.environ[name]
    return env


def blender_knobs(scenario):
    """The fake Blender's knobs from the scenario's "blender" object: per pass label
    (or "all") a map of knob -> value, as QFH_STANDIN_BLENDER_[<LABEL>_]<KNOB>.
    Members that are not maps belong to the job render, which reads the scenario itself."""
    knobs = {}
    for label, values in scenario.get("blender", {}).items():
        if not isinstance(values, dict):
            continue
        part = "" if label == "all" else label.upper().replace("-", "_") + "_"
        for knob, value in values.items():
            text = ("1" if value else "") if isinstance(value, bool) else str(value)
            knobs[f"QFH_STANDIN_BLENDER_{part}{knob.upper()}"] = text
    return knobs


def path_dirs(root, dirs, missing):
    """The shim folder and the system folder of a distribution. With programs
    missing, both are folders of links without them, so a shell's PATH lookup
    fails for them as on a distribution that lacks them."""
    if not missing:
        ensure_shims(dirs["bin"])
        return dirs["bin"] + ":" + SYSTEM_PATH
    suffix = "-".join(sorted(missing))
    shims = os.path.join(root, "wsl", "bin-" + suffix)
    system = os.path.join(root, "wsl", "sys-" + suffix)
    ensure_shims(shims, missing)
    if not os.path.exists(os.path.join(system, ".complete")):
        os.makedirs(system, exist_ok=True)
        for folder in SYSTEM_PATH.split(":"):
            if not os.path.isdir(folder):
                continue
            for name in os.listdir(folder):
                link = os.path.join(system, name)
                if name in missing or os.path.lexists(link):
                    continue
                try:
                    os.symlink(os.path.join(folder, name), link)
                except FileExistsError:
                    pass
        open(os.path.join(system, ".complete"), "w").close()
    return shims + ":" + system


def run_in_distro(scenario, distro_name, user, cwd_arg, command, shell_mode):
    if distro_name is None:
        distro = default_distro(scenario)
        if distro is None:
            say(scenario, sys.stderr, MSG_NO_DISTROS)
            sys.exit(NOT_FOUND_EXIT)
    else:
        distro = find_distro(scenario, distro_name)
        if distro is None:
            say(scenario, sys.stderr, MSG_DISTRO_NOT_FOUND)
            sys.exit(NOT_FOUND_EXIT)
    if not command:
        say(scenario, sys.stderr, "Invalid command line argument: --exec\r\n")
        sys.exit(NOT_FOUND_EXIT)
    if shell_mode:
        # "--" hands the joined line to the distribution's shell. Nothing here runs
        # a shell: quotes and blanks are split as bash would, and a line whose
        # meaning a shell would change is refused.
        line = " ".join(command)
        special = sorted(SHELL_SPECIALS & set(line))
        if special:
            sc.log_run("refused", [line])
            sc.write_bytes(sys.stderr, sc.utf8(f"wsl.exe stand-in: shell characters {''.join(special)!r} in a '--' "
                                               f"command line: {line}\n"))
            sys.exit(1)
        import shlex  # only here: it is slow to import

        command = shlex.split(line)
    root = sandbox_root()
    if root is None:
        sc.write_bytes(sys.stderr, sc.utf8(f"wsl.exe stand-in: {sc.SANDBOX_VAR} is not set\n"))
        sys.exit(1)
    dirs = distro_dirs(root)
    for d in (dirs["home"], dirs["root"]):
        os.makedirs(d, exist_ok=True)
    env = distro_env(distro, user or "user", dirs)
    env["PATH"] = path_dirs(root, dirs, set(distro.get("missing", [])))
    cwd = cwd_arg or env["HOME"]
    refuse_outside([cwd] + command, cwd, root)

    behaviour = wsl_config(scenario).get("run") or scenario.get("commands", {}).get(os.path.basename(command[0]))
    sc.apply_behaviour(behaviour, sc.utf8)

    name = command[0]
    if name in distro.get("missing", []):
        command_not_found(shell_mode, name)
    program = name if "/" in name else which(name, env["PATH"])
    if program is None or not os.path.isfile(program):
        command_not_found(shell_mode, name)
    os.chdir(cwd)
    if wsl_config(scenario).get("linux_side_outlives_wsl"):
        # As on Windows: the Linux side is no child of wsl.exe's process tree, so
        # ending wsl.exe leaves it running; wsl.exe only relays its streams.
        run_outside_group(program, command, env, root)
    record_pid(root, os.getpid())
    if os.path.basename(program) in ANSWERING_SHIMS and os.path.realpath(program) == LAUNCHER:
        # What the exec would run is this program again: answer here, as that same
        # process (same pid, streams and folder) with the distribution's environment.
        os.environ.clear()
        os.environ.update(env)
        sys.argv = [program] + command[1:]
        shim_main(os.path.basename(program), command[1:])
    try:
        os.execve(program, command, env)
    except OSError as e:
        sc.write_bytes(sys.stderr, sc.utf8(f"<3>WSL ({os.getpid()}) ERROR: CreateProcessCommon:559: "
                                           f"execvpe({name}) failed: {e.strerror}\n"))
        sys.exit(1)


def pids_file(root):
    return os.path.join(root, "wsl", "pids")


def record_pid(root, pid):
    """Remembers a process started inside the distribution, for pkill."""
    import fcntl

    fd = os.open(pids_file(root), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, f"{pid}\n".encode())
    finally:
        os.close(fd)


def run_outside_group(program, command, env, root):
    # Asked to die with the node (the kill-on-close job object of Windows): so
    # does the Linux side, through a watcher of the node, while ending wsl.exe
    # alone still leaves it running.
    node = os.getppid() if sc.parent_death_signal() else None
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            record_pid(root, os.getpid())
            os.execve(program, command, env)
        except OSError as e:
            sc.write_bytes(sys.stderr, sc.utf8(f"<3>WSL ({os.getpid()}) ERROR: execvpe({command[0]}) failed: "
                                               f"{e.strerror}\n"))
        os._exit(1)
    if node is not None:
        watch_node(node, pid)
    while True:
        try:
            _, status = os.waitpid(pid, 0)
            break
        except InterruptedError:
            continue
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


def watch_node(node, side):
    """A process of its own (outside wsl.exe's group, holding none of its streams)
    that kills the Linux side's group when the node ends first."""
    if os.fork() != 0:
        return
    os.setsid()
    null = os.open("/dev/null", os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    import select
    import signal

    try:
        side_fd = os.pidfd_open(side)
    except OSError:
        os._exit(0)
    try:
        node_fd = os.pidfd_open(node)
    except OSError:
        node_fd = None  # already gone
    if node_fd is not None:
        poller = select.poll()
        poller.register(side_fd, select.POLLIN)
        poller.register(node_fd, select.POLLIN)
        ready = [fd for fd, _ in poller.poll()]
        if node_fd not in ready:
            os._exit(0)
    try:
        os.killpg(side, signal.SIGKILL)
    except OSError:
        pass
    os._exit(0)


def wsl_main(args):
    sc.log_run("wsl.exe", args)
    scenario = sc.load_scenario()
    distro = user = cwd = None
    op, verbose, command, shell_mode = None, False, None, False
    no_distribution = False
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-d", "--distribution", "-u", "--user", "--cd"):
            if i + 1 >= len(args):
                say(scenario, sys.stderr, f"Invalid command line argument: {a}\r\n")
                sys.exit(NOT_FOUND_EXIT)
            value = args[i + 1]
            if a in ("-d", "--distribution"):
                distro = value
            elif a in ("-u", "--user"):
                user = value
            else:
                cwd = value
            i += 2
            continue
        if a in ("-e", "--exec", "--"):
            command, shell_mode = args[i + 1:], a == "--"
            break
        if a in ("-l", "--list"):
            op = "list"
        elif a in ("-v", "--verbose") and op == "list":
            verbose = True
        elif a == "--status":
            op = "status"
        elif a == "--install":
            op = "install"
        elif a == "--no-distribution" and op == "install":
            no_distribution = True
        else:
            say(scenario, sys.stderr, f"Invalid command line option: {a}\r\n")
            sys.exit(NOT_FOUND_EXIT)
        i += 1

    if op == "install":
        op_install(scenario, distro, no_distribution)
    if not wsl_config(scenario).get("installed", True):
        # After an install that waits for a restart, WSL is not usable yet and says so.
        pending = MSG_RESTART if wsl_config(scenario).get("restart_pending") else ""
        say(scenario, sys.stdout, MSG_NOT_INSTALLED + pending)
        sys.exit(NOT_FOUND_EXIT)
    if op == "list":
        op_list(scenario, verbose)
    if op == "status":
        op_status(scenario)
    if command is not None:
        run_in_distro(scenario, distro, user, cwd, command, shell_mode)
    say(scenario, sys.stderr, "The stand-in does not open an interactive shell.\r\n")
    sys.exit(NOT_FOUND_EXIT)


# ---- shims inside the distribution ---------------------------------------------

def current_distro(scenario):
    return find_distro(scenario, os.environ.get(sc.DISTRO_VAR, "")) or {}


def shim_uname(args):
    scenario = sc.load_scenario()
    d = current_distro(scenario)
    kernel = d.get("kernel") or DEFAULT_KERNELS.get(int(d.get("version", 2)), DEFAULT_KERNELS[2])
    if args == ["-r"]:
        sc.write_bytes(sys.stdout, sc.utf8(kernel + "\n"))
        sys.exit(0)
    os.execv("/bin/uname", ["uname"] + args)


def shim_wslpath(args):
    flags = [a for a in args if a.startswith("-")]
    paths = [a for a in args if not a.startswith("-")]
    if len(paths) != 1 or any(f not in ("-u", "-a", "-w") for f in flags):
        sc.write_bytes(sys.stderr, sc.utf8("wslpath: only -u PATH and -w PATH are answered by the stand-in\n"))
        sys.exit(1)
    p = paths[0]
    if "-w" in flags:
        # The distribution's share as Windows names it.
        if not p.startswith("/"):
            sc.write_bytes(sys.stderr, sc.utf8(f"wslpath: {p}: Invalid argument\n"))
            sys.exit(1)
        distro = os.environ.get(sc.DISTRO_VAR, "")
        sc.write_bytes(sys.stdout, sc.utf8("\\\\wsl.localhost\\" + distro + p.replace("/", "\\") + "\n"))
        sys.exit(0)
    if len(p) >= 2 and p[1] == ":" and p[0].isascii() and p[0].isalpha() and (len(p) == 2 or p[2] in "/\\"):
        tail = p[2:].replace("\\", "/").lstrip("/")
        out = f"/mnt/{p[0].lower()}" + (f"/{tail}" if tail else "")
    elif p.startswith("/"):
        out = p  # already a path of this file system (the sandbox check ran in wsl.exe)
    else:
        sc.write_bytes(sys.stderr, sc.utf8(f"wslpath: {p}: Invalid argument\n"))
        sys.exit(1)
    sc.write_bytes(sys.stdout, sc.utf8(out + "\n"))
    sys.exit(0)


def shim_python3(args):
    scenario = sc.load_scenario()
    if "python3" in current_distro(scenario).get("missing", []):
        sc.write_bytes(sys.stderr, sc.utf8("python3: command not found\n"))
        sys.exit(127)
    if args in (["--version"], ["-V"]):
        sc.write_bytes(sys.stdout, sc.utf8(scenario.get("python3_version", DEFAULT_PYTHON) + "\n"))
        sys.exit(0)
    os.execv("/usr/bin/python3", ["python3"] + args)


APT_OPTIONS_WITH_VALUE = ("-o", "-c", "-t", "--option", "--config-file", "--target-release")


def shim_apt_get(args):
    scenario = sc.load_scenario()
    if os.environ.get(sc.DISTRO_USER_VAR) != "root":
        sc.write_bytes(sys.stderr, sc.utf8(
            "E: Could not open lock file /var/lib/apt/lists/lock - open (13: Permission denied)\n"
            "E: Unable to lock directory /var/lib/apt/lists/\n"))
        sys.exit(100)
    words, i = [], 0
    while i < len(args):
        if args[i] in APT_OPTIONS_WITH_VALUE:
            i += 2
            continue
        if not args[i].startswith("-"):
            words.append(args[i])
        i += 1
    if not words:
        sc.write_bytes(sys.stderr, sc.utf8("E: No operation given\n"))
        sys.exit(100)
    operation, packages = words[0], words[1:]
    apt = scenario.get("apt_get", {})
    sc.apply_behaviour(apt.get(operation), sc.utf8, 100)
    if operation == "update":
        sc.write_bytes(sys.stdout, sc.utf8("Reading package lists...\n"))
        sys.exit(0)
    if operation == "install":
        sc.write_bytes(sys.stdout, sc.utf8("Reading package lists...\nBuilding dependency tree...\n" +
                                           "".join(f"Setting up {p} ...\n" for p in packages)))
        if apt.get("install_provides", True):
            name = os.environ.get(sc.DISTRO_VAR, "")

            def provide(s):
                for d in distros(s):
                    if d["name"].lower() == name.lower():
                        d["missing"] = [m for m in d.get("missing", []) if m not in packages]
            sc.update_scenario(provide)
        sys.exit(0)
    sc.write_bytes(sys.stderr, sc.utf8(f"E: Invalid operation {operation}\n"))
    sys.exit(100)


def live_cmdline(pid):
    """The command line of a live process (not a zombie), arguments joined by blanks."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                return None
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            raw = f.read()
    except (OSError, IndexError):
        return None
    return os.fsdecode(raw.rstrip(b"\0").replace(b"\0", b" "))


def shim_pkill(args):
    """pkill -f PATTERN over the processes this distribution started: SIGTERM to
    every live one whose command line matches; exit 0 when one matched, else 1."""
    import re
    import signal

    if len(args) != 2 or args[0] != "-f":
        sc.write_bytes(sys.stderr, sc.utf8("pkill: only -f PATTERN is answered by the stand-in\n"))
        sys.exit(2)
    try:
        pattern = re.compile(args[1])
    except re.error as e:
        sc.write_bytes(sys.stderr, sc.utf8(f"pkill: invalid pattern: {e}\n"))
        sys.exit(2)
    root = sandbox_root()
    try:
        with open(pids_file(root), encoding="ascii") as f:
            pids = {int(line) for line in f if line.strip()}
    except (OSError, TypeError, ValueError):
        pids = set()
    matched = False
    for pid in sorted(pids - {os.getpid()}):
        line = live_cmdline(pid)
        if line is not None and pattern.search(line):
            try:
                os.kill(pid, signal.SIGTERM)
                matched = True
            except OSError:
                pass
    sys.exit(0 if matched else 1)


def shim_main(name, args):
    if sc.DISTRO_VAR not in os.environ:
        sc.write_bytes(sys.stderr, sc.utf8(f"{name} stand-in: only runs inside the stand-in distribution\n"))
        sys.exit(1)
    if name == "nvidia-smi":
        sc.nvidia_smi_main("wsl", args)
    sc.log_run("distro:" + name, args)
    {"uname": shim_uname, "wslpath": shim_wslpath, "python3": shim_python3, "apt-get": shim_apt_get,
     "pkill": shim_pkill}[name](args)


def main():
    invoked_as = os.path.basename(sys.argv[0])
    if invoked_as in SHIMS:
        shim_main(invoked_as, sys.argv[1:])
    else:
        wsl_main(sys.argv[1:])
