"""Power cuts: what a sync of the package acknowledged is on the disk after its power
goes, byte for byte, and an atomic replace leaves the old or the new content whole.

A few cuts on the engine of this pass (powercut.py has the rig, the workload and the
check; `make powercut` runs a hundred and more on both engines). The same check must
fail writes that were never synced and a disk that answers flushes without keeping
anything, or its passing would say nothing.
"""
import pytest

from powercut import ACTORS, Rig, Unavailable, campaign

# Cuts at a random request, after the run that measures how many requests there are.
CUTS = 4
SEED = 20261218


@pytest.fixture(scope="module")
def power_cuts(tmp_path_factory):
    """The cuts of a short campaign, and a run on a disk that ignores flushes."""
    try:
        rig = Rig(str(tmp_path_factory.mktemp("powercut")))
    except Unavailable as e:
        pytest.skip(f"no disk whose power can be cut here: {e}")
    with rig:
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
