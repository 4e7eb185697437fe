# How the build runs the programs it builds for a target that this machine's
# processor does not run itself (32-bit x86 on a kernel without 32-bit
# support, 64-bit ARM), included by those targets' toolchain files.
#
#   varnex_target_emulation(LOADER QEMU PROCESSOR ELF_CLASS ELF_MACHINE)
#
# Where the target's dynamic loader (LOADER) runs, the target's programs run
# as if native, perhaps through QEMU registered with binfmt_misc
# (tools/install-deps registers it), and nothing more is needed: the tests,
# the kits they wrap and the programs those start in turn all run. Where it
# does not (no root, no binfmt_misc), the build runs its steps and test
# commands through QEMU (CMAKE_CROSSCOMPILING_EMULATOR), and every test
# process preloads tests/support/emulated_exec.c, which starts the
# programs of the target's ELF class and machine that the tests and the
# programs under test start through QEMU as well.
#
# Sets VARNEX_EMULATED to what runs the target's programs ("" for the
# processor itself), and VARNEX_QEMU, VARNEX_EMULATED_ELF_CLASS and
# VARNEX_EMULATED_ELF_MACHINE where the build must start them through QEMU.
macro(varnex_target_emulation loader qemu processor elf_class elf_machine)
  set(VARNEX_EMULATED "")
  execute_process(COMMAND ${loader} --version
    RESULT_VARIABLE varnex_target_runs OUTPUT_QUIET ERROR_QUIET)
  if(NOT varnex_target_runs EQUAL 0)
    set(CMAKE_SYSTEM_NAME Linux)
    set(CMAKE_SYSTEM_PROCESSOR ${processor})
    find_program(VARNEX_QEMU ${qemu} REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNEX_QEMU})
    set(VARNEX_EMULATED "${qemu}")
    set(VARNEX_EMULATED_ELF_CLASS ${elf_class})
    set(VARNEX_EMULATED_ELF_MACHINE ${elf_machine})
  else()
    # Running, but perhaps through an emulator registered with binfmt_misc.
    file(GLOB varnex_binfmt_entries /proc/sys/fs/binfmt_misc/*)
    foreach(entry ${varnex_binfmt_entries})
      file(READ ${entry} varnex_binfmt_entry)
      if(varnex_binfmt_entry MATCHES "^enabled\ninterpreter [^\n]*${qemu}")
        set(VARNEX_EMULATED "${qemu} (binfmt_misc)")
      endif()
    endforeach()
  endif()
endmacro()
