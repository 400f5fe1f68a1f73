#!/usr/bin/env python3
"""What the Python binding adds to the library's own per-frame time, and two threads' speed-up.

    PYTHONPATH=build/python python3 python/bench/binding_overhead.py [--frames N] [--size WxH]

For each format the script calls Stabiliser.stabilise(frame, format, out=out) on a 16-frame
shaky clip played in a loop and reads the library's own time of each call
(processing_time_us). The binding's share of a call is its wall time, read around the call,
minus the library's time: argument checks, the release and return of the GIL, the lock, and
the copy of the result into out when it is not passed back (here it is). "copy us" is what one
copy of a frame would cost, for comparison. The two-thread case runs two stabilisers for the
same number of frames in one thread, then in two threads; "cpu/wall" near 2 shows that both
threads worked at the same time. OpenCV runs on one thread (cv2.setNumThreads(1)) so that the
two-thread figure shows the binding's threads, not OpenCV's.
"""

import argparse
import statistics
import threading
import time

import cv2
import numpy as np

import jitterquell


def shaky_clip(width, height, count=16, seed=12345):
    rng = np.random.default_rng(seed)
    margin = 32
    texture = rng.integers(0, 256, (height + 2 * margin, width + 2 * margin, 3), dtype=np.uint8)
    texture = cv2.GaussianBlur(texture, (0, 0), 2.0)
    frames = []
    for i in range(count):
        dx = margin + int(round(8 * np.sin(i * 0.9) + rng.normal(0, 2)))
        dy = margin + int(round(rng.normal(0, 3)))
        frames.append(np.ascontiguousarray(texture[dy : dy + height, dx : dx + width]))
    return frames


def in_format(bgr, name):
    if name == "BGR24":
        return bgr
    if name == "NV12":
        h, w = bgr.shape[:2]
        i420 = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420)
        u = i420[h:].reshape(-1)[: h * w // 4].reshape(h // 2, w // 2)
        v = i420[h:].reshape(-1)[h * w // 4 :].reshape(h // 2, w // 2)
        return np.ascontiguousarray(np.concatenate([i420[:h], np.stack([u, v], -1).reshape(h // 2, w)]))
    raise ValueError(name)


def overhead(frames, name, count):
    stabiliser = jitterquell.Stabiliser()
    out = np.empty_like(frames[0])
    for i in range(len(frames)):  # warm-up: working images made, first frames measured
        stabiliser.stabilise(frames[i], name, out=out)
    wall = []
    library = []
    for i in range(count):
        frame = frames[i % len(frames)]
        start = time.perf_counter_ns()
        stabiliser.stabilise(frame, name, out=out)
        wall.append((time.perf_counter_ns() - start) / 1000.0)
        library.append(stabiliser.processing_time_us)
    added = [w - l for w, l in zip(wall, library)]
    # A bare copy of one result, the largest part of what the binding adds.
    copy_start = time.perf_counter_ns()
    for _ in range(50):
        np.copyto(out, frames[0])
    copy_us = (time.perf_counter_ns() - copy_start) / 50000.0
    return {
        "library_mean": statistics.fmean(library),
        "library_median": statistics.median(library),
        "added_mean": statistics.fmean(added),
        "added_median": statistics.median(added),
        "copy": copy_us,
    }


def run_frames(stabiliser, frames, name, count):
    out = np.empty_like(frames[0])
    for i in range(count):
        stabiliser.stabilise(frames[i % len(frames)], name, out=out)


def thread_speedup(frames, name, count):
    pair = [jitterquell.Stabiliser(), jitterquell.Stabiliser(smoothing="strong")]
    for s in pair:
        run_frames(s, frames, name, len(frames))
    start = time.perf_counter()
    for s in pair:
        run_frames(s, frames, name, count)
    one_thread = time.perf_counter() - start
    threads = [threading.Thread(target=run_frames, args=(s, frames, name, count)) for s in pair]
    start = time.perf_counter()
    cpu_start = time.process_time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    two_threads = time.perf_counter() - start
    # CPU time of the process over wall time: above 1 only when both threads ran at once.
    busy = (time.process_time() - cpu_start) / two_threads
    return one_thread, two_threads, busy


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=300, help="timed frames per case")
    parser.add_argument("--size", default="1280x720", help="frame size WxH")
    parser.add_argument("--formats", default="NV12,BGR24")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    cv2.setNumThreads(1)
    clip = shaky_clip(width, height)
    print("jitterquell %s, %dx%d, type 2, coefficients 0.96, %d frames a case, OpenCV on one thread"
          % (jitterquell.__version__, width, height, args.frames))
    print("%-6s %12s %12s %12s %12s %10s %12s %10s" % (
        "format", "library us", "binding us", "binding %", "median %", "copy us", "2 threads x",
        "cpu/wall"))
    for name in args.formats.split(","):
        frames = [in_format(f, name) for f in clip]
        o = overhead(frames, name, args.frames)
        one, two, busy = thread_speedup(frames, name, args.frames // 2)
        print("%-6s %12.0f %12.1f %12.2f %12.2f %10.1f %12.2f %10.2f" % (
            name, o["library_mean"], o["added_mean"], 100.0 * o["added_mean"] / o["library_mean"],
            100.0 * o["added_median"] / o["library_median"], o["copy"], one / two, busy))


if __name__ == "__main__":
    main()
