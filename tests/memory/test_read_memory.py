"""Reads of cached values keep memory flat: many keys read in turn, or keys built anew for every call."""
import platform

import pytest

from reliability_support import check_ok, script

# More keys than the reads without a lock keep at once, so reads keep
# replacing each other's entries; and one key whose `str` object is new for
# every call.
KEYS = {
    "many keys in turn": """
        keys = [f"service{i}" for i in range(400)]
        for key in keys:
            c.register_provider(key, object, True, False, [])
            c.resolve(key)
        def reads(rounds):
            for _ in range(rounds):
                for key in keys:
                    read(key)
    """,
    "a key built per call": """
        c.register_provider("service", object, True, False, [])
        c.resolve("service")
        suffix = "vice"
        def reads(rounds):
            for _ in range(rounds * 400):
                read("ser" + suffix)
    """,
}


@pytest.mark.skipif(platform.system() != "Linux", reason="reads /proc")
@pytest.mark.parametrize("method", ["resolve", "get_cached"])
@pytest.mark.parametrize("keys", KEYS)
def test_repeated_cached_reads_do_not_grow_memory(run_python, keys, method):
    check_ok(run_python(script("c = Container()", f"read = c.{method}", KEYS[keys], """
        def rss():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        reads(5)  # warm up: free lists, arenas
        before = rss()
        reads(50)  # 20,000 reads
        grown = rss() - before
        # AddressSanitizer keeps freed memory in quarantine.
        if "libasan" not in os.environ.get("LD_PRELOAD", ""):
            assert grown < 4 << 20, f"resident memory grew by {grown} bytes"
        print("OK")
    """), timeout=120))
