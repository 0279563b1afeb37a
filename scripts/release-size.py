#!/usr/bin/env python3
"""What takes the space in the release executable: sums the allocated sections of each input of the
link, read from the linker's map file (build-release/bootstrap/VelkinBootstrapper.map), by library."""
import collections
import re
import sys

def owner(path):
    embedded = re.search(r'embed_velkin_(\w+)\.S', path)
    if embedded:
        return 'embedded ' + embedded.group(1)
    if re.search(r'libvelkin(_\w+)?\.a\(', path) or 'velkin_main.dir' in path or 'VelkinBootstrapper.dir' in path:
        return 'our code'
    match = re.search(r'([^/]+\.a)\(', path)
    if match:
        return match.group(1)
    return path.rsplit('/', 1)[-1]

def main(map_file):
    sizes = collections.Counter()
    section = None
    in_memory_map = False
    for line in open(map_file, encoding='utf-8', errors='replace'):
        if line.startswith('Linker script and memory map'):
            in_memory_map = True
            continue
        if not in_memory_map:
            continue
        if line.startswith('/DISCARD/'):
            break
        if re.match(r'^\.\S+', line):
            section = line.split()[0]
        fields = line.split()
        # " .text.name  0xADDRESS  0xSIZE  input" (the input section may stand on the line before)
        if len(fields) >= 3 and fields[-3].startswith('0x') and fields[-2].startswith('0x') and not fields[-1].startswith('0x'):
            if section in ('.text', '.rodata', '.data', '.data.rel.ro', '.bss', '.eh_frame', '.gcc_except_table', '.tbss', '.tdata', '.init_array'):
                sizes[owner(fields[-1])] += int(fields[-2], 16)
    total = sum(sizes.values())
    for name, size in sizes.most_common(14):
        print(f'{size / 1024 / 1024:6.2f} MiB  {100 * size / total:4.1f} %  {name}')
    print(f'{total / 1024 / 1024:6.2f} MiB  code, data and unwind tables in all')

if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'build-release/bootstrap/VelkinBootstrapper.map')
