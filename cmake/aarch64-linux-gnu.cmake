# Builds for 64-bit ARM Linux on an x86_64 Debian machine, with Debian's
# cross compilers (g++-aarch64-linux-gnu) and its arm64 multiarch packages
# (tcl8.6-dev:arm64, zlib1g-dev:arm64, libgtest-dev:arm64;
# tools/install-deps aarch64 installs them).
#
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# tools/install-deps aarch64 registers qemu-aarch64 for ARM programs with
# binfmt_misc, so that the build's programs, the tests, the kits they wrap
# and the programs those start all run as on an ARM machine; where it
# cannot, the build runs its programs through qemu-aarch64
# (target_emulation.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# dpkg's name of the architecture, for the packages that the build fetches.
set(VARNEX_DEBIAN_ARCH arm64)

include(${CMAKE_CURRENT_LIST_DIR}/target_emulation.cmake)
# ELFCLASS64, EM_AARCH64.
varnex_target_emulation(/lib/ld-linux-aarch64.so.1 qemu-aarch64 aarch64 2 183)
