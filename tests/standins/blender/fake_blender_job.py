"""The render job of the fake Blender (fake_blender.c execs this script for every
call but --version).

It checks the job's arguments as the node passes them, runs the --python-expr
text against a small fake `bpy` whose devices come from the scenario, and writes
the frames Blender would write. Scenario key "blender" (all optional):

  devices       [{"type", "name", "id"}, ...]; default: one CUDA device named like
                the Windows GPU, id "CUDA_<name>_0000:01:00", then the CPU
  log_lines     extra stdout lines, after the probe
  stderr_lines  stderr lines (after the flood)
  tail_lines    extra stdout lines after the flood
  exit_code     exit code after the frames (default 0)
  delay_secs    wait before rendering
  hang          wait until killed (no child process)
  grandchild_pid_file
                fork a helper that lives on (for HANG_LIMIT_SECS) in the render's
                process group, with the render's arguments, and write its pid here
  leftover_pid_file
                leave a process in the render's process group that runs sleep
                (its arguments do not name the blend file) for HANG_LIMIT_SECS,
                and write its pid here
  daemon_pid_file
                start a daemon that double-forks into a session of its own and
                runs sleep for HANG_LIMIT_SECS; its pid is written here. The
                first fork is left unreaped, so it ends a zombie that whoever
                adopts the render's orphans must reap
  until_file    wait until this file exists (then render as usual)
  flood_bytes   that many bytes more on stdout and on stderr, after log_lines
  invalid_utf8  one invalid UTF-8 byte on stdout
  frames        file names written in the output folder (default: frame 1 of the
                pattern with ".png"); [] writes none
  frame_bytes   each frame is this many pseudo-random bytes instead of a 1x1 PNG
  links         {name: target} symbolic links in the output folder
  subdirs       folder names made in the output folder
  mangle_probe  the --python-expr text arrives without its quote characters, as a
                badly quoted command line delivers it; it raises, and Blender
                prints the traceback and goes on (no marker line, exit 0)
  host_blender  path of a real Blender on this host: frame 1 is its render of
                the default scene on the CPU (the demo's real image) instead of
                a 1x1 placeholder
"""

import builtins
import os
import struct
import subprocess
import sys
import time
import traceback
import zlib

# Compiled modules go to $QFH_STANDIN_PYCACHE, never beside the sources.
sys.pycache_prefix = os.environ.get("QFH_STANDIN_PYCACHE") or None
sys.dont_write_bytecode = sys.pycache_prefix is None
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), ".."))
import standin_common as sc  # noqa: E402

HANG_LIMIT_SECS = 300
HOST_RENDER_LIMIT_SECS = 600
HOST_RENDER_SETUP = """import bpy
s = bpy.context.scene
s.cycles.device = 'CPU'
s.cycles.samples = 16
s.cycles.use_denoising = False
s.render.resolution_x = 480
s.render.resolution_y = 270
s.render.resolution_percentage = 100
"""


def fail(text, code=2):
    sys.stderr.write(f"blender fixture: {text}\n")
    sys.exit(code)


def parse_args(args):
    """--background --disable-autoexec FILE --python-expr EXPR -o PATTERN -f 1"""
    if len(args) != 9:
        fail(f"expected 9 job arguments, got {len(args)}")
    if args[0] != "--background" or args[1] != "--disable-autoexec" or args[3] != "--python-expr":
        fail("unexpected job arguments: " + " ".join(args[:4]))
    if args[5] != "-o" or args[7] != "-f" or args[8] != "1":
        fail("unexpected output arguments: " + " ".join(args[5:]))
    blend, expr, pattern = args[2], args[4], args[6]
    if not os.path.isfile(blend):
        fail(f"cannot read {blend}", 1)
    if "####" not in pattern:
        fail("output pattern without ####")
    return blend, expr, pattern


def windows_gpu_name(scenario):
    gpus = scenario.get("nvidia_smi", {}).get("gpus")
    if gpus:
        return gpus[0].get("name", "")
    return sc.DEFAULT_GPU["name"]


class Device:
    def __init__(self, spec):
        self.type = spec.get("type", "CUDA")
        self.name = spec.get("name", "")
        self.id = spec.get("id", "")
        self.use = bool(spec.get("use", False))


class Namespace:
    pass


def fake_bpy(devices):
    prefs = Namespace()
    prefs.compute_device_type = "NONE"
    prefs.devices = []
    prefs.get_devices = lambda: setattr(prefs, "devices", [Device(d) for d in devices])
    addon = Namespace()
    addon.preferences = prefs
    context = Namespace()
    context.preferences = Namespace()
    context.preferences.addons = {"cycles": addon}
    scene = Namespace()
    scene.render = Namespace()
    scene.render.engine = "BLENDER_EEVEE"
    scene.cycles = Namespace()
    scene.cycles.device = "CPU"
    context.scene = scene
    bpy = type(sys)("bpy")
    bpy.context = context
    return bpy


def png_1x1():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\x00\x10\x20\x30"))
            + chunk(b"IEND", b""))


def host_render(blender, pattern):
    """Renders frame 1 of the default scene with the host's Blender (its log is dropped)."""
    args = [blender, "--background", "--factory-startup", "-noaudio", "--engine", "CYCLES",
            "--python-expr", HOST_RENDER_SETUP, "--render-output", pattern, "--render-format", "PNG",
            "--render-frame", "1"]
    try:
        subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=HOST_RENDER_LIMIT_SECS, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        sys.stderr.write(f"blender fixture: host render failed: {error}\n")


def write_pid(pid_file, pid):
    temp = pid_file + ".tmp"
    with open(temp, "w", encoding="ascii") as f:
        f.write(str(pid))
    os.rename(temp, pid_file)


def quiet_streams():
    null = os.open("/dev/null", os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)


def start_grandchild(pid_file):
    """A helper process of the render, as a real Blender may start: it stays in the
    render's process group, and nothing ends it when its parent ends."""
    pid = os.fork()
    if pid == 0:
        quiet_streams()
        until = time.time() + HANG_LIMIT_SECS
        while time.time() < until:
            time.sleep(1)
        os._exit(0)
    write_pid(pid_file, pid)


def start_leftover(pid_file):
    """A process the render leaves in its process group that does not carry the
    render's arguments: sleep, forked and exec'd."""
    pid = os.fork()
    if pid == 0:
        quiet_streams()
        os.execv("/bin/sleep", ["sleep", str(HANG_LIMIT_SECS)])
    write_pid(pid_file, pid)


def start_daemon(pid_file):
    """A daemon as a helper tool starts one: fork, a session of its own, fork
    again, and the middle process ends (nobody waits for it here)."""
    middle = os.fork()
    if middle != 0:
        return
    os.setsid()
    pid = os.fork()
    if pid == 0:
        quiet_streams()
        os.execv("/bin/sleep", ["sleep", str(HANG_LIMIT_SECS)])
    write_pid(pid_file, pid)
    os._exit(0)


def main(args):
    blend, expr, pattern = parse_args(args)
    scenario = sc.load_scenario()
    config = scenario.get("blender", {})
    name = windows_gpu_name(scenario)
    devices = config.get("devices") or [
        {"type": "CUDA", "name": name, "id": f"CUDA_{name}_0000:01:00"},
        {"type": "CPU", "name": "AMD Ryzen 9 7950X", "id": "CPU"},
    ]
    out = sys.stdout.buffer
    out.write(b"Blender 4.1.1 (hash e1743a0317bc built 2024-04-15 23:47:50)\n")
    out.write(f"Read blend: \"{blend}\"\n".encode())
    out.flush()

    if config.get("mangle_probe"):
        expr = expr.replace("'", "").replace('"', "")
    sys.modules["bpy"] = fake_bpy(devices)
    try:
        exec(compile(expr, "<string>", "exec"), {"__builtins__": builtins, "__name__": "__main__"})
    except Exception:  # Blender prints the traceback and goes on
        sys.stdout.flush()
        traceback.print_exc()
    sys.stdout.flush()

    for line in config.get("log_lines", []):
        out.write(sc.utf8(line + "\n"))
    if config.get("invalid_utf8"):
        out.write(b"Fra:1 \xff\n")
    flood = int(config.get("flood_bytes", 0))
    if flood:
        block = b"x" * 1023 + b"\n"
        for _ in range(flood // len(block)):
            out.write(block)
            sys.stderr.buffer.write(block)
        out.write(b"y" * (flood % len(block)))
        sys.stderr.buffer.write(b"z" * (flood % len(block)))
    for line in config.get("tail_lines", []):
        out.write(sc.utf8(line + "\n"))
    out.flush()
    for line in config.get("stderr_lines", []):
        sys.stderr.buffer.write(sc.utf8(line + "\n"))
    sys.stderr.flush()

    if config.get("grandchild_pid_file"):
        start_grandchild(config["grandchild_pid_file"])
    if config.get("leftover_pid_file"):
        start_leftover(config["leftover_pid_file"])
    if config.get("daemon_pid_file"):
        start_daemon(config["daemon_pid_file"])
    delay = float(config.get("delay_secs", 0))
    if delay > 0:
        time.sleep(delay)
    if config.get("until_file"):
        until = time.time() + HANG_LIMIT_SECS
        while time.time() < until and not os.path.exists(config["until_file"]):
            time.sleep(0.05)
    if config.get("hang"):
        until = time.time() + HANG_LIMIT_SECS
        while time.time() < until:
            time.sleep(1)
        sys.exit(1)

    folder = os.path.dirname(pattern)
    os.makedirs(folder, exist_ok=True)
    frames = config.get("frames")
    if frames is None:
        frames = [os.path.basename(pattern).replace("####", "0001") + ".png"]
    if config.get("host_blender"):
        host_render(config["host_blender"], pattern)
    frame_bytes = int(config.get("frame_bytes", 0))
    for frame in frames:
        path = os.path.join(folder, frame)
        if os.path.isfile(path):  # the host's render
            continue
        with open(path, "wb") as f:
            f.write(os.urandom(frame_bytes) if frame_bytes > 0 else png_1x1())
    for link, target in config.get("links", {}).items():
        os.symlink(target, os.path.join(folder, link))
    for sub in config.get("subdirs", []):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    out.write(f"Saved: '{os.path.join(folder, frames[0]) if frames else ''}'\n".encode())
    out.write(b"Blender quit\n")
    out.flush()
    sys.exit(int(config.get("exit_code", 0)))


if __name__ == "__main__":
    main(sys.argv[1:])
