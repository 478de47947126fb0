# The report records are made only by the system (bulk, merge and procedure
# operations); their text forms are covered by the C++ tests. Here: the public
# shape that Python sees before any operation can produce one.
import pytest

import _kestrune as k

ATTRIBUTES = {
    "BulkReport": ["rows_affected", "batches"],
    "TaskFailure": ["index", "error"],
    "ParallelReport": ["rows_affected", "failures"],
    "MergeReport": ["rows_affected", "batches", "used_merge", "warning"],
    "ProcResult": ["result_sets", "out_params"],
}


@pytest.mark.parametrize("name, attributes", ATTRIBUTES.items())
def test_records_expose_their_attributes_in_order(name, attributes):
    cls = getattr(k, name)
    declared = [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert declared == attributes
    assert cls.__repr__ is not object.__repr__
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()


@pytest.mark.parametrize("name", ATTRIBUTES)
def test_record_getters_refuse_other_objects(name):
    descriptor = vars(getattr(k, name))[ATTRIBUTES[name][0]]
    with pytest.raises(TypeError):
        descriptor.__get__(object())
