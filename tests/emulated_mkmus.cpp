// Built for this machine and started by the tests of a cross build in
// mkmus's place: runs the target's mkmus under the emulator, as the kernel
// would through binfmt_misc, which need have no entry for it here. It opens
// nothing and changes nothing a run inherits (descriptors, signals, limits,
// environment), and hands on its own argv[0], as a shell script could not.
#include "emulator_command.hpp" // emulator[] and target_mkmus, from the build

#include <cstdio>
#include <iterator>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    std::vector<const char *> args(std::begin(emulator), std::end(emulator));
    // Started without an argument vector, mkmus gets an empty name, as
    // Linux gives it one.
    args.push_back("-0");
    args.push_back(argc > 0 ? argv[0] : "");
    args.push_back(target_mkmus);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], const_cast<char *const *>(args.data()));
    std::perror(args[0]);
    return 127;
}
