# Cross build for the gateway: 32-bit ARM, hard float (Debian armhf), run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(triple arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
# The plug-in test inspects velmora.so with these: they must read ARM objects.
set(CMAKE_NM /usr/bin/${triple}-nm CACHE FILEPATH "" FORCE)
set(CMAKE_READELF /usr/bin/${triple}-readelf CACHE FILEPATH "" FORCE)
set(CMAKE_AR /usr/bin/${triple}-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB /usr/bin/${triple}-ranlib CACHE FILEPATH "" FORCE)
set(CMAKE_STRIP /usr/bin/${triple}-strip CACHE FILEPATH "" FORCE)

# Libraries and headers come from Debian's armhf multiarch packages.
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(CMAKE_FIND_ROOT_PATH /usr/${triple} /usr/lib/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${triple}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and ctest run the ARM executables through the emulator, with the armhf
# multiarch C library (libc6:armhf, which the armhf jsoncpp, Boost and GoogleTest need). The cross
# toolchain's own copy under /usr/${triple} is an older build of the same release: taking its
# loader (qemu-arm -L /usr/${triple}) beside the multiarch libc.so.6 crashes every program that
# starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
