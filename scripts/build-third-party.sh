#!/usr/bin/env bash
# Builds the static libraries of the release (portable) build from Debian's own source packages:
#   curl    HTTP and HTTPS only, on OpenSSL (Debian's libssl.a/libcrypto.a); no HTTP/2, IDN, PSL, SSH,
#           GSSAPI, LDAP, zlib or system CA paths, and OpenSSL's configuration file is never read;
#   libzip  plain Deflate over zlib (Debian's libz.a); no bzip2, lzma or encryption;
#   glfw3   X11 only; it links libX11 and opens the other X extensions itself at run time;
#   fmtlib  the compiled part of fmt.
# The versions are those of the installed -dev packages, so the release build links the same library
# versions the development build uses. Each library is unpacked, built and installed once into
#   CACHE/<source package>-<version>-<hash of the build options>/install
# and reused while that folder exists; a changed version (or changed options) builds it afresh.
# Usage: build-third-party.sh CACHE
set -euo pipefail
cache=${1:?usage: build-third-party.sh CACHE}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
jobs=${VELKIN_JOBS:-$(nproc)}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "${launcher[@]}"
        -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_LIBDIR=lib
        -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG")

# apt-get source needs a deb-src entry for the suites the machine installs from; add one if none exists.
ensure_deb_src() {
  if apt-get source --print-uris -q curl >/dev/null 2>&1; then return; fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "build-third-party: apt has no deb-src entry; run this once as root to add one" >&2
    exit 1
  fi
  cat > /etc/apt/sources.list.d/velkin-deb-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update -q >/dev/null
}

# build <binary package whose source version we take> <cmake arguments...>
# Sets $prefix to the install folder.
build() {
  local binary=$1; shift
  local source version options dir
  source=$(dpkg-query -W -f='${source:Package}' "$binary")
  version=$(dpkg-query -W -f='${source:Version}' "$binary")
  # Changed build options build afresh too.
  options=$(printf '%s\n' "${common[@]}" "$@" | sha256sum | cut -c1-8)
  dir=$cache/$source-$version-$options
  prefix=$dir/install
  [[ -f $dir/done ]] && return
  echo "build-third-party: building $source $version into $dir" >&2
  ensure_deb_src
  rm -rf "$cache/$source-"*
  mkdir -p "$dir/fetch"
  (cd "$dir/fetch" && apt-get source -q --download-only "$source=$version" >/dev/null 2>&1 ||
     apt-get source -q --download-only "$source=$version")
  # apt has checked the files against the signed index; dpkg-source's own signature check would only
  # complain that Debian's keyrings are not installed.
  dpkg-source -q --no-check -x "$dir/fetch/${source}_${version#*:}.dsc" "$dir/src" >/dev/null
  cmake -S "$dir/src" -B "$dir/build" "${common[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log" >&2; exit 1; }
  cmake --build "$dir/build" -j "$jobs" >"$dir/build.log" 2>&1 || { tail -50 "$dir/build.log" >&2; exit 1; }
  cmake --install "$dir/build" >/dev/null
  rm -rf "$dir/fetch" "$dir/build"
  touch "$dir/done"
}

build libcurl4-openssl-dev \
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
  -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_ARES=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DPICKY_COMPILER=OFF
curl_prefix=$prefix

build libzip-dev \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
  -DHAVE_ARC4RANDOM=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
libzip_prefix=$prefix

build libglfw3-dev \
  -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF -DGLFW_INSTALL=ON -DGLFW_USE_WAYLAND=OFF
glfw_prefix=$prefix

build libfmt-dev -DFMT_TEST=OFF -DFMT_DOC=OFF
fmt_prefix=$prefix

# The prefixes, for cmake/Portable.cmake.
cat > "$cache/prefixes.cmake.tmp" <<EOF
set(VELKIN_CURL_PREFIX "$curl_prefix")
set(VELKIN_LIBZIP_PREFIX "$libzip_prefix")
set(VELKIN_GLFW_PREFIX "$glfw_prefix")
set(VELKIN_FMT_PREFIX "$fmt_prefix")
EOF
mv "$cache/prefixes.cmake.tmp" "$cache/prefixes.cmake"
