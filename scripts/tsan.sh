#!/usr/bin/env bash
# The ThreadSanitizer pass. ThreadSanitizer sees only the memory accesses of instrumented code, and the races that
# matter most here happen inside libxml2 (name dictionaries, hash tables, trees), so libxml2 and libxslt are built
# with it too: from Debian's source packages of exactly the versions this machine runs, Debian's patches applied,
# into build/tsan-libs (once per version). krux is built against them into build/tsan; the thread tests (pytest
# marker `threads`) and the fuzz harness's threads target run under the system python3 with the runtime
# preloaded. Every report is kept under build/logs/tsan/; one that tools/tsan.supp does not suppress fails the
# pass. Arguments go to pytest.
#
#   bash scripts/tsan.sh              builds what is missing, then runs the pass
#
# Sourced (scripts/test.sh does), it only defines the steps: tsan_libraries, tsan_krux and tsan_pass.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# What the library build needs besides the compiler: dpkg-source, the autotools Debian regenerates the build
# system with (its patches change configure.ac and Makefile.am), and the libraries Debian builds them with.
TSAN_PACKAGES="dpkg-dev xz-utils autoconf automake libtool make liblzma-dev libicu-dev libgcrypt20-dev"
TSAN_LIBS="$ROOT/build/tsan-libs"
TSAN_BUILD="$ROOT/build/tsan"
TSAN_LOGS="$ROOT/build/logs/tsan"
# The sources built: source package, the binary package whose installed version they must be, that version, and
# the SHA-256 of its .dsc (dpkg-source checks the other files against the .dsc). A machine that runs other
# versions fails the build, saying so: the instrumented library must be the one users run (Debian's security
# updates change these libraries' behaviour). To move on, take both from `apt-cache showsrc libxml2 libxslt`.
TSAN_SOURCES=(
  "libxml2 libxml2 2.9.14+dfsg-1.3~deb12u6 d86ce3efb1b75d2781f72f5cdd187474c148a915d610295c85162681bb070a65"
  "libxslt libxslt1.1 1.1.35-1+deb12u4 9d8870c419f1c5577e6ab6daae0697ec08c5ba85c69df5dce01682e6d56ae4c4"
)
TSAN_CFLAGS="-O1 -g -fsanitize=thread"
# Configured as Debian configures them (debian/rules, and what their build dependencies switch on), without the
# Python bindings: the library users run. Without lzma, say, files are read through zlib's reader, which reads
# at open (a blocking pipe then blocks in the loader, not in the parse).
TSAN_LIBXML2_CONFIGURE="--without-python --with-threads --with-lzma --with-zlib --with-icu --disable-static"
TSAN_LIBXSLT_CONFIGURE="--without-python --with-crypto --disable-static"

# Each step below returns at its first failure by itself: scripts/test.sh runs them as the condition of an `if`,
# where `set -e` does not act.

# tsan_check_versions: fails, naming both, unless the installed libraries are the pinned versions.
tsan_check_versions() {
  local entry source binary version sha installed
  for entry in "${TSAN_SOURCES[@]}"; do
    read -r source binary version sha <<<"$entry"
    installed=$(dpkg-query -W -f='${Version}' "$binary" 2>/dev/null) || installed="nothing"
    if [ "$installed" != "$version" ]; then
      echo "tsan: this machine runs $binary $installed, but the ThreadSanitizer build is pinned to $version" \
           "(TSAN_SOURCES in scripts/tsan.sh: take the version and the .dsc's SHA-256 from" \
           "'apt-cache showsrc $source')" >&2
      return 1
    fi
  done
}

# quietly COMMAND...: runs it, showing its output only when it fails, then naming it.
quietly() {
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  [ "$rc" = 0 ] || printf '%s\ntsan: %s exited with %s\n' "$out" "$*" "$rc" >&2
  return "$rc"
}

# The URL of a pool file's name ('+' and '~' escaped, as apt writes them).
tsan_url_name() { local n=${1//+/%2b}; echo "${n//\~/%7e}"; }

# tsan_fetch SOURCE BINARY VERSION SHA256 DIR: the source package's files, from the pool directory of the archive
# apt installs BINARY from, into DIR, unpacked with Debian's patches applied into DIR/SOURCE.
tsan_fetch() {
  local source=$1 binary=$2 version=$3 sha=$4 dir=$5 uri="" sudo="" file
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  uri=$(apt-get download --print-uris "$binary=$version" 2>/dev/null | sed -n "s/^'\([^']*\)'.*/\1/p") || true
  if [ -z "$uri" ]; then  # no package lists yet
    quietly $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq || return 1
    uri=$(apt-get download --print-uris "$binary=$version" 2>/dev/null | sed -n "s/^'\([^']*\)'.*/\1/p") || true
  fi
  if [ -z "$uri" ]; then
    echo "tsan: no archive apt is configured with serves $binary $version" >&2
    return 1
  fi
  # the source package lies beside its binaries, in its pool directory; apt-helper fetches as root, so the
  # download directory need not be open to apt's own user
  local pool=${uri%/*} fetch=(/usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file)
  local dsc="${source}_${version#*:}.dsc"
  quietly "${fetch[@]}" "$pool/$(tsan_url_name "$dsc")" "$dir/$dsc" "SHA256:$sha" || return 1
  for file in $(awk '/^Files:/ { f = 1; next } f && /^ / { print $3; next } { f = 0 }' "$dir/$dsc"); do
    quietly "${fetch[@]}" "$pool/$(tsan_url_name "$file")" "$dir/$file" || return 1
  done
  # dpkg-source checks the files against the .dsc (it cannot check the .dsc's signature without Debian's
  # keyring: the pinned hash stands for it) and applies Debian's patches
  quietly dpkg-source --no-copy -x "$dir/$dsc" "$dir/$source"
}

# tsan_make DIR CONFIGURE-ARGS...: the build system regenerated as Debian's build does (autoreconf), then DIR
# built with ThreadSanitizer and installed into TSAN_LIBS.
tsan_make() {
  local dir=$1
  shift
  (
    cd "$dir" &&
      quietly autoreconf -fi &&
      quietly env CFLAGS="$TSAN_CFLAGS" LDFLAGS=-fsanitize=thread PKG_CONFIG_PATH="$TSAN_LIBS/lib/pkgconfig" \
        ./configure --prefix="$TSAN_LIBS" "$@" &&
      quietly make -j "$(nproc)" &&
      quietly make install
  )
}

# tsan_libraries: libxml2 and libxslt with ThreadSanitizer in TSAN_LIBS, unless built there already from the
# same sources with the same options.
tsan_libraries() {
  step "building libxml2 and libxslt with ThreadSanitizer"
  tsan_check_versions || return 1
  local made
  made="${TSAN_SOURCES[*]} | gcc $(gcc -dumpfullversion) $TSAN_CFLAGS | $TSAN_LIBXML2_CONFIGURE"
  made+=" | $TSAN_LIBXSLT_CONFIGURE"
  if [ -f "$TSAN_LIBS/made-from" ] && [ "$(cat "$TSAN_LIBS/made-from")" = "$made" ]; then
    echo "libxml2 and libxslt with ThreadSanitizer: built already in $TSAN_LIBS"
    return 0
  fi
  rm -rf "$TSAN_LIBS" && mkdir -p "$TSAN_LIBS/src" || return 1
  local entry source binary version sha
  for entry in "${TSAN_SOURCES[@]}"; do
    read -r source binary version sha <<<"$entry"
    tsan_fetch "$source" "$binary" "$version" "$sha" "$TSAN_LIBS/src" || return 1
  done
  tsan_make "$TSAN_LIBS/src/libxml2" $TSAN_LIBXML2_CONFIGURE || return 1
  tsan_make "$TSAN_LIBS/src/libxslt" $TSAN_LIBXSLT_CONFIGURE --with-libxml-prefix="$TSAN_LIBS" || return 1
  echo "$made" >"$TSAN_LIBS/made-from"
  echo "libxml2 and libxslt with ThreadSanitizer: built in $TSAN_LIBS"
}

# tsan_krux: krux and its test modules with ThreadSanitizer, against those libraries.
tsan_krux() {
  step "building krux with ThreadSanitizer"
  build_tree /usr/bin/python3 "$TSAN_BUILD" -DKRUX_TSAN=ON -DKRUX_TSAN_LIBS="$TSAN_LIBS" -DKRUX_TEST_MODULES=ON
}

# tsan_pass [pytest args]: the tests marked `threads` and the fuzz harness's threads target under ThreadSanitizer,
# in the system python3 (tools/tsan.py sets the runtime up). krux and the libraries it loads are instrumented,
# CPython is not: its GIL's mutex, which the runtime sees, orders krux's work under the GIL. Each test's reports
# go to a file of its own under TSAN_LOGS/tests, each fuzz case's to its finding under TSAN_LOGS/fuzz-findings.
# Fails on a wrong library, a failed test or fuzz case, or any report left.
tsan_pass() {
  step "running the ThreadSanitizer pass"
  rm -rf "$TSAN_LOGS"
  local workers=$(( $(nproc) / 2 > 1 ? $(nproc) / 2 : 1 )) status=0
  workers=$(( workers < 4 ? workers : 4 ))
  /usr/bin/python3 "$ROOT/tools/tsan.py" check "$TSAN_BUILD" || status=1
  /usr/bin/python3 "$ROOT/tools/tsan.py" exec "$TSAN_BUILD" --log "$TSAN_LOGS/tests" -- \
    /usr/bin/python3 -m pytest -q -n "$workers" -m threads -o faulthandler_timeout=600 "$@" || status=1
  # the workers run under the runtime (tools/fuzz/run.py sees the build's KRUX_TSAN)
  /usr/bin/python3 "$ROOT/tools/fuzz/run.py" run --targets threads --build "$TSAN_BUILD" --seed 1 --cases 800 \
    --seconds 1200 --timeout 120 --workers "$workers" --findings "$TSAN_LOGS/fuzz-findings" || status=1
  /usr/bin/python3 "$ROOT/tools/tsan.py" reports "$TSAN_LOGS" || status=1
  return $status
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  cd "$ROOT"
  step "installing the Debian packages"
  install_packages $TEST_PACKAGES $TSAN_PACKAGES
  use_ccache
  export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
  started=$SECONDS
  tsan_libraries
  echo "tsan: the libraries took $(( SECONDS - started )) s"
  started=$SECONDS
  tsan_krux
  echo "tsan: krux's build took $(( SECONDS - started )) s"
  started=$SECONDS
  status=0
  tsan_pass "$@" || status=$?
  echo "tsan: the pass took $(( SECONDS - started )) s"
  exit $status
fi
