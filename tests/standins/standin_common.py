"""Shared parts of the Windows-tool stand-ins: argv log, scenario, behaviours.

See README.md in this folder for the scenario format and the environment.
"""

import fcntl
import os
import sys
import time

LOG_VAR = "QFH_STANDIN_LOG"
SCENARIO_VAR = "QFH_STANDIN_SCENARIO"
SANDBOX_VAR = "QFH_STANDIN_SANDBOX"
# Set by wsl.exe for the processes it runs inside the distribution.
DISTRO_VAR = "QFH_STANDIN_DISTRO"
DISTRO_USER_VAR = "QFH_STANDIN_DISTRO_USER"

# The longest a "hangs" behaviour waits, so a kill that never comes cannot
# leave a process behind for good.
HANG_LIMIT_SECS = 300

DEFAULT_GPU = {
    "uuid": "GPU-5f2b6c7e-8a1d-4c3b-9e0f-1a2b3c4d5e6f",
    "name": "NVIDIA GeForce RTX 4090",
    "memory.total": "24564 MiB",
    "driver_version": "552.22",
}


# ---- argv log --------------------------------------------------------------------

def log_run(program, args):
    """Appends one record: program, argument count, then each argument, every
    field followed by a NUL byte."""
    path = os.environ.get(LOG_VAR)
    if not path:
        return
    fields = [os.fsencode(program), str(len(args)).encode()] + [os.fsencode(a) for a in args]
    record = b"".join(f + b"\0" for f in fields)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, record)
    finally:
        os.close(fd)


# ---- scenario --------------------------------------------------------------------

def _scenario_file():
    folder = os.environ.get(SCENARIO_VAR)
    return os.path.join(folder, "scenario.json") if folder else None


def load_scenario():
    path = _scenario_file()
    if not path or not os.path.exists(path):
        return {}
    with open(path, "rb") as f:
        data = f.read()
    return parse_json(data.decode("utf-8")) if data.strip() else {}


class _JsonContext:
    """What json's decoder hands its C scanner. Importing json itself pulls in re,
    which costs more than the rest of a stand-in's start."""
    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}.__getitem__


def parse_json(text):
    """json.loads(text), by json's own C scanner."""
    import _json

    blanks = " \t\n\r"
    start = len(text) - len(text.lstrip(blanks))
    try:
        value, end = _json.make_scanner(_JsonContext)(text, start)
    except StopIteration:
        raise ValueError(f"not JSON at character {start}") from None
    if text[end:].strip(blanks):
        raise ValueError(f"extra data after JSON at character {end}")
    return value


def update_scenario(change):
    """Runs change(scenario) under the scenario lock and writes the result back."""
    path = _scenario_file()
    if not path:
        return
    lock_fd = os.open(path + ".lock", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        fcntl.flock(lock_fd, fcntl.LOCK_EX)
        scenario = load_scenario()
        change(scenario)
        tmp = path + ".tmp"
        import json

        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(scenario, f, indent=2, sort_keys=True)
        os.replace(tmp, path)
    finally:
        os.close(lock_fd)


# ---- output ------------------------------------------------------------------------

def write_bytes(stream, data):
    stream.buffer.write(data)
    stream.buffer.flush()


def utf16(text, bom=False):
    return (b"\xff\xfe" if bom else b"") + text.encode("utf-16-le", "surrogatepass")


PR_SET_PDEATHSIG = 1
SIGKILL = 9
# How long a grandchild that left the process group holds the pipes.
ORPHAN_SECS = 60
FLOOD_BYTES = 1 << 30


def die_with_parent(parent):
    """In a freshly forked child of `parent` (its pid, taken before the fork):
    SIGKILL when the parent ends, as a Windows job object with kill-on-close ends
    what a program started. Ends at once when the parent is already gone, also
    when it went before this child could ask."""
    import ctypes

    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)


def parent_death_signal():
    """The signal this process gets when its parent ends (0: none asked for)."""
    import ctypes

    sig = ctypes.c_int(0)
    ctypes.CDLL(None, use_errno=True).prctl(2, ctypes.byref(sig), 0, 0, 0)  # PR_GET_PDEATHSIG
    return sig.value


def hang():
    """Waits on a sleeping child in this process group, as a real tool waits on
    its worker; killpg ends both, and so does the end of this process."""
    import subprocess  # only here: it is slow to import

    me = os.getpid()
    child = subprocess.Popen(["sleep", str(HANG_LIMIT_SECS)], stdin=subprocess.DEVNULL,
                             preexec_fn=lambda: die_with_parent(me))
    child.wait()
    sys.exit(1)


def leave_orphan():
    """Starts a sleeper in a session of its own that keeps this process's stdout
    and stderr open after this process ends (beyond the reach of killpg)."""
    if os.fork() == 0:
        os.setsid()
        os.execv("/bin/sleep", ["sleep", str(ORPHAN_SECS)])


def flood(total):
    """Writes `total` bytes of 64 KiB lines to stdout (None: for ever)."""
    line = b"x" * 65535 + b"\n"
    written = 0
    out = sys.stdout.buffer
    try:
        while total is None or written < total:
            out.write(line)
            written += len(line)
        out.flush()
    except BrokenPipeError:
        os._exit(1)


def scripted(behaviour):
    """True when the behaviour replaces the program's own answer."""
    return bool(behaviour) and (
        behaviour.get("mode") in ("hangs", "fails", "orphan", "floods", "floods_forever")
        or any(k in behaviour for k in ("stdout", "stderr", "code"))
    )


def apply_behaviour(behaviour, encode, default_fail_code=1):
    """Runs the delay and, when the behaviour is scripted, prints its streams with
    `encode` and exits. Otherwise returns and the program answers itself."""
    if not behaviour:
        return
    held = behaviour.get("waits_for")
    if held:
        deadline = time.monotonic() + HANG_LIMIT_SECS
        while not os.path.exists(held) and time.monotonic() < deadline:
            time.sleep(0.02)
    delay = float(behaviour.get("delay_secs", 0))
    if behaviour.get("mode") == "slow" and delay <= 0:
        delay = 5
    if delay > 0:
        time.sleep(delay)
    mode = behaviour.get("mode")
    if mode == "hangs":
        hang()
    if mode == "orphan":
        leave_orphan()
    if mode == "floods":
        flood(int(behaviour.get("flood_bytes", FLOOD_BYTES)))
    if mode == "floods_forever":
        flood(None)
    if not scripted(behaviour):
        return
    if "stdout" in behaviour:
        write_bytes(sys.stdout, encode(behaviour["stdout"]))
    if "stderr" in behaviour:
        write_bytes(sys.stderr, encode(behaviour["stderr"]))
    default_code = default_fail_code if behaviour.get("mode") == "fails" else 0
    sys.exit(int(behaviour.get("code", default_code)))


def utf8(text):
    return text.encode("utf-8", "surrogateescape")


# ---- nvidia-smi ------------------------------------------------------------------

NO_DRIVER = (
    "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. "
    "Make sure that the latest NVIDIA driver is installed and running.\n"
)


def field_value(gpu, field, index):
    """One queried field of a GPU: `index` is its position, `pci.bus_id` defaults
    to bus index + 1."""
    if field == "index":
        return str(index)
    if field == "pci.bus_id" and field not in gpu:
        return f"00000000:{index + 1:02X}:00.0"
    return str(gpu.get(field, "[N/A]"))


def nvidia_smi_main(side, args):
    """side "windows" (on PATH in Windows) or "wsl" (inside the distribution)."""
    log_run("nvidia-smi" if side == "windows" else "distro:nvidia-smi", args)
    scenario = load_scenario()
    windows = scenario.get("nvidia_smi", {})
    config = windows if side == "windows" else scenario.get("wsl_nvidia_smi", {"gpus": windows.get("gpus")})
    eol = "\r\n" if side == "windows" else "\n"
    apply_behaviour(config.get("behaviour"), utf8)
    if config.get("no_driver"):
        write_bytes(sys.stdout, utf8(NO_DRIVER.replace("\n", eol)))
        sys.exit(9)
    gpus = config.get("gpus")
    if gpus is None:
        gpus = [DEFAULT_GPU]
    if not gpus:
        write_bytes(sys.stdout, utf8("No devices were found" + eol))
        sys.exit(6)

    query, fmt = None, []
    for a in args:
        if a.startswith("--query-gpu="):
            query = a.split("=", 1)[1].split(",")
        elif a.startswith("--format="):
            fmt = a.split("=", 1)[1].split(",")
        else:
            write_bytes(sys.stdout, utf8(f'Invalid combination of input arguments. Please run "nvidia-smi -h" for help.{eol}'))
            sys.exit(2)
    out = config.get("preamble", "")
    if out and not out.endswith("\n"):
        out += eol
    if query is None:
        for i, gpu in enumerate(gpus):
            out += f"GPU {i}: {gpu.get('name', '')} (UUID: {gpu.get('uuid', '')}){eol}"
        write_bytes(sys.stdout, utf8(out))
        sys.exit(0)
    if "csv" not in fmt:
        write_bytes(sys.stdout, utf8(f'"--query-gpu" requires "--format=csv".{eol}'))
        sys.exit(2)
    known = set(DEFAULT_GPU) | {"index", "pci.bus_id"}
    for field in query:
        if field not in known and not any(field in g for g in gpus):
            write_bytes(sys.stdout, utf8(f'Field "{field}" is not a valid field to query.{eol}{eol}'))
            sys.exit(2)
    if "noheader" not in fmt:
        out += ", ".join(query) + eol
    for i, gpu in enumerate(gpus):
        values = [field_value(gpu, f, i) for f in query]
        if "nounits" in fmt:
            values = [v[:-4] if v.endswith(" MiB") else v for v in values]
        out += ", ".join(values) + eol
    write_bytes(sys.stdout, utf8(out))
    sys.exit(0)
