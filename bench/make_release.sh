#!/usr/bin/env bash
# Makes the synthetic release of the install benchmarks, sourced by install_bench.sh and wan_bench.sh with
# `work`, `scale` and `program` set: about 300 MiB of packages at scale 100 in $work/release, as two
# versions $v1 and $v2 (the second changes only the two executable packages), with $v1 published.
# Defines `publish VERSION` and `MiB`; leaves the unpacked source tree removed.

MiB=1048576
bytes() { echo $(( $1 * MiB * scale / 100 )); }   # MiB at the chosen scale, in bytes

# Three kinds of data: random (does not compress, like sound and compressed textures), base64 of random
# (compresses to about 75 %) and script-like text (compresses to well under 20 %).
random_file() { head -c "$(bytes "$2")" /dev/urandom >"$1"; }
random_files() {  # folder, prefix, count, MiB each
  local i
  for ((i = 0; i < $3; i++)); do random_file "$1/$2$i.bin" "$4"; done
}
# The producers of a stream cut short by head end on SIGPIPE, which is no failure here.
base64_stream() { head -c $(( $1 * 3 / 4 + 4096 )) /dev/urandom | base64 -w 96 | head -c "$1" || true; }
text_stream() { seq 1 100000000 | sed 's/.*/local v& = load("asset&.tex") -- step &/' | head -c "$1" || true; }
split_into() {  # stream on stdin -> folder/prefixNNNN.suffix of the given size in bytes
  split -b "$3" -d -a 4 --additional-suffix="$4" - "$1/$2"
}

echo "building a release of about $((300 * scale / 100)) MiB in $work ..."
src="$work/src"
mkdir -p "$src"/content/{fonts,scripts,sky,textures,animations,sounds} \
  "$src"/platformcontent/pc/{textures/sky,textures/misc,shadercache} "$src"/shaders "$src"/bin
random_files "$src/content/fonts" font 3 4
text_stream "$(bytes 12)" | split_into "$src/content/scripts" script_ 32768 .lua
random_files "$src/content/sky" sky 4 8
base64_stream "$(bytes 96)" | split_into "$src/content/textures" texture_ $(( $(bytes 96) / 8 )) .tex
base64_stream "$(bytes 25)" | split_into "$src/content/animations" anim_ 262144 .anim
random_file "$src/content/sounds/music.ogg" 32
for face in rt lf up dn bk ft; do base64_stream "$(bytes 6)" >"$src/platformcontent/pc/textures/sky/sky512_$face.tex"; done
random_files "$src/platformcontent/pc/textures/misc" misc 20 2
text_stream "$(bytes 12)" | split_into "$src/platformcontent/pc/shadercache" cache_ 65536 .bin
random_file "$src/platformcontent/pc/video.bin" 12
text_stream "$(bytes 30)" | split_into "$src/shaders" shader_ 16384 .glsl
random_file "$src/shaders/precompiled.bin" 16

client_executable() {  # a stand-in client: half random, half text, different for every build
  { head -c "$(bytes 12)" /dev/urandom; text_stream "$(bytes 12)"; } >"$src/bin/VelkinPlayerBeta"
  chmod 755 "$src/bin/VelkinPlayerBeta"
}
# The release's bootstrapper is the program itself, so the program never replaces itself during the runs.
mkdir -p "$work/bin"
cp "$program" "$work/bin/VelkinBootstrapper"
cp "$program" "$src/bin/VelkinBootstrapper"

release="$work/release"
write_manifest() {  # version -> release/version/manifest.txt in the written form
  local version=$1 folder name
  {
    echo "$version"
    for name in bootstrapper client content platformcontent shaders; do
      case $name in bootstrapper | client) folder=. ;; *) folder=$name ;; esac
      local archive="$release/$version/$name.zip"
      echo "$name $folder $(stat -c %s "$archive") $(b3sum --no-names "$archive")"
    done
  } >"$release/$version/manifest.txt"
}
zip_executable() { (cd "$src/bin" && zip -q -X "$release/$1/$2.zip" "$3"); }

v1=version-bench-1-linux
v2=version-bench-2-linux
mkdir -p "$release/$v1" "$release/$v2" "$release/LinuxPlayer64"
client_executable
zip_executable "$v1" bootstrapper VelkinBootstrapper
zip_executable "$v1" client VelkinPlayerBeta
for asset in content platformcontent shaders; do (cd "$src/$asset" && zip -q -r -X "$release/$v1/$asset.zip" .); done
write_manifest "$v1"
# The next build changes both executables' archives and keeps the asset archives byte for byte.
client_executable
zip_executable "$v2" bootstrapper VelkinBootstrapper
zip_executable "$v2" client VelkinPlayerBeta
for asset in content platformcontent shaders; do ln "$release/$v1/$asset.zip" "$release/$v2/$asset.zip"; done
write_manifest "$v2"
publish() { cp "$release/$1/manifest.txt" "$release/LinuxPlayer64/manifest.txt"; }
publish "$v1"
rm -rf "$src"
