#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian 12 machine (run as root).
# A second run finds everything present and does nothing.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake make pkg-config clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libmbedtls-dev libmxml-dev zlib1g-dev libisal-dev
  # simulated board, tier 1 (its busybox comes from the Debian package, unpacked into
  # the build tree by board/make-root: this machine's busybox, or busybox-static in
  # its place, stays as it is)
  tftpd-hpa tftp-hpa python3-pyftpdlib uidmap util-linux iproute2 zip unzip openssl curl
  # package signing with keys on a PKCS #11 token: OpenSSL's PKCS #11 engine, p11-kit's
  # proxy module, and SoftHSM2 as the token of the tests (its tokens in the tests' own
  # folders through SOFTHSM2_CONF)
  libengine-pkcs11-openssl p11-kit-modules softhsm2
  # simulated board, tier 2
  qemu-system-x86 cpio kmod xz-utils mtd-utils linux-headers-amd64
  # the board's architecture, armhf: cross compiler, qemu-user, the ARM VM board
  # (the armhf libraries, kernel and busybox come from a private apt state,
  # scripts/armhf/sysroot and board/vm-arm/setup; the sources of curl, ISA-L and
  # the static busybox from apt-get source, which unpacks with dpkg-source)
  g++-arm-linux-gnueabihf qemu-user-static qemu-system-arm dpkg-dev
  # the rehearsal report rendered by a real browser (scripts/rehearse.sh tests, README picture)
  chromium
  # fuzzing and sanitizers
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
