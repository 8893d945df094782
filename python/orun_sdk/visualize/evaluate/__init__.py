"""Where a tracker fails: CLEAR MOT and identity metrics, and the events behind them.

Ground truth and tracker results go in as MOTChallenge files, N×k arrays in
MOTChallenge columns, or records by frame; out come events (MATCH, SWITCH,
MISS, FP per frame, to colour frames with) and the metrics MOTChallenge tables
report, equal to motmetrics' on the same data::

    from orun_sdk.visualize import evaluate as ev

    seq = ev.evaluate("MOT17-02/gt/gt.txt", "results/MOT17-02.txt", frames=600, name="MOT17-02")
    seq.metrics["MOTA"], seq.metrics["IDF1"]
    for event in seq.events_at(42):       # Event(frame, type, gt_id, track_id, iou, ...)
        ...
    ev.write_report("metrics.csv", [seq])  # or .json; several sequences add a COMBINED row

Conventions, those of motmetrics (``MOTAccumulator`` and ``metrics.compute``):

* A pair may match when 1 − IoU ≤ 1 − ``iou`` (motmetrics' ``max_iou``).
* Per frame, an object's last matched track is kept while still close enough;
  the rest are assigned by ``scipy.optimize.linear_sum_assignment`` on
  1 − IoU, the most pairs first and then the least cost; an object matched
  to another track than at its last match is an identity switch.
* ``MOTP`` is MOTChallenge's: the mean IoU of the matches (higher is better),
  which is 1 − motmetrics' ``motp`` (a mean distance). Ratios are fractions,
  not percentages.
* IDF1, IDP and IDR come from the one-to-one pairing of object and track
  ids that matches the most boxes over the whole sequence.

Needs scipy (``pip install 'orun-sdk-visualize[eval]'``).
"""

from ._clear import DISTRACTOR_CLASSES, assign, box_iou, preprocess
from ._metrics import METRIC_NAMES, Evaluation, Event, combine, evaluate
from ._report import COMBINED, summary, write_events, write_report
from ._tables import Table, from_mot, from_records, read_mot

__all__ = [
    "COMBINED",
    "DISTRACTOR_CLASSES",
    "METRIC_NAMES",
    "Evaluation",
    "Event",
    "Table",
    "assign",
    "box_iou",
    "combine",
    "evaluate",
    "from_mot",
    "from_records",
    "preprocess",
    "read_mot",
    "summary",
    "write_events",
    "write_report",
]
