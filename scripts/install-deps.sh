#!/usr/bin/env bash
# Installs the Debian packages Tallvane builds, runs and tests with.
# Idempotent: asks apt only for what is missing, and updates the package
# lists only when something is.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  # The sanitized test build is compiled with clang 16 (Makefile).
  clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  libboost-dev libnghttp2-dev nghttp2-client
  zlib1g-dev libbrotli-dev libzstd-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev
  libicu-dev
  libssl-dev libargon2-dev liboath-dev libqrencode-dev libpng-dev
  libre2-dev
  libcurl4-openssl-dev curl openssl
  libgmime-3.0-dev
  libpugixml-dev libzip-dev libhpdf-dev
  libpoppler-cpp-dev libqpdf-dev poppler-utils zbar-tools
  tesseract-ocr tesseract-ocr-nld
  dovecot-imapd python3-aiosmtpd
  libcpp-httplib-dev
  libxml2-utils unzip
  # The tests check e-invoices against the published XSLT 2.0 business rules.
  default-jre-headless libsaxonhe-java
  wrk nginx-light
)

# Extra packages for one make target only: `install-deps.sh bench` adds the
# programs the benchmarks compare against, `install-deps.sh fuzz` libFuzzer
# for make fuzz.
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(ledger) ;;
    fuzz) packages+=(libfuzzer-16-dev) ;;
    *) echo "unknown package set: $extra" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root, or install them with apt-get." >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
