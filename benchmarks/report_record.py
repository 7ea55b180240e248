"""Time to store one large record in the report server, against writing its bytes to a file.

For each size, one `add_detail` record of that many bytes goes through a real
report server (socket, JSON, tree, journal) and is acknowledged; the baseline
is writing the same bytes to a file in the same directory. A ratio that stays
flat as the size grows means the server's cost is linear in the record size.

Usage: ./dev build && PYTHONPATH=build/stage .venv/bin/python benchmarks/report_record.py [MB ...]
       (default: 4 16 64)
"""
import os
import sys
import tempfile
import time

from halvo.reporter import ReportClient, ReportServer


def main(sizes):
    print("%8s %12s %14s %7s" % ("MB", "write file", "report record", "ratio"))
    for megabytes in sizes:
        text = "x" * (megabytes * 1024 * 1024)
        with tempfile.TemporaryDirectory() as directory:
            started = time.perf_counter()
            with open(os.path.join(directory, "plain"), "w") as stream:
                stream.write(text)
            baseline = time.perf_counter() - started
            server = ReportServer(runtimedir=directory)
            server.start_server()
            try:
                client = ReportClient(socketpath=server._socketpath)
                client.connect()
                started = time.perf_counter()
                client.add_detail(detail=text)
                stored = time.perf_counter() - started
                client.close()
            finally:
                server.stop_server()
        print("%8d %11.3fs %13.3fs %6.1fx" % (megabytes, baseline, stored, stored / baseline))


if __name__ == "__main__":
    main([int(arg) for arg in sys.argv[1:]] or [4, 16, 64])
