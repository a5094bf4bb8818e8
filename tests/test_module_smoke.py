import _matching_engine_cpp as mec


def test_new_engine_is_empty(engine):
    assert engine.book_top() == (-1, -1)
    assert engine.book_depth(5) == ([], [])
    assert engine.own_orders() == []
    assert engine.position() == 0
    assert isinstance(engine, mec.MatchingEngineCpp)
