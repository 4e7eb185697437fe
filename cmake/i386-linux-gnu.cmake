# Builds for 32-bit x86 Linux on an x86_64 Debian machine, with the
# compilers' -m32 and Debian's i386 multiarch packages (tcl8.6-dev:i386,
# zlib1g-dev:i386, libgtest-dev:i386; tools/install-deps i386 installs
# them).
#
#   cmake -S . -B build-i386 --toolchain cmake/i386-linux-gnu.cmake
#
# Where the kernel runs no 32-bit programs, tools/install-deps i386
# registers qemu-i386 for them with binfmt_misc; where it cannot, the build
# is a cross build that runs its programs through qemu-i386
# (target_emulation.cmake).
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# dpkg's name of the architecture, for the packages that the build fetches.
set(VARNEX_DEBIAN_ARCH i386)

include(${CMAKE_CURRENT_LIST_DIR}/target_emulation.cmake)
# ELFCLASS32, EM_386.
varnex_target_emulation(/lib/ld-linux.so.2 qemu-i386 i686 1 3)
