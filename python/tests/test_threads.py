"""Stabilisers in threads: each gives what it gives alone, and one shared stabiliser is safe."""

import subprocess
import sys
import threading

import numpy as np

import jitterquell
from conftest import scene, to_format

FRAMES = 24


def run(settings, name, frames):
    s = jitterquell.Stabiliser(**settings)
    out = np.empty_like(frames[0])
    results = []
    for f in frames:
        results.append(s.stabilise(f, name, out=out).copy())
        results.append(np.array(s.motion))
    return results


def test_two_stabilisers_in_two_threads_match_single_threaded_runs():
    pictures = scene(320, 240, FRAMES, seed=7)
    jobs = [
        ({"type": 2, "smoothing": "normal"}, "BGR24", pictures),
        ({"type": 0, "smoothing": 0.9, "transparent_border": False}, "NV12",
         [to_format(p, "NV12") for p in scene(320, 240, FRAMES, seed=8)]),
    ]
    alone = [run(*job) for job in jobs]
    threaded = [None, None]
    start = threading.Barrier(2)

    def work(i):
        start.wait()
        threaded[i] = run(*jobs[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(2):
        assert len(threaded[i]) == 2 * FRAMES
        for k, (a, b) in enumerate(zip(alone[i], threaded[i])):
            np.testing.assert_array_equal(a, b, err_msg="job %d, item %d" % (i, k))


def test_threads_sharing_one_stabiliser_never_get_each_other_s_frame():
    # Passed through, every result must be the caller's own frame: a cycle that ran while
    # another thread's cycle held the destination would hand out the other frame.
    s = jitterquell.Stabiliser(enable=False)
    frames = [np.full((720, 1280, 3), value, np.uint8) for value in (10, 200)]
    wrong = []
    start = threading.Barrier(2)

    def work(i):
        start.wait()
        out = np.empty_like(frames[i])
        for _ in range(100):
            s.stabilise(frames[i], out=out)
            if not np.array_equal(out, frames[i]):
                wrong.append(i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


# Daemon threads inside stabilise() and the commands while the main thread ends the program:
# two threads share a stabiliser (one waits for the other's cycle without the GIL), two have
# their own. The interpreter finalises under them.
DAEMONS_AT_EXIT = r"""
import threading
import numpy as np
import jitterquell

frame = np.random.default_rng(1).integers(0, 256, (240, 320, 3), dtype=np.uint8)
shared = jitterquell.Stabiliser()
running = threading.Barrier(5)

def work(s):
    out = np.empty_like(frame)
    s.stabilise(frame, out=out)
    running.wait()
    while True:
        s.stabilise(frame, out=out)
        s.stabilise(frame)
        s.motion
        s.reset()

for s in (shared, shared, jitterquell.Stabiliser(), jitterquell.Stabiliser(type=0)):
    threading.Thread(target=work, args=(s,), daemon=True).start()
running.wait()
"""


def test_daemon_threads_inside_stabilise_never_end_the_process_at_exit():
    for run in range(40):
        result = subprocess.run([sys.executable, "-c", DAEMONS_AT_EXIT], capture_output=True, text=True, timeout=120)
        assert (run, result.returncode, result.stderr) == (run, 0, "")
