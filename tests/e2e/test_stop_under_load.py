"""`zel-gate serve` stopped by SIGTERM and SIGINT under HTTP/1.1, HTTP/2 and WebSocket load: every
stop exits 0 after the drain and writes no error line (tests/stress/stop-under-load runs the same
loop for longer)."""
from stop_load import stop_runs


def test_twenty_stops_under_load_all_exit_zero_without_an_error_line(zel_gate_bin, seed_bin, tmp_path):
    failures = stop_runs(zel_gate_bin, seed_bin, tmp_path, 20)
    assert failures == [], "\n\n".join(
        f"run {run} ({sig}): status {status}\n" + "\n".join(errors) + "\n--- stderr tail ---\n" + tail
        for run, sig, status, errors, tail in failures)
