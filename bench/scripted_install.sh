#!/usr/bin/env bash
# The scripted peer of the install benchmarks: what a user would script for a cold install of the player.
# usage: scripted_install.sh BASE_URL INTO DOWNLOADS [CA_FILE]   (per package: curl, b3sum --check, unzip, rm)
set -euo pipefail
base=$1 into=$2 downloads=$3 ca=${4:-}
curl_options=(-sf)
[[ -n "$ca" ]] && curl_options+=(--cacert "$ca")
mkdir -p "$downloads"
curl "${curl_options[@]}" -o "$downloads/manifest.txt" "$base/deploy/LinuxPlayer64/manifest.txt"
version=$(head -n 1 "$downloads/manifest.txt")
tail -n +2 "$downloads/manifest.txt" | while read -r name folder size hash; do
  archive="$downloads/$name.zip"
  curl "${curl_options[@]}" -o "$archive" "$base/deploy/$version/$name.zip"
  echo "$hash  $archive" | b3sum --check --quiet
  destination="$into/$version"
  [[ "$folder" == . ]] || destination="$destination/$folder"
  mkdir -p "$destination"
  unzip -q -o "$archive" -d "$destination"
  rm "$archive"
done
