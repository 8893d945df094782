"""The label cache's bookkeeping and the decisions of a label miss.

A miss decides natively what the companions' Python would decide (the
decompression-bomb check of a new mask, whether Python code ran); every
case is compared with what the Python functions themselves do.
"""

import collections
import random

import pytest

from orun_sdk.visualize import _label_core, utils
from orun_sdk.visualize.utils import set_text_cache_size


@pytest.fixture(autouse=True)
def fresh_text_cache():
    default = set_text_cache_size(0)
    set_text_cache_size(default)
    yield
    set_text_cache_size(0)
    set_text_cache_size(default)


@pytest.fixture(scope="module")
def font():
    return utils.init_font(15)


@pytest.mark.parametrize("bound, words, steps, seed", [(1, 5, 200, 1), (16, 40, 3000, 2), (64, 70, 3000, 3)])
def test_cache_keeps_exactly_the_most_recent_labels(font, bound, words, steps, seed):
    # Long texts too (kept outside the entry), and far more refreshes than
    # labels, so that stale stamps pile up and are dropped many times over.
    rng = random.Random(seed)
    vocab = [f"{i} person 0.{i % 100:02d}" + ("x" * 30 if i % 7 == 0 else "") for i in range(words)]
    set_text_cache_size(bound)
    model = collections.OrderedDict()
    for _ in range(steps):
        text = rng.choice(vocab)
        assert _label_core.plan(font, 640, 10, 30, text) is not None
        model[text] = None
        model.move_to_end(text)
        while len(model) > bound:
            model.popitem(last=False)
        if rng.random() < 0.05:
            assert [t for t in vocab if _label_core.cached(font, t)] == [t for t in vocab if t in model]
            assert _label_core.cache_len() == len(model)
    assert [t for t in vocab if _label_core.cached(font, t)] == [t for t in vocab if t in model]
