#!/usr/bin/env bash
# Installs the toolchain and libraries the build needs, when any is missing (Debian). With --demo, only what
# configuring the project and building the yoru tool need: no clang-19 (the warnings and fuzzing builds) and
# no Chromium (the report's browser test).
set -euo pipefail
demo=false
[ "${1:-}" != --demo ] || demo=true

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
# The clang build of scripts/warnings.sh (and its sanitizer runtimes).
$demo || command -v clang++-19 >/dev/null || missing+=(clang-19 libclang-rt-19-dev)
# The yoru tool's option parser, and the browser its report test opens the page in.
[ -f /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
$demo || command -v chromium >/dev/null || missing+=(chromium)
# The application package: Cap'n Proto (schema compiler and library), zstd and OpenSSL's libcrypto.
command -v capnp >/dev/null || missing+=(capnproto)
[ -f /usr/include/capnp/message.h ] || missing+=(libcapnp-dev)
[ -f /usr/include/zstd.h ] || missing+=(libzstd-dev)
[ -f /usr/include/openssl/sha.h ] || missing+=(libssl-dev)
# The ONNX importer: the ONNX project's library and the protobuf library and compiler its CMake files need.
[ -f /usr/lib/x86_64-linux-gnu/cmake/ONNX/ONNXConfig.cmake ] || [ -f /usr/include/onnx/checker.h ] || missing+=(libonnx-dev)
[ -f /usr/include/google/protobuf/message.h ] || missing+=(libprotobuf-dev protobuf-compiler)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}"
fi
