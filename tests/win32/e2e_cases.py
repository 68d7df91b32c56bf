"""The case runner the Windows edition's end-to-end scripts share: each case's line as it
ends, and one summary line at the end."""

import time

results = []


def case(name, body):
    began = time.monotonic()
    try:
        body()
        results.append((name, "passed", ""))
    except AssertionError as error:
        results.append((name, "FAILED", str(error)))
    print(f"{'ok  ' if results[-1][1] == 'passed' else 'FAIL'} {name} ({time.monotonic() - began:.1f} s)"
          + (f": {results[-1][2]}" if results[-1][2] else ""), flush=True)


def skip(name, reason):
    results.append((name, "skipped", reason))
    print(f"skip {name}: {reason}", flush=True)


def summary(title):
    """Prints the summary line; the exit status: 1 when a case failed."""
    failed = [r for r in results if r[1] == "FAILED"]
    passed = [r for r in results if r[1] == "passed"]
    skipped = len(results) - len(passed) - len(failed)
    print(f"{title}: {len(passed)} passed, {len(failed)} failed" + (f", {skipped} skipped" if skipped else ""),
          flush=True)
    return 1 if failed else 0
