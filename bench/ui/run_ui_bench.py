#!/usr/bin/env python3
"""The same update through the desktop program's dialogs (offscreen) and through velflash-cli,
side by side against the simulated adapter of libVelDll.so; the desktop program's start-up time
to the shown main dialog; its peak memory.

    python3 bench/ui/run_ui_bench.py <build folder> [rounds]

LANGUAGE=de (or another catalogue's language) measures both programs with that catalogue in
use, read from the build's share/locale.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv, env, wait_for=None):
    """Runs argv; returns (wall seconds, seconds until a stdout line matched wait_for, stdout, max RSS kB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seen = None
    lines = []
    for line in proc.stdout:
        lines.append(line)
        if seen is None and wait_for and re.search(wait_for, line):
            seen = time.perf_counter() - start
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed with {proc.returncode}: {''.join(lines)}")
    return wall, seen, "".join(lines), usage.ru_maxrss


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    cli = os.path.join(build, "cli", "velflash-cli")
    driven = os.path.join(build, "app", "velflash_driven")
    maker = os.path.join(build, "scripts", "velflash-make-samples")
    work = tempfile.mkdtemp(prefix="velflash-uibench-")
    try:
        subprocess.run([maker, work], check=True, stdout=subprocess.DEVNULL)
        image = os.path.join(work, "firmware-1.1.efi")
        flash = os.path.join(work, "adapter0.flash")
        env = dict(os.environ, VELFLASH_SIM_FLASH=flash, QT_QPA_PLATFORM="offscreen",
                   XDG_RUNTIME_DIR=work, VELFLASH_LOCALEDIR=os.path.abspath(os.path.join(build, "share", "locale")))

        cli_walls, dialog_walls, dialog_updates, rss = [], [], [], []
        for i in range(rounds):
            # Alternate the order, each from the factory state.
            for tool in (("cli", "dialogs") if i % 2 == 0 else ("dialogs", "cli")):
                if os.path.exists(flash):
                    os.remove(flash)
                if tool == "cli":
                    wall, _, _, _ = run([cli, "update", image, "--yes"], env)
                    cli_walls.append(wall)
                else:
                    wall, _, out, maxrss = run([driven], dict(env, VELFLASH_DRIVE_IMAGE=image))
                    match = re.search(r"update ([0-9.]+) ms: Flash update completed successfully", out)
                    if not match:
                        sys.exit("the update through the dialogs did not succeed:\n" + out)
                    dialog_walls.append(wall)
                    dialog_updates.append(float(match.group(1)) / 1000)
                    rss.append(maxrss)

        starts, start_rss = [], []
        for _ in range(rounds):
            _, seen, _, maxrss = run([driven], env, wait_for=r"^shown")
            starts.append(seen)
            start_rss.append(maxrss)

        med = statistics.median
        print(f"rounds: {rounds} (medians; each update from the factory state, image {os.path.basename(image)})")
        print(f"language: {os.environ.get('LANGUAGE') or 'as the locale says'}")
        print(f"update, velflash-cli process:            {med(cli_walls) * 1000:8.1f} ms")
        print(f"update, dialogs (click to final message): {med(dialog_updates) * 1000:8.1f} ms")
        print(f"ratio dialogs / cli:                      {med(dialog_updates) / med(cli_walls):8.3f}")
        print(f"whole velflash process with the update:   {med(dialog_walls) * 1000:8.1f} ms")
        print(f"start-up to the shown main dialog:        {med(starts) * 1000:8.1f} ms (max {max(starts) * 1000:.1f})")
        print(f"peak memory, velflash with an update:     {max(rss) / 1024:8.1f} MB")
        print(f"peak memory, velflash start and close:    {max(start_rss) / 1024:8.1f} MB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
