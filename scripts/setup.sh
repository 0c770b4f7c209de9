#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with.
# Idempotent: when everything is already installed it only checks and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev zlib1g-dev liblz4-dev libbrotli-dev libsnappy-dev libicu-dev
  7zip unar
  libarchive-tools attr arc pigz unzip zstd python3
  # NTFS (ntfs-3g, with mkntfs and fusermount), exFAT (exfat-fuse, with mkfs.exfat) and ext4
  # (fuse2fs) volumes in user space, which the program's tests mount to commit onto file systems that
  # refuse renameat2's flags or keep no modes.
  ntfs-3g exfat-fuse exfatprogs fuse2fs
  # btrfs volumes on a loop image (subvolumes and snapshots), and setfacl/getfacl for folders shared
  # by a default access list.
  btrfs-progs acl
  # windres, which checks orvanta_cli's Windows resources.
  binutils-mingw-w64-x86-64
  # OrvanCancel: the mingw-w64 cross compilers, and wine, Xvfb, makensis and ImageMagick for its tests.
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools
  wine wine32:i386 wine64 xvfb nsis imagemagick
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
