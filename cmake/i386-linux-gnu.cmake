# Builds for 32-bit x86 Linux on an x86_64 Debian machine, with the compilers'
# -m32 and Debian's i386 multiarch packages (tcl8.6-dev:i386,
# zlib1g-dev:i386, libgtest-dev:i386; tools/install-deps --i386 installs
# them). Programs run through qemu-i386 when the kernel refuses 32-bit ones;
# the tests get the same prefix for the programs they start themselves.
#
#   cmake -S . -B build-i386 --toolchain cmake/i386-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# dpkg's name of the architecture, for the packages that the build fetches.
set(VARNEX_DEBIAN_ARCH i386)

# The i386 dynamic loader is itself a 32-bit program: if the kernel runs it,
# it runs ours.
execute_process(COMMAND /lib/ld-linux.so.2 --version
  RESULT_VARIABLE varnex_i386_native OUTPUT_QUIET ERROR_QUIET)
if(NOT varnex_i386_native EQUAL 0)
  find_program(VARNEX_QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNEX_QEMU_I386})
endif()
