#!/usr/bin/env bash
# Makes SQLite's amalgamation (sqlite3.c, sqlite3.h) for the Windows build
# from Debian's own source package, so both builds run the same SQLite:
#
#   scripts/sqlite-source.sh VERSION DEST
#
# VERSION is the Debian version of libsqlite3-dev (the Linux build's SQLite);
# DEST receives the download, the unpacked tree and the amalgamation. apt
# checks the download against the signed archive index; dpkg-source applies
# Debian's patches. Needs the deb-src entry, dpkg-dev and tclsh that
# `scripts/deps.sh --test` installs.
set -euo pipefail
version="$1" dest="$2"
mkdir -p "$dest"
cd "$dest"
if [ ! -f sqlite3.c ] || [ ! -f sqlite3.h ] || [ "$(cat VERSION.debian 2>/dev/null)" != "$version" ]; then
  rm -rf download tree amalgamation sqlite3.c sqlite3.h VERSION.debian
  mkdir download amalgamation
  (cd download && apt-get source --download-only -qq "sqlite3=$version")
  dpkg-source -q -x download/sqlite3_*.dsc tree
  (cd amalgamation && ../tree/configure --disable-tcl >configure.log 2>&1 && make sqlite3.c >make.log 2>&1) || {
    echo "sqlite-source.sh: building the amalgamation failed; see $dest/amalgamation/*.log" >&2
    exit 1
  }
  cp amalgamation/sqlite3.c amalgamation/sqlite3.h .
  echo "$version" > VERSION.debian
fi
