# Third-party libraries, all from Debian packages.
#
# The MinGW build must never see /usr/include (it holds Linux headers), so the header-only
# libraries reach it through a folder of symlinks to just their own directories.

if(WIN32)
  set(KESTRO_HEADER_LINKS "${CMAKE_BINARY_DIR}/third_party_headers")
  file(MAKE_DIRECTORY "${KESTRO_HEADER_LINKS}")
  foreach(dir boost rapidjson CLI)
    if(NOT EXISTS "${KESTRO_HEADER_LINKS}/${dir}")
      file(CREATE_LINK "/usr/include/${dir}" "${KESTRO_HEADER_LINKS}/${dir}" SYMBOLIC)
    endif()
  endforeach()
  add_library(kestro_third_party_headers INTERFACE)
  target_include_directories(kestro_third_party_headers SYSTEM INTERFACE "${KESTRO_HEADER_LINKS}")

  # GoogleTest is built from Debian's sources for this target.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  add_library(kestro_gtest INTERFACE)
  target_link_libraries(kestro_gtest INTERFACE gtest gtest_main)

  # nghttp2's library part, static, from Debian's source package (scripts/setup fetches it).
  # It is built as a project of its own so that none of our flags or its checks cross over.
  set(KESTRO_NGHTTP2_SOURCE "${CMAKE_SOURCE_DIR}/build/third_party/nghttp2"
      CACHE PATH "nghttp2's source tree, for the MinGW build")
  if(NOT EXISTS "${KESTRO_NGHTTP2_SOURCE}/lib/includes/nghttp2/nghttp2.h")
    message(FATAL_ERROR "nghttp2's source is not at ${KESTRO_NGHTTP2_SOURCE}: run scripts/setup "
                        "(it fetches Debian's source package) or set KESTRO_NGHTTP2_SOURCE.")
  endif()
  include(ExternalProject)
  set(nghttp2_prefix "${CMAKE_BINARY_DIR}/nghttp2")
  ExternalProject_Add(nghttp2_build
    SOURCE_DIR "${KESTRO_NGHTTP2_SOURCE}"
    PREFIX "${nghttp2_prefix}"
    INSTALL_DIR "${nghttp2_prefix}"
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR> -DCMAKE_INSTALL_LIBDIR=lib
               -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
               -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF
               # Debian's 1.52 carries a later nghttp2_time.c that links no clock at all when
               # MinGW offers both; nghttp2 itself later settled on GetTickCount64 there.
               -DHAVE_CLOCK_GETTIME=OFF
    BUILD_BYPRODUCTS "${nghttp2_prefix}/lib/libnghttp2.a")
  file(MAKE_DIRECTORY "${nghttp2_prefix}/include")
  add_library(kestro_nghttp2 STATIC IMPORTED GLOBAL)
  set_target_properties(kestro_nghttp2 PROPERTIES
    IMPORTED_LOCATION "${nghttp2_prefix}/lib/libnghttp2.a"
    INTERFACE_INCLUDE_DIRECTORIES "${nghttp2_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
  add_dependencies(kestro_nghttp2 nghttp2_build)
else()
  add_library(kestro_third_party_headers INTERFACE)
  find_package(GTest REQUIRED)
  add_library(kestro_gtest INTERFACE)
  target_link_libraries(kestro_gtest INTERFACE GTest::gtest GTest::gtest_main)
endif()
