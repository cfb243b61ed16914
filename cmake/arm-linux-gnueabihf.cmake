# Cross toolchain for the e-reader: 32-bit ARMv7, hard-float, with Debian's
# arm-linux-gnueabihf compilers and the :armhf -dev packages installed through
# multiarch (libraries in /usr/lib/arm-linux-gnueabihf). scripts/build-device.sh
# installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Multiarch: find_library and find_package look in <prefix>/lib/arm-linux-gnueabihf.
# No CMAKE_FIND_ROOT_PATH: it would re-root /usr/include and lose the shared headers.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Debian's armhf baseline (armv7-a, VFPv3-D16, Thumb-2, hard-float) is what the
# devices run; no -march or -mfpu, since NEON is not on every device.

# A static, non-PIE executable. -B takes crt*.o and libc.a from libc6-dev:armhf,
# which gets Debian's security updates, instead of the cross package's frozen
# copy that the driver would pick first. The project repeats -static -no-pie
# itself, because a CMAKE_EXE_LINKER_FLAGS given on the command line replaces
# this value.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie -B/usr/lib/arm-linux-gnueabihf/")

# The build machine's libraries must never be taken for the target's.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
                      /usr/lib/x86_64-linux-gnu/cmake)
# Programs (code generators) come from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config must read the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# try_run, add_test and test discovery run target programs through user-mode
# emulation. Cortex-A8 is the oldest ARMv7-A core the emulator models; its
# default CPU would accept instructions the devices lack.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static -cpu cortex-a8)
