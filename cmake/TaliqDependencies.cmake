# Every outside library comes from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)

# Boost is linked as shared objects; the Log library needs to be told.
add_compile_definitions(BOOST_ALL_DYN_LINK)
find_package(Boost 1.74 REQUIRED COMPONENTS
    system thread filesystem locale log log_setup date_time iostreams)

find_package(Protobuf REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# The wizard: its main loop, timers and network state.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# Thumbnails of uploaded images. The service opens libvips when it makes its
# first thumbnail and takes only the declarations at build time; tests that
# draw images link the library itself.
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
add_library(taliq_vips_declarations INTERFACE)
target_include_directories(taliq_vips_declarations SYSTEM INTERFACE ${VIPS_INCLUDE_DIRS})
target_compile_options(taliq_vips_declarations INTERFACE ${VIPS_CFLAGS_OTHER})
target_link_libraries(taliq_vips_declarations INTERFACE ${CMAKE_DL_LIBS})
# The wizard's windows.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

if(TALIQ_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
if(TALIQ_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()
