#!/usr/bin/env python3
"""Kills the built program in the middle of an overwrite merge and checks every user file.

An archive of FILES new files overwrites an existing folder that holds the same FILES paths with
old content. Each run starts `orvanta_cli archive.extract --conflict-policy overwrite` into a fresh
copy of that folder, waits until the merge has begun (its backup area appears beside the
destination), sends SIGKILL after a random delay within the merge's usual length, and then reads
every user path:

  old / new  the path holds its old or its new content (what must always be true);
  missing    nothing at the path;
  torn       something else at the path (a partial or foreign content).

For a missing path it also tells whether its old content is still in a backup area and whether
that area names the path (its record "backups.txt").

  scripts/merge_kill_check.py build/release/bin/orvanta_cli [--runs 80] [--files 2000]
      [--folders 40] [--seed 1] [--format zip|tar.gz] [--keep]

Prints one line per run and a summary: runs, runs killed in the merge, files checked, missing,
torn.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BACKUP_PREFIX = ".orvanta-backup-"
STAGING_PREFIX = ".orvanta-staging-"
RECORD_NAME = "backups.txt"


def relative_paths(files, folders):
    per_folder = max(1, files // folders)
    paths = []
    for i in range(files):
        paths.append(f"d{i // per_folder:03d}/f{i % per_folder:04d}.txt")
    return paths


def content(kind, path):
    # Old and new differ in length too, so that a torn file cannot pass for either.
    return (f"{kind} content of {path}\n" * (3 if kind == "old" else 5)).encode()


def write_tree(root, paths, kind):
    for path in paths:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content(kind, path))


def make_archive(source, archive, fmt):
    if fmt == "zip":
        subprocess.run(["7zz", "a", "-tzip", "-mx=1", archive, "."], cwd=source, check=True,
                       stdout=subprocess.DEVNULL)
    else:
        subprocess.run(["tar", "-czf", archive, "-C", source, "."], check=True)


def private_folders(base, prefix):
    return [os.path.join(base, n) for n in os.listdir(base) if n.startswith(prefix)]


def backup_contents(base):
    """Old contents found in backup areas, and the paths their records name."""
    contents = set()
    named = set()
    for area in private_folders(base, BACKUP_PREFIX):
        for name in os.listdir(area):
            full = os.path.join(area, name)
            if name == RECORD_NAME:
                with open(full, "rb") as f:
                    for line in f.read().decode("utf-8", "replace").splitlines():
                        if "\t" in line:
                            named.add(line.split("\t", 1)[1])
            elif os.path.isfile(full):
                with open(full, "rb") as f:
                    contents.add(f.read())
    return contents, named


def check(base, dest, paths):
    counts = {"old": 0, "new": 0, "missing": 0, "torn": 0, "missing_in_backup": 0,
              "missing_named": 0}
    kept, named = None, None
    for path in paths:
        full = os.path.join(dest, path)
        try:
            with open(full, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            counts["missing"] += 1
            if kept is None:
                kept, named = backup_contents(base)
            if content("old", path) in kept:
                counts["missing_in_backup"] += 1
            if path in named:
                counts["missing_named"] += 1
            continue
        if data == content("old", path):
            counts["old"] += 1
        elif data == content("new", path):
            counts["new"] += 1
        else:
            counts["torn"] += 1
    return counts


def run_once(program, archive, template, base, env, delay):
    """One extraction into a fresh copy of the old folder; SIGKILL `delay` seconds after the
    merge has begun (None: never). Returns (killed, merge seconds or None)."""
    dest = os.path.join(base, "dest")
    shutil.copytree(template, dest)
    child = subprocess.Popen([program, "archive.extract", "--archive", archive, "--destination",
                              dest, "--conflict-policy", "overwrite"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    began = None
    while child.poll() is None:
        if private_folders(base, BACKUP_PREFIX):
            began = time.monotonic()
            break
        time.sleep(0.0002)
    if began is None:
        child.wait()
        return False, None
    if delay is None:
        while child.poll() is None and private_folders(base, BACKUP_PREFIX):
            time.sleep(0.0002)
        merged = time.monotonic() - began
        child.wait()
        return False, merged
    while time.monotonic() - began < delay:
        pass
    killed = child.poll() is None
    if killed:
        os.kill(child.pid, signal.SIGKILL)
    child.wait()
    return killed and child.returncode == -signal.SIGKILL, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=80)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--folders", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--format", choices=["zip", "tar.gz"], default="zip")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    rng = random.Random(args.seed)

    work = tempfile.mkdtemp(prefix="merge-kill-")
    env = dict(os.environ, APPDATA=os.path.join(work, "appdata"))
    os.makedirs(env["APPDATA"])
    paths = relative_paths(args.files, args.folders)
    template = os.path.join(work, "old")
    source = os.path.join(work, "new")
    write_tree(template, paths, "old")
    write_tree(source, paths, "new")
    archive = os.path.join(work, "new." + args.format)
    make_archive(source, archive, args.format)

    # The merge's usual length, from three runs left to finish.
    lengths = []
    for i in range(3):
        base = os.path.join(work, f"calibrate{i}")
        os.makedirs(base)
        _, merged = run_once(program, archive, template, base, env, None)
        counts = check(base, os.path.join(base, "dest"), paths)
        if merged is None or counts["new"] != len(paths):
            sys.exit(f"calibration run {i} did not merge every file: {counts}")
        lengths.append(merged)
        shutil.rmtree(base)
    window = sorted(lengths)[1]
    print(f"merge of {len(paths)} files takes {window * 1000:.1f} ms (median of 3); "
          f"load {os.getloadavg()[0]:.1f}")

    total = {"old": 0, "new": 0, "missing": 0, "torn": 0, "missing_in_backup": 0,
             "missing_named": 0}
    killed_runs = 0
    runs_with_loss = 0
    for run in range(args.runs):
        base = os.path.join(work, f"run{run}")
        os.makedirs(base)
        delay = rng.uniform(0, window)
        killed, _ = run_once(program, archive, template, base, env, delay)
        counts = check(base, os.path.join(base, "dest"), paths)
        killed_runs += killed
        runs_with_loss += counts["missing"] + counts["torn"] > 0
        for key in total:
            total[key] += counts[key]
        print(f"run {run:3d} kill after {delay * 1000:6.2f} ms killed={int(killed)} "
              f"old={counts['old']} new={counts['new']} missing={counts['missing']} "
              f"torn={counts['torn']} (missing: {counts['missing_in_backup']} in a backup, "
              f"{counts['missing_named']} named)", flush=True)
        if not args.keep:
            shutil.rmtree(base)

    print(f"runs {args.runs}, killed in the merge {killed_runs}, files checked "
          f"{args.runs * len(paths)}, missing {total['missing']} (in a backup "
          f"{total['missing_in_backup']}, named by a record {total['missing_named']}), torn "
          f"{total['torn']}, runs with a file missing or torn {runs_with_loss}; "
          f"load {os.getloadavg()[0]:.1f}")
    if not args.keep:
        shutil.rmtree(work)
    else:
        print(f"work folder kept: {work}")
    return 1 if total["missing"] + total["torn"] else 0


if __name__ == "__main__":
    sys.exit(main())
