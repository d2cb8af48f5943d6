#ifndef TEST_SUPPORT_EMULATOR_H
#define TEST_SUPPORT_EMULATOR_H

// Programs of a cross build under user emulation. In the mipsel build the
// tests and the programs they start are mipsel executables; the build
// machine runs them only through qemu (CMAKE_CROSSCOMPILING_EMULATOR), and a
// mipsel process cannot exec another mipsel program by itself. Process
// (process.h) therefore passes every command line through EmulatedArgv.
// In a native build all of this changes nothing.

#include <string>
#include <vector>

namespace testsupport {

// True in a build whose programs run under an emulator.
bool UnderEmulation();

// argv with the emulator put in front of every word that names an executable
// of this build's machine (an ELF file of the same class, byte order and
// machine as the running test), so that wrappers such as "ip netns exec",
// "unshare" or "sh -c 'exec \"$0\"'" start the program under emulation too.
// Relative paths are taken from cwd (the child's working directory; empty:
// this process's). The emulator is run through a link named like the program
// (a directory ".emulated" next to it), so that ps, /proc/<pid>/comm and the
// watchdog's process check see the program's own name.
std::vector<std::string> EmulatedArgv(const std::vector<std::string>& argv,
                                      const std::string& cwd = std::string());

// The same for one program named in a shell script: its path, shell-quoted,
// preceded by the emulator's quoted words when it needs them.
std::string EmulatedCommand(const std::string& program);

}  // namespace testsupport

#endif
