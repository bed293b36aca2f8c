"""Power cuts: what a sync of the package acknowledged is on the disk after its power
goes, byte for byte, and an atomic replace leaves the old or the new content whole.

A few cuts on the engine of this pass (powercut.py has the rig, the workload and the
check; `make powercut` runs a hundred and more on both engines). The same check must
fail writes that were never synced and a disk that answers flushes without keeping
anything, or its passing would say nothing.
"""
import asyncio
import os
import random

import pytest

import quillmar
from powercut import ACTORS, Rig, Unavailable, campaign

# Cuts at a random request, after the run that measures how many requests there are.
CUTS = 4
SEED = 20261218


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    """A disk whose power can be cut (powercut.Rig), torn down with everything it set up."""
    try:
        made = Rig(str(tmp_path_factory.mktemp("powercut")))
    except Unavailable as e:
        pytest.skip(f"no disk whose power can be cut here: {e}")
    with made:
        yield made


@pytest.fixture(scope="module")
def power_cuts(rig):
    """The cuts of a short campaign, and a run on a disk that ignores flushes."""
    cuts = campaign(rig, CUTS, SEED)
    liar = rig.cut(SEED, lie=True)
    return cuts, liar


def _skipped(cuts, actor):
    for c in cuts:
        if actor in c.events.skipped:
            pytest.skip(c.events.skipped[actor])


@pytest.mark.parametrize("actor", [a for a in ACTORS if a != "unsynced"])
def test_power_cuts_keep_what_each_sync_acknowledged(power_cuts, actor):
    cuts, _ = power_cuts
    _skipped(cuts, actor)
    failures = [f"cut seed={c.seed} after={c.after} keep={c.keep} {c.loop}: "
                f"{c.verdict.failures[actor]}"
                for c in cuts if actor in c.verdict.failures]
    assert not failures, "\n".join(failures)
    # The first run goes to its end: every batch of the actor was acknowledged and checked.
    assert cuts[0].verdict.checked[actor] > 0


def test_the_check_fails_unsynced_writes_and_a_disk_that_ignores_flushes(power_cuts):
    cuts, liar = power_cuts
    assert any(c.verdict.lost_unsynced for c in cuts), \
        "no cut lost a write that was never synced: the disk kept what it was not asked to"
    # On a disk that keeps nothing after the workload starts, every actor lost its
    # acknowledged batches, and the check says so for each.
    running = {actor for actor in ACTORS if actor not in liar.events.skipped}
    assert set(liar.verdict.failures) == running


# -- a replace whose rename reaches the disk before its data -----------------------------
#
# Mounted with noauto_da_alloc, the ext4 gives replaces no help of its own (by default it
# starts writing a file out when it is renamed over another, which makes the outcome
# below a race between that write and the next commit): the data of a file written and
# not synced is still unallocated in the page cache when a later sync elsewhere commits
# the journal, the rename with it, and after the cut the target is empty. So a replace
# is atomic across a power cut only if it syncs the new content before the rename,
# whether it is durable or not.

OLD = random.Random(1).randbytes(5000)
NEW = random.Random(2).randbytes(3 * 4096 + 968)


def _builtin_replace(synced):
    def replace(target):
        with open(target + ".tmp", "wb") as f:
            f.write(NEW)
            f.flush()
            if synced:
                os.fdatasync(f.fileno())
        os.replace(target + ".tmp", target)
    return replace


def _package_replace(make):
    def replace(target):
        asyncio.run(make(target))
    return replace


async def _atomic_write(target, **options):
    async with quillmar.atomic_write(target, "wb", **options) as f:
        await f.write(NEW[:5000])
        await f.write(NEW[5000:])


# How each replaces, and the contents the target may hold after the cut.
REPLACES = {
    "os.replace-after-fdatasync": (_builtin_replace(True), (OLD, NEW)),
    "atomic_write-not-durable": (_package_replace(
        lambda target: _atomic_write(target, durable=False)), (OLD, NEW)),
    "atomic_write": (_package_replace(_atomic_write), (NEW,)),
    "write_bytes-atomic": (_package_replace(
        lambda target: quillmar.write_bytes(target, NEW, atomic=True)), (NEW,)),
}


def _replaced(rig, replace):
    """The target's content after the cut that follows `replace` and a commit."""
    def work(root):
        target = os.path.join(root, "target")
        with open(target, "wb") as f:
            f.write(OLD)
            os.fsync(f.fileno())
        directory = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(directory)
            replace(target)
            # A sync of another file commits the journal, and the rename with it.
            with open(os.path.join(root, "other"), "wb") as f:
                os.fsync(f.fileno())
        finally:
            os.close(directory)
    damage, files = rig.scenario(work, options="noauto_da_alloc")
    assert not damage
    return files.get("target")


@pytest.mark.parametrize("how", REPLACES)
def test_a_replace_leaves_the_old_or_the_new_content_when_the_rename_was_committed(rig, how):
    replace, allowed = REPLACES[how]
    if how.startswith(("atomic_write", "write_bytes")) and not hasattr(quillmar, "atomic_write"):
        pytest.skip("the package has no quillmar.atomic_write")
    got = _replaced(rig, replace)
    assert got in allowed, ("missing" if got is None else
                            f"{len(got)} bytes, none of them the old or the new content's")


def test_the_cut_after_a_commit_catches_a_replace_that_did_not_sync(rig):
    got = _replaced(rig, _builtin_replace(False))
    if got in (OLD, NEW):
        pytest.skip("this kernel's ext4 writes a replaced file's data before the rename "
                    "commits, so no replace loses it here")
    assert got == b""
