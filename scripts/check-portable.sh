#!/usr/bin/env bash
# Checks that an executable asks the system only for what every x86-64 Linux desktop has, reading its
# dynamic section (not ldd, which would also show what the libraries themselves need):
#   - needed libraries: the C library's own (libc, libm, libdl, libpthread, the dynamic loader), libX11
#     and libGL;
#   - glibc symbol versions: at most GLIBC_2.34 (MAX_GLIBC overrides).
# Prints what it found and one line per fault; exits 1 on any fault.
# Usage: check-portable.sh EXECUTABLE
set -euo pipefail
exe=${1:?usage: check-portable.sh EXECUTABLE}
max=${MAX_GLIBC:-2.34}
allowed=(libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 ld-linux-x86-64.so.2 libX11.so.6 libGL.so.1)

faults=0
mapfile -t needed < <(readelf -d --wide "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: ${needed[*]}"
for library in "${needed[@]}"; do
  ok=0
  for a in "${allowed[@]}"; do [[ $library == "$a" ]] && ok=1; done
  if ((!ok)); then
    echo "$exe needs $library, which is not allowed"
    faults=1
  fi
done

# Every version the executable asks of any library (the version-needs section), then the glibc ones
# above the limit with the symbols that ask for them.
mapfile -t versions < <(readelf -V --wide "$exe" | sed -n 's/.*Name: \(GLIBC_[0-9.]*\).*/\1/p' | sort -uV)
echo "glibc versions: ${versions[*]}"
for version in "${versions[@]}"; do
  number=${version#GLIBC_}
  if [[ $(printf '%s\n%s\n' "$number" "$max" | sort -V | tail -1) != "$max" ]]; then
    symbols=$(objdump -T "$exe" | awk -v v="$version" 'NF >= 2 && ($(NF-1) == v || $(NF-1) == "(" v ")") {print $NF}' | sort -u | paste -sd, | sed 's/,/, /g')
    echo "$exe needs $version ($symbols), newer than GLIBC_$max"
    faults=1
  fi
done
((faults)) && exit 1
echo "portable: ok"
