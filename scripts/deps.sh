#!/usr/bin/env bash
# Installs the Debian packages a build needs, when any is missing or not
# fully installed.
#   deps.sh run    the library and the host tool
#   deps.sh full   also the tests (with SIMDe, to run the AVX-512 kernel on
#                  any x86-64 processor) and the benchmarks (the default)
set -euo pipefail
profile=${1:-full}

# libdnnl-dev's CMake config calls find_package(OpenCL REQUIRED) and links
# OpenCL::OpenCL, but names ocl-icd-opencl-dev only as a Recommends, which
# --no-install-recommends skips.
packages=(cmake make g++ binutils libeigen3-dev libdnnl-dev ocl-icd-opencl-dev libabsl-dev)
case "$profile" in
  run) ;;
  full) packages+=(libgtest-dev libsimde-dev libbenchmark-dev pkg-config) ;;
  *)
    echo "usage: $0 [run|full]" >&2
    exit 2
    ;;
esac

# A package counts only when dpkg holds it installed and configured ("ii");
# one left unpacked or half-configured by an interrupted install is
# installed again.
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [ "$status" = "ii " ] || missing+=("$p")
done
# A package can be "ii" while one of its own dependencies was removed since
# (dpkg --force, a manual purge); apt-get check sees that, and needs no root
# when it takes no lock.
broken=0
apt-get -o Debug::NoLocking=1 check >/dev/null 2>&1 || broken=1
# An install cut short leaves packages unpacked but not configured, which
# apt refuses to work past until dpkg has finished them.
unfinished=0
[ -z "$(dpkg --audit 2>/dev/null)" ] || unfinished=1

if [ ${#missing[@]} -gt 0 ] || [ "$broken" -eq 1 ] || [ "$unfinished" -eq 1 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]:-(repairing dependencies)}"
  apt_install=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends)
  [ "$unfinished" -eq 0 ] || "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive dpkg --configure -a
  "${sudo_cmd[@]}" apt-get update
  # apt mends broken dependencies only when asked with no package named.
  [ "$broken" -eq 0 ] || "${apt_install[@]}" --fix-broken
  "${apt_install[@]}" "${packages[@]}"
fi
