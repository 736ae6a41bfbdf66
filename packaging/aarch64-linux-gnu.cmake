# Cross build for arm64 Lambda functions on Debian: the cross compilers of
# g++-aarch64-linux-gnu and the :arm64 libraries of Debian's multiarch, which
# live in the ordinary /usr/lib/aarch64-linux-gnu beside the host's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: find_package and find_library look in the arm64 folders, and
# pkg-config reads the arm64 .pc files rather than the host's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
