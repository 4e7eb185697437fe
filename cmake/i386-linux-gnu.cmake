# Builds for 32-bit x86 Linux on an x86_64 Debian machine, with the
# compilers' -m32 and Debian's i386 multiarch packages (tcl8.6-dev:i386,
# zlib1g-dev:i386, libgtest-dev:i386; tools/install-deps i386 installs
# them).
#
#   cmake -S . -B build-i386 --toolchain cmake/i386-linux-gnu.cmake
#
# Where the kernel runs no 32-bit programs, tools/install-deps i386
# registers qemu-i386 for them with binfmt_misc, so that every 32-bit
# program runs as if native: the build's own steps, the tests, the kits they
# wrap and the programs those start in turn. Where it cannot (no root, no
# binfmt_misc), the build is a cross build: CMake runs its steps and test
# commands through qemu-i386, and every test process preloads
# tests/support/emulated_exec.c, which starts the 32-bit programs that the
# tests and the programs under test start through qemu-i386 as well.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# dpkg's name of the architecture, for the packages that the build fetches.
set(VARNEX_DEBIAN_ARCH i386)

# The i386 dynamic loader is itself a 32-bit program: if it runs, ours do.
execute_process(COMMAND /lib/ld-linux.so.2 --version
  RESULT_VARIABLE varnex_i386_runs OUTPUT_QUIET ERROR_QUIET)
if(NOT varnex_i386_runs EQUAL 0)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR i686)
  find_program(VARNEX_QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNEX_QEMU_I386})
  set(VARNEX_EMULATED "qemu-i386")
else()
  # Running, but perhaps through an emulator registered with binfmt_misc.
  file(GLOB varnex_binfmt_entries /proc/sys/fs/binfmt_misc/*)
  foreach(entry ${varnex_binfmt_entries})
    file(READ ${entry} varnex_binfmt_entry)
    if(varnex_binfmt_entry MATCHES "^enabled\ninterpreter [^\n]*qemu-i386")
      set(VARNEX_EMULATED "qemu-i386 (binfmt_misc)")
    endif()
  endforeach()
endif()
