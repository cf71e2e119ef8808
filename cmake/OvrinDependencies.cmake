# Every third-party library comes from Debian 12 packages (scripts/packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
if(OVRIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OVRIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Header-only libraries without a CMake package of their own.
find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
add_library(tl_expected INTERFACE)
target_include_directories(tl_expected SYSTEM INTERFACE ${TL_EXPECTED_INCLUDE_DIR})

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)

# The desktop client's window and its recent-machines file.
pkg_check_modules(GTK4 IMPORTED_TARGET gtk4)
pkg_check_modules(ADWAITA IMPORTED_TARGET libadwaita-1)
pkg_check_modules(TOMLPP IMPORTED_TARGET tomlplusplus)
