#!/usr/bin/env python3
"""Accounts for the time a cold install spends beyond the wire time, from a trace of the program taken from
outside: `strace -f -ttt -s 256 --seccomp-bpf -e trace=execve,connect,sendto,recvfrom,close -e signal=none -o FILE`.

usage: wan_trace.py TRACE RTT_MS RATE_MBIT [--attempts]

Every connection the program opens is one attempt: its connect, the first response byte (for HTTPS the first
bytes after the request's first application-data record), its last byte and its close. The first
connection is the manifest's; the others are package ranges (named, over HTTP, from the request line and
its Range header). The time from the program's start to its end is split into:

  start-up     start to the manifest's connect: loading, the scheme registration, the install lock
  manifest     its connect to its last byte: the handshakes and one request
  to packages  the manifest's last byte to the first package connect
  ramp         the first package connect until the link first runs at 90 % of its rate for a round trip
  middle       from there to the tail; what the link loses here lies at package boundaries and reconnects
  tail         from the moment fewer connections than the most at once stay open, for good, to the last byte
  after        the last byte to the end: the last package checked and unpacked, the completion files

and for each the link time lost in it (its length less its bytes at the link's rate). The lost times add up
to the excess over the wire time of the bytes received (payload, headers and TLS records).
"""
import re
import sys
from collections import defaultdict

LINE = re.compile(r'^(\d+)\s+(\d+\.\d+)\s+(.*)$')
CALL = re.compile(r'^(\w+)\((\d+)?(.*)\)\s+=\s+(-?\d+)')
REQUEST = re.compile(r'GET (\S+) HTTP/1\.1.*?[Rr]ange: bytes=(\d+)-(\d+)')


class Attempt:
    def __init__(self, number, fd, connect):
        self.number, self.fd, self.connect = number, fd, connect
        self.request_sent = None
        self.first_response = None
        self.last_byte = None
        self.close = None
        self.bytes = 0
        self.request = ''
        self.receives = []  # (time, bytes)

    def name(self):
        match = REQUEST.search(self.request)
        if not match:
            return ''
        path, first, last = match.groups()
        return f'{path.rsplit("/", 1)[-1]} {int(first) // 1048576}M+{(int(last) - int(first) + 1) / 1048576:.2f}M'


def parse(path):
    start = end = None
    open_attempts = {}
    attempts = []
    pending = {}  # pid -> unfinished text
    for raw in open(path, errors='replace'):
        match = LINE.match(raw.rstrip('\n'))
        if not match:
            continue
        pid, time, rest = match.group(1), float(match.group(2)), match.group(3)
        if start is None:
            start = time
        end = time
        if rest.endswith('<unfinished ...>'):
            pending[pid] = rest[:-len('<unfinished ...>')]
            continue
        if rest.startswith('<...'):
            head = pending.pop(pid, '')
            rest = head + rest[rest.index('resumed>') + len('resumed>'):]
        call = CALL.match(rest)
        if not call:
            continue
        name, fd, args, result = call.group(1), call.group(2), call.group(3), int(call.group(4))
        if fd is None:
            continue
        fd = int(fd)
        if name == 'connect' and ('AF_INET' in args) and (result == 0 or 'EINPROGRESS' in rest):
            attempt = Attempt(len(attempts), fd, time)
            open_attempts[fd] = attempt
            attempts.append(attempt)
        elif fd in open_attempts:
            attempt = open_attempts[fd]
            if name == 'sendto' and result > 0:
                text = args.encode().decode('unicode_escape', errors='replace')
                # The request: over HTTP its text, over HTTPS the first application-data record (23).
                if attempt.request_sent is None and ('GET ' in text or args.lstrip(', ').startswith('"\\27\\3\\3')):
                    attempt.request_sent = time
                if 'GET ' in text:
                    attempt.request = text
            elif name == 'recvfrom' and result > 0:
                if attempt.first_response is None and attempt.request_sent is not None:
                    attempt.first_response = time
                attempt.last_byte = time
                attempt.bytes += result
                attempt.receives.append((time, result))
            elif name == 'close':
                attempt.close = time
                del open_attempts[fd]
    return start, end, attempts


def lost(begin, finish, receives, rate):
    """Link time lost in [begin, finish): its length less the bytes received in it at the link's rate."""
    if finish <= begin:
        return 0.0
    got = sum(n for t, n in receives if begin <= t < finish)
    return max(0.0, (finish - begin) - got / rate)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    path, rtt, rate = sys.argv[1], float(sys.argv[2]) / 1000, float(sys.argv[3]) * 1e6 / 8
    start, end, attempts = parse(path)
    if not attempts:
        sys.exit('no connections in the trace')
    manifest, packages = attempts[0], attempts[1:]
    receives = sorted((t, n) for a in attempts for t, n in a.receives)
    total_bytes = sum(n for _, n in receives)
    last_byte = max(a.last_byte or a.connect for a in attempts)

    # The ramp ends once a round trip's worth of link time carries 90 % of what the link could.
    first_package = min((a.connect for a in packages), default=manifest.last_byte)
    package_receives = [(t, n) for a in packages for t, n in a.receives]
    package_receives.sort()
    ramp_end = last_byte
    window, lo, got = rtt, 0, 0
    for hi, (t, n) in enumerate(package_receives):
        got += n
        while package_receives[lo][0] < t - window:
            got -= package_receives[lo][1]
            lo += 1
        if t - window >= first_package and got >= 0.9 * rate * window:
            ramp_end = t - window
            break

    # The tail: from the last time the count of open package connections fell below its most, to the last byte.
    events = []
    for a in packages:
        events.append((a.connect, 1))
        events.append((a.close or a.last_byte or end, -1))
    events.sort()
    count = most = 0
    for _, step in events:
        count += step
        most = max(most, count)
    count = 0
    tail_start = last_byte
    below_since = None
    for t, step in events:
        count += step
        if count < most and below_since is None:
            below_since = t
        elif count >= most:
            below_since = None
    if below_since is not None:
        tail_start = min(below_since, last_byte)
    tail_start = max(tail_start, ramp_end)

    phases = [
        ('start-up', start, manifest.connect),
        ('manifest', manifest.connect, manifest.last_byte),
        ('to packages', manifest.last_byte, first_package),
        ('ramp', first_package, ramp_end),
        ('middle', ramp_end, tail_start),
        ('tail', tail_start, last_byte),
        ('after', last_byte, end),
    ]
    wire = total_bytes / rate
    print(f'trace: {end - start:.2f} s, {total_bytes / 1e6:.1f} MB received ({wire:.2f} s at the link rate), '
          f'excess {end - start - wire:.2f} s = {(end - start - wire) / rtt:.1f} round trips; '
          f'{len(attempts)} connections, at most {most} package connections at once')
    for name, begin, finish in phases:
        length = max(0.0, finish - begin)
        waste = lost(begin, finish, receives, rate) if name not in ('start-up', 'after') else length
        print(f'  {name:<12} {length:7.3f} s long, {waste:6.3f} s lost = {waste / rtt:5.1f} round trips')
    handshakes = [a.first_response - a.connect for a in attempts if a.first_response]
    if handshakes:
        handshakes.sort()
        print(f'  connect to first response byte: median {handshakes[len(handshakes) // 2] * 1000:.0f} ms '
              f'({handshakes[len(handshakes) // 2] / rtt:.1f} round trips)')
    if '--attempts' in sys.argv:
        for a in attempts:
            first = f'{a.first_response - start:7.3f}' if a.first_response else '      -'
            last = f'{a.last_byte - start:7.3f}' if a.last_byte else '      -'
            close = f'{a.close - start:7.3f}' if a.close else '      -'
            print(f'  #{a.number:<3} connect {a.connect - start:7.3f} first {first} last {last} close {close} '
                  f'{a.bytes / 1e6:6.2f} MB {a.name()}')


if __name__ == '__main__':
    main()
